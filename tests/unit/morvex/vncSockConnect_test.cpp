// Tests of the listener over loopback: hand-over of accepted sockets, stopping the accept thread,
// the port scan past taken ports, and accept failures that the thread survives.
#include "morvex/vncSockConnect.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "socket_test_support.h"
#include "win/core/Clock.h"

namespace {

using namespace socktest;
using namespace std::chrono_literals;

// The server's side of the hand-over: keeps every socket it is given.
class CollectingAcceptor : public vncSockConnect::Acceptor {
 public:
  std::uint16_t AddClient(std::unique_ptr<VSocket> socket) override {
    std::lock_guard<std::mutex> guard(mutex_);
    sockets_.push_back(std::move(socket));
    changed_.notify_all();
    return static_cast<std::uint16_t>(sockets_.size());
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sockets_.size() >= n; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sockets_.size();
  }
  VSocket& At(std::size_t i) {
    std::lock_guard<std::mutex> guard(mutex_);
    return *sockets_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<VSocket>> sockets_;
};

// Polls the log for a text, for at most limit.
bool WaitForLog(const LogCapture& log, const std::string& text, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (log.Contains(text)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return log.Contains(text);
}

// Destroys the listener on another thread, so that a hang fails the test instead of stalling it.
bool StopsWithin(std::unique_ptr<vncSockConnect>& listener, std::chrono::milliseconds limit = 10s) {
  auto done = std::async(std::launch::async, [&] { listener.reset(); });
  if (done.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "the accept thread did not end";
  std::abort();  // the thread cannot be joined; nothing sound is left to run
}

TEST(vncSockConnect, HandsEveryAcceptedSocketToTheServer) {
  LogCapture log;
  CollectingAcceptor server;
  auto listener = std::make_unique<vncSockConnect>();
  ASSERT_TRUE(listener->Init(server, 0, true));
  ASSERT_NE(listener->GetPort(), 0);

  std::vector<UniqueFd> peers;
  for (std::uint8_t i = 0; i < 3; ++i) {
    peers.push_back(RawConnect(listener->GetPort()));
    ASSERT_GE(peers.back().Get(), 0);
    ASSERT_TRUE(WriteRaw(peers.back().Get(), {i}));
  }
  ASSERT_TRUE(server.WaitFor(3));
  ASSERT_TRUE(StopsWithin(listener));

  // The sockets belong to the server and outlive the listener.
  std::set<int> seen;
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint8_t b = 0xFF;
    ASSERT_TRUE(server.At(i).ReadAll(&b, 1));
    seen.insert(b);
    EXPECT_EQ(server.At(i).PeerAddress(), "127.0.0.1");
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  EXPECT_TRUE(log.Contains("started socket connection thread"));
  EXPECT_TRUE(log.Contains("quitting socket connection thread"));
}

TEST(vncSockConnect, StoppingWakesTheWaitingAcceptThread) {
  LogCapture log;
  CollectingAcceptor server;
  auto listener = std::make_unique<vncSockConnect>();
  ASSERT_TRUE(listener->Init(server, 0, true));
  const int port = listener->GetPort();
  ASSERT_TRUE(WaitForLog(log, "started socket connection thread"));
  ASSERT_TRUE(StopsWithin(listener));
  EXPECT_EQ(server.Count(), 0u);
  EXPECT_TRUE(log.Contains("quitting socket connection thread"));
  EXPECT_LT(RawConnect(port).Get(), 0) << "nothing listens any more";
}

// Ports from base on that this test holds: the first `listening` ones listen, the next `bound`
// ones are only bound (a probe finds nothing there, yet listening on them fails), then
// `freeAfter` were found free. Bases lie above the range the system hands out for outgoing
// connections, so lingering connections of other tests do not get in the way.
struct HeldPorts {
  int base = 0;
  std::vector<UniqueFd> fds;
};

HeldPorts HoldPorts(int listening, int bound, int freeAfter) {
  constexpr int kLow = 61000, kHigh = 65535;
  const int span = listening + bound + freeAfter;
  std::random_device random;
  for (int attempt = 0; attempt < 50; ++attempt) {
    HeldPorts held;
    held.base = kLow + static_cast<int>(random() % static_cast<unsigned>(kHigh - kLow - span));
    bool ok = true;
    for (int i = 0; ok && i < span; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      if (i < listening) ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr = Loopback(held.base + i);
      ok = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           (i >= listening || ::listen(fd.Get(), 8) == 0);
      if (i < listening + bound) held.fds.push_back(std::move(fd));  // the free ones are let go
    }
    if (ok) return held;
  }
  return HeldPorts();
}

struct ScanCase {
  const char* name;
  int listening;
  int bound;
};

TEST(vncSockConnect, PortScanTakesTheFirstFreePort) {
  const ScanCase cases[] = {
      {"first port answers", 1, 0},
      {"two ports answer", 2, 0},
      {"answering, then bound without listening", 1, 1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HeldPorts held = HoldPorts(c.listening, c.bound, 1);
    ASSERT_NE(held.base, 0) << "no run of free ports found";
    CollectingAcceptor server;
    std::unique_ptr<vncSockConnect> listener = vncSockConnect::ListenOnFreePort(server, true, held.base);
    ASSERT_TRUE(listener);
    const int expected = held.base + c.listening + c.bound;
    EXPECT_EQ(listener->GetPort(), expected);
    for (int p = held.base; p <= expected; ++p) {
      EXPECT_TRUE(log.Contains("trying port number " + std::to_string(p) + " ")) << p;
    }
    EXPECT_FALSE(log.Contains("trying port number " + std::to_string(expected + 1) + " "));

    UniqueFd peer = RawConnect(expected);
    ASSERT_GE(peer.Get(), 0);
    EXPECT_TRUE(server.WaitFor(1));
    EXPECT_TRUE(StopsWithin(listener));
  }
}

TEST(vncSockConnect, PortScanGivesUpAfterNinetyNinePorts) {
  LogCapture log;
  HeldPorts held = HoldPorts(vncSockConnect::kAutoPortCount, 0, 1);
  ASSERT_NE(held.base, 0) << "no run of free ports found";
  CollectingAcceptor server;
  EXPECT_EQ(vncSockConnect::ListenOnFreePort(server, true, held.base), nullptr);
  EXPECT_TRUE(log.Contains("trying port number " + std::to_string(held.base + 98) + " "));
  EXPECT_FALSE(log.Contains("trying port number " + std::to_string(held.base + 99) + " "));
  EXPECT_EQ(server.Count(), 0u);
}

// Lowers the process's open-file limit to the handles in use, so that the next accept fails
// with "too many open files"; restored on demand.
class FdLimit {
 public:
  FdLimit() { ::getrlimit(RLIMIT_NOFILE, &old_); }
  ~FdLimit() { Restore(); }
  bool Lower() {
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) return false;
    ::close(lowestFree);
    rlimit tight = old_;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    return lowered_;
  }
  void Restore() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &old_);
    lowered_ = false;
  }

 private:
  rlimit old_{};
  bool lowered_ = false;
};

class AcceptFailureTest : public ::testing::Test {
 protected:
  // Starts the listener and makes an accept fail; returns when the thread waits to retry, with
  // the handle limit restored. A waiting accept holds its new handle from before the limit fell,
  // so the failure comes at the accept after the next connection.
  void StartWithAcceptFailing() {
    listener_ = std::make_unique<vncSockConnect>();
    ASSERT_TRUE(listener_->Init(server_, 0, true));
    // One connection goes through first. With it, and the calls below, the sanitizer has checked
    // every virtual call of the failure path: its first check of one opens a pipe.
    UniqueFd first = RawConnect(listener_->GetPort());
    ASSERT_GE(first.Get(), 0);
    ASSERT_TRUE(server_.WaitFor(1));
    clock_.WaitForTimedWaiters(0, 0ms);
    win::GetTickCount64();
    peers_.push_back(std::move(first));

    UniqueFd next(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(next.Get(), 0);
    ASSERT_TRUE(limit_.Lower());
    sockaddr_in addr = Loopback(listener_->GetPort());
    ASSERT_EQ(::connect(next.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    peers_.push_back(std::move(next));
    const bool waiting = clock_.WaitForTimedWaiters(1, 10s);
    limit_.Restore();
    ASSERT_TRUE(waiting) << "the accept thread is not waiting to retry";
    EXPECT_TRUE(log_.Contains("accept -1"));
    EXPECT_FALSE(log_.Contains("quitting socket connection thread"));
  }

  win::FakeClock clock_{1000};
  win::ScopedClock scoped_{clock_};
  LogCapture log_;
  CollectingAcceptor server_;
  FdLimit limit_;
  std::vector<UniqueFd> peers_;
  std::unique_ptr<vncSockConnect> listener_;
};

TEST_F(AcceptFailureTest, TransientFailureWaitsAndGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptFailing());
  clock_.Advance(100);
  UniqueFd last = RawConnect(listener_->GetPort());
  ASSERT_GE(last.Get(), 0);
  EXPECT_TRUE(server_.WaitFor(3)) << "connections after the failure were not taken";
  EXPECT_FALSE(log_.Contains("quitting socket connection thread"));
  EXPECT_TRUE(StopsWithin(listener_));
}

TEST_F(AcceptFailureTest, StoppingEndsTheWaitBeforeARetry) {
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptFailing());
  const std::size_t before = server_.Count();
  EXPECT_TRUE(StopsWithin(listener_));  // the clock never moves: only the stop can end the wait
  EXPECT_EQ(server_.Count(), before);
  EXPECT_TRUE(log_.Contains("quitting socket connection thread"));
}

}  // namespace
