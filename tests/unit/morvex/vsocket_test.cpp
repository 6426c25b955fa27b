// Tests of VSocket over real loopback TCP: the send queue, exact reads and sends, time-outs,
// peer close, waking a blocked reader, addresses, probing and the socket-library guard.
#include "morvex/vsocket.h"

#include <netinet/tcp.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <future>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "socket_test_support.h"
#include "win/core/LastError.h"

namespace {

using namespace socktest;
using namespace std::chrono_literals;

constexpr std::size_t kBlock = VSocket::kQueueSize;
constexpr int kQuietMs = 100;  // how long a peer looks for bytes that must not come

class VSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetLastError(0);
    pair_ = MakeTcpPair();
    ASSERT_TRUE(pair_.socket);
  }
  VSocket& Sock() { return *pair_.socket; }
  int Peer() const { return pair_.peer.Get(); }

  TcpPair pair_;
};

// Queued bytes stay queued until they make a full block; the block goes out whole.
TEST_F(VSocketTest, QueueSendsOnlyFullBlocks) {
  for (std::size_t q : {std::size_t{0}, std::size_t{1}, std::size_t{4000}, kBlock - 1}) {
    SCOPED_TRACE(q);
    std::vector<std::uint8_t> data = Pattern(kBlock + 1, static_cast<std::uint32_t>(q));
    ASSERT_TRUE(Sock().QueueSend(data.data(), q));
    ASSERT_TRUE(Sock().QueueSend(data.data() + q, kBlock - q));
    EXPECT_EQ(Sock().QueuedBytes(), kBlock);
    EXPECT_FALSE(Readable(Peer(), kQuietMs)) << "a full queue is not sent until it overflows";

    ASSERT_TRUE(Sock().QueueSend(data.data() + kBlock, 1));
    EXPECT_EQ(Sock().QueuedBytes(), 1u);
    std::vector<std::uint8_t> block = ReadRaw(Peer(), kBlock);
    EXPECT_EQ(block, std::vector<std::uint8_t>(data.begin(), data.begin() + kBlock));
    EXPECT_FALSE(Readable(Peer(), kQuietMs)) << "the overflowing byte stays queued";

    ASSERT_TRUE(Sock().FlushQueue());
    EXPECT_EQ(Sock().QueuedBytes(), 0u);
    EXPECT_EQ(ReadRaw(Peer(), 1), std::vector<std::uint8_t>{data.back()});
  }
}

// A send of many blocks goes out with the queue at once; what is left past the last whole block
// stays queued, as when the blocks were filled one by one.
TEST_F(VSocketTest, LargeQueueSendKeepsTheRestPastTheLastBlock) {
  std::vector<std::uint8_t> data = Pattern(100 + 3 * kBlock, 9);
  ASSERT_TRUE(Sock().QueueSend(data.data(), 100));
  ASSERT_TRUE(Sock().QueueSend(data.data() + 100, 3 * kBlock));
  EXPECT_EQ(Sock().QueuedBytes(), 100u);
  EXPECT_EQ(ReadRaw(Peer(), 3 * kBlock), std::vector<std::uint8_t>(data.begin(), data.begin() + 3 * kBlock));
  EXPECT_FALSE(Readable(Peer(), kQuietMs));
  ASSERT_TRUE(Sock().FlushQueue());
  EXPECT_EQ(ReadRaw(Peer(), 100), std::vector<std::uint8_t>(data.end() - 100, data.end()));
}

struct OrderCase {
  const char* name;
  std::vector<std::size_t> queued;  // QueueSend sizes, then one SendAll
  std::size_t sendAll;
};

// Whatever mix of queued pieces and direct blocks, the peer gets every byte once, in order.
TEST_F(VSocketTest, SendAllDeliversQueueAndDataInOrder) {
  const OrderCase cases[] = {
      {"one large send on an empty queue", {}, 20000},
      {"pieces filling the queue exactly", {100, kBlock - 101, 1}, 3000},
      {"pieces crossing blocks", {5000, 5000, 5000}, 20000},
      {"full queue then a block", {kBlock}, kBlock},
      {"a queued piece then many blocks at once", {100, 5 * kBlock + 7}, 3},
      {"empty send flushes the queue", {10, 20}, 0},
      {"nothing at all", {}, 0},
  };
  std::uint64_t sentBefore = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t total = std::accumulate(c.queued.begin(), c.queued.end(), c.sendAll);
    std::vector<std::uint8_t> data = Pattern(total, static_cast<std::uint32_t>(total));
    std::size_t at = 0;
    for (std::size_t n : c.queued) {
      ASSERT_TRUE(Sock().QueueSend(data.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(Sock().SendAll(data.data() + at, c.sendAll));
    EXPECT_EQ(Sock().QueuedBytes(), 0u);
    EXPECT_EQ(ReadRaw(Peer(), total), data);
    EXPECT_FALSE(Readable(Peer(), total == 0 ? kQuietMs : 0));
    EXPECT_EQ(Sock().BytesSent(), sentBefore + total);
    sentBefore = Sock().BytesSent();
  }
}

// A send far larger than the socket buffers, read slowly in small pieces, arrives whole.
TEST_F(VSocketTest, SendAllCompletesAgainstASlowReader) {
  const int small = 4096;
  ::setsockopt(Sock().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(Peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<std::uint8_t> data = Pattern(1 << 17);  // dozens of partial sends through 4 KiB buffers
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> got;
    while (got.size() < data.size()) {
      std::vector<std::uint8_t> piece = ReadRaw(Peer(), std::min<std::size_t>(997, data.size() - got.size()));
      if (piece.empty()) break;
      got.insert(got.end(), piece.begin(), piece.end());
    }
    return got;
  });
  EXPECT_TRUE(Sock().SendAll(data.data(), data.size()));
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reader.get(), data);
}

// With the output buffer on, a send with nothing ahead of it goes straight to the system as far
// as it takes it; the rest waits in the buffer, and a peer that reads late gets every byte in order.
TEST_F(VSocketTest, ABufferedSendGoesOutAtOnceAsFarAsTheSystemTakesItAndTheRestFollowsInOrder) {
  const int small = 4096;
  ::setsockopt(Sock().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(Peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(Sock().StartSendBuffer(1 << 20, 0));
  const std::vector<std::uint8_t> data = Pattern(3 * (1 << 16) + 300);
  const std::uint8_t* at = data.data();
  ASSERT_TRUE(Sock().SendAll(at, 100));  // the system takes it whole: nothing is left to buffer
  EXPECT_EQ(Sock().BufferedBytes(), 0u);
  at += 100;
  ASSERT_TRUE(Sock().SendAll(at, 1 << 16));  // more than the peer's window: the rest is buffered
  at += 1 << 16;
  EXPECT_GT(Sock().BufferedBytes(), 0u);
  ASSERT_TRUE(Sock().QueueSend(at, 200));  // behind the buffered bytes, through the queue
  at += 200;
  ASSERT_TRUE(Sock().SendAll(at, 2 * (1 << 16)));
  EXPECT_EQ(ReadRaw(Peer(), data.size()), data);
  EXPECT_TRUE(Sock().StopSendBuffer());
  EXPECT_EQ(Sock().BufferedBytes(), 0u);
}

// Room in the output buffer is handed out only while bytes wait for the peer; what is written
// there follows the queued bytes before it, and nothing else can slip in before it is handed over.
TEST_F(VSocketTest, RoomWrittenInPlaceFollowsTheBufferedAndQueuedBytesInOrder) {
  const int small = 4096;
  ::setsockopt(Sock().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(Peer(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(Sock().ReserveSend(10), nullptr);  // no output buffer
  ASSERT_TRUE(Sock().StartSendBuffer(1 << 20, 0));
  EXPECT_EQ(Sock().ReserveSend(10), nullptr);  // nothing waits: a send goes straight out
  const std::vector<std::uint8_t> data = Pattern((1 << 16) + 100 + 5000 + 300);
  const std::uint8_t* at = data.data();
  ASSERT_TRUE(Sock().SendAll(at, 1 << 16));  // more than the peer's window: the rest is buffered
  at += 1 << 16;
  ASSERT_GT(Sock().BufferedBytes(), 0u);
  ASSERT_TRUE(Sock().QueueSend(at, 100));  // queued, not yet sent
  at += 100;
  std::uint8_t* room = Sock().ReserveSend(6000);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(Sock().ReserveSend(10), nullptr);  // one room at a time
  EXPECT_FALSE(Sock().SendAll(at, 1));         // nor a send while it is out
  std::copy(at, at + 5000, room);
  std::fill(room + 5000, room + 6000, std::uint8_t{0xEE});  // written, not handed over
  at += 5000;
  ASSERT_TRUE(Sock().CommitSend(5000));
  EXPECT_FALSE(Sock().CommitSend(1));  // nothing is out any more
  ASSERT_TRUE(Sock().SendAll(at, 300));
  EXPECT_EQ(ReadRaw(Peer(), data.size()), data);
  EXPECT_TRUE(Sock().StopSendBuffer());
  EXPECT_EQ(Sock().BufferedBytes(), 0u);
}

// Bytes trickling in, in pieces of every size, make up one exact read.
TEST_F(VSocketTest, ReadAllCollectsPartialArrivals) {
  std::vector<std::uint8_t> data = Pattern(10000);
  const std::size_t pieces[] = {1, 2, 3, 500, 4096, 1, 5397};
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      if (!WriteRaw(Peer(), std::vector<std::uint8_t>(data.begin() + at, data.begin() + at + n))) return false;
      at += n;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  });
  std::vector<std::uint8_t> got(data.size());
  EXPECT_TRUE(Sock().ReadAll(got.data(), got.size()));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, data);
  EXPECT_EQ(Sock().BytesReceived(), data.size());
}

TEST_F(VSocketTest, PeerCloseFailsTheRead) {
  LogCapture log;
  ASSERT_TRUE(WriteRaw(Peer(), {1, 2}));
  pair_.peer.Reset();
  std::uint8_t buf[4];
  EXPECT_FALSE(Sock().ReadAll(buf, sizeof buf));
  EXPECT_TRUE(log.Contains("zero bytes read2"));
}

// An expired time-out is reported as such, not as a call to retry.
TEST_F(VSocketTest, TimeOutsFailWithTimedOut) {
  SocketsInit sockets;
  LogCapture log;
  ASSERT_TRUE(Sock().SetIoTimeout(100));

  ASSERT_TRUE(WriteRaw(Peer(), {7}));  // one byte of four, then silence
  std::uint8_t buf[4];
  EXPECT_FALSE(Sock().ReadAll(buf, sizeof buf));
  EXPECT_EQ(win::GetLastError(), win::WSAETIMEDOUT);
  EXPECT_TRUE(log.Contains("socket error 2: 10060"));

  // The peer never reads: the send buffers fill and the send time-out expires.
  std::vector<std::uint8_t> big(64 << 20);
  win::SetLastError(0);
  EXPECT_FALSE(Sock().SendAll(big.data(), big.size()));
  EXPECT_EQ(win::GetLastError(), win::WSAETIMEDOUT);

  ASSERT_TRUE(Sock().SetIoTimeout(0));
}

// Close and Shutdown from another thread wake a reader blocked on the socket.
TEST_F(VSocketTest, CloseAndShutdownWakeABlockedReader) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Shutdown");
    TcpPair pair = MakeTcpPair();
    ASSERT_TRUE(pair.socket);
    VSocket& sock = *pair.socket;
    auto reader = std::async(std::launch::async, [&] {
      std::uint8_t buf[16];
      return sock.ReadAll(buf, sizeof buf);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "nothing was sent yet";
    if (close) {
      sock.Close();
      EXPECT_EQ(sock.Handle(), -1);
      sock.Close();  // again: nothing to do
    } else {
      sock.Shutdown();
      EXPECT_GE(sock.Handle(), 0);
    }
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    EXPECT_TRUE(ReadRaw(pair.peer.Get(), 1).empty()) << "the peer sees the end of the stream";
  }
}

TEST(VSocket, SetIoTimeoutNeedsTheSocketLibrary) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.socket);
  EXPECT_EQ(SocketLibraryVersion(), 0);
  EXPECT_FALSE(pair.socket->SetIoTimeout(1000));
  {
    SocketsInit sockets;
    EXPECT_TRUE(sockets.Started());
    EXPECT_GE(SocketLibraryVersion() & 0xFF, 2);
    EXPECT_TRUE(pair.socket->SetIoTimeout(1000));
    // Receive and send apart: a session may wait for its viewer without end but not stall a send.
    ASSERT_TRUE(pair.socket->SetIoTimeouts(0, 2000));
    timeval receive{}, send{};
    socklen_t len = sizeof receive;
    ASSERT_EQ(::getsockopt(pair.socket->Handle(), SOL_SOCKET, SO_RCVTIMEO, &receive, &len), 0);
    len = sizeof send;
    ASSERT_EQ(::getsockopt(pair.socket->Handle(), SOL_SOCKET, SO_SNDTIMEO, &send, &len), 0);
    EXPECT_EQ(receive.tv_sec * 1000 + receive.tv_usec / 1000, 0);
    EXPECT_NEAR(send.tv_sec * 1000 + send.tv_usec / 1000, 2000, 10);  // in the kernel's ticks
    VSocket none;
    EXPECT_FALSE(none.SetIoTimeout(1000));
  }
  EXPECT_FALSE(pair.socket->SetIoTimeout(1000));
}

TEST(VSocket, AddressesOfEachKindOfSocket) {
  TcpPair pair = MakeTcpPair();
  ASSERT_TRUE(pair.socket);
  EXPECT_EQ(pair.socket->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.socket->OwnAddress(), "127.0.0.1");

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd other(sv[1]);
  VSocket local;
  local.AttachHandle(sv[0]);
  EXPECT_EQ(local.PeerAddress(), "<unavailable>");
  EXPECT_EQ(local.OwnAddress(), "<unavailable>");

  VSocket none;
  EXPECT_EQ(none.PeerAddress(), "<unavailable>");
  EXPECT_EQ(none.Handle(), -1);
}

TEST(VSocket, OpenSetsKeepAliveAndNoDelay) {
  VSocket sock;
  ASSERT_TRUE(sock.Open());
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(sock.Handle(), SOL_SOCKET, SO_KEEPALIVE, &value, &len), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(sock.Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
}

TEST(VSocket, BindsToLoopbackOrToEveryAddress) {
  for (bool loopbackOnly : {true, false}) {
    VSocket sock;
    ASSERT_TRUE(sock.Open());
    ASSERT_TRUE(sock.BindPort(0, loopbackOnly));  // never listening: nothing can reach it
    EXPECT_EQ(sock.OwnAddress(), loopbackOnly ? "127.0.0.1" : "0.0.0.0");
    EXPECT_NE(sock.OwnPort(), 0);
  }
  VSocket sock;
  ASSERT_TRUE(sock.Open());
  EXPECT_FALSE(sock.BindPort(70000, true));
}

TEST(VSocket, AcceptsWithNoDelay) {
  VSocket listener;
  EXPECT_EQ(listener.AcceptConnection(), nullptr) << "no socket: nothing to accept";
  ASSERT_TRUE(listener.Open());
  ASSERT_TRUE(listener.BindPort(0, true));
  ASSERT_TRUE(listener.StartListening());
  UniqueFd peer = RawConnect(listener.OwnPort());
  ASSERT_GE(peer.Get(), 0);
  std::unique_ptr<VSocket> accepted = listener.AcceptConnection();
  ASSERT_TRUE(accepted);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(accepted->Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
  EXPECT_NE(value, 0);
  ASSERT_TRUE(WriteRaw(peer.Get(), {9, 8, 7}));
  std::uint8_t buf[3];
  ASSERT_TRUE(accepted->ReadAll(buf, 3));
  EXPECT_EQ(buf[2], 7);
}

// The listener takes the system's backlog: a burst of viewers waits in the kernel's queue.
TEST(VSocket, ListensWithTheSystemsBacklog) {
  int systemMax = SOMAXCONN;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &systemMax) != 1) systemMax = SOMAXCONN;
    std::fclose(f);
  }
  VSocket listener;
  ASSERT_TRUE(listener.Open());
  ASSERT_TRUE(listener.BindPort(0, true));
  ASSERT_TRUE(listener.StartListening());
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(listener.Handle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  ASSERT_EQ(int(info.tcpi_sacked), std::min(SOMAXCONN, systemMax)) << "a listener reports its backlog here";
  std::vector<UniqueFd> burst;
  for (int i = 0; i < 32; ++i) {
    burst.push_back(RawConnect(listener.OwnPort()));
    ASSERT_GE(burst.back().Get(), 0);
  }
  ASSERT_EQ(::getsockopt(listener.Handle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_EQ(info.tcpi_unacked, 32u) << "every one of the burst waits to be accepted";
}

TEST(VSocket, ProbeFindsWhatListensOnThisMachine) {
  UniqueFd listener = RawListen();
  ASSERT_GE(listener.Get(), 0);
  const int busy = PortOf(listener.Get());
  VSocket probe;
  ASSERT_TRUE(probe.Open());
  EXPECT_TRUE(probe.ProbeLocalPort(busy));

  UniqueFd gone = RawListen();
  const int free = PortOf(gone.Get());
  gone.Reset();
  VSocket probe2;
  ASSERT_TRUE(probe2.Open());
  win::SetLastError(0);
  EXPECT_FALSE(probe2.ProbeLocalPort(free));
  EXPECT_EQ(win::GetLastError(), 0u) << "a refused probe leaves no error behind";
}

}  // namespace
