// The desktop on the in-memory screen: start-up formats, capture into the buffer, monitor choice,
// outside change reports, pointer injection and the clipboard hand-over.
#include "morvex/vncDesktop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvex/globals.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncServer.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "win/display/Cursor.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/Clipboard.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/Window.h"

namespace {

// The layer's machine state of this test program lives in a folder of its own, set before the
// program's registered messages are made at start-up.
struct OwnRoot {
  OwnRoot() {
    char pattern[] = "/tmp/halvek-desktop-test-XXXXXX";
    if (const char* made = mkdtemp(pattern)) {
      path = made;
      setenv("HALVEK_ROOT", made, 1);
    }
  }
  ~OwnRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};
__attribute__((init_priority(101))) OwnRoot g_ownRoot;

std::shared_ptr<win::VirtualDesktop> UseVirtual(win::VirtualDesktop::Config config) {
  auto screen = std::make_shared<win::VirtualDesktop>(config);
  win::UseScreen(screen);
  return screen;
}

win::VirtualDesktop::Config Config(int w, int h, int bpp) {
  win::VirtualDesktop::Config c;
  c.width = w;
  c.height = h;
  c.bitsPerPixel = win::WORD(bpp);
  return c;
}

class DesktopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
    }
    win::UseScreen(nullptr);
  }
};

TEST_F(DesktopTest, CaptureIntoTheServerFormatEqualsThePaintedScreen) {
  struct Case {
    int bpp;
    rfb::PixelFormat format;  // what the clients are told
  };
  rfb::PixelFormat f32, f16, f8;
  f32.bitsPerPixel = 32;
  f32.depth = 24;  // the colour bits, not the pixel size
  f32.trueColour = 1;
  f32.redMax = f32.greenMax = f32.blueMax = 255;
  f32.redShift = 16, f32.greenShift = 8, f32.blueShift = 0;
  f16.bitsPerPixel = f16.depth = 16;
  f16.trueColour = 1;
  f16.redMax = 31, f16.greenMax = 63, f16.blueMax = 31;
  f16.redShift = 11, f16.greenShift = 5, f16.blueShift = 0;
  f8.bitsPerPixel = f8.depth = 8;
  for (const Case& c : {Case{32, f32}, Case{16, f16}, Case{8, f8}}) {
    SCOPED_TRACE(c.bpp);
    auto screen = UseVirtual(Config(100, 60, c.bpp));  // the built-in picture
    screen->FillRect({7, 9, 33, 41}, screen->PixelOf(win::RGB(200, 30, 90)));
    vncDesktop desktop;
    ASSERT_TRUE(desktop.Startup(false));
    const vncScreenFormat sf = desktop.GetScreenFormat();
    EXPECT_EQ(sf.width, 100);
    EXPECT_EQ(sf.height, 60);
    EXPECT_EQ(sf.format, c.format);
    vncLockGuard g(desktop.UpdateLock());
    vncBuffer& buffer = desktop.Buffer();
    buffer.CaptureRegion(rfb::UpdateRegion(rfb::UpdateRect(0, 0, 100, 60)));
    const std::vector<win::BYTE> painted = screen->Pixels();
    ASSERT_EQ(desktop.BufferSize(), painted.size());
    ASSERT_NE(buffer.GetMainBuffer(), nullptr);
    EXPECT_EQ(std::memcmp(buffer.GetMainBuffer(), painted.data(), painted.size()), 0);
    // A later capture of part of the screen brings exactly that part up to date.
    screen->FillRect({50, 20, 60, 30}, screen->PixelOf(win::RGB(1, 2, 3)));
    buffer.CaptureRegion(rfb::UpdateRegion(rfb::UpdateRect(50, 20, 60, 30)));
    const std::vector<win::BYTE> now = screen->Pixels();
    EXPECT_EQ(std::memcmp(buffer.GetMainBuffer(), now.data(), now.size()), 0);
  }
}

TEST_F(DesktopTest, TheCursorIsDrawnWhereItIsAndOnlyThere) {
  auto screen = UseVirtual(Config(120, 90, 32));
  screen->FillRect({0, 0, 120, 90}, screen->PixelOf(win::RGB(40, 40, 40)));
  screen->SetCursorPos({70, 50});
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));
  vncLockGuard g(desktop.UpdateLock());
  vncBuffer& buffer = desktop.Buffer();
  buffer.CaptureRegion(rfb::UpdateRegion(rfb::UpdateRect(0, 0, 120, 90)));
  desktop.SetCursor(win::LoadCursor(nullptr, win::IDC_ARROW));
  buffer.GrabMouse();
  const rfb::UpdateRect cursor = desktop.GetCursorRect();
  EXPECT_FALSE(cursor.IsEmpty());
  const std::vector<win::BYTE> screenPixels = screen->Pixels();
  const std::uint8_t* fb = buffer.GetMainBuffer();
  int changed = 0, outside = 0;
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) {
      const std::size_t at = (std::size_t(y) * 120 + x) * 4;
      if (std::memcmp(fb + at, screenPixels.data() + at, 4) == 0) continue;
      ++changed;
      if (x < cursor.x1 || x >= cursor.x2 || y < cursor.y1 || y >= cursor.y2) ++outside;
    }
  EXPECT_GT(changed, 0);
  EXPECT_EQ(outside, 0);
  EXPECT_LE(cursor.x1, 70);
  EXPECT_LE(cursor.y1, 50);
}

// The encoders read the cursor handle under the update lock while they send its shape; the
// desktop thread's change waits for them.
TEST_F(DesktopTest, TheCursorHandleChangesOnlyUnderTheUpdateLock) {
  vncDesktop desktop;
  const win::HCURSOR arrow = win::LoadCursor(nullptr, win::IDC_ARROW);
  ASSERT_NE(arrow, nullptr);
  std::atomic<bool> calling{false};
  bool changedUnderLock = false;
  std::thread desktopThread;
  {
    vncLockGuard g(desktop.UpdateLock());
    const win::HCURSOR before = desktop.CurrentCursor();
    EXPECT_NE(before, arrow);
    desktopThread = std::thread([&] {
      calling = true;
      desktop.SetCursor(arrow);
    });
    servertest::WaitUntil([&] { return calling.load(); });
    for (int i = 0; i < 50 && !changedUnderLock; ++i) {
      changedUnderLock = desktop.CurrentCursor() != before;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  desktopThread.join();
  EXPECT_FALSE(changedUnderLock);
  vncLockGuard g(desktop.UpdateLock());
  EXPECT_EQ(desktop.CurrentCursor(), arrow);
}

TEST_F(DesktopTest, MonitorChoiceSelectsTheCapturedArea) {
  win::VirtualDesktop::Config c = Config(300, 100, 32);
  // The primary monitor on the right of a second one.
  c.monitors = {{"\\\\.\\DISPLAY1", {100, 0, 300, 100}, {100, 0, 300, 100}, true},
                {"\\\\.\\DISPLAY2", {0, 0, 100, 100}, {0, 0, 100, 100}, false}};
  struct Case {
    int choice;
    int width;
    int originX;
    int choiceAfter;
  };
  // 0 the whole virtual screen, 1 the primary, 2 the other, 5 above the count falls back to 1,
  // 9 is no choice at all.
  for (const Case& k : {Case{0, 300, 0, 0}, Case{1, 200, 100, 1}, Case{2, 100, 0, 2}, Case{5, 200, 100, 1},
                        Case{9, 200, 100, 1}}) {
    SCOPED_TRACE(k.choice);
    UseVirtual(c);
    vncDesktop desktop;
    desktop.SelectMonitor(k.choice);
    ASSERT_TRUE(desktop.Startup(true));
    EXPECT_EQ(desktop.MonitorCount(), 2);
    EXPECT_EQ(desktop.GetScreenFormat().width, k.width);
    EXPECT_EQ(desktop.CaptureOriginX(), k.originX);
    EXPECT_EQ(desktop.MonitorChoice(), k.choiceAfter);
  }
}

TEST_F(DesktopTest, OutsideChangeReportsBecomeDrawRectMessages) {
  UseVirtual(Config(64, 48, 32));
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));  // the sink window belongs to this thread
  win::HWND sink = win::FindWindow("Morvex desktop sink", "Morvex");
  ASSERT_NE(sink, nullptr);
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
  }
  std::string records = "0010 0020 0300 0400 0001 0002 0003 0004 12";  // the tail is no record
  win::COPYDATASTRUCT cds{112233, win::DWORD(records.size()), records.data()};
  win::SendMessage(sink, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&cds));
  win::COPYDATASTRUCT other{7, win::DWORD(records.size()), records.data()};
  win::SendMessage(sink, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&other));
  std::vector<std::pair<win::WPARAM, win::LPARAM>> got;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE))
    if (msg.message == g_msgUpdateDrawRect) got.emplace_back(msg.wParam, msg.lParam);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, win::WPARAM(20u << 16 | 10u));
  EXPECT_EQ(got[0].second, win::LPARAM(400u << 16 | 300u));
  EXPECT_EQ(got[1].first, win::WPARAM(2u << 16 | 1u));
  EXPECT_EQ(got[1].second, win::LPARAM(4u << 16 | 3u));
}

TEST_F(DesktopTest, PointerEventsBecomeMovesAndButtonsOnTheScreen) {
  auto screen = UseVirtual(Config(640, 480, 32));
  vncDesktop desktop;
  ASSERT_TRUE(desktop.Startup(true));
  screen->TakeInput();
  desktop.InjectPointerEvent(320, 100, 1, 0, true);   // move with the left button down
  desktop.InjectPointerEvent(320, 100, 0, 1, false);  // left up, no move
  desktop.InjectPointerEvent(320, 100, 8, 0, false);  // wheel up
  using K = win::VirtualDesktop::InputEvent::Kind;
  std::vector<win::VirtualDesktop::InputEvent> input = screen->TakeInput();
  std::vector<K> kinds;
  for (const auto& e : input) kinds.push_back(e.kind);
  ASSERT_EQ(kinds, (std::vector<K>{K::Move, K::Button, K::Button, K::Wheel}));
  // The absolute 0..65535 scale may round by one pixel on the way back.
  EXPECT_NEAR(input[0].pos.x, 320, 1);
  EXPECT_NEAR(input[0].pos.y, 100, 1);
  EXPECT_EQ(input[1].button, 1);
  EXPECT_TRUE(input[1].down);
  EXPECT_FALSE(input[2].down);
  EXPECT_GT(input[3].wheel, 0);
}

TEST_F(DesktopTest, KeysReachTheScreenAndNeverTheLog) {
  auto screen = UseVirtual(Config(64, 48, 32));
  socktest::LogCapture log;
  vncDesktop desktop;
  screen->TakeInput();
  desktop.InjectKeyEvent(0x71, true);  // 'q'
  desktop.InjectKeyEvent(0x71, false);
  const auto input = screen->TakeInput();
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input.front().vk, 'Q');
  EXPECT_FALSE(log.Contains("0x71"));
  EXPECT_FALSE(log.Contains("113"));
}

// A server that records the clipboard text it is asked to send to its clients.
class ClipServer : public vncServer {
 public:
  void UpdateClipText(const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex);
    texts.push_back(text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(mutex);
    return texts;
  }
  std::mutex mutex;
  std::vector<std::string> texts;
};

TEST_F(DesktopTest, LocalClipboardGoesToClientsAndTheViewersOwnIsNotEchoed) {
  win::ResetClipboard();
  UseVirtual(Config(64, 48, 32));
  // A viewer window of this thread ahead of the desktop's sink in the chain: every notice the sink
  // has handled is passed on to it, so the test knows when the sink is done with one.
  win::WNDCLASS wc;
  wc.lpfnWndProc = win::DefWindowProc;
  wc.lpszClassName = "Halvek.DesktopClipTest";
  win::RegisterClass(wc);
  win::HWND chain = win::CreateWindowEx(0, wc.lpszClassName, "", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  ASSERT_NE(chain, nullptr);
  win::SetClipboardViewer(chain);
  int passedOn = 0;
  auto noticesPassedOn = [&](int n) {
    return servertest::WaitUntil([&] {
      win::MSG msg;
      while (win::PeekMessage(&msg, chain, 0, 0, win::PM_REMOVE))
        if (msg.message == win::WM_DRAWCLIPBOARD) ++passedOn;
      return passedOn >= n;
    });
  };
  ASSERT_TRUE(noticesPassedOn(1));  // our own joining
  ClipServer server;
  {
    vncDesktop desktop;
    ASSERT_TRUE(desktop.StartCapture(&server));
    ASSERT_TRUE(noticesPassedOn(2));  // the sink's joining: never forwarded to clients
    // From a viewer: line ends become CR LF on the served clipboard, and it is not sent back.
    desktop.SetClipboardText("uno\ndos");
    std::string text;
    ASSERT_TRUE(win::GetClipboardData(win::CF_TEXT, text));
    EXPECT_EQ(text, "uno\r\ndos");
    ASSERT_TRUE(noticesPassedOn(3));
    EXPECT_TRUE(server.Texts().empty());
    // A local program copies text: the clients get it without CR.
    ASSERT_TRUE(win::OpenClipboard(nullptr));
    ASSERT_TRUE(win::EmptyClipboard());
    ASSERT_TRUE(win::SetClipboardData(win::CF_TEXT, "tres\r\ncuatro"));
    ASSERT_TRUE(win::CloseClipboard());
    ASSERT_TRUE(noticesPassedOn(4));
    EXPECT_EQ(server.Texts(), std::vector<std::string>{"tres\ncuatro"});
    // Files from a viewer: the list and the drop effect.
    desktop.SetClipboardFiles({"/tmp/a.txt", "/tmp/b"});
    std::string drop;
    ASSERT_TRUE(win::GetClipboardData(win::CF_HDROP, drop));
    EXPECT_EQ(win::DecodeDropFiles(drop), (std::vector<std::string>{"/tmp/a.txt", "/tmp/b"}));
    std::string effect;
    ASSERT_TRUE(win::GetClipboardData(win::RegisterClipboardFormat("Preferred DropEffect"), effect));
    EXPECT_EQ(effect, std::string("\x01\x00\x00\x00", 4));
  }
  win::DestroyWindow(chain);
  win::ResetClipboard();
}

}  // namespace
