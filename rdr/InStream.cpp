// Generic piecewise copy and skip over the window of an input stream.
#include "rdr/InStream.h"

#include <cstring>

namespace rdr {

void InStream::ReadBytes(void* data, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (length > 0) {
    std::size_t n = RequireItems(1, length);
    std::memcpy(out, ptr_, n);
    ptr_ += n;
    out += n;
    length -= n;
  }
}

void InStream::Skip(std::size_t length) {
  while (length > 0) {
    std::size_t n = RequireItems(1, length);
    ptr_ += n;
    length -= n;
  }
}

}  // namespace rdr
