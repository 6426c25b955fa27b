// Inflates a bounded count of compressed bytes taken from another input stream; one inflate
// state lives across every attached piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rdr/InStream.h"

struct z_stream_s;

namespace rdr {

class ZlibInStream : public InStream {
 public:
  ZlibInStream();
  ~ZlibInStream() override;

  std::size_t Position() const override;

  // Reads the next compressedBytes of source (not owned; must outlive the attachment).
  // Empties the window.
  void AttachSource(InStream* source, std::size_t compressedBytes);
  // Empties the window, inflates and throws away output until the attached compressed bytes
  // are all taken from the source, then detaches it.
  void DrainInput();

  // Large enough that zlib copies little of each call's output into its own window.
  static constexpr std::size_t kBufferSize = 256 * 1024;

 protected:
  std::size_t Overrun(std::size_t itemSize, std::size_t nItems) override;

 private:
  // One inflate call into the free room after the window; false when zlib could make no progress.
  bool InflateStep();
  void Inflate();
  void EmptyWindow();

  struct ZStreamDeleter {
    void operator()(z_stream_s* zs) const;
  };

  std::unique_ptr<std::uint8_t[]> buffer_;
  InStream* source_ = nullptr;
  std::size_t allowed_ = 0;  // compressed bytes still to be taken from source_
  std::unique_ptr<z_stream_s, ZStreamDeleter> zs_;
  std::size_t offset_ = 0;
};

}  // namespace rdr
