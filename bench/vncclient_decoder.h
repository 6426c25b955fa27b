// libvncclient as a black-box decoder for the benchmarks: a client on an already connected socket
// whose other end serves the greeting, ServerInit and then framebuffer updates. Built apart from
// the project's include root, whose rfb/ folder would shadow the library's headers.
#pragma once

#include <cstdint>
#include <memory>

namespace vncclient {

class Decoder {
 public:
  // Takes the socket (closed with the client). The client's pixels go into frame, which holds
  // width x height 32-bit pixels of red shift 16, green 8, blue 0 and outlives the client.
  // Null when the greeting fails or the server's size is not width x height.
  static std::unique_ptr<Decoder> Open(int socket, int width, int height, std::uint8_t* frame);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads and handles one server message; false on failure.
  bool HandleMessage();

 private:
  explicit Decoder(void* client) : client_(client) {}
  void* client_;
};

}  // namespace vncclient
