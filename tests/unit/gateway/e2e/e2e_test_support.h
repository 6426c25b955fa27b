// Shared helpers of the channel tests: socket pairs, the fixed host identity, in-process handshakes, a
// channel whose viewer-to-host bytes pass through the test, a stream that reshapes I/O, the Python peer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/internal/e2e/handshake.h"
#include "gateway/internal/e2e/socket_stream.h"

namespace e2e::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr std::string_view kContext = "123456789";
// Bounds every wait of a test on its sockets.
inline constexpr auto kTestBound = 20s;

Bytes ToBytes(std::string_view text);
std::string ToText(const Bytes& bytes);
std::string Hex(std::span<const std::uint8_t> bytes);
Bytes Pattern(std::size_t size, std::uint8_t seed);

// The Ed25519 key pair of RFC 8032's first test vector.
HostPrivateKey TestHostKey();
PublicKey TestHostPublic();

// A connected pair of stream sockets, close-on-exec.
void SocketPair(int fds[2]);
std::pair<std::unique_ptr<SocketStream>, std::unique_ptr<SocketStream>> StreamPair();

struct Drained {
  Bytes data;
  Error error;
};
// Reads in small chunks until an error, at most limit bytes.
Drained ReadUntilError(Stream& stream, std::size_t limit = 1 << 20);

struct ConnPair {
  std::unique_ptr<Conn> viewer, host;
  Error viewerError, hostError;
};
// Runs both handshake sides at once over the given raw streams, then bounds their later waits by
// kTestBound (the handshake clears any deadline on its way out).
ConnPair Connect(std::unique_ptr<Stream> viewerRaw, std::unique_ptr<Stream> hostRaw,
                 HandshakeOptions options = {5s});

// A finished channel whose viewer-to-host records the test reads from fromViewer and writes, changed or
// not, to toHost; hostRaw is the host side's raw stream, for deadlines.
struct Intercepted {
  std::unique_ptr<Conn> viewer, host;
  std::unique_ptr<SocketStream> fromViewer, toHost;
  SocketStream* hostRaw = nullptr;
};
Intercepted ConnectIntercepted();
// One whole record as it travels: length and sealed body.
Bytes ReadRawRecord(Stream& stream);

// Reshapes the I/O of a stream: reads of at most readChunk bytes, writes passed on writeChunk bytes at a
// time, and writes failing once bytesBeforeFailure bytes went through (the write that crosses the mark
// passes its bytes before it, then fails).
class ShapedStream final : public Stream {
 public:
  struct Shape {
    std::size_t readChunk = std::numeric_limits<std::size_t>::max();
    std::size_t writeChunk = std::numeric_limits<std::size_t>::max();
    std::size_t bytesBeforeFailure = std::numeric_limits<std::size_t>::max();
  };
  ShapedStream(std::unique_ptr<Stream> inner, Shape shape) : inner_(std::move(inner)), shape_(shape) {}

  IoResult Read(std::span<std::uint8_t> buffer) override;
  IoResult Write(std::span<const std::uint8_t> data) override;
  Error Close() override { return inner_->Close(); }
  void SetDeadline(Deadline deadline) override { inner_->SetDeadline(deadline); }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }

 private:
  std::unique_ptr<Stream> inner_;
  Shape shape_;
};

// The Python peer as a child process with the socket fd as its fd 3.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, int fd);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status, or -1 when it had to be killed after the bound.
  int Wait(std::chrono::milliseconds bound = kTestBound);

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e::test
