// Encoding and pseudo-encoding numbers (s32 on the wire), shared by the encoders and decoders.
// Negative numbers are written as their 32-bit pattern, as peers and captures show them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace rfb {

namespace detail {
constexpr std::int32_t EncodingPattern(std::uint32_t bits) { return std::bit_cast<std::int32_t>(bits); }
}  // namespace detail

// Rectangle encodings; the served side picks its encoder among these (and not CopyRect).
constexpr std::int32_t RawEncoding = 0;
constexpr std::int32_t CopyRectEncoding = 1;  // data: u16 source x, u16 source y
constexpr std::int32_t RREEncoding = 2;
constexpr std::int32_t CoRREEncoding = 4;
constexpr std::int32_t HextileEncoding = 5;
constexpr std::int32_t ZlibEncoding = 6;
constexpr std::int32_t TightEncoding = 7;
constexpr std::int32_t ZlibHexEncoding = 8;
constexpr std::int32_t UltraEncoding = 9;
constexpr std::int32_t ZRLEEncoding = 16;

// CopyRect data after the rectangle header.
constexpr std::size_t sz_CopyRectData = 4;
namespace CopyRectLayout {
constexpr std::size_t srcX = 0;  // u16
constexpr std::size_t srcY = 2;  // u16
}  // namespace CopyRectLayout

// Level pseudo-encodings: the base names level 0, base + n level n, up to PseudoLevelMax.
constexpr int PseudoLevelMax = 9;
constexpr std::int32_t CompressLevelPseudoEncoding = detail::EncodingPattern(0xFFFFFF00);
constexpr std::int32_t QualityLevelPseudoEncoding = detail::EncodingPattern(0xFFFFFFE0);

// Cursor shapes, two-colour and full-colour.
constexpr std::int32_t XCursorPseudoEncoding = detail::EncodingPattern(0xFFFFFF10);
constexpr std::int32_t RichCursorPseudoEncoding = detail::EncodingPattern(0xFFFFFF11);

// As a rectangle: all fields 0, no data, ends an update whose count is open.
constexpr std::int32_t LastRectPseudoEncoding = detail::EncodingPattern(0xFFFFFF20);
// As a rectangle: x = y = 0, width and height of the new framebuffer, no data.
constexpr std::int32_t NewFBSizePseudoEncoding = detail::EncodingPattern(0xFFFFFF21);

// The program's own cache, zlib-variant and queued-block rectangle kinds.
constexpr std::int32_t CacheEncoding = detail::EncodingPattern(0xFFFF0000);
constexpr std::int32_t CacheEnablePseudoEncoding = detail::EncodingPattern(0xFFFF0001);
constexpr std::int32_t XorZlibEncoding = detail::EncodingPattern(0xFFFF0002);
constexpr std::int32_t TwoColourZlibEncoding = detail::EncodingPattern(0xFFFF0003);
// Mask, a background pixel, then one pixel per set bit; decoded, never written by this server.
constexpr std::int32_t BackgroundMaskZlibEncoding = detail::EncodingPattern(0xFFFF0004);
constexpr std::int32_t SolidColourEncoding = detail::EncodingPattern(0xFFFF0005);
constexpr std::int32_t XorEnablePseudoEncoding = detail::EncodingPattern(0xFFFF0006);
constexpr std::int32_t CacheZipEncoding = detail::EncodingPattern(0xFFFF0007);
constexpr std::int32_t ZlibQueueEncoding = detail::EncodingPattern(0xFFFF0008);
constexpr std::int32_t UltraQueueEncoding = detail::EncodingPattern(0xFFFF0009);

}  // namespace rfb
