// Served sessions end to end: a real server and protocol thread, a scripted byte-exact viewer
// over loopback TCP, and hooks that record what the session asked of the modules around it.
#include "morvex/vncClientThread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/HalvekInfo.h"
#include "morvex/TextChat.h"
#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "desktop_test_support.h"
#include "morvex/vncServer.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "win/core/Clock.h"
#include "win/display/Keys.h"
#include "win/display/VirtualDesktop.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using socktest::ReadRaw;
using socktest::WriteRaw;

// Joins byte parts in the order given, so a message can be written field by field: Cat({{3, 0},
// U16(10)}) gives 03 00 00 0A.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first, the order the protocol sends numbers in: 1024 becomes 04 00.
Bytes U16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
Bytes U32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }
// Reads four bytes, high byte first, starting at the given offset. There is no bounds check, so
// the caller must know that b holds at least at + 4 bytes.
std::uint32_t GetU32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Turns calls the session makes into short texts that the tests compare as strings. The protocol
// threads append while the test thread reads, so the list, the kept socket and the callback are
// guarded by m_. A few overrides also pass on to vncClientHooks, so that the session really
// changes its format or encoder.
class RecordingHooks : public vncServerOnlyHooks {
 public:
  // Drops the recorded calls, the kept socket and the callback, and sets answer back to 0. A test
  // that needs another answer or callback must set it after this call, not before.
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
    swapped_.reset();
    onViewerSession_ = nullptr;
    answer = 0;
    machineName = false;
  }
  // Runs on the protocol thread inside the in-session swap, with the socket the viewer got.
  void OnViewerSession(std::function<void(std::unique_ptr<VSocket>&)> f) {
    std::lock_guard<std::mutex> g(m_);
    onViewerSession_ = std::move(f);
  }
  // Returns a copy taken under the lock, so the caller can walk through it while the session goes
  // on recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  // Polls for an exact text anywhere in the list. An equal call from an earlier step would satisfy
  // it at once, so tests that repeat a step call Reset() before sending the next message.
  bool Has(const std::string& call) {
    return servertest::WaitUntil([&] {
      auto c = Calls();
      return std::find(c.begin(), c.end(), call) != c.end();
    });
  }
  // Hands ownership to the caller and leaves an empty pointer behind, so a second call returns
  // null.
  std::unique_ptr<VSocket> TakeSwapped() {
    std::lock_guard<std::mutex> g(m_);
    return std::move(swapped_);
  }

  // The fixed name keeps the tests independent of the machine's network setup. With machineName
  // set, the real list is built instead.
  std::string LocalAddressList() override {
    return machineName ? vncClientHooks::LocalAddressList() : std::string("127.0.0.1");
  }
  void KickCapture() override { Say("kick"); }
  void PostChangedRect(const rfb::UpdateRect& r) override {
    Say("changed " + std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
        std::to_string(r.y2));
  }
  void SelectMonitor(int m) override { Say("monitor " + std::to_string(m)); }
  void SetSingleWindow(int x, int y) override { Say("sw " + std::to_string(x) + "," + std::to_string(y)); }
  void SetBlackScreen(vncClient&, bool on) override { Say(on ? "black on" : "black off"); }
  void HideDesktop() override { Say("hide wallpaper"); }
  void RestoreDesktop() override { Say("restore wallpaper"); }
  // Recorded before the base call, so the text shows what the viewer asked for, whatever the base
  // call answers.
  bool SetClientFormat(vncClient& c, const rfb::PixelFormat& f, bool grey) override {
    Say("format " + std::to_string(f.bitsPerPixel) + (grey ? " grey" : ""));
    return vncClientHooks::SetClientFormat(c, f, grey);
  }
  bool SelectEncoder(vncClient& c, std::int32_t e) override {
    // The base class decides whether it takes the encoding, and a refused one leaves no text. For
    // a list naming nothing known, the dispatch test therefore expects "encoder 0", the raw
    // fallback, and not the unknown number.
    const bool ok = vncClientHooks::SelectEncoder(c, e);
    if (ok) Say("encoder " + std::to_string(e));
    return ok;
  }
  // The flags are appended in a fixed order, tight, lastrect, copyrect, and expected texts must
  // name them in that same order.
  void ApplyEncodingSettings(vncClient&, const vncEncodingSettings& s) override {
    Say("settings q=" + std::to_string(s.quality) + " c=" + std::to_string(s.compression) +
        (s.tightListed ? " tight" : "") + (s.lastRect ? " lastrect" : "") + (s.copyRect ? " copyrect" : ""));
  }
  int AskFileTransfer(vncClient&) override {
    Say("asked");
    // The value stands for the user's reply: 0 refuses, 1 permits this one message, 2 permits the
    // later ones too. FileTransferPermission plays through all three.
    return answer;
  }
  int GetPrivacyState() override { return 1; }
  void RequestPrivacy(int state, vncClient&) override { Say("privacy " + std::to_string(state)); }
  RebootResult RequestReboot(bool safe) override {
    Say(safe ? "reboot safe" : "reboot");
    // The text "ok" comes back to the viewer inside the restart answer, where the tests look for
    // it as a two-byte payload.
    return {0, "ok"};
  }
  // Records the length still unread and whether the session permitted the message. It returns true
  // for a refused message as well, so the hook itself reports no failure.
  bool HandleFileTransfer(vncClient&, const vncFileTransferHeader& h, vncPayload& p, bool permitted) override {
    Say("ft " + std::to_string(h.contentType) + " len " + std::to_string(p.Remaining()) +
        (permitted ? " permitted" : " refused"));
    return true;
  }
  void HandleToolRequest(vncClient&, std::uint16_t kind, const std::string& text) override {
    Say("tool " + std::to_string(kind) + " " + text);
  }
  void ReceiveChat(vncClient&, std::uint32_t l, const std::string& text) override {
    Say("chat " + std::to_string(l) + " " + text);
  }
  void StartSessionPanel(vncClient&, vncServer&) override { Say("panel"); }
  void ShowPartnerPointer(vncClient&, int x, int y) override {
    Say("pointer " + std::to_string(x) + "," + std::to_string(y));
  }
  void CloseSessionPanel(vncClient&) override { Say("panel closed"); }
  void FileTransferStarted(vncClient&) override { Say("ft started"); }
  void NewSocketConnection(std::unique_ptr<VSocket> s, std::uint8_t kind) override {
    // The socket is stored before the text is recorded. A test that waits for the text and then
    // calls TakeSwapped() is sure to find the socket there.
    Keep(std::move(s));
    Say("viewer takes socket, kind " + std::to_string(kind));
  }
  void StartSocketConnection(std::unique_ptr<VSocket> s, std::uint8_t kind, const std::string&,
                             std::uint64_t) override {
    std::function<void(std::unique_ptr<VSocket>&)> f;
    {
      // The callback is copied under the lock but run outside it. It may wait for a long time, and
      // other threads record calls meanwhile; holding the non-recursive m_ would block them, and a
      // callback that used these hooks would deadlock.
      std::lock_guard<std::mutex> g(m_);
      f = onViewerSession_;
    }
    // The callback gets the pointer by reference and may reset it. In that case Keep() stores an
    // empty pointer and TakeSwapped() returns null.
    if (f) f(s);
    Keep(std::move(s));
    Say("viewer session, kind " + std::to_string(kind));
  }

 private:
  // Takes m_ itself, so it must not be called with the lock held.
  void Say(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(s);
  }
  void Keep(std::unique_ptr<VSocket> s) {
    std::lock_guard<std::mutex> g(m_);
    swapped_ = std::move(s);
  }
  std::mutex m_;
  std::vector<std::string> calls_;
 public:
  // Atomic because the test thread sets it while protocol threads read it without taking m_.
  std::atomic<int> answer{0};
  std::atomic<bool> machineName{false};  // the real desktop name instead of a fixed one

 private:
  std::unique_ptr<VSocket> swapped_;
  std::function<void(std::unique_ptr<VSocket>&)> onViewerSession_;
};

// Detached protocol threads may call the hooks after a test's objects are gone: these live on.
RecordingHooks& Hooks() {
  static RecordingHooks* hooks = new RecordingHooks;
  return *hooks;
}

// What the viewer read during the opening. Fields stay empty when the opening ends early, as in a
// role swap, so tests check the size of serverInit before they index into it.
struct Opening {
  // 24 bytes: width and height as two u16, 16 bytes of pixel format, then the length of the name
  // as a u32 at offset 20.
  Bytes serverInit;
  std::string name;
  Bytes info;  // records of the opening HalvekInfoMessage
};

// Each test gets its own server, but the hooks and the session-state value are shared by the whole
// process. SetUp and TearDown therefore put both into a known state, so that one test cannot
// colour the next.
class ClientThread : public ::testing::Test {
 protected:
  void SetUp() override {
    Hooks().Reset();
    SetClientHooks(&Hooks());
    SetInfoValue(kInfoKeyState, "");
    vncClientThread::Install(server);
    // Every desktop the server creates is then a RecordingDesktop, which is what lets the tests
    // read back injected keys, pointer events and clipboard text.
    server.SetDesktopFactory([] { return std::make_unique<desktoptest::RecordingDesktop>(); });
  }
  void TearDown() override {
    server.KillAuthClients();
    server.KillUnauthClients();
    // Clients that are ending still call hooks such as CloseSessionPanel, so the lists must be
    // empty before the recording hooks are taken away.
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() + server.UnauthClientCount() == 0; }));
    SetClientHooks(nullptr);
    SetInfoValue(kInfoKeyState, "");
  }

  // Plays the viewer up to the end of the opening values; kind 0: a viewer without session kinds.
  servertest::Peer Open(Opening& o, const char* reply = "RFB 003.236\n", std::uint8_t kind = 0x83) {
    // The steps follow the wire order and each read takes an exact number of bytes. A read that is
    // too long or too short would shift all later ones, so a wrong step here tends to show up as a
    // mismatch further down.
    servertest::Peer peer = servertest::Connect(server);
    const int fd = peer.fd.Get();
    EXPECT_EQ(ReadRaw(fd, 12), Text("RFB 003.236\n"));
    EXPECT_TRUE(WriteRaw(fd, Text(reply)));
    // The security type is read as one u32 for each version reply used here, 003.008 as well as
    // 003.236.
    EXPECT_EQ(ReadRaw(fd, 4), U32(rfb::SecTypeVncAuth));
    Bytes challenge = ReadRaw(fd, 16);
    EXPECT_EQ(challenge.size(), 16u);
    // The encryption below works on 16 bytes in place, so a short challenge ends the opening here
    // with o still empty.
    if (challenge.size() != 16) return peer;
    // The response is the challenge itself, encrypted with the server's session password. The test
    // asks the server for that password rather than fixing one.
    rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
    EXPECT_TRUE(WriteRaw(fd, challenge));
    EXPECT_EQ(ReadRaw(fd, 4), U32(rfb::SecResultOK));
    EXPECT_TRUE(WriteRaw(fd, {1}));
    if (kind != 0) {
      // The second byte is the session kind. A plain viewer skips this message and, further down,
      // the session values that answer it.
      EXPECT_TRUE(WriteRaw(fd, {140, kind, 0, 0}));
    }
    // After such a kind no ServerInit follows. Reading on would wait for bytes that do not come,
    // or swallow the first ones of the new session.
    if (kind != 0 && rfb::SessionKindSwapsRoles(kind)) return peer;
    o.serverInit = ReadRaw(fd, 24);
    if (o.serverInit.size() != 24) return peer;
    Bytes name = ReadRaw(fd, GetU32(o.serverInit, 20));
    o.name.assign(name.begin(), name.end());
    if (kind != 0) {
      // The header is eight bytes, the type first and the length of all records together as a u32
      // at offset 4.
      Bytes head = ReadRaw(fd, 8);
      EXPECT_EQ(head.size(), 8u);
      EXPECT_EQ(head[0], rfb::HalvekInfoMessage);
      if (head.size() == 8) o.info = ReadRaw(fd, GetU32(head, 4));
    }
    return peer;
  }

  vncServer server;
};

// Key and text of each record: key u16 little-endian, 2 padding bytes, u32 length, data.
std::vector<std::pair<int, std::string>> Records(const Bytes& b) {
  std::vector<std::pair<int, std::string>> out;
  for (std::size_t at = 0; at + 8 <= b.size();) {
    const int key = b[at] | b[at + 1] << 8;
    const std::uint32_t len = GetU32(b, at + 4);
    out.emplace_back(key, std::string(b.begin() + long(at + 8), b.begin() + long(at + 8 + len)));
    // Moves past the 8-byte header and the data: a record with the text "TRUE" takes 12 bytes. A
    // record without data, such as the one with key 0xFFFF, still takes 8, so the loop always
    // advances.
    at += 8 + len;
  }
  return out;
}

TEST_F(ClientThread, OpeningCarriesServerInitAndSessionValues) {
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_EQ(o.serverInit.size(), 24u);
  // The size that the recording desktop reports, sent as two u16: 04 00 03 00.
  EXPECT_EQ(Bytes(o.serverInit.begin(), o.serverInit.begin() + 4), Cat({U16(1024), U16(768)}));
  Bytes pf(16);
  // WriteTo takes a span of exactly 16 bytes, hence the wrapped vector. Comparing serialised bytes
  // checks both the values and the field order on the wire.
  desktoptest::RecordingFormat().WriteTo(std::span<std::uint8_t, 16>(pf.data(), 16));
  EXPECT_EQ(Bytes(o.serverInit.begin() + 4, o.serverInit.begin() + 20), pf);
  EXPECT_EQ(o.name, "127.0.0.1");
  auto records = Records(o.info);
  EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(1, std::string("2.43b"))), records.end());
  // Value 6 is FALSE for this session of kind 0x83; ViewOnlyViewerMayOnlyChooseMonitors expects
  // TRUE for kind 0x82.
  EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(6, std::string("FALSE"))), records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(0xFFFF, std::string())), records.end());
  // The panel starts as part of the opening on the server's side. Other tests wait for this text
  // before they send messages or reset the record.
  EXPECT_TRUE(Hooks().Has("panel"));
  EXPECT_EQ(server.AuthClientCount(), 1);
}

// The desktop name is the machine's IPv4 list: every address that `hostname -I` reports.
TEST_F(ClientThread, DesktopNameListsTheMachinesAddresses) {
  // Must be set before the viewer connects, because the name travels in ServerInit.
  Hooks().machineName = true;
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_EQ(o.serverInit.size(), 24u);
  EXPECT_FALSE(o.name.empty());
  FILE* p = ::popen("hostname -I 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  char line[1024] = {};
  // Only the first line is read, at most 1023 characters of it.
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  if (!got) GTEST_SKIP() << "hostname -I gave nothing";
  std::istringstream words(line);
  int ipv4 = 0;
  for (std::string a; words >> a;) {
    // A colon marks an IPv6 address, and the name lists IPv4 only.
    if (a.find(':') != std::string::npos) continue;
    ++ipv4;
    EXPECT_NE((", " + o.name + ",").find(", " + a + ","), std::string::npos) << a << " in " << o.name;
  }
  // A machine that reports no IPv4 address gets the loopback address as its name.
  if (ipv4 == 0) {
    EXPECT_EQ(o.name, "127.0.0.1");
  }
}

// A server that listens on loopback only is reached there alone: that is the name its viewers get.
TEST_F(ClientThread, DesktopNameOfALoopbackOnlyServerIsTheLoopbackAddress) {
  Hooks().machineName = true;
  server.SetLoopbackOnly(true);
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_EQ(o.serverInit.size(), 24u);
  EXPECT_EQ(o.name, "127.0.0.1");
}

// A viewer that scaled the shared copy leaves it scaled; the next session starts again at the
// server's initial scale, its requests mapped by that scale and its ServerInit at full size.
TEST_F(ClientThread, EverySessionStartsAtTheInitialScale) {
  Opening first;
  servertest::Peer a = Open(first);
  ASSERT_TRUE(Hooks().Has("panel"));
  // Message 8 carries the scale in its second byte, here 3. The wait below is needed because the
  // protocol thread applies it some time after the write returns.
  ASSERT_TRUE(WriteRaw(a.fd.Get(), {8, 3, 0, 0}));
  vncDesktop* desktop = server.GetDesktopPointer();
  ASSERT_NE(desktop, nullptr);
  ASSERT_TRUE(servertest::WaitUntil([&] {
    // The buffer's scale is changed by another thread, so it is read under the desktop's update
    // lock.
    vncLockGuard g(desktop->UpdateLock());
    return desktop->Buffer().GetScale() == 3;
  }));
  // Clears the first session's "panel", so that the wait further down can only be met by the
  // second session.
  Hooks().Reset();
  Opening second;
  servertest::Peer b = Open(second);
  ASSERT_EQ(second.serverInit.size(), 24u);
  EXPECT_EQ(Bytes(second.serverInit.begin(), second.serverInit.begin() + 4), Cat({U16(1024), U16(768)}));
  {
    vncLockGuard g(desktop->UpdateLock());
    EXPECT_EQ(desktop->Buffer().GetScale(), 1);
  }
  ASSERT_TRUE(Hooks().Has("panel"));
  // Position 10,20 with size 30 by 40 gives the corners 10,20 and 40,60 at scale 1. Had scale 3
  // been left over, the recorded rectangle would be 30,60,120,180.
  ASSERT_TRUE(WriteRaw(b.fd.Get(), Cat({{3, 0}, U16(10), U16(20), U16(30), U16(40)})));
  EXPECT_TRUE(Hooks().Has("changed 10,20,40,60"));
}

// An encoding, the age the session is given, and the answers expected from SomeClientCompresses()
// and SomeClientUsesUltra().
struct EncodingUseCase {
  std::int32_t encoding;
  bool sessionOver10s;
  bool compresses, ultra;
};

// The server-wide questions follow each client's current encoding; compression counts only once
// the session has run over 10 s.
TEST_F(ClientThread, ServerKnowsWhenSomeClientCompressesOrUsesUltra) {
  Opening o;
  servertest::Peer peer = Open(o);
  const int fd = peer.fd.Get();
  ASSERT_TRUE(Hooks().Has("panel"));
  // Before the viewer has named any encoding both answers are no, so a later yes comes from the
  // case being run.
  EXPECT_FALSE(server.SomeClientCompresses());
  EXPECT_FALSE(server.SomeClientUsesUltra());
  // The cases run one after another on a single session, which also shows that an answer is
  // withdrawn: ZRLE counts as compressing in one row and, with a fresh start tick, no longer in
  // the next.
  const EncodingUseCase cases[] = {
      {rfb::ZlibEncoding, false, false, false}, {rfb::ZlibEncoding, true, true, false},
      {rfb::TightEncoding, true, true, false},  {rfb::ZRLEEncoding, true, true, false},
      {rfb::ZRLEEncoding, false, false, false}, {rfb::UltraEncoding, true, false, true},
      {rfb::HextileEncoding, true, false, false}, {rfb::RawEncoding, true, false, false},
  };
  for (const EncodingUseCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.encoding) + (c.sessionOver10s ? " after 10 s" : ""));
    // Zlib and ZRLE each appear twice in a row. Without the reset, the second wait would be met by
    // the first row's text.
    Hooks().Reset();
    ASSERT_TRUE(WriteRaw(fd, Cat({{2, 0}, U16(1), U32(std::uint32_t(c.encoding))})));
    ASSERT_TRUE(Hooks().Has("encoder " + std::to_string(c.encoding)));
    {
      // The list lock keeps the client from being removed between looking it up and changing it.
      vncLockGuard g(server.ClientListLock());
      const std::vector<std::uint16_t> ids = server.AuthClientIds();
      ASSERT_EQ(ids.size(), 1u);
      vncClient* client = server.GetClient(ids[0]);
      ASSERT_NE(client, nullptr);
      const std::uint64_t now = win::GetTickCount64();
      // Moves the session's start back instead of waiting: 10001 ms is just over the limit of 10
      // s, and a start of now gives an age of about zero.
      client->SetSessionStartTick(c.sessionOver10s ? now - 10001 : now);
    }
    EXPECT_EQ(server.SomeClientCompresses(), c.compresses);
    EXPECT_EQ(server.SomeClientUsesUltra(), c.ultra);
  }
}

TEST_F(ClientThread, PlainViewerGetsNoSessionKindExchange) {
  Opening o;
  // With kind 0, Open() sends no session kind and reads no session values after the name.
  servertest::Peer peer = Open(o, "RFB 003.008\n", 0);
  ASSERT_EQ(o.serverInit.size(), 24u);
  EXPECT_TRUE(Hooks().Has("panel"));
  // No session values follow: the next bytes are the answer to this viewer's own messages.
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), {9, 0x20, 0, 0}));
  // The answer is 14 bytes: a 12-byte file-transfer header with content type 27 and length 2, then
  // "ok". The read is exact, so session values sent before it would make the comparison fail.
  EXPECT_EQ(ReadRaw(peer.fd.Get(), 14), Cat({{7, 27, 0, 0}, U32(0), U32(2), Text("ok")}));
}

// One message and the hook texts it must lead to. Each text must appear, but their order is not
// checked.
struct DispatchCase {
  const char* name;
  Bytes message;
  std::vector<std::string> calls;
};

// The update thread writes updates and notices of its own between the replies: the reply is
// looked for in everything that arrives (bounded in bytes and time).
bool ArrivesAmongUpdates(int fd, const Bytes& want) {
  Bytes seen;
  for (int i = 0; i < 4096 && seen.size() < (std::size_t(64) << 20); ++i) {
    // First waits up to 5 s for a single byte, then collects whatever else arrives within a short
    // time. Silence for the whole 5 s means that the answer is not coming.
    const Bytes chunk = socktest::ReadRaw(fd, 1, std::chrono::milliseconds(5000));
    if (chunk.empty()) return false;
    seen.insert(seen.end(), chunk.begin(), chunk.end());
    const Bytes more = socktest::ReadRaw(fd, 65536, std::chrono::milliseconds(20));
    seen.insert(seen.end(), more.begin(), more.end());
    // Searches everything received so far and not just the last chunk, because the answer may be
    // split between two reads.
    if (std::search(seen.begin(), seen.end(), want.begin(), want.end()) != seen.end()) return true;
  }
  return false;
}

// True once recv reports the end of the connection or an error. Data still queued has to be read
// first, as the close becomes visible only behind it. Ten seconds of silence count as still open.
bool ClosedAfterDraining(int fd) {
  for (int i = 0; i < 4096; ++i) {
    if (!socktest::Readable(fd, 10000)) return false;
    std::uint8_t chunk[65536];
    if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return true;
  }
  return false;
}

TEST_F(ClientThread, EveryMessageTypeIsDispatched) {
  socktest::LogCapture log;
  Opening o;
  servertest::Peer peer = Open(o);
  const int fd = peer.fd.Get();
  ASSERT_TRUE(Hooks().Has("panel"));
  // 16 bits per pixel, depth 16, little-endian, true colour, maxima 31, 63, 31 and shifts 11, 5,
  // 0. The three bytes after the shifts are padding in plain RFB; here the first of them is 1, and
  // the expected call says grey.
  const Bytes pixelFormat = {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 1, 0, 0};
  // 0xFFFFFFE5 is -27, quality 5 in the range that starts at -32, and 0xFFFFFF20 is -224,
  // LastRect. No compression level is sent, so c=6 is the session's own default. The clipped
  // request starts at 1000,700 and would reach 61000,60700, so it ends at 1024,768. A
  // single-window point of 3,2 arrives as 1,1, the whole-desktop choice.
  const DispatchCase cases[] = {
      {"SetPixelFormat", Cat({{0, 0, 0, 0}, pixelFormat}), {"format 16 grey"}},
      {"SetEncodings", Cat({{2, 0}, U16(4), U32(1), U32(7), U32(0xFFFFFFE5), U32(0xFFFFFF20)}),
       {"encoder 7", "settings q=5 c=6 tight lastrect copyrect"}},
      {"SetEncodings naming nothing known", Cat({{2, 0}, U16(1), U32(12345)}), {"encoder 0"}},
      {"FramebufferUpdateRequest", Cat({{3, 0}, U16(10), U16(20), U16(30), U16(40)}), {"changed 10,20,40,60"}},
      {"request clipped to the framebuffer", Cat({{3, 0}, U16(1000), U16(700), U16(60000), U16(60000)}),
       {"changed 1000,700,1024,768"}},
      {"SetSingleWindow", Cat({{10, 0}, U16(100), U16(50)}), {"sw 100,50"}},
      {"SetSingleWindow whole desktop", Cat({{10, 0}, U16(3), U16(2)}), {"sw 1,1"}},
      {"ServerInput monitor", {9, 0x33, 0, 0}, {"monitor 3"}},
      {"ServerInput blank", {9, 0x11, 0, 0}, {"privacy 3"}},
      {"ServerInput unblock", {9, 0x00, 0, 0}, {"privacy 0"}},
      {"TextChat", Cat({{11, 0, 0, 0}, U32(3), Text("hi!")}), {"chat 3 hi!"}},
      {"FileTransfer", Cat({{7, 1, 0, 0}, U32(0), U32(2), Text("C:")}), {"ft started", "ft 1 len 2 permitted"}},
      {"tool request", Cat({{7, 29, 0, 4}, U32(0), U32(4), Text("ping")}), {"tool 4 ping"}},
      {"HalvekInfo hide wallpaper", Cat({{144, 0, 0, 0}, U32(12), {9, 0, 0, 0}, U32(4), Text("TRUE")}),
       {"hide wallpaper"}},
      {"HalvekInfo black screen", Cat({{144, 0, 0, 0}, U32(13), {10, 0, 0, 0}, U32(5), Text("FALSE")}),
       {"black off"}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases lead to similar texts, so each starts with an empty record.
    Hooks().Reset();
    ASSERT_TRUE(WriteRaw(fd, c.message));
    for (const std::string& call : c.calls) EXPECT_TRUE(Hooks().Has(call)) << call;
  }
  // Messages that act on the desktop and the server.
  ASSERT_TRUE(WriteRaw(fd, Cat({{4, 1, 0, 0}, U32(0x61)})));
  // Sent before the scale message below, so the event is expected at 7,8 and not at 14,16.
  ASSERT_TRUE(WriteRaw(fd, Cat({{5, 1}, U16(7), U16(8)})));
  ASSERT_TRUE(WriteRaw(fd, Cat({{6, 0, 0, 0}, U32(4), Text("clip")})));
  ASSERT_TRUE(WriteRaw(fd, {8, 2, 0, 0}));     // scale 2: requests map to twice the size
  ASSERT_TRUE(WriteRaw(fd, {8, 12, 0, 0}));    // ignored
  ASSERT_TRUE(WriteRaw(fd, {140, 0x81, 0, 0}));  // bit 7 set: ignored
  // A message of 15 bytes that leaves no text in the record. It must be consumed whole, or the
  // requests after it would be read from the wrong offset.
  ASSERT_TRUE(WriteRaw(fd, Cat({{142}, Bytes(14, 0)})));
  ASSERT_TRUE(WriteRaw(fd, Cat({{3, 1}, U16(1), U16(2), U16(3), U16(4)})));
  ASSERT_TRUE(WriteRaw(fd, Cat({{3, 0}, U16(1), U16(2), U16(3), U16(4)})));
  // At scale 2 the request 1,2 with size 3 by 4 becomes 2,4 to (1+3)*2, (2+4)*2. Messages are
  // handled in order, so the key, pointer and clipboard messages sent earlier have been taken by
  // now and can be checked without another wait.
  EXPECT_TRUE(Hooks().Has("changed 2,4,8,12"));
  auto* desktop = desktoptest::Recording(server.GetDesktopPointer());
  ASSERT_NE(desktop, nullptr);
  auto keys = desktop->RecordedKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keysym, 0x61u);
  EXPECT_TRUE(keys[0].down);
  auto pointer = desktop->RecordedPointer();
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0].x, 7);
  EXPECT_EQ(pointer[0].y, 8);
  EXPECT_EQ(pointer[0].buttonMask, 1);
  EXPECT_EQ(desktop->ClipText(), "clip");

  // The restart answer goes to the viewer as file-transfer content type 27.
  ASSERT_TRUE(WriteRaw(fd, {9, 0x21, 0, 0}));
  // Updates may be on their way after the requests above, so the answer is searched for and not
  // expected as the next bytes.
  EXPECT_TRUE(ArrivesAmongUpdates(fd, Cat({{7, 27, 0, 0}, U32(0), U32(2), Text("ok")})));
  EXPECT_TRUE(Hooks().Has("reboot safe"));

  // The file transfer's start and end reach the log as their interface texts.
  EXPECT_TRUE(log.Contains("Filetransfer: Filetransfer started."));
  EXPECT_TRUE(log.Contains("Filetransfer: Filetransfer finished."));

  // An unknown type ends the session.
  ASSERT_TRUE(WriteRaw(fd, {12}));
  // Update data may still be queued in front of the close, so it has to be drained before the end
  // can be seen.
  EXPECT_TRUE(ClosedAfterDraining(fd));
  EXPECT_TRUE(Hooks().Has("panel closed"));
  EXPECT_TRUE(log.Contains("Unknown rfb type x0c"));
  // The log has captured the whole session, the authentication included, and the password must
  // appear nowhere in it.
  EXPECT_FALSE(log.Contains(server.SessionPassword()));
}

struct PointerTextCase {
  const char* text;
  const char* call;  // nullptr: nothing is shown
};

// The partner's pointer as session value 7, mapped with scale 9: hostile numbers saturate, never wrap.
TEST_F(ClientThread, PartnerPointerValuesAreMappedWithoutOverflow) {
  Opening o;
  servertest::Peer peer = Open(o);
  const int fd = peer.fd.Get();
  ASSERT_TRUE(Hooks().Has("panel"));
  ASSERT_TRUE(WriteRaw(fd, {8, 9, 0, 0}));
  // At scale 9, 238609294 still fits, as it gives 2147483646. One more would give 2147483655,
  // beyond the 32-bit range, and stops at 2147483647. Numbers too long even for 64 bits stop at
  // the same limits, and spaces before a number are accepted. The last four texts are not two
  // numbers joined by a comma and show nothing.
  const PointerTextCase cases[] = {
      {"12,34", "pointer 108,306"},
      {" -3, 5", "pointer -27,45"},
      {"2147483647,2147483647", "pointer 2147483647,2147483647"},
      {"-2147483648,238609294", "pointer -2147483648,2147483646"},
      {"238609295,-238609295", "pointer 2147483647,-2147483648"},
      {"99999999999999999999,-99999999999999999999", "pointer 2147483647,-2147483648"},
      {"9223372036854775807,1", "pointer 2147483647,9"},
      {"12", nullptr},
      {"12;34", nullptr},
      {",34", nullptr},
      {"x,y", nullptr},
  };
  for (const PointerTextCase& c : cases) {
    SCOPED_TRACE(c.text);
    Hooks().Reset();
    const std::string text = c.text;
    // The outer length covers the record's 8-byte header and its text, the inner one the text
    // alone: for "12,34" they are 13 and 5.
    ASSERT_TRUE(WriteRaw(fd, Cat({{144, 0, 0, 0}, U32(std::uint32_t(8 + text.size())), {7, 0, 0, 0},
                                  U32(std::uint32_t(text.size())), Text(text)})));
    // A following black-screen value shows that the pointer value was read and acted on.
    ASSERT_TRUE(WriteRaw(fd, Cat({{144, 0, 0, 0}, U32(13), {10, 0, 0, 0}, U32(5), Text("FALSE")})));
    ASSERT_TRUE(Hooks().Has("black off"));
    std::vector<std::string> pointers;
    // Keeps the texts that begin with "pointer ", so the comparison below also fails if one value
    // is shown twice.
    for (const std::string& call : Hooks().Calls())
      if (call.rfind("pointer ", 0) == 0) pointers.push_back(call);
    if (c.call) {
      EXPECT_EQ(pointers, std::vector<std::string>{c.call});
    } else {
      EXPECT_TRUE(pointers.empty());
    }
  }
  // Malformed values are ignored and do not end the session: the same viewer is still connected
  // after all cases.
  EXPECT_EQ(server.AuthClientCount(), 1);
}

// The server's transfer mode, the user's answer and the session kind, with the texts expected for
// two equal requests. When killed is set, the session ends after the first request and second is
// not used.
struct PermissionCase {
  int mode;
  int answer;
  std::uint8_t kind;
  std::vector<std::string> first, second;  // calls for two file-transfer messages
  bool killed;
};

TEST_F(ClientThread, FileTransferPermission) {
  // Mode 0 refuses and mode 1 permits, both without asking. Mode 2 asks: answer 1 holds for one
  // message, so the second asks again; answer 2 holds for the rest of the session; answer 0
  // refuses and asks again. With kind 0x84 a refusal ends the session.
  const PermissionCase cases[] = {
      {0, 0, 0x83, {"ft 1 len 0 refused"}, {"ft 1 len 0 refused"}, false},
      {1, 0, 0x83, {"ft 1 len 0 permitted"}, {"ft 1 len 0 permitted"}, false},
      {2, 1, 0x83, {"asked", "ft 1 len 0 permitted"}, {"asked", "ft 1 len 0 permitted"}, false},
      {2, 2, 0x83, {"asked", "ft 1 len 0 permitted"}, {"ft 1 len 0 permitted"}, false},
      {2, 0, 0x83, {"asked", "ft 1 len 0 refused"}, {"asked", "ft 1 len 0 refused"}, false},
      {2, 0, 0x84, {"asked", "ft 1 len 0 refused"}, {}, true},
  };
  const Bytes request = Cat({{7, 1, 0, 0}, U32(0), U32(0)});
  for (const PermissionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " answer " << c.answer << " kind " << int(c.kind));
    server.SetFileTransferMode(c.mode);
    Opening o;
    servertest::Peer peer = Open(o, "RFB 003.236\n", c.kind);
    ASSERT_TRUE(Hooks().Has("panel"));
    Hooks().Reset();
    // Set after Reset(), which puts it back to 0, and before the request is sent, since the
    // protocol thread reads it while handling that request.
    Hooks().answer = c.answer;
    ASSERT_TRUE(WriteRaw(peer.fd.Get(), request));
    ASSERT_TRUE(Hooks().Has(c.first.back()));
    auto calls = Hooks().Calls();
    // One more than the listed texts, because the first transfer message of a session also records
    // "ft started" ahead of them.
    ASSERT_GE(calls.size(), c.first.size() + 1);
    EXPECT_EQ(calls[0], "ft started");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 1 + long(c.first.size())), c.first);
    if (c.killed) {
      EXPECT_TRUE(servertest::PeerClosed(peer));
      continue;
    }
    Hooks().Reset();
    Hooks().answer = c.answer;
    ASSERT_TRUE(WriteRaw(peer.fd.Get(), request));
    ASSERT_TRUE(Hooks().Has(c.second.back()));
    // Compares the complete record, so a second "ft started" or a question not expected here would
    // fail.
    EXPECT_EQ(Hooks().Calls(), c.second);
    // The next case changes the transfer mode and opens a new session, so this one must be gone
    // first.
    server.KillAuthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  }
}

TEST_F(ClientThread, WheelBitsOfATightViewerWithoutXorCountOnce) {
  struct Case {
    Bytes encodings;
    std::vector<int> masks;
  };
  // A viewer that names Tight (7) without the XOR encoding 0xFFFF0006 has a repeated wheel bit
  // cleared: 8, 8 becomes 8, 0. With that encoding in the list, or with Hextile (5) alone, the
  // masks pass unchanged.
  const Case cases[] = {
      {Cat({{2, 0}, U16(1), U32(7)}), {8, 0, 16, 0}},
      {Cat({{2, 0}, U16(2), U32(7), U32(0xFFFF0006)}), {8, 8, 16, 16}},
      {Cat({{2, 0}, U16(1), U32(5)}), {8, 8, 16, 16}},
  };
  for (const Case& c : cases) {
    Opening o;
    servertest::Peer peer = Open(o);
    ASSERT_TRUE(Hooks().Has("panel"));
    ASSERT_TRUE(WriteRaw(peer.fd.Get(), c.encodings));
    for (std::uint8_t mask : {8, 8, 16, 16}) ASSERT_TRUE(WriteRaw(peer.fd.Get(), Cat({{5, mask}, U16(1), U16(1)})));
    auto* desktop = desktoptest::Recording(server.GetDesktopPointer());
    ASSERT_NE(desktop, nullptr);
    // The repeated events are cleared, not dropped, so four events are expected in each case.
    ASSERT_TRUE(servertest::WaitUntil([&] { return desktop->RecordedPointer().size() == 4; }));
    std::vector<int> masks;
    for (const auto& p : desktop->RecordedPointer()) masks.push_back(p.buttonMask);
    EXPECT_EQ(masks, c.masks);
    server.KillAuthClients();
    ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  }
}

TEST_F(ClientThread, PeerVersionTurnsContinuousUpdatesOn) {
  struct Case {
    const char* version;  // nullptr: the peer sends no session value 1
    int kicks;            // of three update requests
  };
  // From version 1.86 on, continuous updates are turned on and only one of the three requests
  // kicks the capture. With 1.85, or no version at all, each request kicks it.
  const Case cases[] = {{"2.43b", 1}, {"1.86", 1}, {"1.85", 3}, {nullptr, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "none");
    Opening o;
    servertest::Peer peer = Open(o);
    ASSERT_TRUE(Hooks().Has("panel"));
    if (c.version) {
      const std::string v = c.version;
      ASSERT_TRUE(WriteRaw(peer.fd.Get(), Cat({{144, 0, 0, 0}, U32(std::uint32_t(8 + v.size())), {1, 0, 0, 0},
                                                U32(std::uint32_t(v.size())), Text(v)})));
    }
    Hooks().Reset();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(WriteRaw(peer.fd.Get(), Cat({{3, 0}, U16(0), U16(0), U16(8), U16(8)})));
    // Messages are handled in order: once the window choice arrived, the requests are done.
    ASSERT_TRUE(WriteRaw(peer.fd.Get(), Cat({{10, 0}, U16(1), U16(1)})));
    ASSERT_TRUE(Hooks().Has("sw 1,1"));
    auto calls = Hooks().Calls();
    // The changed area is recorded for each request either way; the number of kicks is what tells
    // the two modes apart.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "changed 0,0,8,8"), 3);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "kick"), c.kicks);
    server.KillAuthClients();
    ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  }
}

// The desktop thread moves the origins and the viewer changes its scale while the protocol thread
// maps pointer events with them; the last event uses the values that were set last.
TEST_F(ClientThread, OriginsAndScaleChangeWhilePointerEventsAreMapped) {
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_TRUE(Hooks().Has("panel"));
  vncClient* client = nullptr;
  {
    vncLockGuard list(server.ClientListLock());
    // The lookup needs the list lock. The pointer is used after the lock is released, which holds
    // only because this session stays connected until the end of the test.
    client = server.GetClient(peer.id);
  }
  ASSERT_NE(client, nullptr);
  constexpr int kRounds = 500;
  std::thread desktopThread([&] {
    for (int i = 0; i < kRounds; ++i) {
      server.SetWindowOrigin(i % 7, i % 5);
      server.SetCaptureOrigin(i % 3, i % 2, 1);
      client->ApplyScale(1 + i % 2);
    }
  });
  // A failed write is remembered and checked after the join. A fatal assertion here would leave
  // the function with the thread still running, and destroying a joinable std::thread ends the
  // whole program.
  bool sent = true;
  for (int i = 0; i < kRounds && sent; ++i) sent = WriteRaw(peer.fd.Get(), Cat({{5, 0}, U16(std::uint16_t(i)), U16(1)}));
  // Joined before the final values are set, so that the loop cannot overwrite them.
  desktopThread.join();
  ASSERT_TRUE(sent);
  server.SetWindowOrigin(4, 6);
  server.SetCaptureOrigin(1, 2, 1);
  client->ApplyScale(2);
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), Cat({{5, 0}, U16(10), U16(20)})));
  auto* desktop = desktoptest::Recording(server.GetDesktopPointer());
  ASSERT_NE(desktop, nullptr);
  // Moves may be merged: the last one injected is the final position, mapped as set last.
  ASSERT_TRUE(servertest::WaitUntil([&] {
    const auto pointer = desktop->RecordedPointer();
    // The earlier events were sent with y = 1 and reach at most (1+2+6)*2 = 18, even with the
    // final origins, so 56 can only come from the last event.
    return !pointer.empty() && pointer.back().y == (20 + 2 + 6) * 2;
  }));
  const auto last = desktop->RecordedPointer().back();
  EXPECT_EQ(last.x, (10 + 1 + 4) * 2);
  EXPECT_EQ(last.y, (20 + 2 + 6) * 2);
}

// A flood of moves that arrives faster than it is injected: moves already followed by a newer one
// with the same buttons are merged, the press and the release keep their places and positions, and
// the final position comes last.
TEST_F(ClientThread, AFloodOfMovesIsMergedKeepingButtonsAndTheLastPosition) {
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_TRUE(Hooks().Has("panel"));
  constexpr int kMoves = 4000;
  Bytes flood;
  // Appends one pointer event to the buffer. The whole flood is then written in one go, so that
  // events pile up behind the one being injected.
  const auto move = [&](std::uint8_t mask, int x, int y) {
    const Bytes m = Cat({{5, mask}, U16(std::uint16_t(x)), U16(std::uint16_t(y))});
    flood.insert(flood.end(), m.begin(), m.end());
  };
  // The three runs of moves use y = 1, 2 and 3, which never match the positions of the press at
  // 7,8, the release at 9,10 or the final move at 33,44.
  for (int i = 0; i < kMoves; ++i) move(0, i % 50, 1);
  move(1, 7, 8);  // press
  for (int i = 0; i < kMoves; ++i) move(1, i % 50, 2);
  move(0, 9, 10);  // release
  for (int i = 0; i < kMoves; ++i) move(0, i % 50, 3);
  move(0, 33, 44);
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), flood));
  auto* desktop = desktoptest::Recording(server.GetDesktopPointer());
  ASSERT_NE(desktop, nullptr);
  ASSERT_TRUE(servertest::WaitUntil([&] {
    const auto pointer = desktop->RecordedPointer();
    return !pointer.empty() && pointer.back().x == 33 && pointer.back().y == 44;
  }));
  const auto pointer = desktop->RecordedPointer();
  // Of 12003 events sent, fewer than 400 may reach the desktop.
  EXPECT_LT(pointer.size(), std::size_t(kMoves / 10)) << "of " << 3 * kMoves + 3 << " events";
  // The buttons change twice, at the press's and the release's own positions.
  std::vector<std::tuple<int, int, int>> changes;
  // Starts with no button down, then keeps an event only where the mask differs from the one
  // before. A lost press or release, or one merged into a neighbouring move, changes this list.
  int mask = 0;
  for (const auto& p : pointer) {
    if (p.buttonMask != mask) changes.emplace_back(p.buttonMask, p.x, p.y);
    mask = p.buttonMask;
  }
  EXPECT_EQ(changes, (std::vector<std::tuple<int, int, int>>{{1, 7, 8}, {0, 9, 10}}));
}

TEST_F(ClientThread, ViewOnlyViewerMayOnlyChooseMonitors) {
  Opening o;
  // Kind 0x82 is the presentation, in which the viewer's keyboard and mouse are off.
  servertest::Peer peer = Open(o, "RFB 003.236\n", 0x82);
  const int fd = peer.fd.Get();
  ASSERT_TRUE(Hooks().Has("panel"));
  auto records = Records(o.info);
  EXPECT_NE(std::find(records.begin(), records.end(), std::make_pair(6, std::string("TRUE"))), records.end());
  ASSERT_TRUE(WriteRaw(fd, {9, 0x21, 0, 0}));
  ASSERT_TRUE(WriteRaw(fd, Cat({{4, 1, 0, 0}, U32(0x61)})));
  ASSERT_TRUE(WriteRaw(fd, Cat({{5, 1}, U16(7), U16(8)})));
  ASSERT_TRUE(WriteRaw(fd, {9, 0x33, 0, 0}));
  // The monitor choice was sent last and messages are handled in order. Once it is recorded, the
  // restart, key and pointer messages have been dealt with, so finding no trace of them is
  // conclusive.
  EXPECT_TRUE(Hooks().Has("monitor 3"));
  auto calls = Hooks().Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "reboot safe"), 0);
  EXPECT_TRUE(desktoptest::Recording(server.GetDesktopPointer())->RecordedKeys().empty());
  EXPECT_TRUE(desktoptest::Recording(server.GetDesktopPointer())->RecordedPointer().empty());
}

// The lock keys that are on before the session, and the ones the session is expected to press and
// release, in that order.
struct ToggleCase {
  std::uint8_t kind;
  bool capsOn, scrollOn;
  std::vector<win::WORD> released;  // each pressed and released, extended
};

// At the start of a session with the keyboard allowed, Caps Lock and Scroll Lock are turned off.
TEST_F(ClientThread, SessionStartTurnsCapsAndScrollLockOff) {
  using Event = win::VirtualDesktop::InputEvent;
  const ToggleCase cases[] = {
      {0x83, true, true, {win::VK_CAPITAL, win::VK_SCROLL}},
      {0x83, false, true, {win::VK_SCROLL}},
      {0x83, false, false, {}},
      {0x82, true, true, {}},  // a presentation: the viewer's keyboard is off
  };
  for (const ToggleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.capsOn ? " caps" : "") + (c.scrollOn ? " scroll" : ""));
    // A new screen for each case, so no lock state is carried over from the one before.
    auto screen = std::make_shared<win::VirtualDesktop>(64, 48);
    win::UseScreen(screen);
    for (win::WORD vk : {win::VK_CAPITAL, win::VK_SCROLL, win::VK_NUMLOCK}) {
      // Leaves out the locks that this case wants off. Num Lock is always turned on, to show later
      // that the session leaves it alone.
      if ((vk == win::VK_CAPITAL && !c.capsOn) || (vk == win::VK_SCROLL && !c.scrollOn)) continue;
      screen->Key(vk, false, true);
      screen->Key(vk, false, false);
    }
    // Throws away the key events made by this setup, so that the next TakeInput() returns what the
    // session itself sent.
    screen->TakeInput();
    {
      Opening o;
      servertest::Peer peer = Open(o, "RFB 003.236\n", c.kind);
      ASSERT_TRUE(Hooks().Has("panel"));
      std::vector<Event> want;
      for (win::WORD vk : c.released) {
        Event e;
        e.vk = vk;
        e.extended = true;
        e.down = true;
        want.push_back(e);
        e.down = false;
        want.push_back(e);
      }
      // The desktop thread turns them off as the session starts, perhaps after the greeting ended.
      std::vector<Event> got = screen->TakeInput();
      // Polls for up to 2 s and stops as soon as enough events have come. When none are expected
      // the loop does not run at all.
      for (int i = 0; i < 200 && got.size() < want.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const Event& e : screen->TakeInput()) got.push_back(e);
      }
      EXPECT_EQ(got, want);
      // A lock that was on stays on in the presentation alone; in the other sessions it has been
      // turned off.
      EXPECT_EQ(screen->KeyToggled(win::VK_CAPITAL), c.capsOn && c.kind == 0x82);
      EXPECT_EQ(screen->KeyToggled(win::VK_SCROLL), c.scrollOn && c.kind == 0x82);
      EXPECT_TRUE(screen->KeyToggled(win::VK_NUMLOCK));  // never touched
    }
    server.KillAuthClients();
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
    // The screen is taken away after the sessions have ended, since they send their input to it.
    win::UseScreen(nullptr);
  }
}

// A message with a length or size the session must not accept. A null logLine marks a message that
// is merely cut short, for which no log text is checked.
struct HostileCase {
  const char* name;
  Bytes message;
  const char* logLine;
};

TEST_F(ClientThread, HostileLengthsEndOnlyThatSession) {
  socktest::LogCapture log;
  // The tool request asks for 0x10001 = 65537 bytes, one more than the limit. The update request
  // has width 0 and height 5, so its area is empty.
  const HostileCase cases[] = {
      {"cut text 0xFFFFFFFF", Cat({{6, 0, 0, 0}, U32(0xFFFFFFFF)}), "cut text of 4294967295 bytes"},
      {"SetEncodings 65535, short stream", Cat({{2, 0}, U16(65535), U32(7)}), nullptr},
      {"file transfer 0xFFFFFFFF, short stream", Cat({{7, 5, 0, 0}, U32(0), U32(0xFFFFFFFF), Bytes(64, 0)}), nullptr},
      {"tool request over 65536", Cat({{7, 29, 0, 1}, U32(0), U32(0x10001)}), "tool request of 65537 bytes"},
      {"session info 0xFFFFFFFF", Cat({{144, 0, 0, 0}, U32(0xFFFFFFFF)}), "over the limit"},
      {"empty update request", Cat({{3, 0}, U16(0), U16(0), U16(0), U16(5)}), "FATAL! client update region is empty!"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    servertest::Peer peer = Open(o);
    ASSERT_EQ(o.serverInit.size(), 24u);
    ASSERT_TRUE(WriteRaw(peer.fd.Get(), c.message));
    // Closes the sending half only. The server sees the stream end while waiting for the rest, and
    // the viewer can still read and notice the server's own close.
    if (c.logLine == nullptr) ::shutdown(peer.fd.Get(), SHUT_WR);  // the rest never comes
    EXPECT_TRUE(servertest::PeerClosed(peer));
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine));
    }
    // The next case then opens a new session on the same server, which shows that the failure
    // stayed within the one before.
    EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  }
}

TEST_F(ClientThread, SecondViewerRefusedWhenTheFirstKeepsTheScreen) {
  server.SetConnectPriority(ConnectPriorityRefuseNew);
  Opening first;
  servertest::Peer a = Open(first);
  ASSERT_TRUE(Hooks().Has("panel"));
  servertest::Peer b = servertest::Connect(server);
  const int fd = b.fd.Get();
  ReadRaw(fd, 12);
  ASSERT_TRUE(WriteRaw(fd, Text("RFB 003.236\n")));
  ASSERT_EQ(ReadRaw(fd, 4), U32(rfb::SecTypeVncAuth));
  Bytes challenge = ReadRaw(fd, 16);
  rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
  ASSERT_TRUE(WriteRaw(fd, challenge));
  ASSERT_EQ(ReadRaw(fd, 4), U32(rfb::SecResultOK));
  ASSERT_TRUE(WriteRaw(fd, Cat({{1}, {140, 0x83, 0, 0}})));
  EXPECT_EQ(ReadRaw(fd, 24), Cat({Bytes(20, 0), U32(9)}));
  EXPECT_EQ(ReadRaw(fd, 9), Text("127.0.0.1"));
  Bytes head = ReadRaw(fd, 8);
  ASSERT_EQ(head.size(), 8u);
  auto records = Records(ReadRaw(fd, GetU32(head, 4)));
  ASSERT_EQ(records.size(), 1u);
  // The reason comes as session value 5, the only record sent, and then the connection closes.
  EXPECT_EQ(records[0], std::make_pair(5, std::string("MULTIPLE_CONNECTION_REJECTED")));
  EXPECT_TRUE(servertest::PeerClosed(b));
  EXPECT_EQ(server.AuthClientCount(), 1);
}

TEST_F(ClientThread, RoleSwapDuringTheSessionHandsTheSocketOver) {
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_TRUE(Hooks().Has("panel"));
  ASSERT_TRUE(WriteRaw(peer.fd.Get(), {140, 2, 0, 0}));
  // The reply is message 141 with the requested kind and its top bit set: 2 becomes 0x82.
  EXPECT_EQ(ReadRaw(peer.fd.Get(), 4), Bytes({141, 0x82, 0, 0}));
  ASSERT_TRUE(Hooks().Has("viewer session, kind 2"));
  // The session leaves the server's list although its socket stays open, because the socket now
  // belongs to the viewer side.
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  // The connection lives on with the viewer side.
  std::unique_ptr<VSocket> socket = Hooks().TakeSwapped();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->SendAll("V", 1));
  EXPECT_EQ(ReadRaw(peer.fd.Get(), 1), Text("V"));
}

// The messages of one stream as the peer read them: type and whole size, or nothing after the
// first byte that starts no chat text, session-value or role-swap message.
struct StreamMessage {
  std::uint8_t type;
  std::size_t at;
  std::size_t size;
};
// Cuts the stream into whole messages from the start and sets end to the offset of the first byte
// that belongs to none. The test then checks that the role-swap reply comes last and what follows
// it.
std::vector<StreamMessage> SplitMessages(const Bytes& b, std::size_t& end) {
  std::vector<StreamMessage> out;
  std::size_t at = 0;
  while (at < b.size()) {
    std::size_t size = 0;
    if (b[at] == rfb::RoleSwapMsg) {
      size = 4;
    } else if ((b[at] == rfb::TextChatMsg || b[at] == rfb::HalvekInfoMessage) && at + 8 <= b.size()) {
      const std::uint32_t length = GetU32(b, at + 4);
      // A length above 1 MiB is taken as a sign that these bytes are not a message header.
      if (length > (1u << 20)) break;
      size = 8 + std::size_t(length);
    } else {
      break;
    }
    // A message whose end has not arrived is not counted, so end stays at its first byte.
    if (at + size > b.size()) break;
    out.push_back({b[at], at, size});
    at += size;
    if (out.back().type == rfb::RoleSwapMsg) break;  // the rest belongs to the new session
  }
  end = at;
  return out;
}

TEST_F(ClientThread, NoWriteOfTheOldSessionFollowsTheRoleSwapReply) {
  Opening o;
  servertest::Peer peer = Open(o);
  ASSERT_TRUE(Hooks().Has("panel"));
  const int fd = peer.fd.Get();
  vncClient* client = nullptr;
  {
    vncLockGuard list(server.ClientListLock());
    client = server.GetClient(peer.id);
  }
  ASSERT_NE(client, nullptr);

  // Everything the viewer receives from here on, until the connection ends.
  Bytes stream;
  // Reading all the time keeps the writers from blocking on a full socket. Only this thread
  // touches stream until it is joined, so it needs no lock.
  std::thread reader([&] {
    std::uint8_t chunk[65536];
    while (stream.size() < (std::size_t(256) << 20) && socktest::Readable(fd, 30000)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      stream.insert(stream.end(), chunk, chunk + got);
    }
  });

  // The chat window's sends and the desktop thread's value broadcast, hammering through the swap.
  constexpr int kMaxRounds = 2000000;
  std::atomic<bool> stop{false};
  std::atomic<int> chats{0}, broadcasts{0};
  std::thread chat([&] {
    // The count goes up after SendText() has returned, so it stands for sends that have completed.
    for (int i = 0; i < kMaxRounds && !stop; ++i, ++chats) client->Chat().SendText("chat " + std::to_string(i) + "\n");
  });
  std::thread broadcast([&] {
    for (int i = 0; i < kMaxRounds && !stop; ++i, ++broadcasts) server.BroadcastInfoValue(i % 2 ? "TRUE" : "FALSE");
  });
  // Sets the flag first and then joins, so that both threads see it. The joinable checks make a
  // second call harmless.
  auto stopHammers = [&] {
    stop = true;
    if (chat.joinable()) chat.join();
    if (broadcast.joinable()) broadcast.join();
  };

  // The client stays alive while the swap hook runs: the hammers end before it returns.
  std::atomic<bool> swapped{false}, hammersDone{false};
  // Runs on the protocol thread and refers to local variables of this test. It waits for
  // hammersDone because the hammer threads use the client, which may go once the hook returns.
  Hooks().OnViewerSession([&](std::unique_ptr<VSocket>& socket) {
    swapped = true;
    servertest::WaitUntil([&] { return hammersDone.load(); });
    socket->SendAll("V", 1);  // the new session's first byte
    socket.reset();           // and its end
  });
  // The results are kept in flags and asserted after all joins, because a fatal assertion here
  // would leave the function with three threads running.
  const bool inFlight = servertest::WaitUntil([&] { return chats > 100 && broadcasts > 100; });
  if (inFlight) WriteRaw(fd, {140, 2, 0, 0});
  const bool swapSeen = inFlight && servertest::WaitUntil([&] { return swapped.load(); });
  // Counts at the moment of the swap. More than 200 further sends of each kind then show that the
  // writers really went on while the socket was in other hands.
  const int chatsAtSwap = chats, broadcastsAtSwap = broadcasts;
  // Writers go on while the socket belongs to the viewer, the client still authorised.
  servertest::WaitUntil([&] { return chats > chatsAtSwap + 200 && broadcasts > broadcastsAtSwap + 200; });
  const int chatsAfter = chats - chatsAtSwap, broadcastsAfter = broadcasts - broadcastsAtSwap;
  // The order matters: the hammers are joined first, then the hook is let go and closes the
  // socket, and that close lets the reader finish.
  stopHammers();
  hammersDone = true;
  if (!swapSeen) ::shutdown(fd, SHUT_RDWR);  // nothing ends the stream otherwise
  reader.join();
  ASSERT_TRUE(inFlight);
  ASSERT_TRUE(swapSeen);
  EXPECT_GT(chatsAfter, 200);
  EXPECT_GT(broadcastsAfter, 200);
  EXPECT_TRUE(Hooks().Has("viewer session, kind 2"));

  std::size_t end = 0;
  const std::vector<StreamMessage> messages = SplitMessages(stream, end);
  ASSERT_FALSE(messages.empty());
  // Parsing stops at the role-swap reply, so any other last message means that the stream broke
  // off or held foreign bytes before the reply came.
  ASSERT_EQ(messages.back().type, rfb::RoleSwapMsg) << "a stray byte " << int(stream[end]) << " at " << end;
  EXPECT_EQ(Bytes(stream.begin() + long(messages.back().at), stream.begin() + long(end)), Bytes({141, 0x82, 0, 0}));
  // Chat texts and session values must both have been received, otherwise the hammering would have
  // proved nothing about the order.
  EXPECT_GT(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.type == rfb::TextChatMsg; }), 0);
  EXPECT_GT(std::count_if(messages.begin(), messages.end(), [](auto& m) { return m.type == rfb::HalvekInfoMessage; }),
            0);
  // Nothing but the new session's single byte may follow the reply, so one late chat or broadcast
  // write is enough to fail here.
  EXPECT_EQ(Bytes(stream.begin() + long(end), stream.end()), Text("V"));
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
}

TEST_F(ClientThread, RoleSwapAtTheStartSkipsServerInit) {
  Opening o;
  servertest::Peer peer = Open(o, "RFB 003.236\n", 0x03);
  // A swap at the start reaches NewSocketConnection, while a swap during a session goes to
  // StartSocketConnection; the recorded texts tell them apart.
  ASSERT_TRUE(Hooks().Has("viewer takes socket, kind 3"));
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  std::unique_ptr<VSocket> socket = Hooks().TakeSwapped();
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->SendAll("V", 1));
  EXPECT_EQ(ReadRaw(peer.fd.Get(), 1), Text("V"));  // nothing of ServerInit came before
}

}  // namespace

// A viewer's wish to hide the wallpaper lasts while any session runs: the end of the last one
// restores it and drops the wish; a later session that asked nothing restores nothing.
TEST_F(ClientThread, WallpaperIsRestoredWhenTheLastSessionEnds) {
  // With shared priority the second viewer joins the first, so two sessions run side by side.
  server.SetConnectPriority(ConnectPriorityShared);
  Opening o1, o2;
  servertest::Peer first = Open(o1);
  servertest::Peer second = Open(o2);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 2; }));
  ASSERT_TRUE(WriteRaw(first.fd.Get(), Cat({{144, 0, 0, 0}, U32(12), {9, 0, 0, 0}, U32(4), Text("TRUE")})));
  ASSERT_TRUE(Hooks().Has("hide wallpaper"));
  EXPECT_TRUE(server.HideWallpaper());
  // Counts what is recorded at this moment without waiting, so each use comes after a wait for the
  // end of the session.
  auto restores = [] {
    auto c = Hooks().Calls();
    return std::count(c.begin(), c.end(), std::string("restore wallpaper"));
  };

  first.fd.Reset();  // the one that asked leaves, another session still runs
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 1; }));
  // The count of clients and the closed panel together show that the session has finished before
  // the absence of a restore is checked.
  ASSERT_TRUE(Hooks().Has("panel closed"));
  EXPECT_EQ(restores(), 0);
  EXPECT_TRUE(server.HideWallpaper());

  second.fd.Reset();
  EXPECT_TRUE(Hooks().Has("restore wallpaper"));
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  EXPECT_FALSE(server.HideWallpaper());

  // Clears the restore recorded above, so that the last check counts the third session alone.
  Hooks().Reset();
  Opening o3;
  servertest::Peer third = Open(o3);
  ASSERT_TRUE(Hooks().Has("panel"));
  third.fd.Reset();
  ASSERT_TRUE(Hooks().Has("panel closed"));
  EXPECT_EQ(restores(), 0);
}
