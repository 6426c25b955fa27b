// Generic piecewise copy into the room of an output stream.
#include "rdr/OutStream.h"

#include <cstring>

namespace rdr {

void OutStream::WriteBytes(const void* data, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    std::size_t n = RequireRoom(1, length);
    std::memcpy(ptr_, in, n);
    ptr_ += n;
    in += n;
    length -= n;
  }
}

}  // namespace rdr
