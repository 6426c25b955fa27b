// VSocket over POSIX sockets: blocking IPv4 TCP, errors reported with Windows socket codes through
// the thread's last error, and a close that is safe against calls still running on other threads.
#include "morvex/vsocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <cstring>
#include <new>

#include "morvex/vncLog.h"
#include "win/core/Clock.h"
#include "win/core/LastError.h"

namespace {

constexpr win::WORD kRequestedVersion = 0x0002;  // 2.0
constexpr win::WORD kObtainedVersion = 0x0202;   // 2.2, what the library offers
constexpr int kListenBacklog = SOMAXCONN;  // the system's own: bursts of viewers wait in the kernel, not in retries
constexpr int kLogReadErrors = 4;  // the level of failed reads: a session ending is routine
constexpr char kUnavailable[] = "<unavailable>";
constexpr char kLocalHost[] = "localhost";
// The writer waits for room in slices of this length, so that a close's deadline is seen.
constexpr int kWriterPollMs = 50;

std::uint64_t SteadyMs() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

std::atomic<int> g_startedCount{0};
std::atomic<win::WORD> g_libraryVersion{0};

// A failed shutdown of a socket that was never connected is no failure worth reporting.
void ShutdownHandle(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) win::SetLastErrorFromErrno(errno);
}

std::string AddressText(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return kUnavailable;
  return text;
}

// Blocking sockets fail with EAGAIN only when their time-out expires.
win::DWORD IoErrorCode(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return win::WSAETIMEDOUT;
  win::SetLastErrorFromErrno(err);
  return win::GetLastError();
}

}  // namespace

SocketsInit::SocketsInit() {
  static_assert((kObtainedVersion & 0xFF) >= (kRequestedVersion & 0xFF));
  g_libraryVersion.store(kObtainedVersion);
  g_startedCount.fetch_add(1);
  started_ = true;
}

SocketsInit::~SocketsInit() {
  if (started_ && g_startedCount.fetch_sub(1) == 1) g_libraryVersion.store(0);
}

win::WORD SocketLibraryVersion() { return g_libraryVersion.load(); }

// Holds the handle for the length of one system call: Close may run meanwhile on another thread,
// and a number freed too early could be reused by another connection.
class VSocket::Pin {
 public:
  explicit Pin(const VSocket& socket) : socket_(socket) {
    std::lock_guard<std::mutex> guard(socket_.closeLock_);
    fd_ = socket_.sock_;
    if (fd_ >= 0) ++socket_.pins_;
  }
  ~Pin() {
    if (fd_ < 0) return;
    std::lock_guard<std::mutex> guard(socket_.closeLock_);
    if (--socket_.pins_ == 0) {
      for (int fd : socket_.deferredCloses_) ::close(fd);
      socket_.deferredCloses_.clear();
    }
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  int fd() const { return fd_; }

 private:
  const VSocket& socket_;
  int fd_;
};

VSocket::VSocket() = default;

VSocket::~VSocket() {
  Close();
  std::thread writer;
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    writerStop_ = true;
    bufferChanged_.notify_all();
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();
  CloseNow();  // a close whose flush the writer ended without closing
}

bool VSocket::AttachHandle(int handle) {
  Close();
  std::lock_guard<std::mutex> guard(closeLock_);
  sock_ = handle;
  return true;
}

bool VSocket::Open() {
  Close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    win::SetLastErrorFromErrno(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(closeLock_);
    sock_ = fd;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    win::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

int VSocket::ReleaseHandle() {
  std::lock_guard<std::mutex> guard(closeLock_);
  if (pins_ > 0) return -1;
  {
    std::lock_guard<std::mutex> buffer(bufferLock_);
    if (buffering_) return -1;  // the writer still owns the sending side
  }
  const int handle = sock_;
  sock_ = -1;
  return handle;
}

void VSocket::Close() {
  {
    std::lock_guard<std::mutex> guard(closeLock_);
    if (sock_ < 0) return;
    std::lock_guard<std::mutex> buffer(bufferLock_);
    if (buffering_ && !broken_ && !closing_) {
      closing_ = true;  // no send is taken from now on
      bufferChanged_.notify_all();
      if (writer_.joinable() && pending_.size() + inFlight_ > 0) {
        // What was written before the close still reaches the peer, within a short time; the
        // reader wakes now. The writer ends the connection.
        closeDeadline_ = SteadyMs() + kCloseFlushMs;
        ::shutdown(sock_, SHUT_RD);
        return;
      }
    }
  }
  CloseNow();
}

void VSocket::CloseNow() {
  std::lock_guard<std::mutex> guard(closeLock_);
  if (sock_ < 0) return;
  vnclog.Print(LL_ALL, VNCLOG("closing socket"));
  ShutdownHandle(sock_);
  if (pins_ > 0) {
    deferredCloses_.push_back(sock_);
  } else {
    ::close(sock_);
  }
  sock_ = -1;
}

void VSocket::Shutdown() {
  std::lock_guard<std::mutex> guard(closeLock_);
  if (sock_ < 0) return;
  vnclog.Print(LL_ALL, VNCLOG("shutdown socket"));
  ShutdownHandle(sock_);
}

bool VSocket::BindPort(int port, bool loopbackOnly) {
  if (port < 0 || port > 0xFFFF) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  Pin pin(*this);
  if (pin.fd() < 0) {
    win::SetLastError(win::WSAENOTSOCK);
    return false;
  }
  // Lets a restarted listener take its port back while old connections linger in TIME_WAIT; on
  // this system it never lets two listeners share a port.
  const int one = 1;
  ::setsockopt(pin.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(pin.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    win::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool VSocket::StartListening() {
  Pin pin(*this);
  if (pin.fd() < 0 || ::listen(pin.fd(), kListenBacklog) != 0) {
    win::SetLastErrorFromErrno(pin.fd() < 0 ? ENOTSOCK : errno);
    return false;
  }
  return true;
}

std::unique_ptr<VSocket> VSocket::AcceptConnection() {
  Pin pin(*this);
  if (pin.fd() < 0) return nullptr;
  const int fd = ::accept4(pin.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    win::SetLastErrorFromErrno(errno);
    const win::DWORD code = win::GetLastError();
    vnclog.Print(LL_ERROR, VNCLOG("accept %d"), fd);
    win::SetLastError(code);  // the log took it; the caller decides by it
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<VSocket> socket;
  try {
    socket = std::make_unique<VSocket>();
  } catch (const std::bad_alloc&) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  socket->AttachHandle(fd);
  return socket;
}

bool VSocket::ProbeLocalPort(int port) {
  Pin pin(*this);
  if (pin.fd() < 0 || port <= 0 || port > 0xFFFF) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, kLocalHost, &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(kLocalHost, nullptr, &hints, &found) != 0 || found == nullptr) {
      win::SetLastError(win::ERROR_SUCCESS);
      return false;
    }
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }
  int rc;
  do {
    rc = ::connect(pin.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    win::SetLastError(win::ERROR_SUCCESS);
    return false;
  }
  return true;
}

bool VSocket::SetIoTimeout(win::DWORD milliseconds) { return SetIoTimeouts(milliseconds, milliseconds); }

bool VSocket::SetIoTimeouts(win::DWORD receiveMs, win::DWORD sendMs) {
  if ((SocketLibraryVersion() & 0xFF) < 2) return false;
  Pin pin(*this);
  if (pin.fd() < 0) return false;
  const auto interval = [](win::DWORD ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
  };
  const timeval receive = interval(receiveMs);
  const timeval send = interval(sendMs);
  if (::setsockopt(pin.fd(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) != 0 ||
      ::setsockopt(pin.fd(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) != 0) {
    win::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::string VSocket::PeerAddress() const {
  Pin pin(*this);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (pin.fd() < 0 || ::getpeername(pin.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return kUnavailable;
  }
  return AddressText(addr);
}

int VSocket::PeerPort() const {
  Pin pin(*this);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (pin.fd() < 0 || ::getpeername(pin.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

std::string VSocket::OwnAddress() const {
  Pin pin(*this);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (pin.fd() < 0 || ::getsockname(pin.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return kUnavailable;
  }
  return AddressText(addr);
}

int VSocket::OwnPort() const {
  Pin pin(*this);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (pin.fd() < 0 || ::getsockname(pin.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

int VSocket::Handle() const {
  std::lock_guard<std::mutex> guard(closeLock_);
  return sock_;
}

bool VSocket::ReadAll(void* buffer, std::size_t n) {
  Pin pin(*this);
  struct Reading {
    std::atomic<std::uint64_t>& since;
    explicit Reading(std::atomic<std::uint64_t>& s) : since(s) {
      since.store(std::max<std::uint64_t>(1, win::GetTickCount64()), std::memory_order_relaxed);
    }
    ~Reading() { since.store(0, std::memory_order_relaxed); }
  } reading(readingSince_);
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = pin.fd() < 0 ? -1 : ::recv(pin.fd(), out, n, 0);
    if (got > 0) {
      bytesReceived_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) {
      vnclog.Print(kLogReadErrors, VNCLOG("zero bytes read2"));
      return false;
    }
    const int err = pin.fd() < 0 ? ENOTSOCK : errno;
    if (err == EINTR) continue;
    const win::DWORD code = IoErrorCode(err);
    win::SetLastError(code);
    vnclog.Print(kLogReadErrors, VNCLOG("socket error 2: %d"), static_cast<int>(code));
    win::SetLastError(code);
    return false;
  }
  return true;
}

std::size_t VSocket::PeekArrived(void* buffer, std::size_t n) {
  Pin pin(*this);
  if (pin.fd() < 0 || n == 0) return 0;
  ssize_t got;
  do {
    got = ::recv(pin.fd(), buffer, n, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool VSocket::SendExact(const std::uint8_t* data, std::size_t n) { return SendExact(data, n, nullptr, 0); }

bool VSocket::SendExact(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                        std::size_t secondBytes) {
  bool handled = false;
  const bool buffered = SendBuffered(first, firstBytes, second, secondBytes, handled);
  if (handled) return buffered;
  Pin pin(*this);
  if (pin.fd() < 0) {
    win::SetLastError(win::WSAENOTSOCK);
    return false;
  }
  iovec parts[2] = {{const_cast<std::uint8_t*>(first), firstBytes}, {const_cast<std::uint8_t*>(second), secondBytes}};
  iovec* part = parts;
  std::size_t count = 2;
  while (count > 0 && part->iov_len == 0) ++part, --count;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(pin.fd(), &message, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      win::SetLastError(sent < 0 ? IoErrorCode(errno) : win::WSAECONNRESET);
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= part->iov_len) left -= part->iov_len, ++part, --count;
    if (count > 0) {
      part->iov_base = static_cast<std::uint8_t*>(part->iov_base) + left;
      part->iov_len -= left;
    }
    while (count > 0 && part->iov_len == 0) ++part, --count;
  }
  return true;
}

bool VSocket::QueueSend(const void* buffer, std::size_t n) {
  const auto* data = static_cast<const std::uint8_t*>(buffer);
  bytesSent_ += n;
  if (n > kQueueSize - queued_) {
    // The queue and every whole block of the data after it go out in one call; the last part
    // (1 to kQueueSize bytes) stays queued, as if the queue had been filled block by block.
    const std::size_t total = queued_ + n;
    const std::size_t direct = (total - 1) / kQueueSize * kQueueSize - queued_;
    const std::size_t head = queued_;
    queued_ = 0;  // the bytes belong to the system now, sent or not
    if (!SendExact(queue_, head, data, direct)) return false;
    data += direct;
    n -= direct;
  }
  if (n > 0) std::memcpy(queue_ + queued_, data, n);
  queued_ += n;
  return true;
}

bool VSocket::SendAll(const void* buffer, std::size_t n) {
  if (!QueueSend(buffer, n)) return false;
  return FlushQueue();
}

bool VSocket::FlushQueue() {
  if (queued_ == 0) return true;
  const std::size_t n = queued_;
  queued_ = 0;
  return SendExact(queue_, n);
}

bool VSocket::StartSendBuffer(std::size_t limit, win::DWORD stallMs) {
  std::lock_guard<std::mutex> guard(bufferLock_);
  if (buffering_) return true;
  limit_ = std::max<std::size_t>(limit, 1);
  stallMs_ = stallMs;
  writerStop_ = broken_ = closing_ = false;
  buffering_ = true;
  try {
    writer_ = std::thread(&VSocket::WriterLoop, this);
  } catch (const std::system_error&) {
    buffering_ = false;
    return false;
  }
  return true;
}

bool VSocket::StopSendBuffer() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    if (!writer_.joinable()) return !broken_;
    writerStop_ = true;
    bufferChanged_.notify_all();
    writer = std::move(writer_);
  }
  writer.join();
  std::lock_guard<std::mutex> guard(bufferLock_);
  writerStop_ = false;
  return !broken_ && !closing_;
}

bool VSocket::SendBufferFull() const {
  std::lock_guard<std::mutex> guard(bufferLock_);
  return buffering_ && pending_.size() + inFlight_ >= limit_;
}

bool VSocket::Closing() const {
  {
    std::lock_guard<std::mutex> guard(bufferLock_);
    if (buffering_ && (broken_ || closing_)) return true;
  }
  return Handle() < 0;
}

std::size_t VSocket::BufferedBytes() const {
  std::lock_guard<std::mutex> guard(bufferLock_);
  return pending_.size() + inFlight_;
}

bool VSocket::SendBuffered(const std::uint8_t* first, std::size_t firstBytes, const std::uint8_t* second,
                           std::size_t secondBytes, bool& handled) {
  Pin pin(*this);  // the close lock comes before the buffer lock
  std::lock_guard<std::mutex> guard(bufferLock_);
  handled = buffering_;
  if (!buffering_) return false;
  if (reserved_ > 0) {  // it would land inside the room handed out
    win::SetLastError(win::WSAEINVAL);
    return false;
  }
  if (!MayBuffer(firstBytes + secondBytes)) return false;
  // With nothing ahead of it, the data goes out from the caller's memory, with a short wait for
  // room while the peer keeps up (a frame-sized send is then neither copied nor faulted in); only
  // what the system does not take within that is buffered. A stalled peer costs one such wait:
  // once something is buffered, later sends queue behind it.
  while (pending_.empty() && inFlight_ == 0 && pin.fd() >= 0 && firstBytes + secondBytes > 0) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(first), firstBytes}, {const_cast<std::uint8_t*>(second), secondBytes}};
    msghdr message{};
    message.msg_iov = firstBytes > 0 ? parts : parts + 1;
    message.msg_iovlen = firstBytes > 0 ? 2 : 1;
    const ssize_t sent = ::sendmsg(pin.fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (WaitForRoom(pin.fd())) continue;
      break;
    }
    if (sent <= 0) {
      // The writer ends the connection, as after a failure of its own.
      broken_ = true;
      brokenCode_ = sent < 0 ? IoErrorCode(errno) : win::WSAECONNRESET;
      vnclog.Print(LL_ERROR, VNCLOG("send to viewer failed (%d) - connection closed"), int(brokenCode_));
      bufferChanged_.notify_all();
      win::SetLastError(brokenCode_);
      return false;
    }
    std::size_t done = std::size_t(sent);
    const std::size_t fromFirst = std::min(done, firstBytes);
    first += fromFirst;
    firstBytes -= fromFirst;
    done -= fromFirst;
    if (done > 0) {
      second += done;
      secondBytes -= done;
    }
  }
  if (firstBytes + secondBytes == 0) return true;
  MakeRoom(firstBytes + secondBytes);
  pending_.append(first, firstBytes);
  pending_.append(second, secondBytes);
  bufferChanged_.notify_all();
  return true;
}

bool VSocket::MayBuffer(std::uint64_t n) {
  if (broken_ || closing_) {
    win::SetLastError(broken_ ? brokenCode_ : win::WSAENOTSOCK);
    return false;
  }
  if (std::uint64_t(pending_.size()) + inFlight_ + n > kHardBufferLimit) {
    // A peer this far behind is not catching up: the writer ends the connection.
    vnclog.Print(LL_ERROR, VNCLOG("output buffer full - connection closed"));
    broken_ = true;
    brokenCode_ = win::WSAENOBUFS;
    bufferChanged_.notify_all();
    win::SetLastError(brokenCode_);
    return false;
  }
  return true;
}

void VSocket::MakeRoom(std::size_t n) {
  const std::size_t need = pending_.size() + n;
  if (need <= pending_.capacity()) return;
  roomWanted_ = std::max({need, 2 * pending_.capacity(), roomWanted_});
  pending_.reserve(roomWanted_);
}

std::uint8_t* VSocket::ReserveSend(std::size_t n) {
  std::lock_guard<std::mutex> guard(bufferLock_);
  if (!buffering_ || reserved_ > 0 || (pending_.empty() && inFlight_ == 0)) return nullptr;
  if (!MayBuffer(std::uint64_t(queued_) + n)) return nullptr;
  // The queue goes first, then the room; the writer takes nothing while the room is out.
  MakeRoom(queued_ + n);
  pending_.append(queue_, queued_);
  queued_ = 0;
  reserved_ = std::max<std::size_t>(n, 1);
  return pending_.data() + pending_.size();
}

bool VSocket::CommitSend(std::size_t n) {
  std::lock_guard<std::mutex> guard(bufferLock_);
  if (reserved_ == 0 || n > reserved_) {
    win::SetLastError(win::WSAEINVAL);
    return false;
  }
  reserved_ = 0;
  bufferChanged_.notify_all();
  if (broken_ || closing_) {
    win::SetLastError(broken_ ? brokenCode_ : win::WSAENOTSOCK);
    return false;
  }
  pending_.grow(n);
  bytesSent_ += n;
  return true;
}

void VSocket::OutBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = n;
}

void VSocket::OutBytes::append(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  std::memcpy(data_.get() + size_, bytes, n);
  size_ += n;
}

void VSocket::OutBytes::release() {
  data_.reset();
  size_ = capacity_ = 0;
}

void VSocket::OutBytes::swap(OutBytes& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

bool VSocket::WaitForRoom(int fd) {
  // The waiting time of every socket, counted in windows: a wait takes what is left of its window
  // and gives back what it did not use.
  static std::mutex lock;
  static std::uint64_t windowStart = 0, waitedUs = 0;
  const auto us = [] {
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  constexpr std::uint64_t kBudgetUs = std::uint64_t(kRoomWaitMs) * 1000;
  const std::uint64_t start = us();
  std::uint64_t window, granted;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (start - windowStart >= std::uint64_t(kRoomWaitWindowMs) * 1000) {
      windowStart = start;
      waitedUs = 0;
    }
    if (waitedUs >= kBudgetUs) return false;
    window = windowStart;
    granted = kBudgetUs - waitedUs;
    waitedUs = kBudgetUs;
  }
  pollfd waiter{fd, POLLOUT, 0};
  const int timeoutMs = int((granted + 999) / 1000);
  int ready;
  do {
    ready = ::poll(&waiter, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  const std::uint64_t used = std::min(us() - start, granted);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (windowStart == window) waitedUs -= granted - used;
  }
  return ready > 0 && (waiter.revents & POLLOUT) != 0;
}

void VSocket::WriterLoop() {
  // The two buffers take turns and keep their room across updates, so that a frame-sized send
  // neither maps nor faults in fresh memory each time; the room goes back once the viewer has
  // taken nothing new for kSpareKeepMs.
  OutBytes sending;
  std::unique_lock<std::mutex> lock(bufferLock_);
  // While a caller writes into reserved room, the buffer stays where it is.
  const auto work = [&] { return reserved_ == 0 && (writerStop_ || broken_ || closing_ || !pending_.empty()); };
  for (;;) {
    if (sending.capacity() + pending_.capacity() > 0 &&
        !bufferChanged_.wait_for(lock, std::chrono::milliseconds(kSpareKeepMs), work) && reserved_ == 0) {
      sending.release();
      pending_.release();
      roomWanted_ = 0;
    }
    bufferChanged_.wait(lock, work);
    if (broken_) break;
    if (pending_.empty()) {
      if (closing_) break;
      buffering_ = false;  // stopped with nothing left: sends go straight out again, in order
      return;
    }
    sending.swap(pending_);
    inFlight_ = sending.size();
    lock.unlock();
    win::DWORD code = 0;
    const bool ok = Drain(sending.data(), sending.size(), code);
    sending.clear();
    if (sending.capacity() > kSpareKeepBytes) sending.release();  // after a backlog
    lock.lock();
    inFlight_ = 0;
    if (!ok && !broken_) {
      broken_ = true;
      brokenCode_ = code;
      if (!closing_)
        vnclog.Print(LL_ERROR, VNCLOG("send to viewer failed or stalled (%d) - connection closed"), int(code));
    }
    bufferChanged_.notify_all();
  }
  if (reserved_ == 0) pending_.release();  // nothing of it will be sent
  lock.unlock();
  CloseNow();  // the reader wakes and ends the session
}

bool VSocket::Drain(const std::uint8_t* data, std::size_t n, win::DWORD& code) {
  Pin pin(*this);
  if (pin.fd() < 0) {
    code = win::WSAENOTSOCK;
    return false;
  }
  std::uint64_t progress = SteadyMs();
  while (n > 0) {
    const ssize_t sent = ::send(pin.fd(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      n -= std::size_t(sent);
      progress = SteadyMs();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const std::uint64_t now = SteadyMs();
      bool closing = false;
      std::uint64_t deadline = 0;
      {
        std::lock_guard<std::mutex> guard(bufferLock_);
        closing = closing_;
        deadline = closeDeadline_;
      }
      if ((closing && now >= deadline) || (stallMs_ != 0 && now - progress >= stallMs_)) {
        code = win::WSAETIMEDOUT;
        return false;
      }
      pollfd waiter{pin.fd(), POLLOUT, 0};
      (void)::poll(&waiter, 1, kWriterPollMs);
      continue;
    }
    code = sent < 0 ? IoErrorCode(errno) : win::WSAECONNRESET;
    return false;
  }
  return true;
}
