// Clipboard text both ways between a viewer session whose clipboard is the X11 presenter's display
// and a served X display (Orvane's served side, x11vnc), with xclip as the programs that copy and
// paste on both displays: line ends, UTF-8 and Latin-1, large texts, and no echo either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/served_side.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/ClipboardView.h"
#include "vncviewer/ClientConnection.h"
#include "win/display/Screen.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Clipboard.h"
#include "tests/support/HeadlessUi.h"

namespace {

using peers::Millis;

// The windows' part of a session: the reading thread, and the partner's text onto the clipboard.
class ClipboardUi : public testsupport::HeadlessUi {
 public:
  explicit ClipboardUi(std::string password) : password_(std::move(password)) {}
  std::optional<std::string> AskPassword() override { return password_; }
  bool StartSession(ClientConnection& conn) override {
    conn_ = &conn;
    conn.StartReadingThread();
    return true;
  }
  void ServerClipboardText(const char* text, std::size_t n) override {
    longest = std::max<std::size_t>(longest, n);
    ++received;
    if (conn_) conn_->UpdateLocalClipboard(text, n);
  }
  std::atomic<std::size_t> longest{0};  // the longest text received
  std::atomic<int> received{0};
  void PostFrameMessage(unsigned message, unsigned long wParam) override {
    if (message == 1128) ended = long(wParam);
  }
  std::atomic<long> ended{0};

 private:
  std::string password_;
  ClientConnection* conn_ = nullptr;
};

// xclip copying text on a display: it owns the selection until another program takes it, then ends.
class XclipCopy {
 public:
  XclipCopy(const peers::TempDir& dir, const std::string& display, const std::string& text) {
    const std::string file = dir.File("copy" + std::to_string(++count_));
    std::ofstream(file, std::ios::binary) << text;
    process_ = std::make_unique<peers::Process>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-i", file},
        std::vector<std::string>{"DISPLAY=" + display});
  }
  bool StillOwner() { return !process_->Wait(Millis(0)).has_value(); }

 private:
  static inline int count_ = 0;
  std::unique_ptr<peers::Process> process_;
};

std::string Paste(const std::string& display, const char* target = "UTF8_STRING") {
  const peers::RunResult r =
      peers::Run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {"DISPLAY=" + display}, Millis(10000));
  return r.exitCode == 0 ? r.out : "<xclip failed: " + r.err + ">";
}

// Pumps the view's messages until the display's clipboard holds want (as UTF8_STRING); a minute at
// most, so a clipboard owner that stops answering fails the step instead of the whole test's time.
bool PasteBecomes(const std::string& display, const std::string& want, int tries = 100) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  return viewertest::PumpUntil(
      [&] { return Paste(display) == want || std::chrono::steady_clock::now() > deadline; }, tries) &&
         Paste(display) == want;
}

std::string LayerText() {
  std::string text;
  return win::GetClipboardData(win::CF_TEXT, text) ? text : "<none>";
}

class ViewerClipboardX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("xclip").empty() || peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "no xclip or Xvfb";
    viewerDisplay_ = std::make_unique<peers::XvfbServer>(320, 240);
    win::ResetClipboard();
    unsetenv("HALVEK_HEADLESS");
    ASSERT_TRUE(win::StartPresenter(viewerDisplay_->display()));
  }
  void TearDown() override {
    win::StopPresenter();
    win::ResetClipboard();
  }
  const std::string& ViewerDisplay() const { return viewerDisplay_->display(); }

  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> viewerDisplay_;
};

// With a session's view in the clipboard chain: copies on the served display reach the viewer's display and back, each side's text staying with
// the program that copied it (nothing echoed takes its selection away).
void ExchangeBothWays(const peers::TempDir& dir, const std::string& viewerDisplay, const std::string& servedDisplay,
                      bool partnerEchoes) {
  viewertest::PumpMessages(300);

  // Served to viewer: LF on X, CR LF on the layer's clipboard, UTF-8 kept.
  XclipCopy served(dir, servedDisplay, "served \xc3\xa9\xe2\x82\xac\nline 2\n");
  EXPECT_TRUE(PasteBecomes(viewerDisplay, "served \xc3\xa9\xe2\x82\xac\nline 2\n"));
  EXPECT_EQ(LayerText(), "served \xc3\xa9\xe2\x82\xac\r\nline 2\r\n");
  EXPECT_EQ(Paste(viewerDisplay, "STRING"), "served \xe9?\nline 2\n") << "STRING is Latin-1";
  viewertest::PumpMessages(500);
  EXPECT_TRUE(served.StillOwner()) << "the viewer sent the served text back";

  // Viewer to served: the X program's CR LF and LF both arrive as LF.
  XclipCopy local(dir, viewerDisplay, "local \xc3\xbc\none\r\ntwo");
  EXPECT_TRUE(PasteBecomes(servedDisplay, "local \xc3\xbc\none\ntwo"));
  viewertest::PumpMessages(500);
  if (!partnerEchoes) {
    EXPECT_TRUE(local.StillOwner()) << "the served side sent the viewer's text back";
  }

  // A text larger than one X request goes in pieces (INCR) every step of the way.
  std::string large;
  for (int i = 0; large.size() < (1u << 20); ++i) large += "line " + std::to_string(i) + " \xc3\xa9\n";
  XclipCopy big(dir, servedDisplay, large);
  EXPECT_TRUE(viewertest::PumpUntil([&] { return Paste(viewerDisplay) == large; }, 200)) << "large text";
}

TEST_F(ViewerClipboardX, OrvanesServedSideOnItsOwnDisplay) {
  ASSERT_NE(testsupport::tempRoot[0], '\0');
  peers::XvfbServer servedDisplay(320, 240);
  ASSERT_TRUE(win::UseX11Display(servedDisplay.display()));
  vncServer server;
  ASSERT_TRUE(peers::StartServing(server, 47900));
  {
    ClipboardUi ui(server.SessionPassword());
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server.ListeningPort(), ui);
    ASSERT_EQ(conn.Run(), 1);
    viewertest::ClipboardView view(conn);
    ExchangeBothWays(dir_, ViewerDisplay(), servedDisplay.display(), false);
    // The viewer's text on the served display is Latin-1 for STRING and as sent for UTF8_STRING.
    XclipCopy local(dir_, ViewerDisplay(), "\xc3\xa9t\xc3\xa9");
    EXPECT_TRUE(PasteBecomes(servedDisplay.display(), "\xc3\xa9t\xc3\xa9"));
    EXPECT_EQ(Paste(servedDisplay.display(), "STRING"), "\xe9t\xe9");
    // The served side sends no text longer than it takes from a viewer (8 MiB), which would end
    // the session; the next copy goes through.
    XclipCopy tooLong(dir_, servedDisplay.display(), std::string((8u << 20) + 1, 'L'));
    viewertest::PumpMessages(3000);
    EXPECT_EQ(Paste(ViewerDisplay()), "\xc3\xa9t\xc3\xa9");
    // Only once the served side has read the long text through does it take the next: more time.
    XclipCopy after(dir_, servedDisplay.display(), "after");
    EXPECT_TRUE(PasteBecomes(ViewerDisplay(), "after", 1000));
    EXPECT_LE(ui.longest.load(), std::size_t{8} << 20);
    EXPECT_EQ(ui.ended.load(), 0);
    conn.StopReadingThread();
  }
  peers::StopServing(server);
}

// The served display is the viewer's own: each side sees the other's copy as another program's.
// What one side received from its partner is not handed back, so nothing goes round in a loop.
TEST_F(ViewerClipboardX, OrvanesServedSideOnTheViewersOwnDisplay) {
  ASSERT_NE(testsupport::tempRoot[0], '\0');
  ASSERT_TRUE(win::UseX11Display(ViewerDisplay()));
  vncServer server;
  ASSERT_TRUE(peers::StartServing(server, 47950));
  {
    ClipboardUi ui(server.SessionPassword());
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server.ListeningPort(), ui);
    ASSERT_EQ(conn.Run(), 1);
    viewertest::ClipboardView view(conn);
    viewertest::PumpMessages(300);
    XclipCopy first(dir_, ViewerDisplay(), "first");
    // Both sides see the copy; whichever hands it to the other first, the other keeps it as its
    // partner's text and does not send it back: at most one ServerCutText, then quiet.
    viewertest::PumpMessages(3000);
    EXPECT_LE(ui.received.load(), 1) << "the text went round between the two sides";
    // The owner may be changing hands (xclip, or a side that took the copy): asked again until it
    // answers.
    EXPECT_TRUE(PasteBecomes(ViewerDisplay(), "first")) << Paste(ViewerDisplay());
    EXPECT_EQ(ui.ended.load(), 0);
    conn.StopReadingThread();
  }
  peers::StopServing(server);
}

// x11vnc (on Xvfb) neither serves its CLIPBOARD to xclip nor reads xclip's UTF-8 text; it takes the
// viewer's text as bytes and sends it straight back as ServerCutText. A standard server gets
// Latin-1 (what it lacks becomes '?'); the echo comes back as UTF-8 on the viewer's display with
// LF line ends, and is not sent a second time.
TEST_F(ViewerClipboardX, X11VncOnItsOwnDisplay) {
  if (peers::FindProgram("x11vnc").empty()) GTEST_SKIP() << "no x11vnc";
  peers::XvfbServer servedDisplay(320, 240);
  peers::MakePasswordFile(dir_.File("passwd"), "secret12");
  peers::X11VncServer x11vnc(servedDisplay, dir_.File("passwd"), {"-debug_sel"});
  ClipboardUi ui("secret12");
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", x11vnc.port(), ui);
  ASSERT_EQ(conn.Run(), 1);
  viewertest::ClipboardView view(conn);
  viewertest::PumpMessages(300);

  XclipCopy local(dir_, ViewerDisplay(), "x11vnc \xc3\xa9\xe2\x82\xac\r\nz");
  EXPECT_TRUE(viewertest::PumpUntil([&] {
    return x11vnc.process().Output(peers::Stream::kErr).find("cutbuffer_send: send-ing it.") != std::string::npos;
  }, 1000)) << "x11vnc did not send the text back: " << x11vnc.process().Output(peers::Stream::kErr);
  EXPECT_TRUE(viewertest::PumpUntil([&] { return win::GetClipboardOwner() == view.hwnd(); })) << "the echo arrived";
  EXPECT_EQ(Paste(ViewerDisplay()), "x11vnc \xc3\xa9?\nz");
  viewertest::PumpMessages(1500);
  const std::string log = x11vnc.process().Output(peers::Stream::kErr);
  std::size_t received = 0;
  for (std::size_t at = log.find("xcut_receive: recv-ing it."); at != std::string::npos;
       at = log.find("xcut_receive: recv-ing it.", at + 1))
    ++received;
  EXPECT_EQ(received, 1u) << "the echoed text went out again";
  EXPECT_NE(log.find("Set CLIPBOARD 'x11vnc \xe9?\nz'"), std::string::npos) << "Latin-1 as sent";

  EXPECT_EQ(ui.ended.load(), 0);
  conn.StopReadingThread();
}

}  // namespace
