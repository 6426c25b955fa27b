// A minimal RFB 3.3 server driven by a test: it serves one viewer and sends exactly the bytes the
// test hands it, so standard viewers can be used as independent decoders of our encoders.
//
// Usage: construct it with the screen size, the pixel format announced in ServerInit and the
// desktop name; it listens on 127.0.0.1 at a free port (Address() gives "127.0.0.1:PORT"). Start
// the viewer (e.g. rfbgrab) against it, then call WaitForUpdateRequest(): the handshake (no
// authentication) has been done by then, and the viewer's SetPixelFormat and SetEncodings, which
// it sends before its first request, are in ClientFormat() and Encodings(). Encode the screen in
// ClientFormat() and Send() a complete FramebufferUpdate message (FramebufferUpdateHeader() plus
// the encoded rectangles). ViewerPicture() turns the pixels the viewer should hold into the
// picture rfbgrab writes, for CompareImages with its PPM. Every wait is bounded by the given time-out; the destructor closes the
// connection and stops the server's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rfb/PixelFormat.h"
#include "tests/peers/support/Image.h"

namespace peers {

struct UpdateRequest {
  bool incremental = false;
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
};

class ScriptedRfbServer {
 public:
  // Throws std::runtime_error when no loopback port can be bound.
  // Listens on the given loopback address (127.0.0.2 is not this machine's own address to a viewer).
  ScriptedRfbServer(int width, int height, const rfb::PixelFormat& format, std::string name,
                    const char* address = "127.0.0.1");
  ~ScriptedRfbServer();
  ScriptedRfbServer(const ScriptedRfbServer&) = delete;
  ScriptedRfbServer& operator=(const ScriptedRfbServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next update request not yet returned; nothing after `timeout` or once the viewer is gone.
  std::optional<UpdateRequest> WaitForUpdateRequest(std::chrono::milliseconds timeout);
  // The viewer's last SetPixelFormat, or the ServerInit format if it sent none.
  rfb::PixelFormat ClientFormat() const;
  // The viewer's last SetEncodings list, in its order (signed, as pseudo-encodings are negative).
  std::vector<std::int32_t> Encodings() const;
  bool HasEncoding(std::int32_t encoding) const;
  // Writes bytes to the viewer; false when no viewer has finished the handshake or writing fails.
  bool Send(std::span<const std::uint8_t> bytes);
  // Ends the connection (the viewer sees the server go away).
  void Disconnect();
  // A message the server could not parse or an I/O error, empty while all went well.
  std::string Error() const;

  // FramebufferUpdate message header: type 0, padding, rectangle count (big-endian).
  static std::vector<std::uint8_t> FramebufferUpdateHeader(std::uint16_t rectangles);

 private:
  void Run();
  bool Handshake(int fd);
  bool ReadMessages(int fd);
  void Fail(const std::string& what);

  const int width_, height_;
  const rfb::PixelFormat serverFormat_;
  const std::string name_;
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFds_[2] = {-1, -1};  // a byte on [1] stops the thread

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int clientFd_ = -1;  // set once the handshake is done
  bool clientGone_ = false;
  rfb::PixelFormat clientFormat_;
  std::vector<std::int32_t> encodings_;
  std::deque<UpdateRequest> requests_;
  std::string error_;
  std::mutex sendMutex_;
  std::thread thread_;
};

// Pixels of `format` (rows of `width`, true colour) as rfbgrab's PPM shows them: each channel
// scaled to 0..255 with rounding. Throws std::invalid_argument when `pixels` is too short.
RgbImage ViewerPicture(std::span<const std::uint8_t> pixels, const rfb::PixelFormat& format, int width, int height);

}  // namespace peers
