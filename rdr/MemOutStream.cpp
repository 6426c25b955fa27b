// Growth of the memory output stream: at least doubling, so appends stay amortised linear.
#include "rdr/MemOutStream.h"

#include <cstdint>
#include <cstring>

#include "rdr/Exception.h"

namespace rdr {

// Keeps all output in one heap block that grows on demand. Writers fill it through ptr_; when room
// runs short, Overrun moves the content to a larger block, so a pointer from Data is stale after a
// write that grows it.
MemOutStream::MemOutStream(std::size_t initialSize)
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(initialSize)) {
  ptr_ = buffer_.get();
  end_ = ptr_ + initialSize;
}

void MemOutStream::WriteBytes(const void* data, std::size_t length) {
  if (length == 0) return;
  RequireRoom(length, 1);
  std::memcpy(ptr_, data, length);
  ptr_ += length;
}

std::size_t MemOutStream::Overrun(std::size_t itemSize, std::size_t nItems) {
  std::size_t length = Length();
  std::size_t size = static_cast<std::size_t>(end_ - buffer_.get());
  std::size_t needed = 0;
  if (__builtin_mul_overflow(itemSize, nItems, &needed) ||
      __builtin_add_overflow(needed, length, &needed)) {
    throw Exception("MemOutStream overrun: size overflow");
  }
  std::size_t doubled = size > SIZE_MAX / 2 ? SIZE_MAX : size * 2;
  // From 1024 bytes with 1000 written, 100 more give 2048, while 5000 more give exactly 6000.
  std::size_t newSize = needed > doubled ? needed : doubled;
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(newSize);
  if (length > 0) std::memcpy(grown.get(), buffer_.get(), length);
  // Frees the old block, so the copy comes first and both pointers are rebuilt afterwards.
  buffer_ = std::move(grown);
  ptr_ = buffer_.get() + length;
  end_ = buffer_.get() + newSize;
  return nItems;
}

}  // namespace rdr
