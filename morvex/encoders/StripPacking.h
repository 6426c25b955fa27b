// A rectangle encoded in strips of whole rows, the finished strips kept in dest behind each other
// so that they go out in few large sends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvex/vsocket.h"
#include "rdr/Exception.h"
#include "rfb/Rect.h"

namespace strips {

// What is pending is sent once it reaches this size.
inline constexpr std::size_t kPendingBytes = 256 * 1024;

// encode(strip, out) writes one strip into out and returns its bytes. A strip is given the room it
// would have at dest's start (room(raw) for raw pixel bytes), or what is pending is sent first; so
// it is before a strip that writesItself(raw) to the socket, which keeps the order on the wire. The
// strips but the last count in transmitted; the bytes left pending (the last strips) are returned
// for the caller to send. send(data, n) sends and throws on failure; when encode throws, the strips
// before it still go out, as whole rectangles. While the socket's bytes wait for the viewer, a strip
// with nothing pending before it is encoded straight into the socket's buffer (and counts).
template <class Send, class WritesItself, class Room, class Encode>
std::size_t EncodePacked(VSocket& socket, std::span<std::uint8_t> dest, const rfb::UpdateRect& rect, int stripHeight,
                         std::size_t bytesPerPixel, std::uint32_t& transmitted, Send send, WritesItself writesItself,
                         Room room, Encode encode) {
  std::size_t pending = 0;
  for (int top = rect.y1; top < rect.y2; top += stripHeight) {
    const rfb::UpdateRect strip(rect.x1, top, rect.x2, std::min(top + stripHeight, rect.y2));
    const std::size_t raw = std::size_t(strip.Area()) * bytesPerPixel;
    if (pending == 0 && !writesItself(raw)) {
      if (std::uint8_t* inPlace = socket.ReserveSend(room(raw))) {
        std::size_t n = 0;
        try {
          n = encode(strip, std::span<std::uint8_t>(inPlace, room(raw)));
        } catch (...) {
          (void)socket.CommitSend(0);
          throw;
        }
        if (!socket.CommitSend(n)) throw rdr::Exception("strip not sent to the viewer");
        transmitted += std::uint32_t(n);
        continue;
      }
    }
    if (pending != 0 && (writesItself(raw) || pending >= kPendingBytes || dest.size() - pending < room(raw))) {
      send(dest.data(), pending);
      pending = 0;
    }
    std::size_t n = 0;
    try {
      n = encode(strip, dest.subspan(pending));
    } catch (...) {
      if (pending != 0) (void)socket.QueueSend(dest.data(), pending);
      throw;
    }
    if (strip.y2 < rect.y2 && n != 0) transmitted += std::uint32_t(n);
    pending += n;
  }
  return pending;
}

}  // namespace strips
