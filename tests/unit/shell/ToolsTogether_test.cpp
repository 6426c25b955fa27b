// The viewer's tools window and the served side's tools together on loopback: Orvane's viewer with
// its windows connects to Orvane's server with the application's hooks, lists the served
// machine's processes and runs a command there.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "shell/AppClientHooks.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "morvex/vsocket.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/morvex/socket_test_support.h"
#include "tests/unit/morvex/update_test_support.h"
#include "res/Cursors.h"
#include "vncviewer/support/ToolsWindow.h"
#include "vncviewer/ViewerWindows.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace {

// Control and command numbers by which the test finds the viewer's controls; they have to agree
// with those the windows are built with.
constexpr int kButtonsId = 40018, kToolsCommand = 41120;
constexpr int kTabs = 200, kProcesses = 201, kOutput = 203, kCommandLine = 204, kRun = 210;

// Polls on the calling thread for about 20 s plus the time the condition itself takes, with one
// last check after the final sleep. The condition runs many times, so it must bear repeating.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A small in-memory desktop, so the server has a picture to send without capturing a real screen.
class ServedScreen : public updatetest::ScreenDesktop {
 public:
  ServedScreen() : ScreenDesktop(64, 48) {}
  bool StartCapture(vncServer*) override {
    // The update lock is held until the first picture is complete, so no other holder of it meets
    // a half-filled buffer.
    vncLockGuard g(UpdateLock());
    Buffer().SetDesktop(this);
    Buffer().GrabRect({0, 0, w_, h_});
    Buffer().RefreshBack();
    return true;
  }
};

// Reads at most 64 KiB and trims the buffer to the length the call returns; longer text would be
// cut.
std::string Text(win::HWND hwnd) {
  std::string buffer(1 << 16, '\0');
  buffer.resize(static_cast<std::size_t>(win::GetWindowText(hwnd, buffer.data(), static_cast<int>(buffer.size()))));
  return buffer;
}

// Column 0 travels as sub-item 0. The buffer starts zeroed, so a cell that yields nothing reads as
// an empty string.
std::string Cell(win::HWND list, int row, int column) {
  char buffer[512] = {};
  win::LVITEM item;
  item.iSubItem = column;
  item.pszText = buffer;
  item.cchTextMax = sizeof buffer;
  win::SendMessage(list, win::LVM_GETITEMTEXT, static_cast<win::WPARAM>(row), reinterpret_cast<win::LPARAM>(&item));
  return buffer;
}

TEST(ToolsTogether, TheWindowListsProcessesAndRunsACommandOnTheServedSide) {
  // Declared before the server so that it is destroyed after it.
  const SocketsInit sockets;
  SetClientHooks(&TheAppClientHooks());
  vncServer server;
  vncClientThread::Install(server);
  server.SetDesktopFactory([] { return std::make_unique<ServedScreen>(); });
  server.SetLoopbackOnly(true);
  const socktest::UniqueFd probe = socktest::RawListen();
  // The port search starts just above a port the system has handed out: with the probe on 45000 it
  // starts at 45001. The port really taken is read back afterwards.
  server.SetAutoPortBase(socktest::PortOf(probe.Get()) + 1);
  ASSERT_TRUE(server.SetListening(true));
  const int port = server.ListeningPort();

  VNCOptions opts;
  opts.password = server.SessionPassword();
  // Passes the frame window to the test thread. A failed connection sends nullptr, so the wait
  // below ends instead of blocking.
  std::promise<win::HWND> started;
  auto ready = started.get_future();
  std::atomic<bool> ended{false};
  win::HWND frame = nullptr, host = nullptr;
  // The connection's windows are created and pumped on this one thread, since a window's messages
  // are handled by the thread that made it.
  std::thread viewer([&] {
    auto conn = NewWindowedConnection(opts, 0, "127.0.0.1", port, nullptr);
    if (conn->Run() != 1) {
      started.set_value(nullptr);
      ended = true;
      return;
    }
    ClientConnection* c = conn.release();  // the frame's WM_DESTROY deletes it
    // Must precede set_value: the future's get then makes this plain variable visible to the test
    // thread without a lock.
    host = c->ToolbarHost();
    started.set_value(c->FrameWindow());
    RunSessionMessageLoop();
    ended = true;
  });
  frame = ready.get();
  ASSERT_NE(frame, nullptr);

  ASSERT_TRUE(WaitFor([&] {
    const win::HWND b = win::GetDlgItem(host, kButtonsId);
    return b != nullptr && win::SendMessage(b, win::TB_BUTTONCOUNT, 0, 0) > 0;
  }));
  win::SendMessage(win::GetDlgItem(host, kButtonsId), win::detail::kAutoClick, kToolsCommand, 0);
  win::HWND tools = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (tools = ToolsWindowHandle()) != nullptr; }));
  // The least size the window manager is given for it, and the program's icon.
  win::MINMAXINFO least;
  win::SendMessage(tools, win::WM_GETMINMAXINFO, 0, reinterpret_cast<win::LPARAM>(&least));
  EXPECT_EQ(least.ptMinTrackSize, (win::POINT{640, 360}));
  EXPECT_EQ(reinterpret_cast<win::HICON>(win::GetClassLongPtr(tools, win::GCLP_HICON)), res::LoadIcon(res::kAppIcon));

  // The served machine's processes: this test program is among them.
  const win::HWND list = win::GetDlgItem(tools, kProcesses);
  ASSERT_TRUE(WaitFor([&] { return win::SendMessage(list, win::LVM_GETITEMCOUNT, 0, 0) > 1; }));
  const int rows = static_cast<int>(win::SendMessage(list, win::LVM_GETITEMCOUNT, 0, 0));
  bool ours = false;
  // Server and test share one process, so the served list must hold this process's own id in its
  // first column.
  for (int r = 0; r < rows; ++r) ours = ours || Cell(list, r, 0) == std::to_string(getpid());
  EXPECT_TRUE(ours);

  // A command on the served machine, with nothing of the server's descriptors.
  win::SendMessage(win::GetDlgItem(tools, kTabs), win::detail::kAutoSelect, 2, 0);
  win::SetWindowText(win::GetDlgItem(tools, kCommandLine), "echo together; ls /proc/$$/fd; exit 4");
  // A request still running, such as the process listing, has to finish before Run is pressed.
  ASSERT_TRUE(WaitFor([] { return !ToolsWindowBusy(); }));
  win::SendMessage(win::GetDlgItem(tools, kRun), win::BM_CLICK, 0, 0);
  // The $$ is the command shell's own id, so ls shows that shell's descriptors: 0, 1 and 2 alone
  // mean nothing was inherited from the server. The exit code follows in brackets after a blank
  // line.
  const std::string want = "> echo together; ls /proc/$$/fd; exit 4\r\ntogether\r\n0\r\n1\r\n2\r\n\r\n[4]\r\n";
  EXPECT_TRUE(WaitFor([&] { return Text(win::GetDlgItem(tools, kOutput)) == want; }))
      << Text(win::GetDlgItem(tools, kOutput));

  // Posted, not sent, so the close is handled in the viewer's own message loop, which then returns
  // and sets ended.
  win::PostMessage(frame, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  viewer.join();
  // Checked after the join, when the viewer thread can no longer be changing it: the tools window
  // must have gone with the session.
  EXPECT_EQ(ToolsWindowHandle(), nullptr);
  server.SetListening(false);
  // The hooks are global to the process, so later tests must not inherit them.
  SetClientHooks(nullptr);
}

}  // namespace
