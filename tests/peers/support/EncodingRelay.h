// A loopback relay between a viewer and a server that rewrites the viewer's SetEncodings list,
// so a server that chooses by its own order among the listed encodings sends the one under test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace peers {

class EncodingRelay {
 public:
  // The list the server gets instead of the viewer's (never empty when called).
  using Narrow = std::function<std::vector<std::int32_t>(const std::vector<std::int32_t>& listed)>;

  // Listens on a free loopback port for one viewer; throws std::runtime_error without one.
  // Assumes VNC authentication at protocol 3.3 to 3.7.
  EncodingRelay(int serverPort, Narrow narrow);
  ~EncodingRelay();
  EncodingRelay(const EncodingRelay&) = delete;
  EncodingRelay& operator=(const EncodingRelay&) = delete;
  int port() const { return port_; }

 private:
  static bool ReadAll(int fd, std::uint8_t* p, std::size_t n);
  static bool WriteAll(int fd, const std::uint8_t* p, std::size_t n);
  bool Forward(std::size_t n);
  bool ForwardSetEncodings();
  void Run();

  int serverPort_;
  Narrow narrow_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> client_{-1}, server_{-1};
  std::thread thread_, back_;
};

}  // namespace peers
