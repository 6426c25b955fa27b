// Direct connections over loopback: candidates, the host handshake and its refusals, the
// viewer's race (late answers, the dial cap), the listener under a flood and at stop, and the
// on/off pairings of two agents through the central-server double.
#include <netdb.h>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include "gateway/internal/agent/dial.h"
#include "gateway/internal/agent/p2p.h"
#include "gateway/internal/agent/p2p_listener.h"
#include "tests/unit/gateway/agent/agent_test_support.h"

namespace {

using namespace agenttest;
using agent::NetInterface;

// Both ids are 32 characters, so Hello() builds 36 bytes from the four-character magic and one of
// them. FakeHost compares what it read with exactly that string.
const std::string kSID = "0123456789abcdef0123456789abcdef";
const std::string kOtherSID = "ffffffffffffffffffffffffffffffff";

// The magic and the id follow each other with no separator or terminator. The magic is a parameter
// so that a test can send a wrong one with an otherwise valid id.
std::string Hello(const std::string& sid, std::string_view magic = agent::kP2PMagic) {
  return std::string(magic) + sid;
}

// Null when the dial fails, which the tests also use the other way round: a null after a stop
// shows that the port no longer listens.
std::unique_ptr<wire::SocketStream> Connect(int port) {
  auto c = agent::DialTCP("127.0.0.1:" + std::to_string(port), 5s, {});
  return c ? std::move(c).value() : nullptr;
}

// The single answer byte, or -1 when the listener closed without one (bounded by limit).
int Answer(wire::Stream& c, std::chrono::milliseconds limit = 20s) {
  c.SetReadDeadline(wire::Clock::now() + limit);
  std::uint8_t b = 0;
  const wire::IoResult r = c.Read(std::span<std::uint8_t>(&b, 1));
  // A timeout gets its own value, so a check for -1 fails when the other side merely stays silent
  // and passes only when the read ended for another reason, such as a close.
  if (r.err) return r.err.Is(wire::ErrorKind::Timeout) ? -2 : -1;
  return b;
}

bool SendText(wire::Stream& c, const std::string& text) { return !c.WriteText(text).err; }

// Each direction carries one byte: both ends hold the same connection.
void ExpectJoined(wire::Stream& a, wire::Stream& b) {
  // Each byte is written before the other end reads it, so one thread can drive both ends. A
  // failed ASSERT here leaves this helper, not the test that called it.
  ASSERT_TRUE(SendText(a, "x"));
  EXPECT_EQ(Answer(b), 'x');
  ASSERT_TRUE(SendText(b, "y"));
  EXPECT_EQ(Answer(a), 'y');
}

std::unique_ptr<agent::p2pState> NewState(agent::p2pState::Limits limits = {}) {
  // Port 0 lets the system pick a free port; callers ask listener().Port() for the real one.
  auto ln = agent::TcpListener::Listen("127.0.0.1:0");
  if (!ln) return nullptr;
  auto s = std::make_unique<agent::p2pState>(std::move(ln).value(), limits);
  // Accepting has started by the time the state is returned, so a test may dial it at once.
  s->startAccept();
  return s;
}

TEST(P2PCands, FromTheListenerAndInterfaces) {
  const std::vector<NetInterface> lan = {
      {"lo", true, true, {"127.0.0.1", "::1"}},
      {"eth0", true, false, {"192.168.1.10", "fe80::1", "10.0.0.10"}},
      {"eth1", true, false, {"::ffff:172.16.0.5", "169.254.3.4", "192.168.2.10"}},
      {"eth2", true, false, {"192.168.3.10", "192.168.3.11"}},
      {"down0", false, false, {"192.168.9.9"}},
  };
  const std::vector<NetInterface> small = {{"eth0", true, false, {"10.1.1.1", "2001:db8::1", "127.0.0.2"}},
                                           {"wlan0", false, false, {"10.2.2.2"}}};
  struct Case {
    const char* what;
    std::string ext, listen;
    std::vector<NetInterface> ifaces;
    // Compared as a whole vector, so order counts: the external address first, then the interfaces
    // in list order, each with the listener's port and not the external one.
    std::vector<std::string> want;
  } cases[] = {
      {"unspecified, three LANs and an external one", "203.0.113.7:40001", "[::]:5940", lan,
       {"203.0.113.7:40001", "192.168.1.10:5940", "10.0.0.10:5940", "172.16.0.5:5940", "192.168.2.10:5940",
        "192.168.3.10:5940", "192.168.3.11:5940"}},
      {"unspecified IPv4, no external", "", "0.0.0.0:6000", small, {"10.1.1.1:6000"}},
      {"a bound address is its own candidate", "", "127.0.0.1:5999", lan, {"127.0.0.1:5999"}},
      {"bound, with the external one first", "198.51.100.1:7000", "127.0.0.1:5999", {}, {"198.51.100.1:7000", "127.0.0.1:5999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(agent::p2pCandsFor(c.ext, c.listen, c.ifaces), c.want);
  }
  // Eight at most, the external one included.
  std::vector<NetInterface> many = lan;
  many.push_back({"eth3", true, false, {"10.9.0.1", "10.9.0.2", "10.9.0.3"}});
  const auto capped = agent::p2pCandsFor("203.0.113.7:40001", "[::]:5940", many);
  ASSERT_EQ(capped.size(), agent::kP2PMaxCands);
  EXPECT_EQ(capped.back(), "10.9.0.1:5940");
}

TEST(P2PHandshake, BothWaysOverLoopback) {
  auto s = NewState();
  ASSERT_TRUE(s);
  const int port = s->listener().Port();
  // The id has to be registered before the dial, since a hello for an unknown id is closed without
  // an answer.
  auto slot = s->reg(kSID);
  auto viewer = agent::p2pDial({"127.0.0.1:" + std::to_string(port)}, kSID, 10s);
  ASSERT_TRUE(viewer);
  auto host = slot->wait(10s);
  ASSERT_TRUE(host);
  ExpectJoined(*viewer, *host);
  // p2pAddrString names the remote end: the host sees the viewer's own local address, and the
  // viewer sees the listener's port.
  EXPECT_EQ(agent::p2pAddrString(*host), viewer->LocalAddr());
  EXPECT_EQ(agent::p2pAddrString(*viewer), "127.0.0.1:" + std::to_string(port));
  s->unreg(kSID, slot);
}

TEST(P2PHandshake, RefusedConnectionsGetNoAnswer) {
  auto s = NewState();
  ASSERT_TRUE(s);
  const int port = s->listener().Port();
  auto kept = s->reg(kSID);
  // Registered and then removed, so that this id differs from one nobody ever registered; both
  // must be refused alike.
  auto removed = s->reg(kOtherSID);
  s->unreg(kOtherSID, removed);

  // The slot for kSID is taken by the first connection; it alone is answered.
  auto first = Connect(port);
  ASSERT_TRUE(first);
  ASSERT_TRUE(SendText(*first, Hello(kSID)));
  // Reading the 'K' here makes sure the slot is taken before the cases run; otherwise the
  // duplicate hello below could win it.
  EXPECT_EQ(Answer(*first), 'K');

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"wrong magic", Hello(kSID, "QVD2")},
      {"nobody registered the id", Hello("abcdefabcdefabcdefabcdefabcdefab")},
      {"registration removed", Hello(kOtherSID)},
      {"slot already holds a connection", Hello(kSID)},
      {"too short, then closed", "QVD1" + kSID.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = Connect(port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(SendText(*conn, c.bytes));
    // Half-closing tells the listener that no more bytes follow. Here 14 of the 36 arrive; without
    // this the case would end by the handshake time-out and test something else.
    if (c.bytes.size() < agent::kP2PHelloLen) conn->CloseWrite();
    EXPECT_EQ(Answer(*conn), -1);
  }
  // The duplicate hello did not displace the first connection: the slot still hands out the one
  // that was answered.
  auto host = kept->wait(1s);
  ASSERT_TRUE(host);
  ExpectJoined(*first, *host);
  // The dialer agrees: no answer means no connection.
  EXPECT_FALSE(agent::p2pDial({"127.0.0.1:" + std::to_string(port)}, kOtherSID, 10s));
  // An id of the wrong length and an empty candidate list both give null, not an error of another
  // kind.
  EXPECT_FALSE(agent::p2pDial({"127.0.0.1:" + std::to_string(port)}, "short", 10s));
  EXPECT_FALSE(agent::p2pDial({}, kSID, 10s));
}

TEST(P2PHandshake, ConnectionLeftInTheSlotIsClosedOnUnregister) {
  auto s = NewState();
  ASSERT_TRUE(s);
  auto slot = s->reg(kSID);
  auto viewer = agent::p2pDial({"127.0.0.1:" + std::to_string(s->listener().Port())}, kSID, 10s);
  ASSERT_TRUE(viewer);
  // The slot still owns the host's end here. Unregistering must close it, or the viewer would keep
  // a connection that nobody serves; afterwards the slot has nothing left to hand out.
  s->unreg(kSID, slot);  // the session ended without taking it
  EXPECT_EQ(Answer(*viewer), -1);
  EXPECT_FALSE(slot->wait(0ms));
}

// A candidate played by the test: records each handshake and answers when told.
class FakeHost {
 public:
  // answerFor gets the number of the handshake, counted from 1, and returns the byte to send, or a
  // negative value for no answer. It runs on the serving thread and may block there to delay the
  // answer.
  explicit FakeHost(std::function<int(int)> answerFor) : answerFor_(std::move(answerFor)) {
    after = done_.get_future();
    auto ln = agent::TcpListener::Listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(ln).value();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHost() {
    // Closing the listener is what ends the Accept loop, which has no other exit. The join also
    // waits for a blocked answerFor, so a test has to release it before this object goes away.
    if (ln_) ln_->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string Cand() const { return "127.0.0.1:" + std::to_string(ln_->Port()); }
  int Seen() { return seen_.load(); }
  std::string LastHello() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // What the dialer did after the answer: -1 when it closed the connection.
  std::future<int> after;

 private:
  // Connections are served one after another. The first is held until the dialer closes it, sends
  // a byte or 20 s pass, so a second would wait in the listen queue meanwhile.
  void Serve() {
    bool first = true;
    for (;;) {
      auto a = ln_->Accept();
      if (!a) break;
      std::unique_ptr<wire::SocketStream> c = std::move(a).value();
      c->SetReadDeadline(wire::Clock::now() + 20s);
      std::array<std::uint8_t, agent::kP2PHelloLen> buf{};
      std::size_t got = 0;
      // TCP may deliver the hello in pieces, so reading goes on until all of it is there. An error
      // or early end keeps what arrived, and LastHello() then returns the shorter text.
      while (got < buf.size()) {
        const auto r = c->Read(std::span<std::uint8_t>(buf).subspan(got));
        if (r.err) break;
        got += r.n;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_.assign(reinterpret_cast<const char*>(buf.data()), got);
      }
      // Counted after the hello is stored and before the answer goes out, so a dialer that has its
      // answer can rely on both Seen() and LastHello().
      const int n = ++seen_;
      const int answer = answerFor_(n);
      if (answer >= 0) {
        const std::uint8_t b = static_cast<std::uint8_t>(answer);
        c->Write(std::span<const std::uint8_t>(&b, 1));
      }
      // A promise can be set once; a second set_value would throw on this thread, so later
      // connections are answered but not reported.
      if (first) {
        first = false;
        done_.set_value(Answer(*c));
      }
    }
  }

  std::unique_ptr<agent::TcpListener> ln_;
  std::thread thread_;
  std::function<int(int)> answerFor_;
  std::promise<int> done_;
  std::atomic<int> seen_{0};
  std::mutex mu_;
  std::string last_;
};

TEST(P2PDial, LateAnswerAfterTheRaceWasWonIsClosed) {
  std::promise<void> raceOver;
  std::shared_future<void> over = raceOver.get_future().share();
  FakeHost fast([](int) { return 'K'; });
  FakeHost slow([over](int) {
    over.wait();  // answers only once the race has its connection
    return 'K';
  });
  // The slow candidate is listed first, so the result cannot come from list order alone.
  auto won = agent::p2pDial({slow.Cand(), fast.Cand()}, kSID, 20s);
  // Released before the first ASSERT: leaving the test early with the slow host still waiting
  // would hang its destructor in the join.
  raceOver.set_value();
  ASSERT_TRUE(won);
  EXPECT_EQ(agent::p2pAddrString(*won), fast.Cand());
  ASSERT_EQ(slow.after.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(slow.after.get(), -1);  // the late connection was closed, not kept
}

TEST(P2PDial, AnswerAfterTheTimeLimitDoesNotCount) {
  std::promise<void> raceOver;
  std::shared_future<void> over = raceOver.get_future().share();
  FakeHost late([over](int) {
    over.wait();
    return 'K';
  });
  // The host holds its 'K' until this call has returned, so the 300 ms limit is what ends the
  // race, whatever the machine's speed.
  auto won = agent::p2pDial({late.Cand()}, kSID, 300ms);
  raceOver.set_value();
  EXPECT_FALSE(won);
  ASSERT_EQ(late.after.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(late.after.get(), -1);
}

// A host name whose lookup has not ended when the limit is reached does not hold the race: it ends
// by its limit, with the connection another candidate gave or without one.
TEST(P2PDial, SlowNameLookupDoesNotHoldTheRace) {
  struct Lookups {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0}, ended{0};
  };
  // Shared with the resolver function, because a lookup runs on a thread that can outlast the race
  // that started it.
  auto lookups = std::make_shared<Lookups>();
  agent::SetResolverForTesting([lookups](const std::string& host, const std::string& port, const addrinfo& hints,
                                         addrinfo** out) {
    // Only slow.test is held back; other names go to the real resolver, so the FakeHost addresses
    // still work.
    if (host != "slow.test") return ::getaddrinfo(host.c_str(), port.c_str(), &hints, out);
    ++lookups->started;
    lookups->released.wait();  // answers only once the test saw the race end
    ++lookups->ended;
    return EAI_NONAME;
  });
  // 'X' is an answer other than 'K', so this candidate loses and the first race has nothing left
  // but the pending lookup.
  FakeHost refusing([](int) { return 'X'; });
  FakeHost answering([](int) { return 'K'; });
  struct Case {
    const char* what;
    std::vector<std::string> cands;
    bool won;
  } cases[] = {
      {"no other candidate answers", {"slow.test:5940", refusing.Cand()}, false},
      {"another candidate answers", {"slow.test:5940", answering.Cand()}, true},
  };
  bool ended[2] = {};
  std::unique_ptr<wire::Stream> got[2];
  std::future<std::unique_ptr<wire::Stream>> races[2];  // outlive the release, so a held race cannot block
  for (int i = 0; i < 2; ++i) {
    races[i] = std::async(std::launch::async, [&cands = cases[i].cands] { return agent::p2pDial(cands, kSID, 300ms); });
    ended[i] = races[i].wait_for(20s) == std::future_status::ready;
    // A held race stops the loop but not the test: the release below still has to run, since the
    // destructor of an async future waits for its task.
    if (!ended[i]) break;
    got[i] = races[i].get();
  }
  // A race that another candidate won may end before its lookup's thread has asked the resolver.
  for (int i = 0; i < 2000 && lookups->started < 2; ++i) std::this_thread::sleep_for(5ms);
  // Release, wait and reset all come before the checks, so a failed ASSERT cannot leave a lookup
  // blocked or the test resolver installed for later tests.
  lookups->release.set_value();
  for (int i = 0; i < 2000 && lookups->ended < lookups->started; ++i) std::this_thread::sleep_for(5ms);
  agent::SetResolverForTesting({});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(ended[i]);
    EXPECT_EQ(got[i] != nullptr, cases[i].won);
    if (got[i]) {
      EXPECT_EQ(agent::p2pAddrString(*got[i]), answering.Cand());
    }
  }
  // One lookup per race: the race that was won had asked for the slow name too, and did not wait
  // for it.
  EXPECT_EQ(lookups->started.load(), 2);
}

TEST(P2PDial, TriesOnlyTheFirstNineCandidatesAndSkipsThoseWithoutPort) {
  std::vector<std::unique_ptr<FakeHost>> hosts;
  std::vector<std::string> cands;
  for (int i = 0; i < 12; ++i) {
    // Answering 'X' keeps any host from winning, so the race cannot end before the other
    // candidates were tried.
    hosts.push_back(std::make_unique<FakeHost>([](int) { return 'X'; }));
    cands.push_back(hosts.back()->Cand());
  }
  cands[2] = "127.0.0.1";  // no port: skipped, but it counts among the nine
  EXPECT_FALSE(agent::p2pDial(cands, kSID, 20s));
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // Index 8 is dialled and index 9 is not, though just eight hosts were reached: the entry
    // without a port used up one of the nine places.
    const bool dialled = i < 9 && i != 2;
    if (dialled) {
      // The race ends only after each dialer had its answer, so the hosts saw it all by now.
      EXPECT_EQ(hosts[i]->Seen(), 1);
      EXPECT_EQ(hosts[i]->LastHello(), Hello(kSID));
    } else {
      EXPECT_EQ(hosts[i]->Seen(), 0);
    }
  }
}

TEST(P2PListener, FloodOfHalfOpenConnectionsDoesNotBlockAHandshake) {
  agent::p2pState::Limits limits;
  // Sixty stalled connections against four handshakes at a time, so the real one gets through only
  // if stalled ones make way.
  limits.maxHandshakes = 4;
  limits.handshake = 2s;
  auto s = NewState(limits);
  ASSERT_TRUE(s);
  const int port = s->listener().Port();
  std::vector<std::unique_ptr<wire::SocketStream>> flood;
  for (int i = 0; i < 60; ++i) {
    auto c = Connect(port);
    ASSERT_TRUE(c);
    if (i % 2) SendText(*c, "QVD1");  // some send a start and stall
    flood.push_back(std::move(c));
  }
  // Registered after the flood is in place, so the handshake has to succeed with all sixty
  // connections already made.
  auto slot = s->reg(kSID);
  auto viewer = agent::p2pDial({"127.0.0.1:" + std::to_string(port)}, kSID, 20s);
  ASSERT_TRUE(viewer);
  auto host = slot->wait(10s);
  ASSERT_TRUE(host);
  ExpectJoined(*viewer, *host);
  // Every stalled connection is closed by the listener: evicted or timed out.
  for (auto& c : flood) EXPECT_EQ(Answer(*c), -1);
  s->unreg(kSID, slot);
}

TEST(P2PListener, HalfOpenConnectionTimesOut) {
  agent::p2pState::Limits limits;
  limits.handshake = 200ms;
  auto s = NewState(limits);
  ASSERT_TRUE(s);
  auto c = Connect(s->listener().Port());
  ASSERT_TRUE(c);
  // Nine of the 36 bytes, and no half-close: the listener has only its 200 ms limit to end this
  // by.
  SendText(*c, "QVD1" + kSID.substr(0, 5));
  EXPECT_EQ(Answer(*c), -1);
}

TEST(P2PListener, StopEndsTheAcceptTaskAndEveryHandshake) {
  auto s = NewState();  // the handshake time-out (5 s) is far
  ASSERT_TRUE(s);
  const int port = s->listener().Port();
  std::vector<std::unique_ptr<wire::SocketStream>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Connect(port));
  // Wait (bounded) until every idle connection has its handshake task.
  for (int i = 0; i < 2000 && s->running() < 6; ++i) std::this_thread::sleep_for(5ms);
  // Five handshakes and the accept task make six. Stopping earlier could miss handshakes that had
  // not started yet.
  ASSERT_EQ(s->running(), 6u);
  s->stop();
  // Checked without polling: stop() must have ended its tasks by the time it returns.
  EXPECT_EQ(s->running(), 0u);
  for (auto& c : idle) EXPECT_EQ(Answer(*c), -1);
  EXPECT_FALSE(Connect(port));  // no longer listening
}

// Agents on loopback only: every direct listener is bound to 127.0.0.1.
class P2PAgent : public ::testing::Test {
 protected:
  // The name keeps key file and pipe apart between agents of one test, while the log is shared.
  // With no interfaces and UPnP off, the candidates do not depend on the machine running the test.
  agent::Config Base(const std::string& name, const std::string& server, const std::string& pin, bool p2p) {
    agent::Config c;
    c.Server = server;
    c.Fingerprint = pin;
    c.KeyFile = (root_.Path() / name / "device.key").string();
    c.IPCAddr = "\\\\.\\pipe\\StrovinP2P" + name;
    c.Logger = log_.Func();
    c.P2PListen = "127.0.0.1:0";
    c.DisableP2P = !p2p;
    c.DisableUPnP = true;
    c.P2PInterfaces = [] { return std::vector<NetInterface>{}; };
    return c;
  }
  TempRoot root_;
  LogSink log_;
};

// Polls for up to 20 s; an empty result means that the agent got no ID in that time.
std::string WaitForID(agent::Agent& a) {
  for (int i = 0; i < 2000; ++i) {
    std::string id = a.ID();
    if (!id.empty()) return id;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

TEST_F(P2PAgent, TakenPortFallsBackToAFreeOne) {
  auto taken = agent::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  // The listener stays open for the whole test, so the agent cannot get this port and has to
  // choose another.
  const int busy = (*taken)->Port();
  agent::Config cfg = Base("a", "127.0.0.1:9", std::string(64, 'a'), true);
  cfg.P2PListen = "127.0.0.1:" + std::to_string(busy);
  auto made = agent::Agent::New(std::move(cfg));
  ASSERT_TRUE(made);
  RunningAgent a(std::move(made).value());
  auto line = log_.WaitFor("conexión directa: escuchando en 127.0.0.1:");
  ASSERT_TRUE(line);
  const int port = a->p2pPort();
  EXPECT_NE(port, busy);
  EXPECT_GT(port, 0);
  const std::string cand = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(a->p2pCands(), std::vector<std::string>{cand});
  // The log line names the address and then the candidate list in brackets; with no external
  // address yet, both show the same one.
  EXPECT_NE(line->find("escuchando en " + cand + " ([" + cand + "])"), std::string::npos) << *line;
  a->setExt("203.0.113.9:41000");
  EXPECT_EQ(a->getExt(), "203.0.113.9:41000");
  // The external address is put ahead of the agent's own, the order the viewer gets to see.
  EXPECT_EQ(a->p2pCands(), (std::vector<std::string>{"203.0.113.9:41000", cand}));
  ASSERT_TRUE(a.StopAndWait());
  EXPECT_FALSE(Connect(port));  // Stop closed the direct listener
}

TEST_F(P2PAgent, RouterCandidateGoesOutInCands) {
  CentralDouble central;
  ASSERT_TRUE(central.Ok());
  auto made = agent::Agent::New(Base("c", central.Address(), central.Pin(), true));
  ASSERT_TRUE(made);
  RunningAgent a(std::move(made).value());
  // The agent has to be online first, as the new candidate is expected in a message to the server.
  ASSERT_FALSE(WaitForID(*a).empty());
  a->setExtCand("203.0.113.9:41000");
  auto line = central.WaitFor("\"t\":\"cands\"");
  ASSERT_TRUE(line);
  const nlohmann::json m = nlohmann::json::parse(SplitRecv(*line).second);
  const std::string own = "127.0.0.1:" + std::to_string(a->p2pPort());
  EXPECT_EQ(m.value("cands", std::vector<std::string>{}), (std::vector<std::string>{"203.0.113.9:41000", own}));
  // The port field stays the listener's own; the router's 41000 appears in the candidate alone.
  EXPECT_EQ(m.value("port", 0), a->p2pPort());
}

TEST_F(P2PAgent, DirectOnlyWhenBothSidesHaveItElseRelay) {
  struct Case {
    bool viewerOn, hostOn;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("viewer ") + (c.viewerOn ? "on" : "off") + ", host " + (c.hostOn ? "on" : "off"));
    // A new double for each pairing, so a hello logged in one case cannot satisfy the wait of the
    // next.
    CentralDouble central;
    ASSERT_TRUE(central.Ok());
    // The two flags as digits, such as "10" for viewer on and host off, give each pairing its own
    // key files and pipes.
    const std::string tag = std::to_string(c.viewerOn) + std::to_string(c.hostOn);

    // The host side as an incoming session uses it: register, accept, read the route byte.
    std::promise<std::string> hostRoute;
    auto hostRouteF = hostRoute.get_future();
    agent::Services hostServices;
    hostServices.serveIncoming = [&hostRoute](agent::Agent& a, const wire::Msg& m, std::stop_token) {
      std::shared_ptr<agent::p2pSlot> slot;
      // Registered before accept goes out, because a direct hello for an id without a slot is
      // turned away.
      if (m.P2P > 0 && m.E2E > 0) slot = a.p2pRegister(m.SID);
      std::string route = "failed";
      wire::Msg acc;
      acc.T = std::string(wire::kind::Accept);
      acc.SID = m.SID;
      auto data = a.dial();
      if (data && !(*data)->Send(acc)) {
        // 'R' is the default, so a session without a p2p offer, or a read that brings nothing,
        // goes through the relay.
        std::uint8_t b = 'R';
        if (m.P2P > 0) (*data)->Read(std::span<std::uint8_t>(&b, 1));
        if (b == 'D') {
          auto direct = slot ? slot->wait(10s) : nullptr;
          // The 'h' travels on the route the host chose. The texts tell apart a missing direct
          // connection, a failed relay write and a session that got no accept out.
          route = direct && SendText(*direct, "h") ? "direct" : "direct missing";
        } else {
          route = SendText(**data, "h") ? "relay" : "relay failed";
        }
      }
      a.p2pUnregister(m.SID, slot);
      hostRoute.set_value(route);
    };
    auto host = agent::Agent::New(Base("host" + tag, central.Address(), central.Pin(), c.hostOn), hostServices);
    ASSERT_TRUE(host);
    RunningAgent h(std::move(host).value());
    // The viewer is not started yet, so this hello can only be the host's.
    auto hello = central.WaitFor("\"t\":\"hello\"");
    ASSERT_TRUE(hello);
    const nlohmann::json hj = nlohmann::json::parse(SplitRecv(*hello).second);
    if (c.hostOn) {
      EXPECT_EQ(hj.value("p2p", 0), 1);
      EXPECT_EQ(hj.value("port", 0), h->p2pPort());
      EXPECT_EQ(hj.value("cands", std::vector<std::string>{}),
                std::vector<std::string>{"127.0.0.1:" + std::to_string(h->p2pPort())});
    } else {
      // With direct connections off the fields are absent, not zero, and registering an id gives
      // no slot.
      EXPECT_FALSE(hj.contains("p2p") || hj.contains("cands") || hj.contains("port")) << hj.dump();
      EXPECT_FALSE(h->p2pRegister(kSID));
    }
    const std::string hostID = WaitForID(*h);
    ASSERT_FALSE(hostID.empty());

    // The race over the candidates gets ten seconds, not the real 1.5: a loaded machine is slow
    // to register the host's slot, and this test is about the route, not the race's limit.
    agent::Config viewerCfg = Base("viewer" + tag, central.Address(), central.Pin(), c.viewerOn);
    viewerCfg.Timing.p2pDial = std::chrono::seconds(10);
    auto viewerAgent = agent::Agent::New(viewerCfg);
    ASSERT_TRUE(viewerAgent);
    RunningAgent v(std::move(viewerAgent).value());
    ASSERT_FALSE(WaitForID(*v).empty());

    // The viewer side as an outgoing session uses it: offer p2p, race, write the route byte.
    auto conn = v->dial();
    ASSERT_TRUE(conn);
    wire::Msg connect;
    connect.T = std::string(wire::kind::Connect);
    connect.To = hostID;
    connect.E2E = 1;
    connect.Key = v->key();
    // Offered only while the viewer's own listener is up, which is how the viewer's "off" cases
    // end in the relay.
    connect.P2P = v->p2pUp() ? 1 : 0;
    ASSERT_FALSE((*conn)->Send(connect));
    auto ok = (*conn)->Recv(20s);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->T, "ok") << ok->Error;
    std::unique_ptr<wire::Stream> direct;
    if (ok->P2P > 0 && v->p2pUp()) {
      direct = agent::p2pDial(ok->Cands, ok->SID, v->cfg().Timing.p2pDial);
      // The byte is written after the race and tells the host where to go on: 'D' for its slot,
      // 'R' for this same connection, also when the race found nothing.
      const std::uint8_t route = direct ? 'D' : 'R';
      (*conn)->Write(std::span<const std::uint8_t>(&route, 1));
    }
    const bool both = c.viewerOn && c.hostOn;
    EXPECT_EQ(direct != nullptr, both);
    wire::Stream& session = direct ? *direct : static_cast<wire::Stream&>(**conn);
    // Had the two sides chosen different routes, the host's 'h' would be on the other connection
    // and this read would end without it.
    EXPECT_EQ(Answer(session), 'h');
    ASSERT_EQ(hostRouteF.wait_for(30s), std::future_status::ready);
    // The host's own account has to agree too: just one pairing of the four, both on, may say
    // "direct".
    EXPECT_EQ(hostRouteF.get(), both ? "direct" : "relay");
  }
}

}  // namespace
