// Version exchange and authentication of a served session against a scripted, byte-exact RFB
// viewer over loopback TCP; the wrong-password lock's timing on a fake clock.
#include "morvex/vncClientAuth.h"

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/HalvekInfo.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "socket_test_support.h"
#include "win/core/Clock.h"

namespace {

using socktest::ReadRaw;
using socktest::WriteRaw;

// Runs the served end of an RFB handshake on a second thread while the test plays the viewer byte
// by byte on the raw peer socket. A fake host scripts the server's passwords and policy and
// records what the handshake calls. Version tests feed 12-byte replies; authentication tests go
// from security type through challenge, response and result to the one-byte ClientInit. Wrong
// answers sleep on a fake clock, so the back-off holds the result until the test advances it.
// Failures add up in a lock object that several sessions may share, and the timing tests also
// drive that lock directly.
std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> U32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
// Reads four bytes, most significant first. The caller must have checked that at least at + 4
// bytes are there, as the indexing itself checks nothing.
std::uint32_t GetU32(const std::vector<std::uint8_t>& b, std::size_t at = 0) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Answers the handshake's questions from plain fields and records its calls. The handshake thread
// holds a reference to it, so a host must outlive the Session it is given to.
class FakeHost : public vncAuthHost {
 public:
  void OfferUpdate() override { ++offers; }
  std::string LumaroPassword() const override { return lumaro; }
  bool HostMode() const override { return hostMode; }
  bool StoredFixedPassword(std::uint8_t stored[8]) const override {
    // An empty string stands for a host with no fixed password, and stored is then left untouched.
    if (fixed.empty()) return false;
    rfb::EncryptStoredPassword(fixed.c_str(), stored);
    return true;
  }
  std::string SessionPassword() const override { return session; }
  bool AcceptReconnectResponse(const std::uint8_t*, const std::uint8_t*) override { return reconnectAccepts; }
  bool ReconnectChallenge(std::uint8_t challenge[16]) override {
    if (!reconnectWaits) return false;
    // The constant fill lets ReconnectChallengeDone tell from the first byte whether it got this
    // challenge back or a different one.
    std::memset(challenge, 0x5A, 16);
    return true;
  }
  void ReconnectChallengeDone(const std::uint8_t challenge[16], bool admitted) override {
    handedBack.push_back(challenge[0] == 0x5A ? (admitted ? "admitted" : "refused") : "another challenge");
  }
  int ConnectPriority() const override { return priority; }
  bool OtherClientAuthorised() const override { return otherAuthorised; }
  void KillAuthClients() override { ++kills; }
  bool Authenticated() override {
    ++authenticatedCalls;
    return authorises;
  }
  void SendGatewayOneShot(const char* tag, const std::string& text) override {
    notices.push_back(std::string(tag) + "|" + text);
  }

  std::string lumaro, fixed, session = "AB12CD34";
  bool hostMode = false, reconnectAccepts = false, otherAuthorised = false, authorises = true;
  bool reconnectWaits = false;
  std::vector<std::string> handedBack;
  int priority = ConnectPriorityShared;
  // Atomic because the handshake thread increments them while the test thread owns the object. The
  // plain vectors are read once the session's future has delivered its result, which orders those
  // accesses.
  std::atomic<int> offers{0}, kills{0}, authenticatedCalls{0};
  std::vector<std::string> notices;
};

// The served end runs on its own thread; the test plays the viewer on the raw peer.
struct Session {
  // Declared before the future so that the sockets outlive it: a future from std::async blocks in
  // its destructor until the thread has ended, and that thread still uses the socket.
  socktest::TcpPair pair = socktest::MakeTcpPair();
  std::future<bool> result;
  vncClientVersion version;

  void StartVersion(FakeHost& host) {
    // The async policy is required. A deferred task would not start until get(), yet the test
    // reads the server's greeting before that and would wait for bytes nobody sends.
    result = std::async(std::launch::async, [this, &host] { return NegotiateVersion(*pair.socket, host, version); });
  }
  void StartAuth(FakeHost& host, vncAuthLock& lock, bool noAuth = false) {
    result = std::async(std::launch::async,
                        [this, &host, &lock, noAuth] { return InitAuthenticate(*pair.socket, host, noAuth, lock); });
  }
  int fd() const { return pair.peer.Get(); }
};

// One viewer reply of exactly 12 bytes and what must follow from it. The two version flags are
// compared only when ok is true.
struct VersionCase {
  const char* reply;
  bool ok;
  bool extended;
  bool sessionInfo;
  bool offersUpdate;
};

TEST(ClientVersion, ViewerRepliesByTable) {
  // The minor number picks the features: 003.236 turns on both flags, 003.434 just the extended
  // one, 003.008 neither. A different major version fails. The reply starting with QZ fails too,
  // but is the one row that makes the host offer an update.
  const VersionCase cases[] = {
      {"RFB 003.003\n", true, false, false, false}, {"RFB 003.004\n", true, true, false, false},
      {"RFB 003.006\n", true, true, false, false},  {"RFB 003.008\n", true, false, false, false},
      {"RFB 003.014\n", true, true, false, false},  {"RFB 003.016\n", true, true, false, false},
      {"RFB 003.034\n", true, true, false, false},  {"RFB 003.234\n", true, true, true, false},
      {"RFB 003.236\n", true, true, true, false},   {"RFB 003.434\n", true, true, false, false},
      {"RFB 004.001\n", false, false, false, false}, {"QZ 003.236\n\n", false, false, false, true},
      {"HTTP/1.1 200", false, false, false, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeHost host;
    Session s;
    ASSERT_TRUE(s.pair.socket);
    s.StartVersion(host);
    EXPECT_EQ(ReadRaw(s.fd(), 12), Bytes("RFB 003.236\n"));
    // The explicit length sends exactly 12 bytes, the size of an RFB version message, with no
    // terminator.
    ASSERT_TRUE(WriteRaw(s.fd(), Bytes(std::string(c.reply, 12))));
    // get() joins the exchange, so the offer count and version fields read below are final.
    EXPECT_EQ(s.result.get(), c.ok);
    EXPECT_EQ(host.offers, c.offersUpdate ? 1 : 0);
    if (c.ok) {
      EXPECT_EQ(s.version.extendedViewer, c.extended);
      EXPECT_EQ(s.version.sessionInfo, c.sessionInfo);
    }
  }
}

TEST(ClientVersion, ViewerGoneFailsTheExchange) {
  FakeHost host;
  Session s;
  s.StartVersion(host);
  ReadRaw(s.fd(), 12);
  // Five of the twelve bytes, then a close: the server is left in the middle of its read and must
  // return failure, not wait on or parse a partial version.
  ASSERT_TRUE(WriteRaw(s.fd(), Bytes("RFB 0")));
  s.pair.peer.Reset();
  EXPECT_FALSE(s.result.get());
}

// Takes the challenge by value because the encryption overwrites it in place; the caller's copy
// stays as received.
std::vector<std::uint8_t> Response(std::vector<std::uint8_t> challenge, const char* password) {
  rfb::EncryptChallenge(challenge.data(), password);
  return challenge;
}

// Plays a viewer through VNC authentication; returns the security result (or ~0 when none came).
std::uint32_t AnswerChallenge(Session& s, const char* password) {
  std::vector<std::uint8_t> type = ReadRaw(s.fd(), 4);
  if (type.size() != 4 || GetU32(type) != rfb::SecTypeVncAuth) return ~0u;
  std::vector<std::uint8_t> challenge = ReadRaw(s.fd(), 16);
  if (challenge.size() != 16 || !WriteRaw(s.fd(), Response(challenge, password))) return ~0u;
  // The long real-time limit covers a wrong answer, whose result is held until another thread has
  // seen the sleeper and advanced the fake clock, a wait that may itself take up to 10 seconds.
  std::vector<std::uint8_t> result = ReadRaw(s.fd(), 4, std::chrono::seconds(30));
  return result.size() == 4 ? GetU32(result) : ~0u;
}

class ClientAuth : public ::testing::Test {
 protected:
  // The info values are shared by the whole process, so the state is cleared on both sides of a
  // test to keep one from leaking into the next.
  void SetUp() override { SetInfoValue(kInfoKeyState, ""); }
  void TearDown() override { SetInfoValue(kInfoKeyState, ""); }

  // A wrong answer sleeps its back-off on the fake clock: let it pass.
  void AdvanceBackoff(std::uint64_t ms) {
    // Advancing before the handshake thread sleeps would be lost: its deadline would be counted
    // from the later time and nothing would move the clock again. Waiting for one timed waiter
    // fixes the order.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
    clock.Advance(ms);
  }

  // Order matters here: the scoped override refers to the clock, so the clock must be built first
  // and destroyed last.
  win::FakeClock clock{1000000};
  win::ScopedClock scoped{clock};
  vncAuthLock lock;
  FakeHost host;
};

// The three password strings and hostMode are copied into the fake host; typed is what the viewer
// encrypts the challenge with.
struct PasswordCase {
  const char* name;
  std::string lumaro, fixed, session;
  bool hostMode;
  const char* typed;
  bool accepted;
};

// Checks which password counts in which mode. Session "AB12CD34" also admits "ab12cd34", but
// session "ab12cd34" does not admit "AB12CD34": the lowered form is made from the stored password,
// not from the typed one. In host mode the fixed password replaces the session password, while the
// Lumaro password still works beside it.
TEST_F(ClientAuth, PasswordChoiceByTable) {
  const PasswordCase cases[] = {
      {"session password", "", "", "AB12CD34", false, "AB12CD34", true},
      {"session password lowered", "", "", "AB12CD34", false, "ab12cd34", true},
      {"session password, ninth character ignored", "", "", "AB12CD34X", false, "AB12CD34", true},
      {"session password wrong", "", "", "AB12CD34", false, "AB12CD35", false},
      {"lowered alternative only from the session password", "", "", "ab12cd34", false, "AB12CD34", false},
      {"fixed password in host mode", "", "fixpw", "AB12CD34", true, "fixpw", true},
      {"session password not taken in host mode", "", "fixpw", "AB12CD34", true, "AB12CD34", false},
      {"Lumaro password exactly", "LuMa", "fixpw", "AB12CD34", true, "LuMa", true},
      {"Lumaro password not lowered", "LuMa", "", "AB12CD34", false, "luma", false},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(c.name);
    host.lumaro = c.lumaro;
    host.fixed = c.fixed;
    host.session = c.session;
    host.hostMode = c.hostMode;
    Session s;
    s.StartAuth(host, lock);
    const std::uint32_t expected = c.accepted ? rfb::SecResultOK : rfb::SecResultFailed;
    std::thread sender;
    // The main thread is about to block reading the result, so a second thread has to end the
    // back-off. Right answers start none, because no sleeper would ever appear for it.
    if (!c.accepted) sender = std::thread([this] { AdvanceBackoff(1000); });
    EXPECT_EQ(AnswerChallenge(s, c.typed), expected);
    if (sender.joinable()) sender.join();
    if (c.accepted) {
      // After an OK result the server waits for the ClientInit byte; without it the handshake
      // would not finish and get() would hang.
      ASSERT_TRUE(WriteRaw(s.fd(), {1}));
    }
    EXPECT_EQ(s.result.get(), c.accepted);
    // Resets the failure count between rows. Otherwise the second wrong row would back off for
    // 2000 ms, the 1000 ms advance would not release it, and the fifth would lock.
    lock.RecordSuccess();
  }
}

// The typed text matches no password, yet the host's acceptance of the response admits the viewer.
// Nobody advances the clock, so the failed password comparisons before it must not cost a
// back-off.
TEST_F(ClientAuth, ReconnectCodeIsTheLastCheck) {
  host.reconnectAccepts = true;
  Session s;
  s.StartAuth(host, lock);
  EXPECT_EQ(AnswerChallenge(s, "whatever"), rfb::SecResultOK);
  ASSERT_TRUE(WriteRaw(s.fd(), {0}));
  EXPECT_TRUE(s.result.get());
}

// A waiting code's challenge goes back however the handshake ends: a scanner that hangs up or
// answers wrongly leaves it to serve again, a password that admits uses it up.
TEST_F(ClientAuth, AReconnectChallengeIsHandedBackWithTheHandshakesOutcome) {
  host.reconnectWaits = true;
  {
    Session s;
    s.StartAuth(host, lock);
    EXPECT_EQ(AnswerChallenge(s, host.session.c_str()), rfb::SecResultOK);
    ASSERT_TRUE(WriteRaw(s.fd(), {1}));
    EXPECT_TRUE(s.result.get());
  }
  {
    Session s;
    s.StartAuth(host, lock);
    std::thread sender([this] { AdvanceBackoff(1000); });
    EXPECT_EQ(AnswerChallenge(s, "WRONGPWD"), rfb::SecResultFailed);
    sender.join();
    EXPECT_FALSE(s.result.get());
    // Keeps the failure above from counting towards the next handshake.
    lock.RecordSuccess();
  }
  {
    Session s;
    s.StartAuth(host, lock);
    EXPECT_EQ(ReadRaw(s.fd(), 4).size(), 4u);
    EXPECT_EQ(ReadRaw(s.fd(), 16).size(), 16u);
    s.pair.peer.Reset();  // hangs up before answering
    // No thread advances the clock in this block, so a hang-up has to end the handshake without a
    // back-off.
    EXPECT_FALSE(s.result.get());
  }
  // One host served all three sessions, so the list holds one outcome per handshake, in order. A
  // second hand-back or a missed one would show here.
  EXPECT_EQ(host.handedBack, (std::vector<std::string>{"admitted", "refused", "refused"}));
}

TEST_F(ClientAuth, EmptyPasswordRejectsWithReason) {
  // The other two passwords are empty by default, so the host now has none at all.
  host.session.clear();
  Session s;
  s.StartAuth(host, lock);
  const std::string reason =
      "This server does not have a valid password enabled.  Until a password is set, incoming connections "
      "cannot be accepted.";
  // The refusal on the wire is security type 0, a four-byte length and the text, in place of a
  // challenge.
  std::vector<std::uint8_t> expected = U32(0);
  std::vector<std::uint8_t> len = U32(std::uint32_t(reason.size()));
  expected.insert(expected.end(), len.begin(), len.end());
  expected.insert(expected.end(), reason.begin(), reason.end());
  EXPECT_EQ(ReadRaw(s.fd(), expected.size()), expected);
  EXPECT_FALSE(s.result.get());
  EXPECT_EQ(host.authenticatedCalls, 0);
}

// Reads a security type 0 and its reason.
std::string ReadRefusal(Session& s) {
  std::vector<std::uint8_t> head = ReadRaw(s.fd(), 8);
  if (head.size() != 8 || GetU32(head) != 0) return "<not a refusal>";
  std::vector<std::uint8_t> text = ReadRaw(s.fd(), GetU32(head, 4));
  return {text.begin(), text.end()};
}

// Walks one lock through five failures, the locked state and its end. The back-off doubles from
// 1000 ms and stops growing at 8000. The waits before the fifth failure add up to 15 seconds, well
// inside the ten-minute window, so every failure still counts.
TEST_F(ClientAuth, FiveWrongAnswersLockAndNotifyTheGateway) {
  socktest::LogCapture log;
  const std::uint64_t backoffs[] = {1000, 2000, 4000, 8000, 8000};
  for (std::uint64_t backoff : backoffs) {
    SCOPED_TRACE(backoff);
    Session s;
    s.StartAuth(host, lock);
    // The exchange is spelled out here because AnswerChallenge would block on the result, and the
    // test has to look at the socket while the back-off is still running.
    ASSERT_EQ(ReadRaw(s.fd(), 4), U32(rfb::SecTypeVncAuth));
    std::vector<std::uint8_t> challenge = ReadRaw(s.fd(), 16);
    ASSERT_EQ(challenge.size(), 16u);
    ASSERT_TRUE(WriteRaw(s.fd(), Response(challenge, "wrong")));
    // The result waits for the whole back-off.
    ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
    // One millisecond short of the deadline nothing may be readable; the last millisecond releases
    // the result. This pins the length exactly, where a single advance would also pass for a
    // shorter sleep.
    clock.Advance(backoff - 1);
    EXPECT_FALSE(socktest::Readable(s.fd(), 50));
    clock.Advance(1);
    EXPECT_EQ(ReadRaw(s.fd(), 4), U32(rfb::SecResultFailed));
    EXPECT_FALSE(s.result.get());
  }
  EXPECT_TRUE(log.Contains("Orvane: contrasena incorrecta (4 en 10 min) ("));
  EXPECT_TRUE(log.Contains("Orvane: contrasena incorrecta (5 en 10 min), bloqueado"));
  // Neither the password typed by the viewer nor the expected one may reach the log.
  EXPECT_FALSE(log.Contains("wrong"));
  EXPECT_FALSE(log.Contains(host.session));
  // Five failures give one notice, sent for the one that locks.
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], "HK_CONN_IN|HalvekAuthLock:5");

  // Locked: no challenge, the reason with 5 minutes, even for the right password.
  {
    Session s;
    s.StartAuth(host, lock);
    // The refusal comes at once, as the first thing the server sends, so a locked server gives no
    // challenge to answer.
    EXPECT_EQ(ReadRefusal(s), "Too many wrong passwords for this computer. Try again in 5 minutes.");
    EXPECT_FALSE(s.result.get());
  }
  // A socket handed over by the local viewer needs no password, lock or not.
  {
    Session s;
    s.StartAuth(host, lock, true);
    EXPECT_EQ(ReadRaw(s.fd(), 4), U32(rfb::SecTypeNone));
    ASSERT_TRUE(WriteRaw(s.fd(), {1}));
    EXPECT_TRUE(s.result.get());
  }
  // The lock ends by time; the next viewer gets a challenge again.
  clock.Advance(5 * 60000);
  {
    Session s;
    s.StartAuth(host, lock);
    EXPECT_EQ(AnswerChallenge(s, "AB12CD34"), rfb::SecResultOK);
    ASSERT_TRUE(WriteRaw(s.fd(), {1}));
    EXPECT_TRUE(s.result.get());
  }
}

// Drives the lock without sockets. Failures count within a ten-minute window, the fifth starts a
// lock, and a further lock soon after an earlier one is longer.
TEST(AuthLockTiming, RingWindowAndLockLengths) {
  win::FakeClock clock(5000000);
  win::ScopedClock scoped(clock);
  vncAuthLock lock;
  auto fail = [&] { return lock.Record(); };

  for (int i = 1; i <= 4; ++i) {
    vncAuthLock::Failure f = fail();
    EXPECT_EQ(f.recent, i);
    EXPECT_EQ(f.lockMinutes, 0);
  }
  // Eleven minutes later the four earlier failures no longer count.
  clock.Advance(11 * 60000);
  vncAuthLock::Failure lone = fail();
  EXPECT_EQ(lone.recent, 1);
  EXPECT_EQ(lone.backoffMs, 1000u);
  EXPECT_EQ(lock.RemainingSeconds(), 0);

  for (int i = 2; i <= 4; ++i) EXPECT_EQ(fail().lockMinutes, 0);
  vncAuthLock::Failure fifth = fail();
  EXPECT_EQ(fifth.recent, 5);
  EXPECT_EQ(fifth.lockMinutes, 5);
  EXPECT_EQ(fifth.backoffMs, 8000u);
  // The remaining time is whole seconds plus one: 300000 ms left gives 301, and 241000 ms gives
  // 242 below. Zero therefore means unlocked and nothing else.
  EXPECT_EQ(lock.RemainingSeconds(), 301);

  // 4 minutes and 1 second left: the reason still says 5 minutes.
  clock.Advance(59000);
  // Minutes are rounded up for the viewer: 242 seconds is just over four minutes and reads as 5.
  EXPECT_EQ(lock.RemainingSeconds(), 242);
  EXPECT_EQ(AuthLockReason(lock.RemainingSeconds()),
            "Too many wrong passwords for this computer. Try again in 5 minutes.");
  // Exactly at the end the lock is cleared.
  clock.Advance(241000);
  EXPECT_EQ(lock.RemainingSeconds(), 0);

  // The ring kept its stamps, but only slots filled since the reset count: a new lock needs five
  // new failures, and within the hour it lasts 30 minutes.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(fail().lockMinutes, 0);
  EXPECT_EQ(fail().lockMinutes, 30);
  EXPECT_EQ(lock.RemainingSeconds(), 30 * 60 + 1);

  // More than an hour after that lock, the next one is short again.
  clock.Advance(61 * 60000);
  // 61 minutes after the 30-minute lock began is only 31 after it ended. The next lock is short
  // again, so the hour runs from the start of the previous lock.
  EXPECT_EQ(lock.RemainingSeconds(), 0);
  for (int i = 1; i <= 4; ++i) fail();
  EXPECT_EQ(fail().lockMinutes, 5);
}

TEST(AuthLockTiming, SuccessResetsTheCountOnly) {
  win::FakeClock clock(5000000);
  win::ScopedClock scoped(clock);
  vncAuthLock lock;
  for (int i = 0; i < 4; ++i) lock.Record();
  lock.RecordSuccess();
  // The four earlier failures are seconds old at most on this clock, so a count of 1 comes from
  // the reset and not from the window.
  EXPECT_EQ(lock.Record().recent, 1);
  for (int i = 0; i < 4; ++i) lock.Record();
  EXPECT_GT(lock.RemainingSeconds(), 0);
  lock.RecordSuccess();
  EXPECT_GT(lock.RemainingSeconds(), 0);  // a running lock ends by time only
}

// Host policy, whether another viewer is already in, and the ClientInit flag sent, with the
// expected number of kills and whether the newcomer is turned away.
struct PriorityCase {
  int priority;
  bool other;
  std::uint8_t shared;
  int kills;
  bool rejected;
};

// The host's priority decides, not the viewer's flag. Disconnect-old kills the other viewer even
// when the newcomer asks to share, and shared mode kills nobody when it asks for exclusive use.
// Refuse-new turns the newcomer away only if another viewer is authorised.
TEST_F(ClientAuth, ConnectPriorityAndSharedFlag) {
  const PriorityCase cases[] = {
      {ConnectPriorityDisconnectOld, true, 1, 1, false},  {ConnectPriorityDisconnectOld, false, 0, 0, false},
      {ConnectPriorityShared, true, 0, 0, false},         {ConnectPriorityShared, true, 1, 0, false},
      {ConnectPriorityRefuseNew, true, 1, 0, true},       {ConnectPriorityRefuseNew, false, 0, 0, false},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "priority " << c.priority << " other " << c.other << " shared "
                                    << int(c.shared));
    SetInfoValue(kInfoKeyState, "");
    // A fresh host per row, so counters and the recorded refusal start empty.
    FakeHost h;
    h.priority = c.priority;
    h.otherAuthorised = c.other;
    Session s;
    s.StartAuth(h, lock);
    EXPECT_EQ(AnswerChallenge(s, "AB12CD34"), rfb::SecResultOK);
    ASSERT_TRUE(WriteRaw(s.fd(), {c.shared}));
    // A viewer turned away by priority still completes the handshake with true. The refusal shows
    // in Refusal() and in Authenticated() not being called.
    EXPECT_TRUE(s.result.get());
    EXPECT_EQ(h.kills, c.kills);
    EXPECT_EQ(h.authenticatedCalls, c.rejected ? 0 : 1);
    // The refusal is this session's alone: no other session can take it up from the shared values.
    EXPECT_EQ(h.Refusal(), c.rejected ? kInfoStateRejected : "");
    EXPECT_EQ(GetLocalInfoValue(kInfoKeyState), "");
  }
}

// The viewer has already been told OK when the host declines in Authenticated(), so the failure
// shows in the return value alone.
TEST_F(ClientAuth, RefusalOfTheServerFailsAuthentication) {
  host.authorises = false;
  Session s;
  s.StartAuth(host, lock);
  EXPECT_EQ(AnswerChallenge(s, "AB12CD34"), rfb::SecResultOK);
  ASSERT_TRUE(WriteRaw(s.fd(), {1}));
  EXPECT_FALSE(s.result.get());
}

// A right password is not enough: the host must not be told of an authenticated client until the
// ClientInit byte has arrived.
TEST_F(ClientAuth, ViewerGoneBeforeClientInitFails) {
  Session s;
  s.StartAuth(host, lock);
  EXPECT_EQ(AnswerChallenge(s, "AB12CD34"), rfb::SecResultOK);
  s.pair.peer.Reset();
  EXPECT_FALSE(s.result.get());
  EXPECT_EQ(host.authenticatedCalls, 0);
}

}  // namespace
