// The body shared by RRE rectangles and CoRRE tiles: translated pixels searched for
// subrectangles and written as count, background and records of 16- or 8-bit coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace subrects {

// Writes n (u32), the background pixel and the records after the 12-byte header at dest's start,
// from the width × height translated pixels in block (changed by the search). recordBytes is 8
// (u16 coordinates) or 4 (u8). Returns the bytes written after the header, or 0 when the form
// gives up (longer than raw, no room in dest, or a pixel size other than 1, 2, 4 bytes).
std::size_t WriteSubrectForm(std::span<std::uint8_t> block, int width, int height, std::size_t bytesPerPixel,
                             std::size_t recordBytes, std::span<std::uint8_t> dest);

}  // namespace subrects
