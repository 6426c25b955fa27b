// Buffered output: writers fill the window's room directly and call Overrun only when it runs short.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdr {

class OutStream {
 public:
  virtual ~OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;

  // The mirror of InStream::RequireItems: room for nItems, or for as many whole items as fit.
  std::size_t RequireRoom(std::size_t itemSize, std::size_t nItems) {
    std::size_t room = static_cast<std::size_t>(end_ - ptr_);
    if (itemSize > room) return Overrun(itemSize, nItems);
    if (itemSize != 0 && nItems > room / itemSize) nItems = room / itemSize;
    return nItems;
  }

  void WriteU8(std::uint8_t v) { Put(1)[0] = v; }
  void WriteU16BE(std::uint16_t v) {
    std::uint8_t* p = Put(2);
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  void WriteU32BE(std::uint32_t v) {
    std::uint8_t* p = Put(4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  }
  void WriteS32BE(std::int32_t v) { WriteU32BE(static_cast<std::uint32_t>(v)); }
  void WriteU16LE(std::uint16_t v) {
    std::uint8_t* p = Put(2);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
  void WriteU32LE(std::uint32_t v) {
    std::uint8_t* p = Put(4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Bits 0-23, lowest byte first.
  void WritePixel24Low(std::uint32_t v) {
    std::uint8_t* p = Put(3);
    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Bits 8-31, lowest of them first.
  void WritePixel24High(std::uint32_t v) {
    std::uint8_t* p = Put(3);
    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 + 8 * i));
  }

  virtual void WriteBytes(const void* data, std::size_t length);

  // Bytes written so far.
  virtual std::size_t Length() const = 0;
  virtual void Flush() {}

 protected:
  OutStream() = default;

  // Makes room for at least one item; returns min(nItems, whole items that fit).
  virtual std::size_t Overrun(std::size_t itemSize, std::size_t nItems) = 0;

  // The room not yet written: [ptr_, end_).
  std::uint8_t* ptr_ = nullptr;
  std::uint8_t* end_ = nullptr;

 private:
  std::uint8_t* Put(std::size_t n) {
    RequireRoom(n, 1);
    std::uint8_t* p = ptr_;
    ptr_ += n;
    return p;
  }

  // Deflates straight into its underlying stream's room.
  friend class ZlibOutStream;
};

}  // namespace rdr
