// Peers that never finish the handshake, and viewers that stop reading, against a listening
// server with its real protocol and update threads: the handshake's deadline on the layer's
// clock, the caps on connections in the handshake, and the send time-out of a session.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/HalvekInfo.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncDesktopThread.h"
#include "morvex/vncGatewayPeer.h"
#include "morvex/vncServer.h"
#include "morvex/vsocket.h"
#include "rfb/rfbproto.h"
#include "rfb/vncauth.h"
#include "server_test_support.h"
#include "socket_test_support.h"
#include "update_test_support.h"
#include "win/core/Clock.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"
#include "win/ui/MessageQueue.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using socktest::ReadRaw;
using socktest::UniqueFd;
using socktest::WriteRaw;
using namespace std::chrono_literals;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr int kFramebufferBytes = kWidth * kHeight * 4;  // one raw update of the whole screen

Bytes Text(const std::string& s) { return {s.begin(), s.end()}; }
Bytes U32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
const Bytes kGreeting = Text("RFB 003.236\n");
const Bytes kFullRequest = {3, 0, 0, 0, 0, 0, 0x04, 0x00, 0x03, 0x00};  // non-incremental, 1024 × 768
const Bytes kNextRequest = {3, 1, 0, 0, 0, 0, 0x04, 0x00, 0x03, 0x00};  // incremental
const Bytes kRawOnly = {2, 0, 0, 1, 0, 0, 0, 0};

// A screen in memory, served as the capture would serve it.
class ServedScreen : public updatetest::ScreenDesktop {
 public:
  ServedScreen(int w = kWidth, int h = kHeight) : ScreenDesktop(w, h) {}
  bool StartCapture(vncServer*) override {
    vncLockGuard g(UpdateLock());
    Buffer().SetDesktop(this);
    Buffer().GrabRect({0, 0, w_, h_});
    Buffer().RefreshBack();
    return true;
  }
  // Paints a band of the screen in one byte value and tells every viewer, as the capture would.
  void PaintBand(vncServer& server, const rfb::UpdateRect& band, std::uint8_t value) {
    {
      vncLockGuard g(UpdateLock());
      for (int y = band.y1; y < band.y2; ++y)
        std::fill_n(screen.begin() + (std::size_t(y) * w_ + band.x1) * 4, std::size_t(band.x2 - band.x1) * 4, value);
      Buffer().GrabRect(band);
      Buffer().RefreshBack();
    }
    server.GetUpdateTracker().AddChanged(rfb::UpdateRegion(band));
  }
};

// A viewer that reads raw updates into a framebuffer of its own and asks for the next one after
// each, noting when every update ended.
class RawViewer {
 public:
  explicit RawViewer(int fd) : fd_(fd), pixels_(kFramebufferBytes) {}
  // One message; false at the end of the stream, a time-out or a message it does not know.
  bool ReadUpdate() {
    const Bytes head = ReadRaw(fd_, 4);
    if (head.size() != 4 || head[0] != rfb::FramebufferUpdateMsg) return false;
    const int count = head[2] << 8 | head[3];
    for (int i = 0; i < count; ++i) {
      const Bytes r = ReadRaw(fd_, 12);
      if (r.size() != 12) return false;
      const int x = r[0] << 8 | r[1], y = r[2] << 8 | r[3], w = r[4] << 8 | r[5], h = r[6] << 8 | r[7];
      if (r[8] != 0 || r[9] != 0 || r[10] != 0 || r[11] != 0 || x + w > kWidth || y + h > kHeight) return false;
      const Bytes data = ReadRaw(fd_, std::size_t(w) * h * 4);
      if (data.size() != std::size_t(w) * h * 4) return false;
      std::lock_guard<std::mutex> g(mutex_);
      for (int row = 0; row < h; ++row)
        std::copy_n(data.begin() + std::size_t(row) * w * 4, std::size_t(w) * 4,
                    pixels_.begin() + (std::size_t(y + row) * kWidth + x) * 4);
    }
    std::lock_guard<std::mutex> g(mutex_);
    ends_.push_back(std::chrono::steady_clock::now());
    return true;
  }
  std::uint8_t Pixel(int x, int y) {
    std::lock_guard<std::mutex> g(mutex_);
    return pixels_[(std::size_t(y) * kWidth + x) * 4];
  }
  std::vector<std::chrono::steady_clock::time_point> Ends() {
    std::lock_guard<std::mutex> g(mutex_);
    return ends_;
  }

 private:
  int fd_;
  Bytes pixels_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> ends_;
};

// The whole of 127.0.0.0/8 is this machine: each peer may come from an address of its own.
std::string Source(int n) { return "127.0.0." + std::to_string(n); }

UniqueFd ConnectFrom(const std::string& source, int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to = socktest::Loopback(port);
  if (fd.Get() < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool Greeted(int fd) { return ReadRaw(fd, kGreeting.size()) == kGreeting; }

// The end of the stream within the limit, after at most `drain` bytes still on their way.
bool Ended(int fd, std::size_t drain = 0, int limitMs = 10000) {
  std::vector<std::uint8_t> chunk(65536);
  for (std::size_t seen = 0; seen <= drain;) {
    if (!socktest::Readable(fd, limitMs)) return false;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) return true;  // the end, or a reset of a connection closed with unread data
    seen += std::size_t(n);
  }
  return false;
}

// A connection from `source`, bound first so that its own port is known before the server sees it.
UniqueFd BoundFrom(const std::string& source, int& ownPort) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  socklen_t len = sizeof from;
  if (fd.Get() < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&from), &len) != 0) {
    return UniqueFd();
  }
  ownPort = ntohs(from.sin_port);
  return fd;
}

bool ConnectTo(int fd, int port) {
  sockaddr_in to = socktest::Loopback(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

// The greeting within `realMs` of real time, the fake clock standing still.
bool GreetedWithin(int fd, int realMs) { return socktest::Readable(fd, realMs) && Greeted(fd); }

// The stream ended, looking only at what is there now.
bool EndedNow(int fd) {
  if (!socktest::Readable(fd, 0)) return false;
  std::uint8_t b[64];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

// The stream ended, once what the server had sent (a challenge, say) is read.
bool EndedAfterWhatIsThere(int fd) {
  std::uint8_t b[256];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || errno != EAGAIN;
  }
  return false;
}

// A standard viewer (3.8, no extensions) from the greeting to ServerInit with the session password.
bool Authenticate(int fd, const std::string& password, bool greeted = false) {
  if (!(greeted || Greeted(fd)) || !WriteRaw(fd, Text("RFB 003.008\n")) || ReadRaw(fd, 4) != U32(rfb::SecTypeVncAuth))
    return false;
  Bytes challenge = ReadRaw(fd, rfb::ChallengeSize);
  if (challenge.size() != rfb::ChallengeSize) return false;
  rfb::EncryptChallenge(challenge.data(), password.c_str());
  if (!WriteRaw(fd, challenge) || ReadRaw(fd, 4) != U32(rfb::SecResultOK) || !WriteRaw(fd, {1})) return false;
  const Bytes init = ReadRaw(fd, rfb::sz_ServerInit);
  if (init.size() != rfb::sz_ServerInit) return false;
  const std::size_t nameLength = std::size_t(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23];
  return ReadRaw(fd, nameLength).size() == nameLength;
}

class ServerHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClientHooks(nullptr);
    SetInfoValue(kInfoKeyState, "");
    vncClientThread::Install(server);
    server.SetDesktopFactory([] { return std::make_unique<ServedScreen>(); });
    server.SetConnectPriority(ConnectPriorityShared);
    server.SetLoopbackOnly(true);
    const UniqueFd probe = socktest::RawListen();
    server.SetAutoPortBase(socktest::PortOf(probe.Get()) + 1);
    ASSERT_TRUE(server.SetListening(true));
    port = server.ListeningPort();
  }
  void TearDown() override { server.SetListening(false); }  // ends every session and waits

  bool CountsAre(int unauth, int auth) {
    return servertest::WaitUntil(
        [&] { return server.UnauthClientCount() == unauth && server.AuthClientCount() == auth; });
  }

  socktest::LogCapture log;
  const SocketsInit sockets;
  win::FakeClock clock{1000};
  win::ScopedClock scopedClock{clock};
  vncServer server;
  int port = 0;
};

TEST_F(ServerHandshake, AFloodThatStopsAfterTheGreetingHoldsFewIdsAndOnlyUntilTheDeadline) {
  // More connections than there are places, four from each address, all silent after the
  // greeting. The first sixteen fill the handshake; every later one waits, without an id.
  constexpr int kFlood = 140;
  std::vector<UniqueFd> flood;
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE(i);
    flood.push_back(ConnectFrom(Source(2 + i / 4), port));
    ASSERT_GE(flood.back().Get(), 0);
    if (i < vncServer::kDefaultMaxHandshakes) {
      EXPECT_TRUE(Greeted(flood.back().Get()));
    }
  }
  EXPECT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakes, 0));
  EXPECT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == kFlood - vncServer::kDefaultMaxHandshakes; }));
  EXPECT_TRUE(log.Contains("too many connections in the handshake - client waits: 127.0.0.36"));
  EXPECT_FALSE(EndedNow(flood[kFlood - 1].Get()));

  // At the deadline every one of them is closed, those in the handshake giving their ids back.
  clock.Advance(vncServer::kDefaultHandshakeTimeoutMs);
  for (int i = 0; i < kFlood; ++i) EXPECT_TRUE(Ended(flood[i].Get())) << i;
  EXPECT_TRUE(CountsAre(0, 0));
  EXPECT_EQ(server.WaitingCount(), 0);
  EXPECT_TRUE(log.Contains("no authentication in time - client closed: 127.0.0.2"));

  UniqueFd fresh = ConnectFrom(Source(2), port);
  ASSERT_TRUE(Authenticate(fresh.Get(), server.SessionPassword()));
  EXPECT_EQ(server.AuthClientIds(), std::vector<std::uint16_t>{1});
}

TEST_F(ServerHandshake, OneAddressHasItsShareAndEachConnectionItsOwnDeadline) {
  std::vector<UniqueFd> held;
  for (int i = 0; i < vncServer::kDefaultMaxHandshakesPerAddress; ++i) {
    held.push_back(ConnectFrom(Source(1), port));
    ASSERT_TRUE(Greeted(held.back().Get())) << i;
  }
  UniqueFd fifth = ConnectFrom(Source(1), port);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == 1; }));
  EXPECT_FALSE(GreetedWithin(fifth.Get(), 100)) << "the address has used its share";
  EXPECT_TRUE(log.Contains("too many connections in the handshake - client waits: 127.0.0.1"));

  // Another address is served meanwhile, past the one waiting.
  UniqueFd other = ConnectFrom(Source(9), port);
  EXPECT_TRUE(GreetedWithin(other.Get(), 5000));
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakesPerAddress + 1, 0));

  // Silent ones hold the share only until the cut time: the address's oldest gives way, not the
  // other address's, whose place would not help.
  clock.Advance(vncServer::kSilentCutMs);
  EXPECT_TRUE(Ended(held[0].Get()));
  EXPECT_TRUE(GreetedWithin(fifth.Get(), 5000));
  EXPECT_FALSE(EndedNow(other.Get()));

  // Each has its own deadline: the first ones and the other go, the fifth stays.
  clock.Advance(vncServer::kDefaultHandshakeTimeoutMs - vncServer::kSilentCutMs);
  for (int i = 1; i < vncServer::kDefaultMaxHandshakesPerAddress; ++i) EXPECT_TRUE(Ended(held[i].Get()));
  EXPECT_TRUE(Ended(other.Get()));
  ASSERT_TRUE(CountsAre(1, 0));
  ASSERT_TRUE(Authenticate(fifth.Get(), server.SessionPassword(), true));
  EXPECT_TRUE(CountsAre(0, 1));

  // The address has its share back.
  UniqueFd again = ConnectFrom(Source(1), port);
  EXPECT_TRUE(Greeted(again.Get()));
}

TEST_F(ServerHandshake, AShorterConfiguredTimeOutAppliesToNewConnections) {
  // The socket calls of the handshake get the same time-out on the real clock: long enough here
  // that only the fake clock's deadline can end the silent connection.
  server.SetHandshakeTimeout(20000);
  UniqueFd silent = ConnectFrom(Source(1), port);
  ASSERT_TRUE(Greeted(silent.Get()));
  clock.Advance(19999);
  UniqueFd viewer = ConnectFrom(Source(1), port);
  ASSERT_TRUE(CountsAre(2, 0));
  clock.Advance(1);
  EXPECT_TRUE(Ended(silent.Get()));
  ASSERT_TRUE(CountsAre(1, 0));
  EXPECT_TRUE(Authenticate(viewer.Get(), server.SessionPassword()));
}

TEST_F(ServerHandshake, AViewerThatStopsReadingIsEndedAtTheSendTimeOutAndTheOtherGoesOn) {
  server.SetSendTimeout(1500);
  UniqueFd stalled = ConnectFrom(Source(1), port);
  ASSERT_TRUE(Authenticate(stalled.Get(), server.SessionPassword()));
  UniqueFd live = ConnectFrom(Source(2), port);
  ASSERT_TRUE(Authenticate(live.Get(), server.SessionPassword()));
  ASSERT_TRUE(CountsAre(0, 2));
  const std::vector<std::uint16_t> ids = server.AuthClientIds();
  ASSERT_TRUE(WriteRaw(stalled.Get(), kRawOnly));
  ASSERT_TRUE(WriteRaw(live.Get(), kRawOnly));

  // The live viewer reads everything and asks for the whole screen again after each screenful.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> liveBytes{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t asked = 0;
    while (!stop && WriteRaw(live.Get(), kFullRequest)) {
      for (int i = 0; i < 600 && !stop && liveBytes < asked + kFramebufferBytes; ++i) {
        if (!socktest::Readable(live.Get(), 100)) continue;
        const ssize_t n = ::recv(live.Get(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        liveBytes += std::uint64_t(n);
      }
      asked = liveBytes;
    }
  });

  // The other one keeps asking but reads nothing: the buffers fill and a send blocks.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.AuthClientCount() == 2 && std::chrono::steady_clock::now() < until) {
    ::send(stalled.Get(), kFullRequest.data(), kFullRequest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(CountsAre(0, 1));
  EXPECT_EQ(server.AuthClientIds(), std::vector<std::uint16_t>{ids[1]});
  EXPECT_TRUE(Ended(stalled.Get(), std::size_t(64) << 20));

  // The live viewer still gets whole screens.
  const std::uint64_t before = liveBytes;
  EXPECT_TRUE(servertest::WaitUntil([&] { return liveBytes >= before + 2 * kFramebufferBytes; }));
  stop = true;
  reader.join();
  EXPECT_EQ(server.AuthClientCount(), 1);
}

TEST_F(ServerHandshake, AStalledViewerHoldsUpNoOtherViewerAndIsClosedAloneAtTheSendTimeOut) {
  constexpr win::DWORD kSendTimeoutMs = 2500;
  server.SetSendTimeout(kSendTimeoutMs);
  std::atomic<ServedScreen*> screen{nullptr};
  server.SetDesktopFactory([&] {
    auto desktop = std::make_unique<ServedScreen>();
    screen = desktop.get();
    return desktop;
  });

  // The stalled viewer's receive window is small and it never reads after ServerInit.
  UniqueFd stalled(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(stalled.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to = socktest::Loopback(port);
  ASSERT_EQ(::connect(stalled.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(Authenticate(stalled.Get(), server.SessionPassword()));
  UniqueFd live = ConnectFrom(Source(2), port);
  ASSERT_TRUE(Authenticate(live.Get(), server.SessionPassword()));
  ASSERT_TRUE(CountsAre(0, 2));
  const std::uint16_t liveId = server.AuthClientIds()[1];
  ASSERT_NE(screen.load(), nullptr);
  ASSERT_TRUE(WriteRaw(live.Get(), kRawOnly) && WriteRaw(live.Get(), kFullRequest));

  RawViewer viewer(live.Get());
  std::thread reader([&] {
    while (viewer.ReadUpdate() && WriteRaw(live.Get(), kNextRequest)) {
    }
  });
  std::atomic<bool> stop{false};
  // The screen changes a band every 10 ms; the last value painted must reach the live viewer.
  std::atomic<int> painted{0};
  std::thread painter([&] {
    for (int k = 1; !stop && k < 100000; ++k) {
      screen.load()->PaintBand(server, {0, (k % 96) * 8, kWidth, (k % 96) * 8 + 8}, std::uint8_t(k));
      painted = k;
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(servertest::WaitUntil([&] { return viewer.Ends().size() >= 3; }));

  // Now the stalled one asks for whole screens: its buffers fill within one update.
  const auto stallStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(WriteRaw(stalled.Get(), kRawOnly) && WriteRaw(stalled.Get(), kFullRequest));
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 1; }, 10s));
  const auto stallEnd = std::chrono::steady_clock::now();
  EXPECT_GE(stallEnd - stallStart, std::chrono::milliseconds(kSendTimeoutMs) - 100ms);
  EXPECT_EQ(server.AuthClientIds(), std::vector<std::uint16_t>{liveId});
  EXPECT_TRUE(Ended(stalled.Get(), std::size_t(64) << 20));
  std::this_thread::sleep_for(200ms);

  stop = true;
  painter.join();
  const int last = painted;
  // A shared stall would hold the live viewer for the whole send time-out: it gets updates all
  // through the stalled one's time-out instead, the second half of it included.
  const auto ends = viewer.Ends();
  const auto half = stallStart + (stallEnd - stallStart) / 2;
  int during = 0, late = 0;
  for (const auto& end : ends) {
    if (end <= stallStart || end >= stallEnd) continue;
    ++during;
    if (end >= half) ++late;
  }
  EXPECT_GE(during, 3) << "the live viewer got " << during << " updates while the other stalled";
  EXPECT_GE(late, 1) << "the live viewer got nothing in the second half of the stall";

  // Nothing painted was lost: every band reaches the viewer with the last value it was given.
  const auto expected = [&](int band) {
    const int k = last - ((last - band) % 96 + 96) % 96;
    return std::uint8_t(k);
  };
  EXPECT_TRUE(servertest::WaitUntil([&] {
    for (int band = 0; band < 96; ++band)
      if (viewer.Pixel(kWidth - 1, band * 8 + 7) != expected(band)) return false;
    return true;
  }, 5s));
  EXPECT_EQ(server.AuthClientCount(), 1);
  ::shutdown(live.Get(), SHUT_RDWR);
  reader.join();
}

TEST_F(ServerHandshake, BeyondTheCapAViewerWaitsAndTheLongestSilentGivesItsPlace) {
  // Sixteen hold the handshake from sixteen addresses; some send part of a version, the rest nothing.
  std::vector<UniqueFd> held;
  for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i) {
    held.push_back(ConnectFrom(Source(10 + i), port));
    ASSERT_TRUE(Greeted(held.back().Get())) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(WriteRaw(held.back().Get(), Text("RFB 0")));
    }
    clock.Advance(10);
  }
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakes, 0));

  // The viewer waits instead of being refused.
  UniqueFd viewer = ConnectFrom(Source(100), port);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == 1; }));
  EXPECT_FALSE(GreetedWithin(viewer.Get(), 100));
  EXPECT_FALSE(EndedNow(viewer.Get()));

  // At the cut time the first of the wholly silent ones (the second connection) goes, no other.
  clock.Advance(vncServer::kSilentCutMs);
  ASSERT_TRUE(GreetedWithin(viewer.Get(), 5000));
  EXPECT_TRUE(Ended(held[1].Get()));
  for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i)
    if (i != 1) {
      EXPECT_FALSE(EndedNow(held[i].Get())) << i;
    }
  ASSERT_TRUE(WriteRaw(viewer.Get(), Text("RFB 003.008\n")));
  ASSERT_EQ(ReadRaw(viewer.Get(), 4), U32(rfb::SecTypeVncAuth));
  EXPECT_TRUE(log.Contains("slow in the handshake - client closed for a waiting one: 127.0.0.11"));
  EXPECT_EQ(server.WaitingCount(), 0);
}

// Peers that talk, but too little: the cut applies at every step of the handshake.
struct SlowPeer {
  const char* name;
  int bytesPerSecond;  // of its version, after the whole version at once when 0
};
class SlowPeers : public ServerHandshake, public ::testing::WithParamInterface<SlowPeer> {};

TEST_P(SlowPeers, SixteenThatHoldTheHandshakeGiveAWaitingViewerItsPlaceWithinSeconds) {
  const SlowPeer peer = GetParam();
  const Bytes version = Text("RFB 003.008\n");
  std::vector<UniqueFd> held;
  std::vector<std::size_t> sent(vncServer::kDefaultMaxHandshakes, 0);
  for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i) {
    held.push_back(ConnectFrom(Source(10 + i), port));
    ASSERT_TRUE(Greeted(held.back().Get())) << i;
    if (peer.bytesPerSecond == 0) {
      ASSERT_TRUE(WriteRaw(held.back().Get(), version));
      ASSERT_EQ(ReadRaw(held.back().Get(), 4), U32(rfb::SecTypeVncAuth)) << i;  // the next step is the peer's
      sent[i] = version.size();
    }
  }
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakes, 0));
  UniqueFd viewer = ConnectFrom(Source(100), port);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == 1; }));

  // The layer's clock moves in quarter seconds; the peers keep their pace; the viewer is greeted
  // within a few seconds, far from the handshake's deadline.
  bool greeted = false;
  int waitedMs = 0;
  for (; waitedMs <= 5000 && !greeted; waitedMs += 250) {
    greeted = GreetedWithin(viewer.Get(), 100);
    if (greeted) break;
    clock.Advance(250);
    if (peer.bytesPerSecond > 0 && (waitedMs + 250) % 1000 == 0)
      for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i)
        if (sent[i] < version.size() && ::send(held[i].Get(), &version[sent[i]], 1, MSG_NOSIGNAL) == 1) ++sent[i];
  }
  ASSERT_TRUE(greeted) << peer.name;
  EXPECT_GE(waitedMs, int(vncServer::kSilentCutMs) - 250) << "a talking peer was cut before the cut time";
  EXPECT_TRUE(Authenticate(viewer.Get(), server.SessionPassword(), true));
  EXPECT_TRUE(log.Contains("slow in the handshake - client closed for a waiting one: 127.0.0."));
  // One place was wanted, one was taken.
  int ended = 0;
  for (const UniqueFd& fd : held) ended += EndedAfterWhatIsThere(fd.Get()) ? 1 : 0;
  EXPECT_EQ(ended, 1);
}

INSTANTIATE_TEST_SUITE_P(ServerHandshake, SlowPeers,
                         ::testing::Values(SlowPeer{"sends its version, then nothing", 0},
                                           SlowPeer{"trickles its version a byte a second", 1}),
                         [](const auto& info) { return info.param.bytesPerSecond == 0 ? "VersionThenStall" : "Trickle"; });

TEST_F(ServerHandshake, SilentConnectionsReopenedAsSoonAsTheyAreCutNeverKeepAViewerOut) {
  // Sixteen silent connections from sixteen addresses, each reopened as soon as it is cut, for 90 s
  // of the layer's clock; a viewer tries every 10 s and must be greeted within 5 s each time.
  std::vector<UniqueFd> silent;
  for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i) silent.push_back(ConnectFrom(Source(10 + i), port));
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakes, 0));
  int tries = 0, admitted = 0;
  for (int t = 0; t < 90000; t += 10000) {
    ++tries;
    UniqueFd viewer = ConnectFrom(Source(200), port);
    bool greeted = false;
    for (int waited = 0; waited <= 5000 && !greeted; waited += 250) {
      for (int i = 0; i < vncServer::kDefaultMaxHandshakes; ++i)
        if (EndedNow(silent[i].Get())) silent[i] = ConnectFrom(Source(10 + i), port);
      greeted = GreetedWithin(viewer.Get(), 100);
      if (!greeted) clock.Advance(250);
    }
    if (greeted && Authenticate(viewer.Get(), server.SessionPassword(), true)) ++admitted;
    // The viewer leaves; the rest of the ten seconds passes.
    viewer = UniqueFd();
    ASSERT_TRUE(servertest::WaitUntil([&] { return server.AuthClientCount() == 0; }));
  }
  EXPECT_EQ(admitted, tries);
}

// Forty connections from one address that stay silent after the greeting, then a viewer from the
// same address: it is greeted at the next place its address gets, not after the whole flood.
TEST_F(ServerHandshake, AViewerBehindAFloodFromItsOwnAddressGetsTheNextPlace) {
  constexpr int kFlood = 40;
  std::vector<UniqueFd> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(ConnectFrom(Source(1), port));
    ASSERT_GE(flood.back().Get(), 0);
  }
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakesPerAddress, 0));
  const int parked = kFlood - vncServer::kDefaultMaxHandshakesPerAddress;
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == parked; }));
  UniqueFd viewer = ConnectFrom(Source(1), port);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == parked + 1; }));
  // The layer's clock moves in quarter seconds; in arrival order the viewer's turn would come after
  // nine rounds of cuts, some eighteen seconds.
  bool greeted = false;
  int waitedMs = 0;
  for (; waitedMs <= 3 * int(vncServer::kSilentCutMs) && !greeted; waitedMs += 250) {
    greeted = GreetedWithin(viewer.Get(), 100);
    if (!greeted) clock.Advance(250);
  }
  ASSERT_TRUE(greeted) << "not greeted within " << waitedMs << " ms of the layer's clock";
  EXPECT_TRUE(Authenticate(viewer.Get(), server.SessionPassword(), true));
}

TEST_F(ServerHandshake, SlowGreetingsFromLoopbackKeepNoSessionOfTheGatewayOut) {
  int gatewayPort = 0;
  UniqueFd gateway = BoundFrom(Source(1), gatewayPort);
  ASSERT_GE(gateway.Get(), 0);
  server.SetGatewayCheck([&](const VSocket& s) { return s.PeerAddress() == Source(1) && s.PeerPort() == gatewayPort; });
  // Fifty slow greetings from the gateway's own address, each with a byte of its version.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(ConnectFrom(Source(1), port));
    ASSERT_GE(slow.back().Get(), 0);
    ::send(slow.back().Get(), "R", 1, MSG_NOSIGNAL);
  }
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakesPerAddress, 0));
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == 46; }));

  // The gateway's session gets in at once, on the real clock, the layer's standing still.
  ASSERT_TRUE(ConnectTo(gateway.Get(), port));
  EXPECT_TRUE(Authenticate(gateway.Get(), server.SessionPassword()));
  EXPECT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakesPerAddress, 1));
  // And a viewer from elsewhere is not held behind the loopback ones.
  UniqueFd other = ConnectFrom(Source(7), port);
  EXPECT_TRUE(GreetedWithin(other.Get(), 5000));
}

TEST_F(ServerHandshake, ServerInitFollowsClientInitWithTheLayersClockStandingStill) {
  // The real desktop and its thread, on a screen in memory: no timed wait of the desktop's start
  // stands between ClientInit and ServerInit, so they come with the layer's clock never moved.
  win::VirtualDesktop::Config screen;
  screen.width = 160;
  screen.height = 120;
  win::UseScreen(std::make_shared<win::VirtualDesktop>(screen));
  server.SetDesktopFactory([] { return std::make_unique<vncDesktop>(); });
  const std::uint64_t start = clock.NowMs();
  UniqueFd viewer = socktest::RawConnect(port);
  EXPECT_TRUE(Authenticate(viewer.Get(), server.SessionPassword()));
  EXPECT_EQ(clock.NowMs(), start);
  EXPECT_TRUE(CountsAre(0, 1));
  // The desktop thread's pause and its cycles wait on the layer's clock: it moves until the
  // desktop has gone with the last session.
  std::atomic<bool> ended{false};
  std::thread ticks([&] {
    while (!ended.load()) {
      clock.Advance(50);
      std::this_thread::sleep_for(5ms);
    }
  });
  viewer = UniqueFd();
  EXPECT_TRUE(CountsAre(0, 0));
  server.SetListening(false);
  EXPECT_TRUE(servertest::WaitUntil([] { return !g_desktopThreadRunning; }));
  ended = true;
  ticks.join();
  win::MSG msg;
  while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) {
  }
  win::UseScreen(nullptr);
}

TEST_F(ServerHandshake, AGatewaySessionWaitingForItsPasswordIsNotCutForAWaitingStranger) {
  int gatewayPort = 0;
  UniqueFd gateway = BoundFrom(Source(1), gatewayPort);
  ASSERT_GE(gateway.Get(), 0);
  server.SetGatewayCheck([&](const VSocket& s) { return s.PeerAddress() == Source(1) && s.PeerPort() == gatewayPort; });
  // The gateway's session reaches the challenge: its partner is typing the password.
  ASSERT_TRUE(ConnectTo(gateway.Get(), port));
  ASSERT_TRUE(Greeted(gateway.Get()));
  ASSERT_TRUE(WriteRaw(gateway.Get(), Text("RFB 003.008\n")));
  ASSERT_EQ(ReadRaw(gateway.Get(), 4), U32(rfb::SecTypeVncAuth));
  Bytes challenge = ReadRaw(gateway.Get(), rfb::ChallengeSize);
  ASSERT_EQ(challenge.size(), rfb::ChallengeSize);
  clock.Advance(100);
  // The other places go to strangers that send as much and then stall; one more waits.
  std::vector<UniqueFd> held;
  for (int i = 1; i < vncServer::kDefaultMaxHandshakes; ++i) {
    held.push_back(ConnectFrom(Source(10 + i), port));
    ASSERT_TRUE(Greeted(held.back().Get())) << i;
    ASSERT_TRUE(WriteRaw(held.back().Get(), Text("RFB 003.008\n")));
    ASSERT_EQ(ReadRaw(held.back().Get(), 4), U32(rfb::SecTypeVncAuth)) << i;
  }
  ASSERT_TRUE(CountsAre(vncServer::kDefaultMaxHandshakes, 0));
  UniqueFd viewer = ConnectFrom(Source(100), port);
  ASSERT_TRUE(servertest::WaitUntil([&] { return server.WaitingCount() == 1; }));
  bool greeted = false;
  for (int waited = 0; waited <= 5000 && !greeted; waited += 250) {
    greeted = GreetedWithin(viewer.Get(), 100);
    if (!greeted) clock.Advance(250);
  }
  ASSERT_TRUE(greeted);
  EXPECT_TRUE(log.Contains("slow in the handshake - client closed for a waiting one: 127.0.0."));
  // The password comes: the session goes on.
  rfb::EncryptChallenge(challenge.data(), server.SessionPassword().c_str());
  ASSERT_TRUE(WriteRaw(gateway.Get(), challenge));
  EXPECT_EQ(ReadRaw(gateway.Get(), 4), U32(rfb::SecResultOK));
}

TEST(GatewayPeer, TheLoopbackPeerIsFoundAmongItsProcessHandles) {
  const SocketsInit sockets;
  VSocket listener;
  ASSERT_TRUE(listener.Open() && listener.BindPort(0, true) && listener.StartListening());
  UniqueFd peer = socktest::RawConnect(listener.OwnPort());
  std::unique_ptr<VSocket> accepted = listener.AcceptConnection();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(IsLoopbackPeerOfProcess(*accepted, int(::getpid())));
  EXPECT_FALSE(IsLoopbackPeerOfProcess(*accepted, 1));
  // Without a registered gateway nothing counts as its.
  EXPECT_FALSE(IsGatewayConnection(*accepted));
}

TEST_F(ServerHandshake, ABurstOf126ViewersIsServedWhole) {
  constexpr int kSmall = 32;
  server.SetDesktopFactory([] { return std::make_unique<ServedScreen>(32, 32); });
  constexpr int kViewers = 126;
  std::vector<UniqueFd> viewers;
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(ConnectFrom(Source(2 + i % 8), port));
    ASSERT_GE(viewers.back().Get(), 0) << i;
  }
  // A few threads of the test play the viewers; each authenticates and reads one whole screen.
  std::atomic<int> next{0}, served{0};
  const Bytes request = {3, 0, 0, 0, 0, 0, 0, kSmall, 0, kSmall};
  auto play = [&] {
    for (int i = next++; i < kViewers; i = next++) {
      const int fd = viewers[i].Get();
      if (!Authenticate(fd, server.SessionPassword()) || !WriteRaw(fd, kRawOnly) || !WriteRaw(fd, request)) continue;
      const Bytes update = ReadRaw(fd, 4 + 12 + kSmall * kSmall * 4);
      if (update.size() == 4 + 12 + kSmall * kSmall * 4 && update[0] == rfb::FramebufferUpdateMsg) ++served;
    }
  };
  std::vector<std::thread> players;
  for (int t = 0; t < 6; ++t) players.emplace_back(play);
  for (std::thread& t : players) t.join();
  EXPECT_EQ(served.load(), kViewers);
  EXPECT_TRUE(CountsAre(0, kViewers));
  EXPECT_FALSE(log.Contains("client refused"));
}

}  // namespace
