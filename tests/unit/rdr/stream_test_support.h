// Test helpers for the byte streams: a real socket pair and python3's zlib as an independent peer.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace rdr_test {

using Bytes = std::vector<std::uint8_t>;

// A connected AF_UNIX stream pair: the stream reads `reader`, the test writes `writer`.
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int reader() const { return fds_[0]; }
  // Writes all bytes now; only for amounts the socket buffer takes without a reader.
  void Send(const Bytes& data);
  // Writes all bytes from a thread (joined by CloseWriter or the destructor).
  void SendInBackground(Bytes data);
  void CloseWriter();

 private:
  int fds_[2] = {-1, -1};
  std::thread sender_;
};

// Runs `python3 -c script` with input on stdin and returns its stdout; fails the test on a
// non-zero exit.
Bytes RunPython(const std::string& script, const Bytes& input);

// Deterministic data that compresses somewhat: runs and a byte counter mixed.
Bytes Pattern(std::size_t n, std::uint32_t seed);

// Big-endian length followed by bytes, as the protocol frames compressed pieces.
void AppendFramed(Bytes& out, const Bytes& piece);

}  // namespace rdr_test
