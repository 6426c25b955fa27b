// The viewer's handshake against scripted servers on loopback: version replies and capabilities,
// VNC and extended authentication bytes, refusals, and hostile lengths and sizes.
#include "vncviewer/ClientConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "rfb/vncauth.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "tests/unit/vncviewer/ScriptedPeer.h"
#include "tests/support/TempRoot.h"
#include "morvex/vncServer.h"
#include "vncviewer/Exception.h"
#include "vncviewer/ViewerGateway.h"
#include "vncviewer/ViewerSocket.h"
#include "win/res/Strings.h"
#include "win/ui/MessageBox.h"

namespace {

using viewertest::Bytes;
using viewertest::PeerSide;
using viewertest::ScriptedPeer;
using viewertest::Version;

// How Run ended: by an ordinary return, or by one of the viewer's three exception types. The tests
// tell them apart because some failures are shown in a message box and return 0, while others
// leave Run as an exception.
enum class Outcome { kReturned, kWarning, kQuiet, kError };

// value is meaningful only with kReturned and message only after an exception; the catch branches
// of RunSession set value to 0.
struct RunResult {
  Outcome outcome = Outcome::kReturned;
  int value = 0;
  std::string message;
};

// Turns the end of Run into data, so that a table of cases can compare it. An exception of another
// type is not caught here and fails the test.
RunResult RunSession(ClientConnection& conn) {
  RunResult r;
  try {
    r.value = conn.Run();
  } catch (const WarningException& e) {
    r = {Outcome::kWarning, 0, e.Message()};
  } catch (const QuietException& e) {
    r = {Outcome::kQuiet, 0, e.Message()};
  } catch (const ErrorException& e) {
    r = {Outcome::kError, 0, e.Message()};
  }
  return r;
}

// The answer expected from a viewer that knows the password. EncryptChallenge works in place, so
// it gets a copy and the challenge stays usable for further cases.
Bytes Response(const Bytes& challenge, const char* password) {
  Bytes r = challenge;
  rfb::EncryptChallenge(r.data(), password);
  return r;
}

// Sixteen bytes, the length of a VNC challenge and of the response the scripts read back. All
// differ, so a shifted or reordered byte would change the response.
const Bytes kChallenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The capabilities hang on the minor the server offered, not on the one the viewer replies with:
// offers 6 and 8 both get the reply 003.006, yet only 6 brings file transfer and an extended
// server. Likewise 234, 236 and 435 all get 003.234 with three different sets of flags.
TEST(ViewerVersion, ReplyAndCapabilitiesFollowTheServersMinor) {
  struct Case {
    int offered;
    const char* reply;
    bool extAuth, fileTransfer, roleSwap, sessionInfo, extServer;
  };
  const Case cases[] = {
      {3, "RFB 003.003\n", false, false, false, false, false},
      {2, "RFB 003.002\n", false, false, false, false, false},
      {4, "RFB 003.004\n", true, true, false, false, true},
      {6, "RFB 003.006\n", false, true, false, false, true},
      {7, "RFB 003.007\n", false, false, false, false, false},
      {8, "RFB 003.006\n", false, false, false, false, false},
      {14, "RFB 003.014\n", true, true, true, false, true},
      {16, "RFB 003.016\n", false, true, true, false, true},
      {34, "RFB 003.034\n", true, true, true, false, true},
      {234, "RFB 003.234\n", true, true, true, true, true},
      {236, "RFB 003.234\n", false, true, true, true, true},
      {435, "RFB 003.234\n", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    win::MessageBoxScript boxes;
    Bytes reply;
    ScriptedPeer peer([&](PeerSide& s) {
      s.Write(Version(c.offered));
      reply = s.Read(12);
      // Scheme 0 ends the handshake right after the version exchange, so the flags checked below
      // come from the version alone. The next number is the length of the reason, the three bytes
      // of "bye".
      s.U32(0);  // refused, with a reason
      s.U32(3);
      s.Write("bye");
    });
    viewertest::RecordingUi ui;
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
    const RunResult r = RunSession(conn);
    // The script fills reply while the session runs, so it is read only after the script has
    // ended.
    peer.Join();
    EXPECT_EQ(std::string(reply.begin(), reply.end()), c.reply);
    EXPECT_EQ(r.outcome, Outcome::kReturned);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(conn.ExtendedAuth(), c.extAuth);
    EXPECT_EQ(conn.FileTransferCapable(), c.fileTransfer);
    EXPECT_EQ(conn.RoleSwapCapable(), c.roleSwap);
    EXPECT_EQ(conn.SessionInfoOn(), c.sessionInfo);
    EXPECT_EQ(conn.ExtendedServer(), c.extServer);
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);  // the refusal's reason, as a warning
    EXPECT_EQ(records[0].text, "bye");
    // The type also carries button and modality bits; the mask leaves just the icon to compare.
    EXPECT_EQ(records[0].type & win::MB_ICONMASK, win::MB_ICONWARNING);
  }
}

// Both greetings are exactly 12 bytes, the length of an RFB version message, so the viewer judges
// their content and is not left waiting for more. The first is answered and counted as a notice in
// the ui; the second gets no answer at all.
TEST(ViewerVersion, ForeignGreetingsEndTheConnection) {
  struct Case {
    const char* greeting;
    Outcome outcome;
    const char* message;
    const char* reply;  // what the viewer answers, if anything
    int notices;
  };
  const Case cases[] = {
      {"QZ 001.002\n\n", Outcome::kQuiet, "Connection failed - incompatible Halvek Remote version!\r\n",
       "RFB 002.234\n", 1},
      {"HTTP/1.1 200", Outcome::kWarning, "Connection failed - Invalid protocol !\r\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    Bytes reply;
    ScriptedPeer peer([&](PeerSide& s) {
      s.Write(std::string(c.greeting));
      // Gives fewer than 12 bytes when the viewer closes without answering, which is how the empty
      // expected reply of the HTTP case is met.
      reply = s.Read(12);
    });
    viewertest::RecordingUi ui;
    // Held by pointer because the connection has to end before Join. At the end of the scope it
    // would be too late: the script could still be waiting for a reply.
    auto conn = std::make_unique<ClientConnection>(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
    const RunResult r = RunSession(*conn);
    conn.reset();  // closes the socket, so the peer's read ends
    peer.Join();
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), c.reply);
    EXPECT_EQ(ui.incompatibleNotices, c.notices);
  }
}

// The script ends without writing a byte, so the viewer loses the connection while waiting for the
// version. That is reported as a quiet exception, not as a warning.
TEST(ViewerVersion, ConnectionClosedBeforeTheGreetingIsQuiet) {
  ScriptedPeer peer([](PeerSide&) {});
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
  const RunResult r = RunSession(conn);
  EXPECT_EQ(r.outcome, Outcome::kQuiet);
}

// A 3.3 server asking for VNC authentication, answering with result; records the response.
struct VncAuthServer {
  explicit VncAuthServer(std::uint32_t result, int minor = 3)
      : peer([this, result, minor](PeerSide& s) {
          s.Write(Version(minor));
          s.Read(12);
          // Scheme 2 is VNC authentication: the server sends 16 challenge bytes, the viewer
          // returns 16 response bytes, and a 32-bit result follows. ClientInit comes only after
          // result 0; otherwise the last read ends short when the viewer closes.
          s.U32(2);
          s.Write(kChallenge);
          response = s.Read(16);
          s.U32(result);
          clientInit = s.Read(1);
        }) {}
  // Declared before peer because the script writes into them. Members are built in this order and
  // destroyed in reverse, so both buffers exist for as long as peer does.
  Bytes response, clientInit;
  ScriptedPeer peer;
};

// A password from the command string is used without asking, and the dialog is opened only when
// that string is empty. Either one is cut to 8 characters before the challenge is encrypted:
// "123456789" must give the response of "12345678".
TEST(ViewerAuth, PasswordSourcesAndTheResponse) {
  struct Case {
    const char* name;
    std::string commandPassword;
    std::optional<std::string> dialogPassword;
    const char* effective;
    int asks;
  };
  const Case cases[] = {
      {"command string", "secret", std::nullopt, "secret", 0},
      {"command string cut to 8", "abcdefghij", std::nullopt, "abcdefgh", 0},
      {"dialog", "", "pass1234", "pass1234", 1},
      {"dialog cut to 8", "", "123456789", "12345678", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::MessageBoxScript boxes;
    VncAuthServer server(0);
    viewertest::RecordingUi ui;
    // Without a value the dialog counts as cancelled, so the command string cases could not
    // succeed if the viewer asked anyway.
    ui.password = c.dialogPassword;
    VNCOptions opts;
    opts.password = c.commandPassword;
    auto conn = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", server.peer.port(), ui);
    RunSession(*conn);  // goes on to the ServerInit the script never sends
    // Closes the viewer's end before Join, so that no read of the script can be left waiting.
    conn.reset();
    server.peer.Join();
    EXPECT_EQ(server.response, Response(kChallenge, c.effective));
    EXPECT_EQ(server.clientInit, Bytes{1});  // shared
    EXPECT_EQ(ui.passwordAsks, c.asks);
    EXPECT_TRUE(boxes.Records().empty());
  }
}

// A refusal is no exception: Run returns 0, the reason appears in at most one box, and both socket
// and port are set back to -1.
TEST(ViewerAuth, RefusalsAreReportedAndEndTheConnect) {
  struct Case {
    const char* name;
    std::uint32_t result;
    bool capsLock;
    std::optional<std::string> password;
    const char* box;  // nothing for no box
    win::UINT icon;
  };
  // The last two cases carry result 0, which would mean success. Their failure therefore has to
  // come from the password itself: an empty one is reported in a box, while a cancelled dialog
  // ends the connect silently.
  const Case cases[] = {
      {"wrong password", 1, false, "pw", "Halvek Remote authentication failed!", win::MB_ICONWARNING},
      {"wrong with caps lock", 1, true, "pw",
       "Halvek Remote authentication failed!\r\nWARNING: Caps Lock is on.\r\n"
       "Having Caps Lock on may cause you to enter your password incorrectly.",
       win::MB_ICONWARNING},
      {"too many", 2, false, "pw", "Halvek Remote authentication failed - too many tries!", win::MB_ICONWARNING},
      {"unknown result", 7, false, "pw", "Unknown  authentication result!", win::MB_ICONERROR},
      {"empty password", 0, false, "", "Empty password", win::MB_ICONWARNING},
      {"dialog cancelled", 0, false, std::nullopt, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::MessageBoxScript boxes;
    auto server = std::make_unique<VncAuthServer>(c.result);
    viewertest::RecordingUi ui;
    ui.password = c.password;
    ui.capsLock = c.capsLock;
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server->peer.port(), ui);
    const RunResult r = RunSession(conn);
    EXPECT_EQ(r.outcome, Outcome::kReturned);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(conn.Socket(), -1);
    EXPECT_EQ(conn.Port(), -1);
    // Ends the peer before the boxes are judged and before the next case starts its own server.
    server.reset();
    const auto records = boxes.Records();
    if (c.box == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.box);
    EXPECT_EQ(records[0].caption, " Halvek Remote Info");
    EXPECT_EQ(records[0].type & win::MB_ICONMASK, c.icon);
  }
}

// A Spanish interface shows the refusals from the Spanish table.
TEST(ViewerAuth, RefusalsInSpanishComeFromTheSpanishTable) {
  // The interface language is shared by the whole process. The destructor puts English back even
  // when an ASSERT leaves the test early; otherwise later tests would compare their English texts
  // with Spanish ones.
  struct Language {
    ~Language() { win::SetUiLanguage(win::UiLanguage::English); }
  } restore;
  win::SetUiLanguage(win::UiLanguage::Spanish);
  struct Case {
    std::uint32_t result;
    bool capsLock;
    const char* box;
  };
  const Case cases[] = {
      {1, false, "\u00a1Error de autenticaci\u00f3n de Halvek Remote!"},
      {1, true,
       "\u00a1Error de autenticaci\u00f3n de Halvek Remote!\r\nATENCI\u00d3N: Bloq May\u00fas est\u00e1 activado.\r\n"
       "Con Bloq May\u00fas activado puede escribir mal la contrase\u00f1a."},
      {2, false, "Error de autenticaci\u00f3n de Halvek Remote: \u00a1demasiados intentos!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    win::MessageBoxScript boxes;
    auto server = std::make_unique<VncAuthServer>(c.result);
    viewertest::RecordingUi ui;
    ui.password = "pw";
    ui.capsLock = c.capsLock;
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server->peer.port(), ui);
    EXPECT_EQ(RunSession(conn).value, 0);
    server.reset();
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.box);
  }
}

// A 3.3 server with scheme 5 gives one box. A 3.2 server with scheme 2, which is valid in 3.3,
// gives two, and their order is checked as well; the icon is compared for the first box only.
TEST(ViewerAuth, UnknownSchemeAndOldServers) {
  struct Case {
    int minor;
    std::uint32_t scheme;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {3, 5, {"Unknown authentication scheme!"}},
      {2, 2,
       {"Sorry - this server uses an older authentication scheme\n\rwhich is no longer supported.",
        "Can't use IDEA authentication any more!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    win::MessageBoxScript boxes;
    ScriptedPeer peer([&](PeerSide& s) {
      s.Write(Version(c.minor));
      s.Read(12);
      // No challenge follows, so the boxes must result from the scheme and the version alone.
      s.U32(c.scheme);
      s.Closed();
    });
    viewertest::RecordingUi ui;
    ui.password = "pw";
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
    const RunResult r = RunSession(conn);
    peer.Join();
    EXPECT_EQ(r.value, 0);
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), c.boxes.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].text, c.boxes[i]);
    EXPECT_EQ(records[0].type & win::MB_ICONMASK, win::MB_ICONERROR);
  }
}

// With minor 234 the server sends a 64-byte block ahead of the challenge. The viewer answers with
// 512 name bytes, the changed block and the usual 16-byte response, in that order. The password
// must come from the dialog even though the options hold one, and "dialogpw9" is cut to "dialogpw"
// for both the key and the response.
TEST(ViewerAuth, ExtendedBlockIgnoresTheCommandPasswordAndXorsTheKey) {
  Bytes block(64);
  // Runs from 0xA0 to 0xDF, so each byte is distinct and nonzero, and a key applied at the wrong
  // offset would show.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::uint8_t(0xA0 + i);
  Bytes names, sentBlock, response;
  ScriptedPeer peer([&](PeerSide& s) {
    s.Write(Version(234));
    s.Read(12);
    s.U32(2);
    s.Write(block);
    s.Write(kChallenge);
    // The three reads split one stream of 512 + 64 + 16 = 592 bytes. A wrong length in one part
    // would shift the parts after it.
    names = s.Read(512);
    sentBlock = s.Read(64);
    response = s.Read(16);
    s.U32(0);
    s.Read(1);
  });
  viewertest::RecordingUi ui;
  ui.password = "dialogpw9";
  VNCOptions opts;
  opts.password = "fromcmd";
  auto conn = std::make_unique<ClientConnection>(opts, 0, "127.0.0.1", peer.port(), ui);
  RunSession(*conn);
  conn.reset();
  peer.Join();
  EXPECT_EQ(ui.passwordAsks, 1);
  EXPECT_EQ(names, Bytes(512, 0));
  std::uint8_t key[32];
  rfb::EncryptStoredPassword32(key, "dialogpw");
  Bytes want = block;
  // The 32-byte key covers only the first half of the block; bytes 32 to 63 must come back as they
  // were sent.
  for (int i = 0; i < 32; ++i) want[i] ^= key[i];
  EXPECT_EQ(sentBlock, want);
  EXPECT_EQ(response, Response(kChallenge, "dialogpw"));
}

// A 3.236 server without authentication up to ServerInit, sending serverInit; the viewer's bytes after
// ClientInit land in afterInit.
struct OpenServer {
  // expectAfter is the number of bytes to wait for after ServerInit. With 0 the script ends at
  // once, which closes the connection on a viewer that still wants data.
  OpenServer(Bytes serverInit, std::size_t expectAfter, int minor = 236)
      : peer([this, serverInit, expectAfter, minor](PeerSide& s) {
          s.Write(Version(minor));
          s.Read(12);
          s.U32(1);
          clientInit = s.Read(1);
          // Only a 236 peer is sent the four session kind bytes. Reading them from a plain 3.3
          // viewer session would swallow the start of the next message and spoil afterInit.
          if (minor == 236) sessionKind = s.Read(4);
          s.Write(serverInit);
          afterInit = s.Read(expectAfter);
        }) {}
  // Before peer for the same reason as in VncAuthServer: the script stores into these buffers.
  Bytes clientInit, sessionKind, afterInit;
  ScriptedPeer peer;
};

TEST(ViewerServerInit, SizeFormatAndNameAreTaken) {
  // 20 bytes are one whole SetPixelFormat message: the type, three padding bytes and the 16-byte
  // pixel format.
  OpenServer server(viewertest::ServerInit(800, 600, "desk-one"), 20);
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server.peer.port(), ui);
  const RunResult r = RunSession(conn);
  server.peer.Join();
  EXPECT_EQ(r.value, 1);
  EXPECT_TRUE(conn.Running());
  EXPECT_EQ(server.sessionKind, (Bytes{140, 131, 0, 0}));  // remote control, no swap
  EXPECT_EQ(conn.Width(), 800);
  EXPECT_EQ(conn.Height(), 600);
  EXPECT_EQ(conn.ServerFormat().bitsPerPixel, 32);
  EXPECT_EQ(conn.ServerFormat().redShift, 16);
  EXPECT_EQ(conn.DesktopName(), "desk-one");
  EXPECT_EQ(ui.title, "desk-one ");
  EXPECT_FALSE(ui.frameHidden);
  ASSERT_EQ(server.afterInit.size(), 20u);
  EXPECT_EQ(server.afterInit[0], 0);  // SetPixelFormat of the server's own format
  const Bytes init = viewertest::ServerInit(800, 600, "");
  // Both sides skip 4 bytes for different reasons: in the message they are type and padding, in
  // ServerInit width and height. The 16 bytes after them are the pixel format, which must be
  // echoed unchanged.
  EXPECT_EQ(Bytes(server.afterInit.begin() + 4, server.afterInit.end()), Bytes(init.begin() + 4, init.begin() + 20));
}

// Each kind of bad value has its own ending. A name length of 0xFFFFFFF0 is refused with a
// warning, while 60000 with three bytes sent is accepted as a length and ends quietly when the
// stream stops. 65535 x 65535 is 4,294,836,225 pixels, about 17 GB at 32 bits each, and gives a
// warning; 0 bits per pixel gives an error.
TEST(ViewerServerInit, HostileValuesEndTheConnectionCleanly) {
  struct Case {
    const char* name;
    Bytes serverInit;
    Outcome outcome;
  };
  const Case cases[] = {
      {"huge name length", viewertest::ServerInit(640, 480, "x", 32, 0xFFFFFFF0u), Outcome::kWarning},
      {"name longer than sent", viewertest::ServerInit(640, 480, "abc", 32, 60000), Outcome::kQuiet},
      {"huge framebuffer", viewertest::ServerInit(65535, 65535, "big"), Outcome::kWarning},
      {"no pixel size", viewertest::ServerInit(640, 480, "zero", 0), Outcome::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenServer server(c.serverInit, 0);
    viewertest::RecordingUi ui;
    auto conn = std::make_unique<ClientConnection>(VNCOptions{}, 0, "127.0.0.1", server.peer.port(), ui);
    const RunResult r = RunSession(*conn);
    conn.reset();
    server.peer.Join();
    EXPECT_EQ(r.outcome, c.outcome);
  }
}

// An empty desktop is not a failure: Run returns 1 and SetPixelFormat is still sent, but the frame
// stays hidden. Stopping the reading thread afterwards must close the socket and leave the
// connection no longer alive.
TEST(ViewerServerInit, ZeroHeightKeepsTheFrameHidden) {
  OpenServer server(viewertest::ServerInit(0, 0, ""), 20);
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", server.peer.port(), ui);
  EXPECT_EQ(RunSession(conn).value, 1);
  server.peer.Join();
  EXPECT_TRUE(ui.frameHidden);
  conn.StopReadingThread();
  EXPECT_EQ(conn.Socket(), -1);
  EXPECT_FALSE(conn.Alive());
}

TEST(ViewerAuth, HugeReasonLengthIsRefusedBeforeAllocating) {
  win::MessageBoxScript boxes;
  ScriptedPeer peer([](PeerSide& s) {
    s.Write(Version(3));
    s.Read(12);
    s.U32(0);
    // Announces 4 GB less one byte, though only five bytes follow. The net buffer must keep its
    // initial size, which shows that it was not grown to the announced length; the refusal still
    // produces its one box.
    s.U32(0xFFFFFFFFu);
    s.Write("short");
  });
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", peer.port(), ui);
  EXPECT_EQ(RunSession(conn).value, 0);
  peer.Join();
  EXPECT_EQ(conn.NetBufSize(), kInitialNetBufSize);
  ASSERT_EQ(boxes.Records().size(), 1u);
}

TEST(ViewerSessionKind, PresentationNeedsAPeerThatCanSwap) {
  {  // a plain server: the session runs as remote control and no kind is sent
    // Minor 3 also makes OpenServer skip the session kind, so afterInit begins with the first byte
    // sent after ServerInit. If the viewer did send a kind, that byte would not be 0.
    OpenServer server(viewertest::ServerInit(16, 16, "p"), 20, 3);
    viewertest::RecordingUi ui;
    ClientConnection conn(VNCOptions{}, 1, "127.0.0.1", server.peer.port(), ui);
    EXPECT_EQ(conn.SessionKind(), kKindPresentation);
    EXPECT_EQ(RunSession(conn).value, 1);
    server.peer.Join();
    // The kind asked for in the constructor is replaced during the handshake, once the peer turns
    // out to be unable to swap.
    EXPECT_EQ(conn.SessionKind(), kKindRemoteControl);
    EXPECT_EQ(server.afterInit[0], 0);  // SetPixelFormat right after ServerInit
  }
  {  // this system's server: the swap request, then no more writes; no local server to take it
    Bytes kind, rest;
    ScriptedPeer peer([&](PeerSide& s) {
      s.Write(Version(236));
      s.Read(12);
      s.U32(1);
      s.Read(1);
      kind = s.Read(4);
      // Waits for one byte beyond the swap request. It must stay empty although the test calls
      // WriteExact, and it returns only when the connection is destroyed.
      rest = s.Read(1);
    });
    viewertest::RecordingUi ui;
    auto conn = std::make_unique<ClientConnection>(VNCOptions{}, 1, "127.0.0.1", peer.port(), ui);
    EXPECT_EQ(RunSession(*conn).value, 0);
    EXPECT_TRUE(conn->WritesStopped());
    conn->WriteExact("x", 1);  // dropped
    conn.reset();
    peer.Join();
    // The first byte is the same as for a remote control session, which sends 140, 131, 0, 0; the
    // second one marks the swap.
    EXPECT_EQ(kind, (Bytes{140, 2, 0, 0}));
    EXPECT_TRUE(rest.empty());
  }
}

// The two failures surface differently: a refused connect shows a box and returns 0, while a name
// that cannot be resolved leaves Run as a warning exception.
TEST(ViewerConnect, RefusedConnectAndUnknownHost) {
  {
    win::MessageBoxScript boxes;
    int port;
    {
      // Borrows a port number that was free a moment ago. The peer is destroyed with the inner
      // block, so the connect that follows is refused.
      ScriptedPeer closed([](PeerSide&) {});
      port = closed.port();
    }  // nothing listens there any more
    viewertest::RecordingUi ui;
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", port, ui);
    EXPECT_EQ(RunSession(conn).value, 0);
    EXPECT_EQ(conn.Port(), -1);
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Failed to connect to partner!");
    EXPECT_EQ(records[0].caption, "Connection failed");
  }
  {
    viewertest::RecordingUi ui;
    // The top-level domain .invalid is reserved and never resolves, so the case does not depend on
    // the network it runs in.
    ClientConnection conn(VNCOptions{}, 0, "no-such-host.invalid", 5900, ui);
    const RunResult r = RunSession(conn);
    EXPECT_EQ(r.outcome, Outcome::kWarning);
    EXPECT_EQ(r.message, "Failed to get server address !");
  }
}

// The process's gateway as a test plays it: IDs are texts without a dot; a tunnel is a loopback
// connection to a scripted peer, or a refusal with a reason.
class FakeGateway : public ViewerGateway {
 public:
  // Installs itself for the whole process and removes itself on destruction. The tests declare it
  // before the connection, so it outlives the connection that calls it.
  FakeGateway() { ViewerGateway::Install(this); }
  ~FakeGateway() override { ViewerGateway::Install(nullptr); }
  bool IsTarget(std::string_view text) override { return !text.empty() && text.find('.') == std::string_view::npos; }
  int ConnectToPartner(const std::string& target, std::string& reason) override {
    calls.push_back("connect " + target);
    // Runs in the middle of the connect, which lets a test cancel the session while the gateway is
    // still busy.
    if (during) during();
    int s = -1;
    // A tunnelPort of 0, the default, skips the connect and takes the refusal path: the reason is
    // filled in and -1 is returned in place of a socket.
    if (tunnelPort > 0 && viewersocket::Connect("127.0.0.1", tunnelPort, s) == viewersocket::ConnectResult::kConnected)
      return s;
    reason = refusal;
    return -1;
  }
  // The prefix proves that the box shows the text made by the gateway and not the bare reason.
  std::string ErrorText(const std::string& reason) override { return "refused: " + reason; }
  void CloseStandby(const std::string& tag) override {
    // Adds a mark when the peer's script has already started. A test that expects the plain text
    // thereby checks that the standby channel was closed first.
    calls.push_back("close " + tag + (peerAccepted != nullptr && *peerAccepted ? " (after the connect)" : ""));
  }

  int tunnelPort = 0;
  // Belongs to the test and may be null. It is atomic because the peer's script sets it while the
  // session is running.
  const std::atomic<bool>* peerAccepted = nullptr;
  std::string refusal;
  std::function<void()> during;
  std::vector<std::string> calls;
};

// The address and port given to the connection are not dialled: the ID goes to the gateway, whose
// loopback socket then carries the normal handshake. The single recorded call also shows that no
// standby channel is closed on this path.
TEST(ViewerConnect, PartnerIdsGoThroughTheGatewaysTunnel) {
  vncServer server;
  server.SetUseGateway(true);
  FakeGateway gateway;
  win::MessageBoxScript boxes;
  Bytes reply;
  ScriptedPeer partner([&](PeerSide& s) {
    s.Write(Version(3));
    reply = s.Read(12);
  });
  gateway.tunnelPort = partner.port();
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "123456789", 5900, ui, &server);
  RunSession(conn);
  partner.Join();
  EXPECT_EQ(gateway.calls, std::vector<std::string>{"connect 123456789"});
  EXPECT_TRUE(conn.ViaGateway());
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "RFB 003.003\n");  // RFB spoken on the tunnel
  EXPECT_TRUE(boxes.Records().empty());
}

// Cancelling during the connect changes only what the user sees: the outcome stays an ordinary
// return of 0, but the gateway's reason is no longer shown.
TEST(ViewerConnect, ARefusedTunnelShowsTheGatewaysReasonOnceUnlessCancelled) {
  vncServer server;
  server.SetUseGateway(true);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled);
    FakeGateway gateway;
    gateway.refusal = "offline";
    win::MessageBoxScript boxes;
    viewertest::RecordingUi ui;
    ClientConnection conn(VNCOptions{}, 0, "#123", 5900, ui, &server);
    if (cancelled) gateway.during = [&] { conn.Cancel(); };
    const RunResult r = RunSession(conn);
    EXPECT_EQ(r.outcome, Outcome::kReturned);
    EXPECT_EQ(r.value, 0);
    const auto records = boxes.Records();
    if (cancelled) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "refused: offline");
    EXPECT_EQ(records[0].caption, "Halvek Remote");
    // Here the whole type is compared, so the topmost and foreground flags count as well as the
    // icon.
    EXPECT_EQ(records[0].type, win::MB_OK | win::MB_TOPMOST | win::MB_SETFOREGROUND | win::MB_ICONWARNING);
  }
}

// The gateway is installed in both rounds, so it is the server's setting alone that decides
// whether CloseStandby is called. The partner's address has dots, so neither round opens a tunnel.
TEST(ViewerConnect, ADirectConnectFirstEndsTheStandbyChannelOnlyWhileTheGatewayIsInUse) {
  for (const bool useGate : {true, false}) {
    SCOPED_TRACE(useGate);
    vncServer server;
    server.SetUseGateway(useGate);
    FakeGateway gateway;
    std::atomic<bool> accepted{false};
    gateway.peerAccepted = &accepted;
    ScriptedPeer partner([&](PeerSide& s) {
      // Set as the script's first step, before the greeting, so that a later CloseStandby would
      // carry the mark and fail the comparison.
      accepted = true;
      s.Write(Version(3));
      s.Read(12);
    });
    viewertest::RecordingUi ui;
    ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", partner.port(), ui, &server);
    RunSession(conn);
    partner.Join();
    EXPECT_EQ(gateway.calls, useGate ? std::vector<std::string>{"close HK_CONN_OUT"} : std::vector<std::string>{});
    EXPECT_FALSE(conn.ViaGateway());
    EXPECT_TRUE(accepted);
  }
}

// Hosts are cut to 250 characters. The log name gets the port appended for 5901 but not for 5900.
// Kind 3 is kept as file transfer only, while 2 becomes remote control.
TEST(ViewerConnection, ConstructionSetsHostsKindsAndBuffers) {
  viewertest::RecordingUi ui;
  {
    ClientConnection a(VNCOptions{}, 3, std::string(300, 'h'), 5901, ui);
    EXPECT_EQ(a.Host().size(), 250u);
    EXPECT_EQ(a.LogHost(), std::string(250, 'h') + ":5901");
    EXPECT_EQ(a.SessionKind(), kKindFileTransferOnly);
  }
  // The block above has destroyed the connection, and its end is reported to the ui under the log
  // name, here the cut host with ":5901".
  EXPECT_EQ(ui.endedSessions, std::vector<std::string>{std::string(250, 'h') + ":5901"});
  ClientConnection b(VNCOptions{}, 2, "10.1.2.3", 5900, ui);
  EXPECT_EQ(b.LogHost(), "10.1.2.3");
  EXPECT_EQ(b.SessionKind(), kKindRemoteControl);

  EXPECT_EQ(b.NetBufSize(), 4096u);
  b.CheckBufferSize(100);
  EXPECT_EQ(b.NetBufSize(), 4096u);
  // A request equal to the current size already makes the buffer grow, to the requested size plus
  // 256: 4096 becomes 4352. The smaller request for 100 left it alone.
  b.CheckBufferSize(4096);
  EXPECT_EQ(b.NetBufSize(), 4096u + 256);

  VNCOptions opts;
  opts.showToolbar = true;
  ClientConnection watching(opts, -1, kKindWatching, ui);  // no socket: the peer is unknown
  EXPECT_EQ(watching.Host(), "unknown");
  EXPECT_EQ(watching.Port(), 0);
  // A watching session switches the toolbar off in its own options, although the caller asked for
  // it.
  EXPECT_FALSE(watching.Options().showToolbar);
}

// The question can be put without a connection, since Run is never called here. The second button,
// No, has to be the default, so that a stray Enter does not hand over control.
TEST(ViewerRoleSwap, TheServersRequestNeedsTheTechniciansYes) {
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "127.0.0.1", 5900, ui);
  for (int answer : {win::IDYES, win::IDNO}) {
    win::MessageBoxScript boxes;
    boxes.Push(answer);
    EXPECT_EQ(conn.ConsentToServerSwap(), answer == win::IDYES);
    const auto records = boxes.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type & win::MB_TYPEMASK, win::MB_YESNO);
    EXPECT_EQ(records[0].type & win::MB_DEFMASK, win::MB_DEFBUTTON2);
  }
  win::MessageBoxScript unanswered;  // a box nobody answers takes its default: No
  EXPECT_FALSE(conn.ConsentToServerSwap());
}

}  // namespace
