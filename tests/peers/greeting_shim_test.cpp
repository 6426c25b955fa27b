// The greeting shim between a client and a scripted server: only the server's greeting changes,
// every other byte passes both ways unchanged, half-closes and resets end the relay cleanly.
// Then between rfbgrab and a real 3.3 server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/support/Image.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"

namespace {

using peers::Millis;
using peers::Process;

// Runs the greeting shim as a separate process and checks the bytes, stream ends and exit codes
// seen from both sides. Rig listens as the server, starts the shim, reads the shim's port from its
// first output line, connects a client and accepts the connection that the shim opens. Tests then
// write at one end and read at the other; Receive gives up after a quiet spell, so lost data shows
// as a short string and not as a hang. Fd owns one socket, can be moved but not copied, and holds
// -1 once closed or moved from, which makes another Close harmless.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to port 0 so that the kernel picks a free port, then reads the choice back into `port`. On
// failure the exception closes the socket through Fd, and `port` is left as it was.
Fd Listen(int& port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 4) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen failed");
  port = ntohs(a.sin_port);
  return fd;
}

Fd Connect(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  // Without this option small writes could be held back and joined, and the pieces that the tests
  // send would not travel one by one.
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

Fd Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  // The wait is bounded, so a shim that never connects fails the test after five seconds instead
  // of blocking in accept.
  if (poll(&p, 1, 5000) != 1) throw std::runtime_error("no connection came");
  Fd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void SendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take part of the data, hence the loop. With MSG_NOSIGNAL a closed peer gives an
    // error and so an exception, where SIGPIPE would end the whole test program.
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// Up to `n` bytes; fewer at the end of the stream or after a quiet `timeout`.
std::string Receive(int fd, std::size_t n, Millis timeout = Millis(5000)) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts with each wait: a slow stream may take longer in total, as long as data
    // keeps coming.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) break;
    // Never reads past `n`, so later bytes stay in the socket for the next call.
    const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // An orderly end (0) and a reset (-1) both stop the loop, and what came before is still
    // returned.
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// An arriving byte gives false and is consumed. Five silent seconds give the same answer as a
// close.
bool AtEnd(int fd) { return Receive(fd, 1).empty(); }

// The fixed seed makes a failure repeatable, and different seeds per direction make a mixed-up
// stream visible.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// A scripted server behind a shim, and a client connected through it.
struct Rig {
  explicit Rig(std::vector<std::string> shimArgs = {}) {
    int serverPort = 0;
    // The server side must listen before the shim starts, since its port is an argument of the
    // shim.
    listener = Listen(serverPort);
    std::vector<std::string> argv = {peers::GreetingShimProgram()};
    argv.insert(argv.end(), shimArgs.begin(), shimArgs.end());
    argv.push_back(std::to_string(serverPort));
    shim = std::make_unique<Process>(argv);
    // The printed port also shows that the shim is ready to be connected to.
    const std::optional<std::string> line = shim->ReadLine(Millis(5000));
    if (!line) throw std::runtime_error("shim printed no port: " + shim->Output(peers::Stream::kErr));
    shimPort = std::stoi(*line);
    Reconnect();
  }
  // The client connects first, because the connection accepted here is the one that the shim makes
  // on its behalf. Assigning to the two members closes the old sockets.
  void Reconnect() {
    client = Connect(shimPort);
    server = Accept(listener.get());
  }

  // Destruction runs from the bottom up: both connections close, then the process object goes,
  // then the listener.
  Fd listener;
  std::unique_ptr<Process> shim;
  int shimPort = 0;
  Fd client, server;
};

// Both greetings are 12 bytes long, line break included, which is the length that the tests read.
const std::string kOrvaneGreeting = "RFB 003.236\n";
const std::string kShimGreeting = "RFB 003.003\n";

TEST(GreetingShimTest, OnlyTheServerGreetingIsRewritten) {
  // The explicit length keeps the zero bytes, at which a plain literal would stop. In protocol 3.3
  // a security type of 2 is followed by a 16-byte challenge like this one.
  const std::string challenge = std::string("\0\0\0\x02", 4) + RandomBytes(16, 1);
  struct Case {
    const char* name;
    std::vector<std::string> serverWrites;
    std::string clientSees;
  };
  // "HTTP/1.1 400" is also exactly 12 bytes, so its content and not its length must keep it from
  // being rewritten.
  const Case cases[] = {
      {"whole", {kOrvaneGreeting, challenge}, kShimGreeting + challenge},
      {"byte by byte", {"R", "F", "B", " ", "0", "0", "3", ".", "2", "3", "6", "\n", challenge},
       kShimGreeting + challenge},
      {"greeting and more in one write", {"RFB 003.889\n" + challenge}, kShimGreeting + challenge},
      {"3.8 too", {"RFB 003.008\n", challenge}, kShimGreeting + challenge},
      {"no greeting passes unchanged", {"HTTP/1.1 400", challenge}, "HTTP/1.1 400" + challenge},
      {"a greeting-like answer later is not touched", {kOrvaneGreeting, kOrvaneGreeting}, kShimGreeting + kOrvaneGreeting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because the rewriting applies to the start of one.
    Rig rig;
    for (const std::string& piece : c.serverWrites) {
      SendAll(rig.server.get(), piece);
      usleep(2000);  // separate segments, so the shim must gather the greeting
    }
    EXPECT_EQ(Receive(rig.client.get(), c.clientSees.size()), c.clientSees);

    // The client's side of the handshake reaches the server as it was sent.
    const std::string answer = kShimGreeting + RandomBytes(16, 2);
    SendAll(rig.client.get(), answer);
    EXPECT_EQ(Receive(rig.server.get(), answer.size()), answer);
    const std::string result("\0\0\0\0", 4);
    SendAll(rig.server.get(), result);
    EXPECT_EQ(Receive(rig.client.get(), result.size()), result);
  }
}

TEST(GreetingShimTest, BulkDataBothWaysAndHalfClose) {
  Rig rig;
  SendAll(rig.server.get(), kOrvaneGreeting);
  ASSERT_EQ(Receive(rig.client.get(), 12), kShimGreeting);

  // Both directions at once, more than the socket buffers hold.
  const std::string up = RandomBytes(3 << 20, 3), down = RandomBytes(3 << 20, 4);
  std::thread upSender([&] { SendAll(rig.client.get(), up); });
  std::thread downSender([&] { SendAll(rig.server.get(), down); });
  std::string gotUp, gotDown;
  // All four ends must be busy together: with a reader missing, the buffers would fill and its
  // sender would block for good.
  std::thread upReader([&] { gotUp = Receive(rig.server.get(), up.size()); });
  gotDown = Receive(rig.client.get(), down.size());
  // `gotUp` belongs to the reader thread until this join, so it may be compared only afterwards.
  upReader.join();
  upSender.join();
  downSender.join();
  // A plain truth check keeps 3 MiB of random bytes out of the failure message.
  EXPECT_TRUE(gotUp == up) << "client to server: " << gotUp.size() << " of " << up.size() << " bytes, or changed";
  EXPECT_TRUE(gotDown == down) << "server to client: " << gotDown.size() << " of " << down.size() << " bytes, or changed";

  // The client stops sending: the server sees the end but can still answer.
  shutdown(rig.client.get(), SHUT_WR);
  EXPECT_TRUE(AtEnd(rig.server.get()));
  SendAll(rig.server.get(), "after half-close");
  EXPECT_EQ(Receive(rig.client.get(), 16), "after half-close");
  rig.server.Close();
  EXPECT_TRUE(AtEnd(rig.client.get()));
  EXPECT_EQ(rig.shim->Wait(Millis(5000)), 0);  // one connection, then done
}

TEST(GreetingShimTest, ClientResetEndsTheRelayLikeAClose) {
  Rig rig;
  SendAll(rig.server.get(), kOrvaneGreeting + RandomBytes(200000, 5));  // left unread by the client
  ASSERT_EQ(Receive(rig.client.get(), 12), kShimGreeting);
  // Linger switched on with a time of zero makes close send a reset instead of an orderly end.
  const linger reset{1, 0};
  setsockopt(rig.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  rig.client.Close();
  EXPECT_TRUE(AtEnd(rig.server.get()));
  rig.server.Close();
  EXPECT_EQ(rig.shim->Wait(Millis(5000)), 0);
  // A client that goes away like this is normal for the relay: exit code 0 and no message.
  EXPECT_EQ(rig.shim->Output(peers::Stream::kErr), "");
}

TEST(GreetingShimTest, ACutGreetingAndAnAbsentServerEndTheRelay) {
  {
    Rig rig;
    // Six of the twelve bytes, then the end: the shim must let go of what it has gathered when no
    // more can come.
    SendAll(rig.server.get(), "RFB 00");
    rig.server.Close();
    EXPECT_EQ(Receive(rig.client.get(), 12), "RFB 00");  // passed on as it came, then the end
    rig.client.Close();
    EXPECT_EQ(rig.shim->Wait(Millis(5000)), 0);
  }
  // With no server at this port the shim still prints its own port and accepts the client, then
  // closes it and exits with 1, unlike the cut greeting above.
  Process shim({peers::GreetingShimProgram(), std::to_string(peers::FreeLoopbackPort())});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  ASSERT_TRUE(port);
  Fd client = Connect(std::stoi(*port));
  EXPECT_TRUE(AtEnd(client.get()));
  EXPECT_EQ(shim.Wait(Millis(5000)), 1);
}

TEST(GreetingShimTest, KeepModeServesOneConnectionAfterAnother) {
  Rig rig({"-k"});
  for (int i = 0; i < 2; ++i) {
    SendAll(rig.server.get(), kOrvaneGreeting);
    EXPECT_EQ(Receive(rig.client.get(), 12), kShimGreeting);
    rig.client.Close();
    EXPECT_TRUE(AtEnd(rig.server.get()));
    rig.server.Close();
    // The second round shows that a new connection gets its own greeting rewritten again.
    if (i == 0) rig.Reconnect();
  }
  // No exit code within 200 ms means that the process is still running; it then ends by signal,
  // reported as 128 plus the signal number.
  EXPECT_EQ(rig.shim->Wait(Millis(200)), std::nullopt);  // still there for the next one
  EXPECT_EQ(rig.shim->Stop(), 128 + SIGTERM);
  // Port 0 is refused as an argument with exit code 64.
  EXPECT_EQ(peers::Run({peers::GreetingShimProgram(), "0"}).exitCode, 64);
}

// A real viewer library through the shim to a real server that speaks 3.3 itself.
TEST(GreetingShimTest, RfbGrabThroughTheShimToA33Server) {
  for (const char* program : {"Xvfb", "x11vnc"})
    if (peers::FindProgram(program).empty()) GTEST_SKIP() << program << " is not installed (scripts/deps installs it)";
  peers::TempDir dir;
  peers::MakePasswordFile(dir.File("passwd"), "secret12");
  peers::XvfbServer xvfb(400, 300);
  // Painting first gives the comparison something to find; two blank pictures would match too
  // easily.
  ASSERT_EQ(peers::Run({peers::PaintProgram(), "-photo"}, xvfb.Env()).exitCode, 0);
  peers::X11VncServer vnc(xvfb, dir.File("passwd"), {"-rfbversion", "3.3"});
  // Keep mode is needed because three viewer runs follow one another through this one shim.
  Process shim({peers::GreetingShimProgram(), "-k", std::to_string(vnc.port())});
  const std::optional<std::string> port = shim.ReadLine(Millis(5000));
  ASSERT_TRUE(port);
  const std::string address = "127.0.0.1:" + *port;

  const std::string out = dir.File("out.ppm");
  const peers::RunResult r =
      peers::Run({peers::RfbGrabProgram(), "-p", "secret12", "-o", out, address, "hextile"}, {}, Millis(30000));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The viewer's own log proves which version was agreed, as the picture alone would not.
  EXPECT_NE(r.err.find("protocol version 3.3"), std::string::npos) << r.err;
  EXPECT_EQ(peers::CompareImages(peers::GrabDisplay(xvfb.display()), peers::ReadPpm(out)), "");

  // A refused password must pass through the relay as exit code 2, and the right one must still
  // work on the next connection.
  const peers::RunResult wrong = peers::Run({peers::RfbGrabProgram(), "-i", "-p", "wrong", address}, {}, Millis(30000));
  EXPECT_EQ(wrong.exitCode, 2) << wrong.err;
  const peers::RunResult info = peers::Run({peers::RfbGrabProgram(), "-i", "-p", "secret12", address}, {}, Millis(30000));
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("width=400\nheight=300\n"), std::string::npos) << info.out;
}

}  // namespace
