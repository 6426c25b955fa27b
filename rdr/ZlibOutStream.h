// Deflates everything written into another output stream; Flush ends each piece with a sync flush.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rdr/OutStream.h"

struct z_stream_s;

namespace rdr {

class ZlibOutStream : public OutStream {
 public:
  ZlibOutStream();
  // Flushes into the underlying stream (which must still exist) and drops any failure.
  ~ZlibOutStream() override;

  // Not owned.
  void SetUnderlying(OutStream* underlying) { underlying_ = underlying; }

  // Uncompressed bytes written so far.
  std::size_t Length() const override;
  void Flush() override;

  static constexpr std::size_t kBufferSize = 16384;

 protected:
  std::size_t Overrun(std::size_t itemSize, std::size_t nItems) override;

 private:
  // Runs deflate over the input already set until a call leaves room in the underlying stream.
  void DeflateIntoUnderlying(int flush);

  struct ZStreamDeleter {
    void operator()(z_stream_s* zs) const;
  };

  std::unique_ptr<std::uint8_t[]> buffer_;
  OutStream* underlying_ = nullptr;
  std::unique_ptr<z_stream_s, ZStreamDeleter> zs_;
  std::size_t offset_ = 0;
  bool unflushed_ = false;  // deflate holds input taken without a flush
};

}  // namespace rdr
