// Baseline JPEG compression of RGB rows into a bounded memory area, for Tight's lossy pieces.
// libjpeg's errors come back as a failed result; they never end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tightjpeg {

// Fills row y (width × 3 bytes: red, green, blue).
using RowSource = void (*)(const void* context, int y, std::uint8_t* rgb);

// The size of the JPEG image written at out's start, or 0 when it does not fit out or the
// library refused the image (a bad size, for one).
std::size_t Compress(int width, int height, int quality, RowSource rows, const void* context,
                     std::span<std::uint8_t> out);

// Where red, green and blue lie in a 4-byte pixel (the fourth byte is ignored).
enum class Layout { kRgbx, kBgrx, kXrgb, kXbgr };

// The same from 4-byte pixels handed to libjpeg as they are, rows `stride` bytes apart; pixels
// must hold height rows (the last one width × 4 bytes).
std::size_t CompressPixels(int width, int height, int quality, Layout layout, std::span<const std::uint8_t> pixels,
                           std::size_t stride, std::span<std::uint8_t> out);

// The same two with libjpeg's object and its settings kept from image to image (only the size
// changes between pieces of one kind); the same bytes as the functions above.
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::size_t Compress(int width, int height, int quality, RowSource rows, const void* context,
                       std::span<std::uint8_t> out);
  std::size_t CompressPixels(int width, int height, int quality, Layout layout, std::span<const std::uint8_t> pixels,
                             std::size_t stride, std::span<std::uint8_t> out);

  struct State;  // libjpeg's, inside TightJpeg.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tightjpeg
