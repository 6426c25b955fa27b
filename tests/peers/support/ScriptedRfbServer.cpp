// The scripted RFB server: one thread accepts one viewer, does the 3.3 handshake and parses its
// messages; the test thread sends the server's messages.
#include "tests/peers/support/ScriptedRfbServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace peers {
namespace {

// Plays an RFB 3.3 server for a single viewer on a loopback port. The constructor listens and
// starts the thread in Run, which accepts, goes through Handshake and then lets ReadMessages
// record the viewer's format, encodings and update requests under mutex_. The test thread reads
// those records, waits on changed_ for requests and writes its own bytes with Send, which works
// only between the handshake and the viewer's leaving. A byte in the wake pipe stops the thread's
// waits on destruction. ViewerPicture stands apart and turns raw pixels into RGB for comparison.
constexpr std::size_t kMaxEncodings = 1024;
// Bounds the memory taken on the word of a length the viewer sends.
constexpr std::uint32_t kMaxCutText = 1 << 20;
constexpr int kSendTimeoutSeconds = 30;

// RFB integers are big-endian: the bytes 01 2C give 300.
std::uint16_t U16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void PutU16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and a send time-out also ends here as false.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace

ScriptedRfbServer::ScriptedRfbServer(int width, int height, const rfb::PixelFormat& format, std::string name,
                                     const char* address)
    : width_(width), height_(height), serverFormat_(format), name_(std::move(name)), clientFormat_(format) {
  // ServerInit carries the width and height as 16-bit numbers.
  if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF)
    throw std::runtime_error("screen size out of range");
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    close(listenFd_);
    throw std::runtime_error("not a loopback address");
  }
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 1) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wakeFds_, O_CLOEXEC) != 0) {
    close(listenFd_);
    throw std::runtime_error(std::string("cannot listen on ") + address);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Run uses the listening socket and the wake pipe at once.
  thread_ = std::thread([this] { Run(); });
}

ScriptedRfbServer::~ScriptedRfbServer() {
  (void)!write(wakeFds_[1], "x", 1);
  // The descriptors may be closed only after the thread that polls them has ended.
  thread_.join();
  close(wakeFds_[0]);
  close(wakeFds_[1]);
  close(listenFd_);
}

// Message type 0, one padding byte and the count: 3 rectangles give 00 00 00 03. The caller sends
// the rectangles after it.
std::vector<std::uint8_t> ScriptedRfbServer::FramebufferUpdateHeader(std::uint16_t rectangles) {
  std::vector<std::uint8_t> out = {0, 0};
  PutU16(out, rectangles);
  return out;
}

// Waits for `fd` to be readable; false when the server is being stopped.
static bool WaitReadable(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe is checked first, so a stop wins over waiting data.
    if (r < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

// False means a stop, a closed connection or an error, perhaps after part of the data. A size of 0
// succeeds without waiting, as an empty encoding list or cut text needs.
static bool ReadExact(int fd, int wakeFd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    if (!WaitReadable(fd, wakeFd)) return false;
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

void ScriptedRfbServer::Run() {
  if (!WaitReadable(listenFd_, wakeFds_[0])) return;
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    Fail("accept failed");
    return;
  }
  const timeval sendTimeout{kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  if (Handshake(fd)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set only after the handshake, so a Send from the test cannot put bytes in the middle of
      // it.
      clientFd_ = fd;
    }
    ReadMessages(fd);
  }
  // Waits for a running Send, so that its descriptor is not closed and reused under it. Send takes
  // the two mutexes in this same order; reversing it here could deadlock.
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  clientFd_ = -1;
  clientGone_ = true;
  close(fd);
  changed_.notify_all();
}

bool ScriptedRfbServer::Handshake(int fd) {
  static const char kVersion[] = "RFB 003.003\n";
  std::uint8_t version[12];
  if (!WriteAll(fd, reinterpret_cast<const std::uint8_t*>(kVersion), 12) ||
      !ReadExact(fd, wakeFds_[0], version, sizeof version)) {
    Fail("handshake: connection lost");
    return false;
  }
  // Only the prefix is checked; a viewer that answers with another version number still gets the
  // 3.3 exchange.
  if (!std::equal(version, version + 4, "RFB ")) {
    Fail("handshake: not an RFB viewer");
    return false;
  }
  std::vector<std::uint8_t> out;
  PutU32(out, 1);  // security: none
  // The viewer's shared flag has to be read to keep the stream in step, but its value is not used.
  std::uint8_t shared = 0;
  if (!WriteAll(fd, out.data(), out.size()) || !ReadExact(fd, wakeFds_[0], &shared, 1)) {
    Fail("handshake: no ClientInit");
    return false;
  }
  out.clear();
  PutU16(out, unsigned(width_));
  PutU16(out, unsigned(height_));
  std::uint8_t format[rfb::sz_PixelFormat];
  serverFormat_.WriteTo(format);
  out.insert(out.end(), format, format + sizeof format);
  PutU32(out, std::uint32_t(name_.size()));
  out.insert(out.end(), name_.begin(), name_.end());
  if (!WriteAll(fd, out.data(), out.size())) {
    Fail("handshake: cannot send ServerInit");
    return false;
  }
  return true;
}

// Each message must be consumed to its last byte, or the next read would take payload for a
// message type. The loop ends only with false, and Fail records a reason just for messages it
// refuses.
bool ScriptedRfbServer::ReadMessages(int fd) {
  const int wake = wakeFds_[0];
  for (;;) {
    std::uint8_t b[20];
    if (!ReadExact(fd, wake, b, 1)) return false;  // the viewer left or the server stops
    switch (b[0]) {
      case 0: {  // SetPixelFormat
        if (!ReadExact(fd, wake, b + 1, 19)) return false;
        // The format follows the type byte and three bytes of padding, so it fills bytes 4 to 19.
        const rfb::PixelFormat pf = rfb::PixelFormat::ReadFrom(std::span<const std::uint8_t, 16>(b + 4, 16));
        std::lock_guard<std::mutex> lock(mutex_);
        clientFormat_ = pf;
        break;
      }
      case 2: {  // SetEncodings
        if (!ReadExact(fd, wake, b + 1, 3)) return false;
        const std::size_t count = U16(b + 2);
        if (count > kMaxEncodings) {
          Fail("SetEncodings: too many encodings");
          return false;
        }
        std::vector<std::uint8_t> raw(count * 4);
        if (!ReadExact(fd, wake, raw.data(), raw.size())) return false;
        std::vector<std::int32_t> list;
        // Encodings are signed, as pseudo-encodings are negative: FF FF FF 11 becomes -239.
        for (std::size_t i = 0; i < count; ++i) list.push_back(std::int32_t(U32(&raw[i * 4])));
        std::lock_guard<std::mutex> lock(mutex_);
        // Each SetEncodings replaces the former list.
        encodings_ = std::move(list);
        break;
      }
      case 3: {  // FramebufferUpdateRequest
        if (!ReadExact(fd, wake, b + 1, 9)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(UpdateRequest{b[1] != 0, U16(b + 2), U16(b + 4), U16(b + 6), U16(b + 8)});
        changed_.notify_all();
        break;
      }
      case 4:  // KeyEvent
        if (!ReadExact(fd, wake, b + 1, 7)) return false;
        break;
      case 5:  // PointerEvent
        if (!ReadExact(fd, wake, b + 1, 5)) return false;
        break;
      case 6: {  // ClientCutText
        if (!ReadExact(fd, wake, b + 1, 7)) return false;
        const std::uint32_t length = U32(b + 4);
        if (length > kMaxCutText) {
          Fail("ClientCutText: too long");
          return false;
        }
        std::vector<std::uint8_t> text(length);
        if (!ReadExact(fd, wake, text.data(), text.size())) return false;
        break;
      }
      default:
        // The length of an unknown message is unknown too, so the next one cannot be found and the
        // connection ends.
        Fail("unknown client message " + std::to_string(b[0]));
        return false;
    }
  }
}

// The first error stays, as later ones are often its result. It locks mutex_, so callers must not
// hold it.
void ScriptedRfbServer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) error_ = what;
}

std::optional<UpdateRequest> ScriptedRfbServer::WaitForUpdateRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !requests_.empty() || clientGone_; })) return std::nullopt;
  // Requests queued before the viewer left are still handed out, oldest first; nothing is returned
  // only when the queue is empty.
  if (requests_.empty()) return std::nullopt;
  const UpdateRequest r = requests_.front();
  requests_.pop_front();
  return r;
}

rfb::PixelFormat ScriptedRfbServer::ClientFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clientFormat_;
}

std::vector<std::int32_t> ScriptedRfbServer::Encodings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return encodings_;
}

bool ScriptedRfbServer::HasEncoding(std::int32_t encoding) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(encodings_.begin(), encodings_.end(), encoding) != encodings_.end();
}

bool ScriptedRfbServer::Send(std::span<const std::uint8_t> bytes) {
  // Held for the whole write so that two messages cannot mix. mutex_ is held only to fetch the
  // descriptor, so the reader thread can still record messages while a send blocks.
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = clientFd_;
  }
  if (fd < 0) return false;
  if (WriteAll(fd, bytes.data(), bytes.size())) return true;
  Fail("send failed");
  return false;
}

void ScriptedRfbServer::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  // shutdown wakes the reader thread, and Run then closes the descriptor. sendMutex_ is not taken,
  // so this can also break off a blocked Send.
  if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
}

std::string ScriptedRfbServer::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

RgbImage ViewerPicture(std::span<const std::uint8_t> pixels, const rfb::PixelFormat& format, int width, int height) {
  const std::size_t bytes = format.bitsPerPixel / 8u;
  // Negative sizes count as 0, and 64 bits keep the product from overflowing int.
  const std::uint64_t count = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0));
  if (bytes == 0 || pixels.size() < count * bytes) throw std::invalid_argument("too few pixels for the picture");
  // Adding half of max rounds to the nearest value: 16 of 31 gives (4080 + 15) / 31 = 132. A
  // channel with max 0 gives 0 and avoids the division.
  const auto scale = [](std::uint32_t v, unsigned max) { return std::uint8_t(max == 0 ? 0 : (v * 255 + max / 2) / max); };
  RgbImage image;
  image.width = width;
  image.height = height;
  image.rgb.reserve(std::size_t(count) * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &pixels[i * bytes];
    std::uint32_t v = 0;
    // Builds the value from its lowest byte up. The bytes 12 34 give 0x1234 when big-endian, where
    // p[1] comes first, and 0x3412 otherwise.
    for (std::size_t b = 0; b < bytes; ++b) v |= std::uint32_t(p[format.bigEndian ? bytes - 1 - b : b]) << (8 * b);
    image.rgb.push_back(scale((v >> format.redShift) & format.redMax, format.redMax));
    image.rgb.push_back(scale((v >> format.greenShift) & format.greenMax, format.greenMax));
    image.rgb.push_back(scale((v >> format.blueShift) & format.blueMax, format.blueMax));
  }
  return image;
}

}  // namespace peers
