// Clipboard text of viewer sessions on the in-process clipboard: what the partner's text becomes
// locally, what a local copy sends, and what is never sent (the session's own text, the notice of
// joining the chain, another partner's text, a text beyond the bound).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/TempRoot.h"
#include "tests/unit/vncviewer/ClipboardView.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/OpenedSession.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "vncviewer/ClientConnection.h"
#include "win/ui/Clipboard.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;

// A connected session whose server end the test reads.
class Session : public viewertest::OpenedSession {
 public:
  explicit Session(int minor = 8) : OpenedSession(minor, 64, 48, "clip") {}
  // The next message must be ClientCutText (past an Orvane session's opening messages): its text.
  std::string ReadCutText() {
    Bytes head = server().Read(1);
    for (int i = 0; i < 8 && head.size() == 1 && head[0] != 6; ++i) {
      if (head[0] == 9) {
        server().Read(3);
      } else if (head[0] == 144) {
        const Bytes h = server().Read(7);
        if (h.size() != 7) break;
        server().Read(std::size_t(h[3]) << 24 | std::size_t(h[4]) << 16 | std::size_t(h[5]) << 8 | h[6]);
      } else if (head[0] == 3) {
        server().Read(9);
      } else {
        break;
      }
      head = server().Read(1);
    }
    const Bytes rest = server().Read(7);
    head.insert(head.end(), rest.begin(), rest.end());
    if (head.size() != 8 || head[0] != 6) return "<no cut text>";
    const std::size_t n = std::size_t(head[4]) << 24 | std::size_t(head[5]) << 16 | std::size_t(head[6]) << 8 | head[7];
    const Bytes text = server().Read(n);
    return std::string(text.begin(), text.end());
  }
};

// Another program's copy: the clipboard changes with a window that is no session's.
void LocalCopy(const std::string& cfText, win::UINT format = win::CF_TEXT) {
  ASSERT_TRUE(win::OpenClipboard(nullptr));
  win::EmptyClipboard();
  win::SetClipboardData(format, cfText);
  win::CloseClipboard();
}

std::string ClipboardText() {
  std::string text;
  return win::GetClipboardData(win::CF_TEXT, text) ? text : "<none>";
}

class ViewerClipboard : public ::testing::Test {
 protected:
  void SetUp() override { win::ResetClipboard(); }
  void TearDown() override { win::ResetClipboard(); }
};

TEST_F(ViewerClipboard, PartnerTextBecomesLocalTextWithCarriageReturns) {
  Session s;
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string wire, local;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"\n\nend\n", "\r\n\r\nend\r\n"},
      {std::string("cut\0after", 9), "cut"},        // ends at the first zero byte
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},  // UTF-8 stays
      {"\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},           // Latin-1 becomes UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    s.conn().UpdateLocalClipboard(c.wire.c_str(), c.wire.size());
    EXPECT_EQ(ClipboardText(), c.local) << c.wire;
  }
  EXPECT_TRUE(s.NothingElseSent());
}

TEST_F(ViewerClipboard, LocalCopiesAreSentWithoutCarriageReturnsButNeverTheSessionsOwnText) {
  Session s;
  ASSERT_TRUE(s.ok());
  LocalCopy("before the session\r\n");
  viewertest::ClipboardView view(s.conn());
  viewertest::PumpMessages();
  EXPECT_TRUE(s.NothingElseSent()) << "the notice of joining the chain sends nothing";

  LocalCopy("x\r\ny");
  viewertest::PumpMessages();
  EXPECT_EQ(s.ReadCutText(), "x\ny");

  s.conn().UpdateLocalClipboard("p\nq", 3);
  viewertest::PumpMessages();
  EXPECT_EQ(win::GetClipboardOwner(), view.hwnd());
  LocalCopy("only a bitmap", 2);
  viewertest::PumpMessages();
  s.ui().SetFileTransferWindowOpen(true);
  LocalCopy("while files move");
  viewertest::PumpMessages();
  s.ui().SetFileTransferWindowOpen(false);
  EXPECT_TRUE(s.NothingElseSent()) << "own text, a bitmap, and text during file transfer send nothing";
}

// RFB's clipboard text is Latin-1: a standard server gets it so (what Latin-1 lacks becomes '?');
// Orvane's served side, which speaks the session-info exchange, gets UTF-8.
TEST_F(ViewerClipboard, LocalTextGoesAsLatin1ExceptToOrvane) {
  struct Case {
    int minor;
    const char* sent;
  } cases[] = {{8, "\xe9t\xe9 ?\n"}, {3, "\xe9t\xe9 ?\n"}, {236, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    win::ResetClipboard();
    Session s(c.minor);
    ASSERT_TRUE(s.ok());
    viewertest::ClipboardView view(s.conn());
    viewertest::PumpMessages();
    LocalCopy("\xc3\xa9t\xc3\xa9 \xe2\x82\xac\r\n");
    viewertest::PumpMessages();
    EXPECT_EQ(s.ReadCutText(), c.sent);
  }
}

TEST_F(ViewerClipboard, TextBeyondTheServedSidesBoundIsNotSent) {
  Session s;
  ASSERT_TRUE(s.ok());
  viewertest::ClipboardView view(s.conn());
  viewertest::PumpMessages();
  LocalCopy(std::string((8u << 20) + 1, 'z'));
  viewertest::PumpMessages();
  EXPECT_TRUE(s.NothingElseSent());
  std::string got;
  std::thread reader([&] { got = s.ReadCutText(); });  // the socket holds less than the text
  LocalCopy(std::string(8u << 20, 'y'));
  viewertest::PumpMessages();
  reader.join();
  EXPECT_EQ(got, std::string(8u << 20, 'y'));
  EXPECT_TRUE(s.conn().Alive());
}

// Two sessions in one process: what one partner sent is never handed to the other partner, while
// a local copy goes to both.
TEST_F(ViewerClipboard, OnePartnersTextIsNeverHandedToAnother) {
  Session a, b;
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  viewertest::ClipboardView viewA(a.conn());
  viewertest::ClipboardView viewB(b.conn());  // heads the chain; A is next
  viewertest::PumpMessages();
  EXPECT_EQ(b.conn().NextClipboardViewer(), viewA.hwnd());

  a.conn().UpdateLocalClipboard("from A\n", 7);
  viewertest::PumpMessages();
  b.conn().UpdateLocalClipboard("from B", 6);
  viewertest::PumpMessages();
  EXPECT_TRUE(a.NothingElseSent());
  EXPECT_TRUE(b.NothingElseSent());

  // The text stays a partner's even when another program takes it over unchanged (as a clipboard
  // manager does), until something else is copied.
  LocalCopy("from B");
  viewertest::PumpMessages();
  EXPECT_TRUE(a.NothingElseSent());
  EXPECT_TRUE(b.NothingElseSent());

  LocalCopy("local\r\n");
  viewertest::PumpMessages();
  EXPECT_EQ(a.ReadCutText(), "local\n");
  EXPECT_EQ(b.ReadCutText(), "local\n");
  LocalCopy("from A\r\n");  // copied again by hand after something else: the user's own copy
  viewertest::PumpMessages();
  EXPECT_EQ(a.ReadCutText(), "from A\n");
  EXPECT_EQ(b.ReadCutText(), "from A\n");
}

TEST_F(ViewerClipboard, TheChainIsRepairedAroundALeavingWindow) {
  Session a, b, c;
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto viewA = std::make_unique<viewertest::ClipboardView>(a.conn());
  auto viewB = std::make_unique<viewertest::ClipboardView>(b.conn());
  viewertest::ClipboardView viewC(c.conn());  // chain: C, B, A
  viewertest::PumpMessages();
  viewB.reset();  // C learns that B's successor A is next
  viewertest::PumpMessages();
  EXPECT_EQ(c.conn().NextClipboardViewer(), viewA->hwnd());
  LocalCopy("to both");
  viewertest::PumpMessages();
  EXPECT_EQ(c.ReadCutText(), "to both");
  EXPECT_EQ(a.ReadCutText(), "to both");
  viewA.reset();  // the last window: C's successor is none
  viewertest::PumpMessages();
  EXPECT_EQ(c.conn().NextClipboardViewer(), nullptr);
}

}  // namespace
