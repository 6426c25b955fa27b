// The viewer half of a hand-over: the command read and the session started on its connect thread,
// ended again at the program's stop.
#include "shell/ViewerEntry.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerWindows.h"
#include "win/ui/MessageQueue.h"

namespace {

constexpr std::size_t kMaxHostText = 255;

// The session's connect thread: it connects and then runs the session's windows until WM_QUIT.
class SessionThread {
 public:
  SessionThread(VNCviewerApp32& app, const ViewerCommand& command) : app_(app) {
    connect_ = std::thread([this, options = command.options] {
      win::MSG msg{};
      win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the queue, before anyone posts to it
      connectThread_ = win::GetCurrentThreadId();
      if (app_.NewConnection(options.host, options.port, options)) RunSessionMessageLoop();
    });
  }
  ~SessionThread() {
    app_.StopAllConnections();
    while (connectThread_ == 0 && connect_.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    win::PostThreadMessage(connectThread_, win::WM_QUIT, 0, 0);
    connect_.join();
  }

 private:
  VNCviewerApp32& app_;
  std::atomic<win::DWORD> connectThread_{0};
  std::thread connect_;
};

}  // namespace

std::optional<ViewerCommand> ReadViewerCommand(const std::string& text, std::string* error) {
  ViewerCommand command;
  command.options.ParseCommandString(text);
  if (command.options.host.empty()) {
    // A lone address that does not parse says why (a port outside 1 to 65535, say).
    std::string host, why;
    int port = 0;
    const bool parsed = ParseHostAndPort(text, host, kMaxHostText, port, &why);
    if (error) *error = !parsed && !why.empty() ? why : "no partner in \"" + text + "\"";
    return std::nullopt;
  }
  if (command.options.port < 1 || command.options.port > 65535) {
    if (error) *error = "the port " + std::to_string(command.options.port) + " lies outside 1 to 65535";
    return std::nullopt;
  }
  return command;
}

// The command's options belong to its session only, but for its quality preset: later connections
// keep that one.
std::shared_ptr<void> StartViewerSession(VNCviewerApp32& app, const ViewerCommand& command) {
  app.KeepCommandPreset(command.options);
  return std::make_shared<SessionThread>(app, command);
}
