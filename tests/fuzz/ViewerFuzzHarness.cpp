// The fuzz harness's scripted server: one loopback TCP connection per session, a thread that
// writes the script and drains the viewer with poll, and the viewer on the calling thread.
#include "tests/fuzz/ViewerFuzzHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "rdr/Exception.h"
#include "rfb/rfbproto.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"

namespace fuzz {
namespace {

constexpr char kVersion[] = "RFB 003.003\n";
constexpr std::uint32_t kSecurityNone = 1;
constexpr int kPollMillis = 10000;  // a viewer silent this long is stuck; the session is dropped
// Resize messages may announce framebuffers far beyond the preamble's; each one is allocated and
// cleared, so the session's bound stays low enough for an input to run in milliseconds.
constexpr std::uint64_t kFuzzMaxFramebufferBytes = std::uint64_t{16} << 20;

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

// One listening socket on 127.0.0.1 for the whole process.
const sockaddr_in& ListenAddress(int& listenFd) {
  static sockaddr_in address{};
  static int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) std::abort();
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

// Closes without TIME_WAIT: hundreds of sessions a second would otherwise use up the ports.
void AbortOnClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A connected pair: the viewer's end and the server's end.
void ConnectPair(FileDescriptor& viewer, FileDescriptor& server) {
  int listenFd = -1;
  const sockaddr_in& address = ListenAddress(listenFd);
  FileDescriptor v(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (v.Get() < 0) std::abort();
  AbortOnClose(v.Get());
  if (::connect(v.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  FileDescriptor s(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
  if (s.Get() < 0) std::abort();
  AbortOnClose(s.Get());
  viewer.Reset(v.Release());
  server.Reset(s.Release());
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

// Writes `script`, then half-closes, reading everything the viewer sends until it closes.
void Serve(int fd, const std::vector<std::uint8_t>& script, std::vector<std::uint8_t>& received) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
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

}  // namespace

std::size_t FormatCount() { return Formats().size(); }

rfb::PixelFormat FormatFor(std::size_t choice) { return Formats()[choice % Formats().size()]; }

ViewerSession SessionFromInput(std::span<const std::uint8_t> input) {
  ViewerSession session;
  session.format = FormatFor(0);
  if (input.size() < kPreambleBytes) return session;
  session.format = FormatFor(input[0]);
  session.width = input[1] + 1;
  session.height = input[2] + 1;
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
  FileDescriptor viewerFd, serverFd;
  ConnectPair(viewerFd, serverFd);
  std::vector<std::uint8_t> received;
  const std::vector<std::uint8_t> script = Script(session, messages);
  std::thread server([&] { Serve(serverFd.Get(), script, received); });
  {
    // Without a message-box script every box answers its default button at once.
    ClientConnectionUi ui;
    SessionOptions options;
    options.maxFramebufferBytes = kFuzzMaxFramebufferBytes;
    ClientConnection conn(options, viewerFd.Release(), kKindRemoteControl, ui);
    try {
      if (conn.Run() == 1) conn.RunMessageLoop();
    } catch (const Exception&) {
    } catch (const rdr::Exception&) {
    }
    // The connection closes its socket here, which ends the server's draining.
  }
  server.join();
  return received;
}

int FuzzViewerInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const ViewerSession session = SessionFromInput(input);
  RunViewerSession(session, input.size() < kPreambleBytes ? input.subspan(0, 0) : input.subspan(kPreambleBytes));
  return 0;
}

}  // namespace fuzz
