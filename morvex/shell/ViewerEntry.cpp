// The viewer half of the program's positional word: the command read, the application made, the
// session started on its connect thread, and everything ended again at the program's stop.
#include "morvex/shell/ViewerEntry.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "morvex/vncClientHooks.h"
#include "vncviewer/VNCviewerApp.h"
#include "win/ui/MessageQueue.h"

namespace {

constexpr int kStandardPort = 5900;
constexpr int kMaxDisplayNumber = 100;
constexpr std::size_t kHostBuffer = 255;
constexpr std::size_t kMaxHostText = 250;

// ---- Stand-in until the options carry ParseHostAndPort and VNCOptions::ParseCommandString: swap
// these two for them. Only what the positional word needs: the host forms and the password.
bool ParseHostAndPortStandIn(const std::string& text, std::string& host, int& port) {
  if (text.size() >= kHostBuffer) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    host = text.substr(0, kMaxHostText);
    port = kStandardPort;
    return true;
  }
  const bool twoColons = text.compare(colon, 2, "::") == 0;
  const std::string number = text.substr(colon + (twoColons ? 2 : 1));
  char* end = nullptr;
  const long n = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0') return false;
  host = text.substr(0, colon);
  port = static_cast<int>(twoColons || n >= kMaxDisplayNumber ? n : kStandardPort + n);
  return true;
}

void ParseCommandStringStandIn(SessionOptions& options, const std::string& text) {
  std::string word;
  std::vector<std::string> words;
  bool quoted = false;
  for (const char c : text + " ") {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if ((w == "-password" || w == "/password") && i + 1 < words.size()) {
      options.password = words[++i].substr(0, 8);
      continue;
    }
    std::string host;
    int port = 0;
    if (ParseHostAndPortStandIn(w, host, port)) {
      options.host = host;
      options.port = port;
    }
  }
}
// ---- End of the stand-in.

class ViewerSession {
 public:
  ViewerSession(vncServer& server, const ViewerCommand& command) : app_(&server) {
    app_.DefaultOptions() = command.options;
    SetClientHooks(&Hooks());
    connect_ = std::thread([this, host = command.options.host, port = command.options.port] {
      win::MSG msg{};
      win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the queue, before anyone posts to it
      connectThread_ = win::GetCurrentThreadId();
      if (app_.NewConnection(host, port)) RunViewerMessageLoop();
    });
  }
  ~ViewerSession() {
    app_.StopAllConnections();
    while (connectThread_ == 0 && connect_.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    win::PostThreadMessage(connectThread_, win::WM_QUIT, 0, 0);
    connect_.join();
    SetClientHooks(nullptr);
  }

 private:
  // Protocol threads may call the hooks until the process ends.
  static ViewerAppClientHooks& Hooks() {
    static auto* hooks = new ViewerAppClientHooks;
    return *hooks;
  }

  VNCviewerApp32 app_;
  std::atomic<win::DWORD> connectThread_{0};
  std::thread connect_;
};

}  // namespace

std::optional<ViewerCommand> ReadViewerCommand(const std::string& text, std::string* error) {
  ViewerCommand command;
  ParseCommandStringStandIn(command.options, text);
  if (command.options.host.empty()) {
    if (error) *error = "no partner in \"" + text + "\"";
    return std::nullopt;
  }
  if (command.options.port < 1 || command.options.port > 65535) {
    if (error) *error = "the port " + std::to_string(command.options.port) + " lies outside 1 to 65535";
    return std::nullopt;
  }
  return command;
}

std::shared_ptr<void> StartViewerSession(vncServer& server, const ViewerCommand& command) {
  return std::make_shared<ViewerSession>(server, command);
}
