// Cursor-shape tests' desktop: a cursor handle made by the test, drawn in the 32-bit screen
// format (0x00RRGGBB little-endian) as the image holds it, and what the encoder sends captured
// from a socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "morvex/encoders/vncEncoder.h"
#include "morvex/vncDesktop.h"
#include "morvex/vsocket.h"
#include "win/display/Cursor.h"

namespace enctest {

class CursorDesktop : public vncDesktop {
 public:
  win::HCURSOR cursor = nullptr;
  bool richFails = false;
  win::HCURSOR CurrentCursor() override { return cursor; }
  // Monochrome images draw their XOR mask (white) over black; colour ones drop the alpha.
  bool GetRichCursorData(std::uint8_t* dest, win::HCURSOR c, int width, int height) override {
    win::CursorImage image;
    if (richFails || !win::GetCursorImage(c, image) || image.width != width || image.height != height) return false;
    for (int i = 0; i < width * height; ++i) {
      const std::uint32_t v = image.monochrome ? (image.xorMask[i] ? 0xFFFFFF : 0) : image.argb[i] & 0xFFFFFF;
      for (int b = 0; b < 4; ++b) dest[i * 4 + b] = std::uint8_t(v >> (8 * b));
    }
    return true;
  }
};

// A VSocket joined to a plain descriptor that the test reads.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ok_ = socket.AttachHandle(fds[0]);
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  bool ok() const { return ok_; }

  // Everything written so far (waits up to 100 ms for more after each piece).
  std::vector<std::uint8_t> Received() {
    std::vector<std::uint8_t> out;
    for (int round = 0; round < 1000; ++round) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  VSocket socket;
  int peer = -1;

 private:
  bool ok_ = false;
};

}  // namespace enctest
