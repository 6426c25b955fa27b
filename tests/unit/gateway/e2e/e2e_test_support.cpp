// Helpers of the channel tests; everything blocking here is bounded by kTestBound.
#include "e2e_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves the declaration of this variable to the program; the spawn below passes it on.
extern char** environ;

namespace e2e::test {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Two lowercase digits per byte, high half first, so 0x0a gives "0a" and the result is always
// twice as long as the input.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Each byte is 7 more than the one before, modulo 256, so lost or swapped neighbours show. Seed 3
// gives 3, 10, 17; the sequence repeats every 256 bytes, and the seed tells data sets apart.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

namespace {

// Takes digits in pairs; a single digit left at the end is ignored, and std::stoi throws if a pair
// does not start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace

HostPrivateKey TestHostKey() {
  const Bytes bytes = FromHex(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The array must have room for all 64 decoded bytes, as std::copy does not check.
  HostPrivateKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The public key is the second half of the private one, from byte 32 on, so the two test keys
// cannot drift apart.
PublicKey TestHostPublic() {
  const HostPrivateKey key = TestHostKey();
  PublicKey pub{};
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

// Returns void because ASSERT needs it. A failure only leaves this function, not the caller, which
// is why callers preset the descriptors to -1. Close-on-exec keeps the sockets from leaking into a
// spawned peer.
void SocketPair(int fds[2]) {
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
}

std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> StreamPair() {
  int fds[2] = {-1, -1};
  SocketPair(fds);
  return {std::make_unique<SocketStream>(fds[0]), std::make_unique<SocketStream>(fds[1])};
}

Drained ReadUntilError(Stream& stream, std::size_t limit) {
  Drained out;
  std::uint8_t buffer[1000];
  // The limit is checked between reads, so the result may pass it by up to 999 bytes. Reaching it
  // returns with the error unset.
  while (out.data.size() < limit) {
    IoResult r = stream.Read(buffer);
    // Bytes are kept before the error is looked at, so data that comes together with an error is
    // not lost.
    out.data.insert(out.data.end(), buffer, buffer + r.count);
    if (r.error) {
      out.error = r.error;
      return out;
    }
  }
  return out;
}

ConnPair Connect(std::unique_ptr<Stream> viewerRaw, std::unique_ptr<Stream> hostRaw, HandshakeOptions options) {
  // Taken before the streams are moved away, because the deadlines are set on them after the
  // handshake.
  Stream* viewerStream = viewerRaw.get();
  Stream* hostStream = hostRaw.get();
  // Each side waits for the other's message, so the host runs on its own thread while the viewer
  // uses this one.
  auto host = std::async(std::launch::async, [&] {
    return Server(std::move(hostRaw), kContext, TestHostKey(), options);
  });
  Handshake viewer = Client(std::move(viewerRaw), kContext, nullptr, options);
  Handshake served = host.get();
  // The pointer is used only if a Conn came back, since that Conn then keeps the stream alive.
  if (viewer.conn) viewerStream->SetDeadline(Clock::now() + kTestBound);
  if (served.conn) hostStream->SetDeadline(Clock::now() + kTestBound);
  return {std::move(viewer.conn), std::move(served.conn), viewer.error, served.error};
}

// Two socket pairs with the test in the middle: viewer at viewerSide[0], test at viewerSide[1] and
// hostSide[0], host at hostSide[1]. Nothing crosses unless the test copies it.
Intercepted ConnectIntercepted() {
  Intercepted out;
  int viewerSide[2] = {-1, -1}, hostSide[2] = {-1, -1};
  SocketPair(viewerSide);
  SocketPair(hostSide);
  out.fromViewer = std::make_unique<SocketStream>(viewerSide[1]);
  out.toHost = std::make_unique<SocketStream>(hostSide[0]);
  out.fromViewer->SetDeadline(Clock::now() + kTestBound);
  out.toHost->SetDeadline(Clock::now() + kTestBound);
  auto hostRaw = std::make_unique<SocketStream>(hostSide[1]);
  out.hostRaw = hostRaw.get();

  auto viewerRaw = std::make_unique<SocketStream>(viewerSide[0]);
  SocketStream* viewerStream = viewerRaw.get();
  auto viewer = std::async(std::launch::async, [raw = std::move(viewerRaw)]() mutable {
    return Client(std::move(raw), kContext, nullptr, {5s});
  });
  auto host = std::async(std::launch::async, [raw = std::move(hostRaw)]() mutable {
    return Server(std::move(raw), kContext, TestHostKey(), {5s});
  });
  Bytes hello(kHelloSize), reply(kReplySize);
  // The handshake is one hello and one reply, each of fixed size. The chain stops at the first
  // failure, and the result is checked only after both threads have finished.
  const bool relayed = !ReadFull(*out.fromViewer, hello).error && !out.toHost->Write(hello).error &&
                       !ReadFull(*out.toHost, reply).error && !out.fromViewer->Write(reply).error;
  Handshake v = viewer.get(), h = host.get();
  // The handshake cleared its deadlines; bound the waits of the test.
  if (v.conn) viewerStream->SetDeadline(Clock::now() + kTestBound);
  // hostRaw now points into the stream held by the host's Conn and is valid only as long as that
  // Conn.
  if (h.conn) out.hostRaw->SetDeadline(Clock::now() + kTestBound);
  EXPECT_TRUE(relayed);
  EXPECT_FALSE(v.error) << v.error.text();
  EXPECT_FALSE(h.error) << h.error.text();
  out.viewer = std::move(v.conn);
  out.host = std::move(h.conn);
  return out;
}

// Returns the record with its length prefix, or an empty result if the stream fails, ends early or
// announces too large a length.
Bytes ReadRawRecord(Stream& stream) {
  Bytes record(kLengthSize);
  if (ReadFull(stream, record).error) return {};
  // Widened before shifting: a first byte of 0x80 or more shifted by 24 would not fit in an int.
  const std::size_t length = std::size_t{record[0]} << 24 | std::size_t{record[1]} << 16 |
                             std::size_t{record[2]} << 8 | record[3];
  // Checked before resize, so a wrong length cannot ask for up to 4 GiB.
  if (length > kMaxRecordLength) return {};
  record.resize(kLengthSize + length);
  if (ReadFull(stream, std::span(record).subspan(kLengthSize)).error) return {};
  return record;
}

IoResult ShapedStream::Read(std::span<std::uint8_t> buffer) {
  return inner_->Read(buffer.first(std::min(buffer.size(), shape_.readChunk)));
}

IoResult ShapedStream::Write(std::span<const std::uint8_t> data) {
  // The budget spans all calls: each one uses up part of it, and at zero nothing more passes.
  const std::size_t passed = std::min(data.size(), shape_.bytesBeforeFailure);
  // The maximum value means no limit and must stay untouched, or it would turn into a very large
  // but finite budget.
  if (shape_.bytesBeforeFailure != std::numeric_limits<std::size_t>::max()) shape_.bytesBeforeFailure -= passed;
  std::size_t sent = 0;
  while (sent < passed) {
    IoResult r = inner_->Write(data.subspan(sent, std::min(passed - sent, shape_.writeChunk)));
    sent += r.count;
    if (r.error) return {sent, r.error};
  }
  // The allowed part has really been sent by now. With 5 bytes left and 8 given, 5 go out and the
  // result is a count of 5 with EPIPE.
  if (passed < data.size()) return {sent, Error::System("send", EPIPE)};
  return {sent, {}};
}

PeerProcess::PeerProcess(const std::vector<std::string>& args, int fd) {
  // dup2 onto the same number would keep close-on-exec; move such a socket away first.
  int source = fd == 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 10) : fd;
  std::vector<std::string> all{"/usr/bin/python3", std::string(HALVEK_SOURCE_DIR) + "/tests/unit/gateway/e2e/e2e_peer.py"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so that vector must not change until the spawn is done.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 lacks close-on-exec, so the child keeps the socket as descriptor 3.
  posix_spawn_file_actions_adddup2(&actions, source, 3);
  // posix_spawn returns its error number directly. With pid_ at -1, Wait returns at once.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Closes only the duplicate made here; the caller's fd stays open and remains the caller's to
  // close.
  if (source != fd) ::close(source);
}

PeerProcess::~PeerProcess() { Wait(); }

// Gives the exit code, 128 plus the signal number if a signal ended the child, or -1 if there was
// no child or it had to be killed for exceeding the bound.
int PeerProcess::Wait(std::chrono::milliseconds bound) {
  // Also keeps kill from being called with 0 or -1, which address whole groups of processes.
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + bound;
  int status = 0;
  while (Clock::now() < end) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Forgets the child once it is reaped, so the destructor's Wait cannot touch a process that
      // later gets the same number.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace e2e::test
