// The fuzz harness's scripted server: one socket pair per session whose script is written before
// the viewer runs on the calling thread, or, when it does not fit in the socket's buffer, by one
// server thread for the whole process that also drains the viewer with poll.
#include "tests/fuzz/ViewerFuzzHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "morvex/HalvekInfo.h"
#include "rdr/Exception.h"
#include "rfb/rfbproto.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/ViewerSocket.h"
#include "tests/support/HeadlessUi.h"

namespace fuzz {
namespace {

constexpr char kVersion[] = "RFB 003.003\n";
constexpr std::uint32_t kSecurityNone = 1;
// Messages up to this size run without the server thread: the viewer's writes for them stay far
// below what its socket buffer takes (a few hundred small writes) before anyone reads.
constexpr std::size_t kAloneMessageBytes = 1024;
constexpr int kPollMillis = 10000;  // a viewer silent this long is stuck; the session is dropped
// Resize messages may announce framebuffers far beyond the preamble's; each one is allocated and
// cleared, so the session's bound is four times the largest first framebuffer (48 x 48 at 32 bits).
constexpr std::uint64_t kFuzzMaxFramebufferBytes = std::uint64_t{36} << 10;

rfb::PixelFormat Format(int bpp, int depth, int rMax, int gMax, int bMax, int rShift, int gShift, int bShift) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(depth);
  f.trueColour = 1;
  f.redMax = std::uint16_t(rMax);
  f.greenMax = std::uint16_t(gMax);
  f.blueMax = std::uint16_t(bMax);
  f.redShift = std::uint8_t(rShift);
  f.greenShift = std::uint8_t(gShift);
  f.blueShift = std::uint8_t(bShift);
  return f;
}

const std::array<rfb::PixelFormat, 6>& Formats() {
  static const std::array<rfb::PixelFormat, 6> formats = {
      Format(32, 24, 255, 255, 255, 16, 8, 0),  Format(32, 24, 255, 255, 255, 24, 16, 8),
      Format(16, 16, 31, 63, 31, 11, 5, 0),     Format(8, 8, 7, 7, 3, 0, 3, 6),
      Format(32, 24, 255, 255, 255, 0, 10, 20), Format(16, 15, 31, 31, 31, 10, 5, 0),
  };
  return formats;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Socket buffers large enough for a whole script one way and everything the viewer writes for it
// the other, so that most sessions need no server thread.
void SetBuffers(int fd) {
  const int size = 4 << 20;  // the system's maximum applies
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// One listening socket on 127.0.0.1 for the whole process.
const sockaddr_in& ListenAddress(int& listenFd) {
  static sockaddr_in address{};
  static int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) std::abort();
    SetBuffers(s);  // accepted sockets take the listener's sizes
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len) != 0)
      std::abort();
    return s;
  }();
  listenFd = fd;
  return address;
}

// A loopback TCP pair, closed without TIME_WAIT: many sessions a second would otherwise use up
// the ports.
void ConnectTcpPair(int fds[2]) {
  int listenFd = -1;
  const sockaddr_in& address = ListenAddress(listenFd);
  const linger abortOnClose{1, 0};
  FileDescriptor v(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v.Get() < 0) std::abort();
  ::setsockopt(v.Get(), SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose);
  SetBuffers(v.Get());
  if (::connect(v.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) std::abort();
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose);
  fds[0] = v.Release();
  fds[1] = s;
}

// Whether the program's viewer socket layer takes a Unix socket (FuzzViewerSocket.cpp does; the
// viewer's own wants TCP).
bool UnixPairsTaken() {
  static const bool taken = [] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    const bool ok = viewersocket::SetNoDelay(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
  }();
  return taken;
}

// A connected pair, the viewer's end and the server's end: a Unix socket pair (no handshake, no
// loopback stack per input) where the socket layer takes it, else loopback TCP.
void ConnectPair(FileDescriptor& viewer, FileDescriptor& server) {
  int fds[2];
  if (UnixPairsTaken()) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    SetBuffers(fds[0]);
  } else {
    ConnectTcpPair(fds);
  }
  viewer.Reset(fds[0]);
  server.Reset(fds[1]);
  // A viewer whose writes no longer fit ends with a write error instead of waiting.
  const timeval sendLimit{2, 0};
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
}

void PutU16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}

std::vector<std::uint8_t> Script(const ViewerSession& session, std::span<const std::uint8_t> messages) {
  std::vector<std::uint8_t> b(kVersion, kVersion + 12);
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t(kSecurityNone >> (8 * i)));
  PutU16(b, unsigned(session.width));
  PutU16(b, unsigned(session.height));
  std::uint8_t pf[rfb::sz_PixelFormat] = {};
  session.format.WriteTo(std::span<std::uint8_t, rfb::sz_PixelFormat>(pf, sizeof pf));
  b.insert(b.end(), pf, pf + sizeof pf);
  const char name[] = "fuzz";
  for (int i = 3; i >= 0; --i) b.push_back(std::uint8_t((sizeof name - 1) >> (8 * i)));
  b.insert(b.end(), name, name + sizeof name - 1);
  b.insert(b.end(), messages.begin(), messages.end());
  return b;
}

// Sends what fits of `script` from `sent` on without waiting (the socket is non-blocking).
std::size_t SendWhatFits(int fd, const std::vector<std::uint8_t>& script, std::size_t sent) {
  while (sent < script.size()) {
    const ssize_t n = ::send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  return sent;
}

// Everything the viewer wrote, once it has closed its end.
void DrainClosed(int fd, std::vector<std::uint8_t>& received) {
  std::uint8_t piece[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return;
    received.insert(received.end(), piece, piece + n);
  }
}

// Writes `script` from `sent` on, then half-closes, reading everything the viewer sends until it
// closes.
void Serve(int fd, const std::vector<std::uint8_t>& script, std::size_t sent, std::vector<std::uint8_t>& received) {
  bool halfClosed = false;
  std::uint8_t piece[16384];
  for (;;) {
    if (!halfClosed && sent == script.size()) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, short(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, kPollMillis) <= 0) return;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) received.insert(received.end(), piece, piece + n);
    }
    if (!halfClosed && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n > 0) sent += std::size_t(n);
    }
  }
}

// The server's end of the session running alone on this thread, for DrainServerEnd.
thread_local int t_drainFd = -1;
thread_local std::vector<std::uint8_t>* t_received = nullptr;

// The harness's windows: the defaults, less the chat window. The chat's messages are still read
// and checked; only its window is left out: every window made is published to the window layer's
// records (files written and synced, a socket bound), milliseconds of disk work for each input
// that opens it, several times the cost of a whole session.
class FuzzUi : public testsupport::HeadlessUi {
 public:
  void OpenChat(ClientConnection& /*conn*/) override {}
};

// The server thread, started on first use and kept: one session at a time is handed to it.
class ServerThread {
 public:
  static ServerThread& Get() {
    static ServerThread* server = new ServerThread;  // never joined: it lives as long as the process
    return *server;
  }
  void Start(int fd, const std::vector<std::uint8_t>& script, std::size_t sent, std::vector<std::uint8_t>& received) {
    std::lock_guard g(lock_);
    fd_ = fd;
    script_ = &script;
    sent_ = sent;
    received_ = &received;
    busy_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock g(lock_);
    changed_.wait(g, [&] { return !busy_; });
  }

 private:
  ServerThread() { std::thread([this] { Loop(); }).detach(); }
  void Loop() {
    for (;;) {
      std::unique_lock g(lock_);
      changed_.wait(g, [&] { return busy_; });
      const int fd = fd_;
      const std::vector<std::uint8_t>& script = *script_;
      const std::size_t sent = sent_;
      std::vector<std::uint8_t>& received = *received_;
      g.unlock();
      Serve(fd, script, sent, received);
      g.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;
  int fd_ = -1;
  const std::vector<std::uint8_t>* script_ = nullptr;
  std::size_t sent_ = 0;
  std::vector<std::uint8_t>* received_ = nullptr;
};

}  // namespace

void DrainServerEnd() {
  if (t_drainFd < 0) return;
  std::uint8_t piece[4096];
  for (;;) {
    const ssize_t n = ::recv(t_drainFd, piece, sizeof piece, MSG_DONTWAIT);
    if (n <= 0) return;
    t_received->insert(t_received->end(), piece, piece + n);
  }
}

std::size_t FormatCount() { return Formats().size(); }

rfb::PixelFormat FormatFor(std::size_t choice) { return Formats()[choice % Formats().size()]; }

ViewerSession SessionFromInput(std::span<const std::uint8_t> input) {
  ViewerSession session;
  session.format = FormatFor(0);
  if (input.size() < kPreambleBytes) return session;
  session.format = FormatFor(input[0]);
  session.width = input[1] % kMaxSide + 1;
  session.height = input[2] % kMaxSide + 1;
  return session;
}

std::vector<std::uint8_t> MakeFuzzInput(const ViewerSession& session, std::span<const std::uint8_t> messages) {
  std::uint8_t choice = 0;
  for (std::size_t i = 0; i < FormatCount(); ++i)
    if (std::memcmp(&Formats()[i], &session.format, sizeof session.format) == 0) choice = std::uint8_t(i);
  if (session.width < 1 || session.width > kMaxSide || session.height < 1 || session.height > kMaxSide)
    throw std::invalid_argument("fuzz session size out of range");
  std::vector<std::uint8_t> input = {choice, std::uint8_t(session.width - 1), std::uint8_t(session.height - 1)};
  input.insert(input.end(), messages.begin(), messages.end());
  return input;
}

std::vector<std::uint8_t> RunViewerSession(const ViewerSession& session, std::span<const std::uint8_t> messages) {
  // The chat labels itself with the local user name, else it reads the host name from a file for
  // every connection.
  static const bool named = [] {
    SetInfoValue(kInfoKeyUserName, "fuzz");
    return true;
  }();
  (void)named;
  FileDescriptor viewerFd, serverFd;
  ConnectPair(viewerFd, serverFd);
  std::vector<std::uint8_t> received;
  const std::vector<std::uint8_t> script = Script(session, messages);
  const int fd = serverFd.Get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A short script fits in the socket buffers, and so does all the viewer writes for it (one
  // write at most for every 4 bytes of messages, and the handshake's): the viewer runs alone.
  // Else the server thread writes the rest of the script and drains the viewer meanwhile.
  // With FuzzViewerSocket.cpp the viewer empties the server's end itself before each write, so
  // any script that fits runs alone.
  const std::size_t sent = SendWhatFits(fd, script, 0);
  const bool alone = sent == script.size() && (UnixPairsTaken() || messages.size() <= kAloneMessageBytes);
  if (alone) {
    ::shutdown(fd, SHUT_WR);
    t_drainFd = fd;
    t_received = &received;
  } else {
    ServerThread::Get().Start(fd, script, sent, received);
  }
  {
    FuzzUi ui;  // without a message-box script every box answers its default button at once
    VNCOptions options;
    options.maxFramebufferBytes = kFuzzMaxFramebufferBytes;
    options.loadingNotice = false;  // no window shows it, and its text is most of a new framebuffer's cost
    ClientConnection conn(options, viewerFd.Release(), kKindRemoteControl, ui);
    try {
      if (conn.Run() == 1) conn.RunMessageLoop();
    } catch (const Exception&) {
    } catch (const rdr::Exception&) {
    }
    // The connection closes its socket here, which ends the server's draining.
  }
  if (alone) {
    t_drainFd = -1;
    DrainClosed(fd, received);
  } else {
    ServerThread::Get().Wait();
  }
  return received;
}

int FuzzViewerInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ViewerSession session = SessionFromInput(input);
  RunViewerSession(session, input.size() < kPreambleBytes ? input.subspan(0, 0) : input.subspan(kPreambleBytes));
  return 0;
}

}  // namespace fuzz
