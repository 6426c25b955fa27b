// JPEG inside Tight: one libjpeg decompressor per connection reading from memory, with an error
// manager that returns control instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace decoders {

enum class JpegResult { kDrawn, kWrongSize, kBroken };

// Receives rows y to y + count - 1 (top-down) of the image: each width 32-bit pixels of the bytes
// blue, green, red and one of no meaning (libjpeg-turbo's own layout), `stride` pixels apart.
using JpegRowSink = void (*)(void* context, int y, int count, const std::uint32_t* rows, std::size_t stride);

// Made once and used for every image of a connection; a broken image leaves it ready for the next.
class JpegDecompressor {
 public:
  JpegDecompressor();
  ~JpegDecompressor();
  JpegDecompressor(const JpegDecompressor&) = delete;
  JpegDecompressor& operator=(const JpegDecompressor&) = delete;

  // Decodes `data`, which must be a width x height image of three components: kWrongSize (nothing
  // delivered) when it is another image, kBroken when libjpeg fails or the data ends early (rows
  // before the fault may have been delivered), else kDrawn after every row.
  // The rows are decoded into `out` (row y at out + y * outStride) when it is not null, and handed
  // to the sink there after each batch; else into a batch buffer kept from one image to the next.
  // Decoding into out may leave the row the data's end cut short in it.
  JpegResult Decode(std::span<const std::uint8_t> data, int width, int height, JpegRowSink sink, void* context,
                    std::uint32_t* out = nullptr, std::size_t outStride = 0);

  struct Parts;  // libjpeg's structures, apart from this header

 private:
  std::unique_ptr<Parts> m_parts;
  std::vector<std::uint32_t> m_rows;
};

}  // namespace decoders
