// Encoding of the window socket records and deadline-bounded reads and writes.
#include "win/ui/RemoteWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace win::detail {

namespace {

// Turns requests and replies into bytes and back, and moves bytes over a socket until a deadline.
// Numbers go lowest byte first, whatever the machine's order. A request is 56 fixed bytes and then
// its data; a reply is 24 and then class and title, so each encoder and its decoder must change
// together. Deadlines are absolute RealNowMs values, which lets a caller spend one limit across
// several WriteAll and ReadAll calls, both of which wait through WaitFor.
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bytes 78 56 34 12 (hex) give 0x12345678. The cast comes before the shift because a byte promoted
// to int could be shifted into the sign bit.
std::uint32_t Get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

std::uint64_t Get64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

constexpr int kIdleSliceMs = 20;

// Waits for the fd to be ready; false when the deadline passed or the wait failed.
bool WaitFor(int fd, short events, std::uint64_t deadlineMs, const std::function<void()>& idle) {
  for (;;) {
    // The time left is worked out anew each turn, so signals and idle slices do not stretch the
    // deadline. With 50 ms left and an idle function, the waits are about 20, 20 and 10 ms, less
    // what idle itself takes.
    const std::uint64_t now = RealNowMs();
    if (now >= deadlineMs) return false;
    std::uint64_t wait = deadlineMs - now;
    if (idle && wait > kIdleSliceMs) wait = kIdleSliceMs;
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(wait));
    if (rc < 0 && errno != EINTR) return false;
    // A hang-up or socket error also counts as ready; the caller's next send or recv then reports
    // it.
    if (rc > 0) return true;
    if (idle) idle();
  }
}

}  // namespace

std::string EncodeRequest(const RemoteRequest& request) {
  std::string out;
  out.reserve(kRequestHeaderSize + request.data.size());
  Put32(out, kRemoteMagic);
  Put32(out, static_cast<std::uint32_t>(request.kind));
  Put64(out, request.handle);
  Put32(out, request.message);
  Put32(out, request.timeoutMs);
  Put64(out, request.wParam);
  Put64(out, request.lParam);
  Put64(out, request.dwData);
  Put32(out, static_cast<std::uint32_t>(request.data.size()));
  // Fills the fixed part up to 56 bytes; the decoder refuses any other value here.
  Put32(out, 0);
  out.append(request.data.begin(), request.data.end());
  return out;
}

// Offsets follow the order of the Put calls in EncodeRequest. When it returns false, request may
// be partly filled and must not be used.
bool DecodeRequestHeader(const unsigned char* header, RemoteRequest& request, std::uint32_t& dataLength) {
  if (Get32(header) != kRemoteMagic) return false;
  const std::uint32_t kind = Get32(header + 4);
  // Checked before the cast, so that request.kind holds no value outside the known kinds.
  if (kind < 1 || kind > 3) return false;
  request.kind = static_cast<RemoteKind>(kind);
  request.handle = Get64(header + 8);
  request.message = Get32(header + 16);
  request.timeoutMs = Get32(header + 20);
  request.wParam = Get64(header + 24);
  request.lParam = Get64(header + 32);
  request.dwData = Get64(header + 40);
  dataLength = Get32(header + 48);
  if (Get32(header + 52) != 0) return false;
  if (dataLength > kMaxRemoteCopyData) return false;
  // Bytes come only with a sent WM_COPYDATA.
  if (dataLength != 0 && (request.kind != RemoteKind::Send || request.message != WM_COPYDATA)) return false;
  return true;
}

std::string EncodeReply(const RemoteReply& reply) {
  std::string out;
  // Long texts are cut, and the lengths sent are those after the cut; DecodeReplyHeader would
  // refuse the whole reply otherwise.
  const std::size_t classLength = reply.className.size() < kMaxRemoteText ? reply.className.size() : kMaxRemoteText;
  const std::size_t titleLength = reply.title.size() < kMaxRemoteText ? reply.title.size() : kMaxRemoteText;
  Put32(out, reply.status);
  Put32(out, reply.threadId);
  Put64(out, reply.result);
  Put32(out, static_cast<std::uint32_t>(classLength));
  Put32(out, static_cast<std::uint32_t>(titleLength));
  out.append(reply.className, 0, classLength);
  out.append(reply.title, 0, titleLength);
  return out;
}

bool DecodeReplyHeader(const unsigned char* header, RemoteReply& reply, std::uint32_t& classLength,
                       std::uint32_t& titleLength) {
  reply.status = Get32(header);
  reply.threadId = Get32(header + 4);
  reply.result = Get64(header + 8);
  classLength = Get32(header + 16);
  titleLength = Get32(header + 20);
  return classLength <= kMaxRemoteText && titleLength <= kMaxRemoteText;
}

// A steady clock, so setting the system time does not move a deadline. Its values mean nothing on
// another machine.
std::uint64_t RealNowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WriteAll(int fd, const void* data, std::size_t size, std::uint64_t deadlineMs) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. Sending is tried before waiting, so the deadline matters only once the socket's
    // buffer is full.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, deadlineMs, {})) continue;
    return false;
  }
  return true;
}

bool ReadAll(int fd, void* data, std::size_t size, std::uint64_t deadlineMs, const std::function<void()>& idle) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // Unlike WriteAll this waits first, so a deadline already past fails even when bytes are there
    // to read.
    if (!WaitFor(fd, POLLIN, deadlineMs, idle)) return false;
    const ssize_t n = recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // Readiness can prove false, so an empty read goes back to waiting. A close before size bytes
    // have come is a failure, even if part of them arrived.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;  // closed or failed
  }
  return true;
}

}  // namespace win::detail
