// Buffered input: readers take bytes straight from the window and call Overrun only when it runs short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdr {

class InStream {
 public:
  virtual ~InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;

  // Returns nItems when all are in the window, else the whole items there; refills (and may
  // block or throw) only when not even one item is there.
  std::size_t RequireItems(std::size_t itemSize, std::size_t nItems) {
    std::size_t avail = static_cast<std::size_t>(end_ - ptr_);
    if (itemSize > avail) return Overrun(itemSize, nItems);
    if (itemSize != 0 && nItems > avail / itemSize) nItems = avail / itemSize;
    return nItems;
  }

  std::uint8_t ReadU8() { return Take(1)[0]; }
  std::uint16_t ReadU16BE() {
    const std::uint8_t* p = Take(2);
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  std::uint32_t ReadU32BE() {
    const std::uint8_t* p = Take(4);
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  std::int32_t ReadS32BE() { return static_cast<std::int32_t>(ReadU32BE()); }
  std::uint16_t ReadU16LE() {
    const std::uint8_t* p = Take(2);
    return static_cast<std::uint16_t>(p[1] << 8 | p[0]);
  }
  std::uint32_t ReadU32LE() {
    const std::uint8_t* p = Take(4);
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }
  // Three bytes, first lowest, into bits 0-23.
  std::uint32_t ReadPixel24Low() {
    const std::uint8_t* p = Take(3);
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }
  // Three bytes, first lowest, into bits 8-31; bits 0-7 are zero.
  std::uint32_t ReadPixel24High() {
    const std::uint8_t* p = Take(3);
    return std::uint32_t{p[2]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 8;
  }

  void Skip(std::size_t length);
  virtual void ReadBytes(void* data, std::size_t length);

  // Bytes consumed so far.
  virtual std::size_t Position() const = 0;

 protected:
  InStream() = default;

  // Makes at least one item available in the window; returns min(nItems, whole items there).
  virtual std::size_t Overrun(std::size_t itemSize, std::size_t nItems) = 0;

  // The unread bytes: [ptr_, end_).
  const std::uint8_t* ptr_ = nullptr;
  const std::uint8_t* end_ = nullptr;

 private:
  const std::uint8_t* Take(std::size_t n) {
    RequireItems(n, 1);
    const std::uint8_t* p = ptr_;
    ptr_ += n;
    return p;
  }

  // Inflates straight out of its source's window.
  friend class ZlibInStream;
};

}  // namespace rdr
