// The Orvane program's session sockets as the system holds them: the server's end of a test
// connection is taken out of the running process (pidfd_getfd) and its time-outs are read.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rfb/vncauth.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"

namespace {

using peers::Millis;
using Bytes = std::vector<std::uint8_t>;

// Owns one descriptor, with -1 meaning none. Declaring the move operations removes copying, so two
// objects never close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor goes to the source and is closed when that dies. Assigning a temporary
    // such as Fd() therefore closes it by the end of the statement.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd ConnectLoopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
  return fd;
}

// The port in host byte order, or 0 when the socket has no readable address.
int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Takes at most n bytes, so the next message stays queued for the next call. A time-out, an error
// or a close by the peer ends it early with what has come, so callers check the size. The 15 s
// apply to each wait, not to the whole read.
Bytes Read(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) break;
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += std::size_t(r);
  }
  out.resize(got);
  return out;
}

// One send, where a partial one counts as failure. MSG_NOSIGNAL turns a closed peer into an error
// instead of a SIGPIPE that would end the test.
bool Write(int fd, const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

struct Timeouts {
  // -1 remains when the option cannot be read, which keeps that apart from 0, the system's value
  // for no time-out.
  long receiveMs = -1;
  long sendMs = -1;
};

// The process's socket whose peer is our end `clientFd`, duplicated here; errno tells why not.
Fd ServerEndOf(pid_t pid, int clientFd) {
  const Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return Fd();
  // The two ends mirror each other: if our end has local port 40000, the server's accepted socket
  // reports 40000 as its peer's port.
  const int ourPort = LocalPort(clientFd);
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return Fd();
  // Stands when every descriptor could be copied but none matched; otherwise the last copying
  // error replaces it.
  int lastError = ENOENT;
  Fd found;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long target = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which hold no number.
    if (*end != '\0' || end == e->d_name) continue;
    // The copy refers to the same open socket, so its options are the program's own. A copy that
    // does not match is closed at the end of its pass.
    Fd dup(int(::syscall(SYS_pidfd_getfd, pidfd.get(), int(target), 0)));
    if (dup.get() < 0) {
      lastError = errno;
      continue;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Files, pipes and listening sockets have no peer and fail here; the family check keeps other
    // socket kinds from being read as IPv4.
    if (::getpeername(dup.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == ourPort) {
      found = std::move(dup);
      break;
    }
  }
  ::closedir(dir);
  // Set after closedir, which may change errno itself.
  if (found.get() < 0) errno = lastError;
  return found;
}

Timeouts TimeoutsOf(int fd) {
  Timeouts t;
  timeval tv{};
  socklen_t len = sizeof tv;
  // 30 s arrives as tv_sec 30 and tv_usec 0, giving 30000; fractions of a millisecond are dropped.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0) t.receiveMs = tv.tv_sec * 1000 + tv.tv_usec / 1000;
  // getsockopt writes the returned size into len, so it is set afresh.
  len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0) t.sendMs = tv.tv_sec * 1000 + tv.tv_usec / 1000;
  return t;
}

TEST(OrvaneSockets, TheHandshakeAndTheSessionHaveTheirTimeOuts) {
  peers::TempDir dir;
  peers::Process orvane({HALVEK_ORVANE}, {"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + dir.File("root"), "DISPLAY=",
                                         "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
  std::string port, password;
  // The two lines may come in either order, as each is known by its prefix.
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> line = orvane.ReadLine(Millis(15000));
    ASSERT_TRUE(line) << orvane.Output(peers::Stream::kErr);
    if (line->rfind("port ", 0) == 0) port = line->substr(5);
    if (line->rfind("password ", 0) == 0) password = line->substr(9);
  }
  ASSERT_FALSE(port.empty() || password.empty());
  const Fd viewer = ConnectLoopback(std::stoi(port));
  ASSERT_GE(viewer.get(), 0);

  // The greeting is sent after the handshake's time-outs were set.
  ASSERT_EQ(Read(viewer.get(), 12), Bytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '2', '3', '6', '\n'}));
  Fd served = ServerEndOf(orvane.pid(), viewer.get());
  if (served.get() < 0 && (errno == EPERM || errno == ENOSYS || errno == EACCES))
    GTEST_SKIP() << "this system lets no process take another's socket: " << std::strerror(errno);
  ASSERT_GE(served.get(), 0) << std::strerror(errno);
  Timeouts t = TimeoutsOf(served.get());
  EXPECT_EQ(t.receiveMs, 30000);
  EXPECT_EQ(t.sendMs, 30000);

  // Authenticated, with no idle time-out: reads wait without end, sends at most 30 s.
  ASSERT_TRUE(Write(viewer.get(), {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}));
  // Security type 2, VNC authentication, as a big-endian 32-bit number.
  ASSERT_EQ(Read(viewer.get(), 4), Bytes({0, 0, 0, 2}));
  Bytes challenge = Read(viewer.get(), 16);
  ASSERT_EQ(challenge.size(), 16u);
  // Encrypts in place: the same 16 bytes go back as the response.
  rfb::EncryptChallenge(challenge.data(), password.c_str());
  ASSERT_TRUE(Write(viewer.get(), challenge));
  ASSERT_EQ(Read(viewer.get(), 4), Bytes({0, 0, 0, 0}));
  ASSERT_TRUE(Write(viewer.get(), {1}));
  ASSERT_EQ(Read(viewer.get(), 24).size(), 24u);  // ServerInit follows the session's time-outs
  // The copy taken before authentication still refers to the session's socket, so it shows the
  // changed values without a new search.
  t = TimeoutsOf(served.get());
  EXPECT_EQ(t.receiveMs, 0);
  EXPECT_EQ(t.sendMs, 30000);
  served = Fd();  // the copy would keep the connection open past the program's close
  EXPECT_EQ(orvane.Stop(), 0) << orvane.Output(peers::Stream::kErr);
}

}  // namespace
