// Conversion of screen pixels into a viewer's pixel format: lookup tables built from the two
// formats and one translate function per pair of pixel sizes (8, 16, 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rfb/PixelFormat.h"
#include "win/gdi/GdiTypes.h"

// The 8-bit true-colour format sent to a viewer that asks for a palette while the screen is
// true colour; the colour map it needs comes from vncEncoder::BuildRemotePalette.
inline constexpr rfb::PixelFormat BGR233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

// Entries of the translated pixel size, each in the low bits and already in the translated
// byte order. A pixel table has one entry per local pixel value; channel tables lie one after
// the other: red max + 1, green max + 1, blue max + 1 entries (local maxima).
using TranslationTable = std::vector<std::uint32_t>;

// Translates width × height pixels: src starts at the rectangle's first pixel, rows are
// srcRowBytes apart; dst receives the rows packed. False, with nothing written, when the
// rectangle does not fit src or dst, the formats' sizes are not the function's, or the table
// is too small for the local format.
using TranslateFn = bool (*)(const TranslationTable& table, const rfb::PixelFormat& in,
                             const rfb::PixelFormat& out, std::span<const std::uint8_t> src,
                             std::size_t srcRowBytes, std::span<std::uint8_t> dst, int width,
                             int height);

// Copies the pixels unchanged; the two formats must have the same size.
bool TranslateCopy(const TranslationTable& table, const rfb::PixelFormat& in,
                   const rfb::PixelFormat& out, std::span<const std::uint8_t> src,
                   std::size_t srcRowBytes, std::span<std::uint8_t> dst, int width, int height);

// The function for (local, translated) bits per pixel; null for a size other than 8, 16, 32.
TranslateFn PixelTableFunction(int inBitsPerPixel, int outBitsPerPixel);
TranslateFn ChannelTableFunction(int inBitsPerPixel, int outBitsPerPixel);
// True-colour formats whose channels have the same maxima on both sides: each channel only
// moves (and the bytes swap with the order), which ChannelMoveFunction's translators do without
// tables; they take an empty table and refuse formats this does not accept.
bool ChannelMovesServe(const rfb::PixelFormat& in, const rfb::PixelFormat& out);
TranslateFn ChannelMoveFunction(int inBitsPerPixel, int outBitsPerPixel);

// Builders; they throw std::bad_alloc when the table cannot be allocated and give an empty
// table for a local format they do not serve (more than 16 bits for a pixel table).
TranslationTable BuildTrueColourPixelTable(const rfb::PixelFormat& in, const rfb::PixelFormat& out);
TranslationTable BuildTrueColourChannelTables(const rfb::PixelFormat& in, const rfb::PixelFormat& out);
// From the screen's palette (at most 256 entries are used); the entries it lacks get the
// pattern red = bit 0, green = bit 1, blue = bit 2 of the index. Local format of 8 bits.
TranslationTable rfbInitColourMapSingleTable(std::span<const win::PALETTEENTRY> systemPalette,
                                             const rfb::PixelFormat& in, const rfb::PixelFormat& out);
