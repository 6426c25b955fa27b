// JPEG inside Tight: libjpeg reading from memory, with an error manager that returns control
// instead of ending the process.
#pragma once

#include <cstdint>
#include <span>

namespace decoders {

enum class JpegResult { kDrawn, kWrongSize, kBroken };

// Receives row `y` (top-down) of the image as width x 3 bytes red, green, blue.
using JpegRowSink = void (*)(void* context, int y, const std::uint8_t* rgb);

// Decodes `data`, which must be a width x height image of three components: kWrongSize (nothing
// delivered) when it is another image, kBroken when libjpeg fails or the data ends early (rows
// before the fault may have been delivered), else kDrawn after every row.
JpegResult DecodeJpeg(std::span<const std::uint8_t> data, int width, int height, JpegRowSink sink, void* context);

}  // namespace decoders
