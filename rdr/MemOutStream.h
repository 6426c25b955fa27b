// Output into a growing memory buffer that the owner reads back (and empties between uses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rdr/OutStream.h"

namespace rdr {

class MemOutStream : public OutStream {
 public:
  explicit MemOutStream(std::size_t initialSize = 1024);

  // Reserves the whole length at once and copies it in one piece.
  void WriteBytes(const void* data, std::size_t length) override;
  std::size_t Length() const override { return static_cast<std::size_t>(ptr_ - buffer_.get()); }

  const std::uint8_t* Data() const { return buffer_.get(); }
  // Forgets what was written; the buffer keeps its size.
  void Clear() { ptr_ = buffer_.get(); }

 protected:
  // Grows to max(written + itemSize * nItems, twice the size); returns nItems.
  std::size_t Overrun(std::size_t itemSize, std::size_t nItems) override;

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace rdr
