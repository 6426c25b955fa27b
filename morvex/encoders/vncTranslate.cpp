// Table-driven pixel translation: one or three look-ups per pixel, pixel sizes as template
// parameters behind the (local size, translated size) tables.
#include "morvex/encoders/vncTranslate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <immintrin.h>

#include "morvex/vncLog.h"

namespace {

// Shifts come from the viewer's format: anything beyond the pixel's width moves all bits out.
constexpr std::uint32_t ShiftLeft(std::uint64_t v, unsigned shift) {
  // Shifting by the operand's full width or more is undefined in C++, hence the guard. The 64-bit
  // operand lets the cast drop bits that move past bit 31.
  return shift >= 32 ? 0 : std::uint32_t(v << shift);
}
constexpr std::uint32_t ShiftRight(std::uint32_t v, unsigned shift) { return shift >= 32 ? 0 : v >> shift; }

// Local component i (0..localMax) scaled to the translated maximum, rounded to nearest.
constexpr std::uint64_t Scale(std::uint64_t i, std::uint64_t localMax, std::uint64_t outMax) {
  // A channel with maximum 0 holds no value but 0, and dividing by that maximum must be avoided.
  if (localMax == 0) return 0;
  // Adding half the divisor rounds: 16 of 31 scaled to 255 is (4080 + 15) / 31 = 132, where plain
  // division would give 131.
  return (i * outMax + localMax / 2) / localMax;
}

// Local pixels are read in the host's order; a one-byte screen format has no order of its own.
bool BigEndian(const rfb::PixelFormat& pf) {
  // Counting one-byte pixels as host order means that entries built for them are swapped just when
  // the viewer's order differs from the host's.
  return pf.bitsPerPixel == 8 ? std::endian::native == std::endian::big : pf.bigEndian != 0;
}

// An entry cut to the translated size, byte-swapped when the byte orders differ.
std::uint32_t Entry(std::uint32_t v, const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  // Swapping while the table is built spares the pixel loops that work: 0x1234 is stored as
  // 0x3412, and a plain host-order store then puts the bytes in the viewer's order.
  const bool swap = BigEndian(in) != (out.bigEndian != 0);
  switch (out.bitsPerPixel) {
    case 8: return v & 0xFF;
    case 16: return swap ? ((v & 0xFF) << 8 | (v >> 8 & 0xFF)) : (v & 0xFFFF);
    default: return swap ? (v << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | v >> 24) : v;
  }
}

// The rectangle's rows lie inside src and its packed output inside dst.
bool Fits(std::size_t srcSize, std::size_t srcRowBytes, std::size_t inBytes, std::size_t dstSize,
          std::size_t outBytes, int width, int height) {
  // The bounds check that lets the loops below run on raw pointers. Negative sides are refused and
  // an empty rectangle fits whatever the buffers hold.
  if (width < 0 || height < 0) return false;
  if (width == 0 || height == 0) return true;
  const std::uint64_t row = std::uint64_t(width) * inBytes;
  if (row > srcSize) return false;
  if (height > 1) {
    if (srcRowBytes < row) return false;  // rows would overlap
    // The last row needs its pixels but not its padding. With 40-byte rows every 64 bytes and
    // height 3, 168 bytes are enough: (168 - 40) / 64 = 2. Dividing instead of multiplying keeps a
    // huge row length from overflowing.
    if (std::uint64_t(height - 1) > (srcSize - row) / srcRowBytes) return false;
  }
  return std::uint64_t(width) * std::uint64_t(height) * outBytes <= dstSize;
}

// Copies the bytes because a pixel may start at an address not aligned for T, where reading
// through a cast pointer would be undefined.
template <typename T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes in host order, so v must already be swapped for the viewer.
template <typename T>
void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Translates with one look-up per pixel. The formats are checked against the template sizes at
// each call, so a function kept from an earlier pair of formats returns false instead of
// misreading pixels.
template <typename IN, typename OUT>
bool TranslateByPixelTable(const TranslationTable& table, const rfb::PixelFormat& in,
                           const rfb::PixelFormat& out, std::span<const std::uint8_t> src,
                           std::size_t srcRowBytes, std::span<std::uint8_t> dst, int width, int height) {
  if (in.bitsPerPixel != sizeof(IN) * 8 || out.bitsPerPixel != sizeof(OUT) * 8) return false;
  // The 32-bit local instances fill their places in kPixelTableFns but refuse each call, since a
  // table by pixel value would need 2^32 entries. For 8 and 16 bits the table must cover each
  // possible value, so the loop needs no index check.
  if (sizeof(IN) > 2 || table.size() < (std::size_t(1) << (sizeof(IN) * 8))) return false;
  if (!Fits(src.size(), srcRowBytes, sizeof(IN), dst.size(), sizeof(OUT), width, height)) return false;
  std::uint8_t* o = dst.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = src.data() + std::size_t(y) * srcRowBytes;
    for (int x = 0; x < width; ++x, s += sizeof(IN), o += sizeof(OUT))
      Store<OUT>(o, OUT(table[Load<IN>(s)]));
  }
  return true;
}

// Translates by splitting a pixel into its channels and or-ing three look-ups. It needs the layout
// BuildTrueColourChannelTables makes: red, green and blue entries one after the other in a single
// table.
template <typename IN, typename OUT>
bool TranslateByChannelTables(const TranslationTable& table, const rfb::PixelFormat& in,
                              const rfb::PixelFormat& out, std::span<const std::uint8_t> src,
                              std::size_t srcRowBytes, std::span<std::uint8_t> dst, int width, int height) {
  if (in.bitsPerPixel != sizeof(IN) * 8 || out.bitsPerPixel != sizeof(OUT) * 8) return false;
  const std::size_t redCount = std::size_t(in.redMax) + 1, greenCount = std::size_t(in.greenMax) + 1;
  // Each channel has one entry more than its maximum. Maxima 31, 63 and 31 need 32 + 64 + 32 = 128
  // entries, with green starting at 32 and blue at 96.
  if (table.size() < redCount + greenCount + in.blueMax + 1) return false;
  if (!Fits(src.size(), srcRowBytes, sizeof(IN), dst.size(), sizeof(OUT), width, height)) return false;
  const std::uint32_t* red = table.data();
  const std::uint32_t* green = red + redCount;
  const std::uint32_t* blue = green + greenCount;
  std::uint8_t* o = dst.data();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = src.data() + std::size_t(y) * srcRowBytes;
    for (int x = 0; x < width; ++x, s += sizeof(IN), o += sizeof(OUT)) {
      const std::uint32_t p = Load<IN>(s);
      // Masking with the maximum keeps each index inside its own part of the table. The entries
      // are already shifted and swapped, and swapping moves whole bytes, so or-ing swapped parts
      // gives the swapped pixel.
      Store<OUT>(o, OUT(red[ShiftRight(p, in.redShift) & in.redMax] |
                        green[ShiftRight(p, in.greenShift) & in.greenMax] |
                        blue[ShiftRight(p, in.blueShift) & in.blueMax]));
    }
  }
  return true;
}

template <typename T>
T Swapped(T v) {
  // The operand is promoted to int before shifting, so the cast is what cuts the bits above 16.
  if constexpr (sizeof(T) == 2) return T(v << 8 | v >> 8);
  if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
  return v;
}

// Channels of equal maxima only move: a shift and a mask each, no look-up, so the loop
// vectorises. The same pixels as the channel tables give, since scaling a channel to its own
// maximum keeps it.
template <typename IN, typename OUT, bool SWAP>
[[gnu::always_inline]] inline void MoveChannelRowsBody(const rfb::PixelFormat& in, const rfb::PixelFormat& out,
                                                       const std::uint8_t* src, std::size_t srcRowBytes,
                                                       std::uint8_t* dst, int width, int height) {
  // The formats are read into locals because byte stores through dst may alias them, which would
  // force a reload for each pixel and hinder vectorising.
  const unsigned rIn = in.redShift, gIn = in.greenShift, bIn = in.blueShift;
  const unsigned rOut = out.redShift, gOut = out.greenShift, bOut = out.blueShift;
  const std::uint32_t rMax = in.redMax, gMax = in.greenMax, bMax = in.blueMax;
  // Output rows are packed without padding, while the input advances by its own row length.
  const std::size_t rowOut = std::size_t(width) * sizeof(OUT);
  for (int y = 0; y < height; ++y, src += srcRowBytes, dst += rowOut) {
    const std::uint8_t* s = src;
    std::uint8_t* o = dst;
    for (int x = 0; x < width; ++x, s += sizeof(IN), o += sizeof(OUT)) {
      const std::uint32_t p = Load<IN>(s);
      // These shifts have no guard, so callers must have passed ChannelMovesServe first. Moving
      // channels from shifts 16, 8, 0 to 0, 8, 16 turns 0x00112233 into 0x00332211.
      const OUT v = OUT(((p >> rIn) & rMax) << rOut | ((p >> gIn) & gMax) << gOut | ((p >> bIn) & bMax) << bOut);
      Store<OUT>(o, SWAP ? Swapped(v) : v);
    }
  }
}

// The forced inlining compiles the shared body separately in this function and in the AVX2 one,
// each for its own instruction set.
template <typename IN, typename OUT, bool SWAP>
void MoveChannelRowsBase(const rfb::PixelFormat& in, const rfb::PixelFormat& out, const std::uint8_t* src,
                         std::size_t srcRowBytes, std::uint8_t* dst, int width, int height) {
  MoveChannelRowsBody<IN, OUT, SWAP>(in, out, src, srcRowBytes, dst, width, height);
}

// The same loop in wider vectors, for processors that have them.
template <typename IN, typename OUT, bool SWAP>
[[gnu::target("avx2")]] void MoveChannelRowsAvx2(const rfb::PixelFormat& in, const rfb::PixelFormat& out,
                                                 const std::uint8_t* src, std::size_t srcRowBytes,
                                                 std::uint8_t* dst, int width, int height) {
  MoveChannelRowsBody<IN, OUT, SWAP>(in, out, src, srcRowBytes, dst, width, height);
}

// The processor is asked once and the answer kept. It must be true before either AVX2 function is
// called, or the program would stop on an unknown instruction.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// 32-bit pixels whose channels are whole bytes only have their bytes moved: order[j] is the
// input byte that output byte j takes, 0x80 for none. Found by moving one pixel of distinct bytes.
template <bool SWAP>
bool ByteOrderOf(const rfb::PixelFormat& in, const rfb::PixelFormat& out, std::array<std::uint8_t, 4>& order) {
  // A channel is a whole byte when its maximum is 255 and it starts on a byte boundary; 10-bit
  // channels, for example, fail here and take the general loop.
  const auto whole = [](std::uint32_t max, unsigned shift) { return max == 255 && shift % 8 == 0; };
  if (!whole(in.redMax, in.redShift) || !whole(in.greenMax, in.greenShift) || !whole(in.blueMax, in.blueShift) ||
      !whole(out.redMax, out.redShift) || !whole(out.greenMax, out.greenShift) || !whole(out.blueMax, out.blueShift))
    return false;
  // Two channels in one output byte are or-ed, which no byte move gives.
  if (out.redShift == out.greenShift || out.redShift == out.blueShift || out.greenShift == out.blueShift) return false;
  // The probe has no zero byte, so a zero in the result can only mean that no channel fills that
  // byte. Working on bytes in memory covers host order and SWAP too. On a little-endian host
  // without a swap, exchanging shifts 16 and 0 gives 3, 2, 1, 0, hence order 2, 1, 0, 0x80.
  const std::uint8_t probe[4] = {1, 2, 3, 4};
  std::uint8_t moved[4];
  MoveChannelRowsBody<std::uint32_t, std::uint32_t, SWAP>(in, out, probe, sizeof probe, moved, 1, 1);
  for (int j = 0; j < 4; ++j) {
    if (moved[j] > 4) return false;
    order[std::size_t(j)] = moved[j] == 0 ? 0x80 : std::uint8_t(moved[j] - 1);
  }
  return true;
}

// One byte shuffle per eight pixels.
[[gnu::target("avx2")]] void ShuffleBytesAvx2(const std::array<std::uint8_t, 4>& order, const std::uint8_t* src,
                                              std::size_t srcRowBytes, std::uint8_t* dst, int width, int height) {
  alignas(32) std::uint8_t lanes[32];
  // The AVX2 shuffle works within each 16-byte half, so indexes restart in the upper one. For i =
  // 21 and k = 1 the index is 4 + 1 = 5, which there means source byte 21. An index of 0x80 makes
  // the shuffle write zero.
  for (int i = 0; i < 32; ++i) {
    const std::uint8_t k = order[std::size_t(i % 4)];
    lanes[i] = k == 0x80 ? k : std::uint8_t(i % 16 / 4 * 4 + k);
  }
  const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
  const std::size_t rowOut = std::size_t(width) * 4;
  for (int y = 0; y < height; ++y, src += srcRowBytes, dst += rowOut) {
    int x = 0;
    // Stopping at whole groups of eight keeps loads and stores inside the row. They are the
    // unaligned kind, as rows may start at any address.
    for (; x + 8 <= width; x += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + std::size_t(x) * 4));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + std::size_t(x) * 4), _mm256_shuffle_epi8(v, mask));
    }
    // The remaining pixels are moved byte by byte with the same order: width 19 takes two groups
    // of eight and then three single pixels.
    for (; x < width; ++x)
      for (std::size_t j = 0; j < 4; ++j)
        dst[std::size_t(x) * 4 + j] = order[j] == 0x80 ? 0 : src[std::size_t(x) * 4 + order[j]];
  }
}

template <typename IN, typename OUT, bool SWAP>
void MoveChannelRows(const rfb::PixelFormat& in, const rfb::PixelFormat& out, const std::uint8_t* src,
                     std::size_t srcRowBytes, std::uint8_t* dst, int width, int height) {
  // Picks the fastest loop that fits. The shuffle needs four-byte pixels on both sides and
  // whole-byte channels; otherwise the shift-and-mask loop runs, in the widest form the processor
  // allows.
  if constexpr (sizeof(IN) == 4 && sizeof(OUT) == 4) {
    std::array<std::uint8_t, 4> order;
    if (HasAvx2() && ByteOrderOf<SWAP>(in, out, order))
      return ShuffleBytesAvx2(order, src, srcRowBytes, dst, width, height);
  }
  if (HasAvx2())
    MoveChannelRowsAvx2<IN, OUT, SWAP>(in, out, src, srcRowBytes, dst, width, height);
  else
    MoveChannelRowsBase<IN, OUT, SWAP>(in, out, src, srcRowBytes, dst, width, height);
}

// The table parameter is unused and there so that the signature matches TranslateFn, letting these
// functions stand in for the look-up ones.
template <typename IN, typename OUT>
bool TranslateByChannelMoves(const TranslationTable&, const rfb::PixelFormat& in, const rfb::PixelFormat& out,
                             std::span<const std::uint8_t> src, std::size_t srcRowBytes, std::span<std::uint8_t> dst,
                             int width, int height) {
  if (in.bitsPerPixel != sizeof(IN) * 8 || out.bitsPerPixel != sizeof(OUT) * 8) return false;
  // Checked at each call because the loops shift without guards and keep the local maxima; a
  // format that fails must go through a table.
  if (!ChannelMovesServe(in, out)) return false;
  if (!Fits(src.size(), srcRowBytes, sizeof(IN), dst.size(), sizeof(OUT), width, height)) return false;
  if (width == 0 || height == 0) return true;
  // A one-byte result has no byte order, so it is never swapped. For larger results SWAP becomes a
  // template argument, which keeps the decision out of the pixel loop.
  if (sizeof(OUT) > 1 && BigEndian(in) != (out.bigEndian != 0))
    MoveChannelRows<IN, OUT, true>(in, out, src.data(), srcRowBytes, dst.data(), width, height);
  else
    MoveChannelRows<IN, OUT, false>(in, out, src.data(), srcRowBytes, dst.data(), width, height);
  return true;
}

// Indexed by local size / 16 × 3 + translated size / 16.
constexpr std::array<TranslateFn, 9> kPixelTableFns = {
    TranslateByPixelTable<std::uint8_t, std::uint8_t>,   TranslateByPixelTable<std::uint8_t, std::uint16_t>,
    TranslateByPixelTable<std::uint8_t, std::uint32_t>,  TranslateByPixelTable<std::uint16_t, std::uint8_t>,
    TranslateByPixelTable<std::uint16_t, std::uint16_t>, TranslateByPixelTable<std::uint16_t, std::uint32_t>,
    TranslateByPixelTable<std::uint32_t, std::uint8_t>,  TranslateByPixelTable<std::uint32_t, std::uint16_t>,
    TranslateByPixelTable<std::uint32_t, std::uint32_t>};
// Must keep the order of kPixelTableFns, because Select computes one index for whichever array it
// is given.
constexpr std::array<TranslateFn, 9> kChannelTableFns = {
    TranslateByChannelTables<std::uint8_t, std::uint8_t>,   TranslateByChannelTables<std::uint8_t, std::uint16_t>,
    TranslateByChannelTables<std::uint8_t, std::uint32_t>,  TranslateByChannelTables<std::uint16_t, std::uint8_t>,
    TranslateByChannelTables<std::uint16_t, std::uint16_t>, TranslateByChannelTables<std::uint16_t, std::uint32_t>,
    TranslateByChannelTables<std::uint32_t, std::uint8_t>,  TranslateByChannelTables<std::uint32_t, std::uint16_t>,
    TranslateByChannelTables<std::uint32_t, std::uint32_t>};

constexpr std::array<TranslateFn, 9> kChannelMoveFns = {
    TranslateByChannelMoves<std::uint8_t, std::uint8_t>,   TranslateByChannelMoves<std::uint8_t, std::uint16_t>,
    TranslateByChannelMoves<std::uint8_t, std::uint32_t>,  TranslateByChannelMoves<std::uint16_t, std::uint8_t>,
    TranslateByChannelMoves<std::uint16_t, std::uint16_t>, TranslateByChannelMoves<std::uint16_t, std::uint32_t>,
    TranslateByChannelMoves<std::uint32_t, std::uint8_t>,  TranslateByChannelMoves<std::uint32_t, std::uint16_t>,
    TranslateByChannelMoves<std::uint32_t, std::uint32_t>};

bool SupportedSize(int bits) { return bits == 8 || bits == 16 || bits == 32; }

// Returns null for an unsupported size. That test has to come first: 24 / 16 is 1, so 24 bits
// would otherwise pick a 16-bit function.
TranslateFn Select(const std::array<TranslateFn, 9>& fns, int inBits, int outBits) {
  if (!SupportedSize(inBits) || !SupportedSize(outBits)) return nullptr;
  // Integer division turns 8, 16 and 32 into 0, 1 and 2, so 16 to 32 bits gives 1 × 3 + 2 = 5.
  return fns[std::size_t(inBits / 16 * 3 + outBits / 16)];
}

}  // namespace

// Compares pixel sizes but not channel layouts, so it must be chosen only for formats that are the
// same. The encoder also compares its stored function with this one to learn that pixels pass
// unchanged.
bool TranslateCopy(const TranslationTable&, const rfb::PixelFormat& in, const rfb::PixelFormat& out,
                   std::span<const std::uint8_t> src, std::size_t srcRowBytes, std::span<std::uint8_t> dst,
                   int width, int height) {
  if (!SupportedSize(in.bitsPerPixel) || in.bitsPerPixel != out.bitsPerPixel) return false;
  const std::size_t bytes = in.bitsPerPixel / 8;
  if (!Fits(src.size(), srcRowBytes, bytes, dst.size(), bytes, width, height)) return false;
  // Copies row by row because the source rows may carry padding or belong to a wider picture,
  // while the output is packed.
  const std::size_t row = std::size_t(width) * bytes;
  for (int y = 0; y < height; ++y)
    std::memcpy(dst.data() + std::size_t(y) * row, src.data() + std::size_t(y) * srcRowBytes, row);
  return true;
}

// A 32-bit local size does yield a function, but one that refuses each call; such screens need the
// channel tables or moves.
TranslateFn PixelTableFunction(int inBitsPerPixel, int outBitsPerPixel) {
  return Select(kPixelTableFns, inBitsPerPixel, outBitsPerPixel);
}

// Serves 32-bit screens as well, since the table grows with the channel maxima and not with the
// pixel size: three 8-bit channels take 768 entries.
TranslateFn ChannelTableFunction(int inBitsPerPixel, int outBitsPerPixel) {
  return Select(kChannelTableFns, inBitsPerPixel, outBitsPerPixel);
}

bool ChannelMovesServe(const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  if (!in.trueColour || !out.trueColour || !SupportedSize(in.bitsPerPixel) || !SupportedSize(out.bitsPerPixel))
    return false;
  // With unequal maxima the values would need scaling, which a shift and mask cannot do.
  if (in.redMax != out.redMax || in.greenMax != out.greenMax || in.blueMax != out.blueMax) return false;
  // Every channel, mask and shift included, lies inside both pixels.
  const auto fits = [](std::uint32_t max, unsigned shift, int bits) {
    // A maximum of 31 at shift 11 gives 63488, below 65536, and fits 16 bits; at shift 12 it gives
    // 126976 and is refused. The shift is tested first so that the 64-bit shift stays defined.
    return shift < unsigned(bits) && (std::uint64_t(max) << shift) < (std::uint64_t(1) << bits);
  };
  return fits(in.redMax, in.redShift, in.bitsPerPixel) && fits(in.greenMax, in.greenShift, in.bitsPerPixel) &&
         fits(in.blueMax, in.blueShift, in.bitsPerPixel) && fits(out.redMax, out.redShift, out.bitsPerPixel) &&
         fits(out.greenMax, out.greenShift, out.bitsPerPixel) && fits(out.blueMax, out.blueShift, out.bitsPerPixel);
}

TranslateFn ChannelMoveFunction(int inBitsPerPixel, int outBitsPerPixel) {
  return Select(kChannelMoveFns, inBitsPerPixel, outBitsPerPixel);
}

TranslationTable BuildTrueColourPixelTable(const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  // An empty table is the refusal; TranslateByPixelTable then finds it too small and returns
  // false.
  if (in.bitsPerPixel > 16) return {};
  TranslationTable table(std::size_t(1) << in.bitsPerPixel);
  // The index is the local pixel value itself. For a 5-6-5 screen, 0xF800 has red 31, which scales
  // to 7 when the viewer's red maximum is 7.
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const std::uint32_t v =
        ShiftLeft(Scale(ShiftRight(i, in.redShift) & in.redMax, in.redMax, out.redMax), out.redShift) |
        ShiftLeft(Scale(ShiftRight(i, in.greenShift) & in.greenMax, in.greenMax, out.greenMax), out.greenShift) |
        ShiftLeft(Scale(ShiftRight(i, in.blueShift) & in.blueMax, in.blueMax, out.blueMax), out.blueShift);
    table[i] = Entry(v, in, out);
  }
  return table;
}

TranslationTable BuildTrueColourChannelTables(const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  TranslationTable table;
  // The 3 counts the entry for value 0 in each channel.
  table.reserve(std::size_t(in.redMax) + in.greenMax + in.blueMax + 3);
  const auto channel = [&](std::uint16_t localMax, std::uint16_t outMax, std::uint8_t outShift) {
    // The counter is wider than the maximum on purpose: a 16-bit one would wrap at 65535 and the
    // loop would not end.
    for (std::uint32_t i = 0; i <= localMax; ++i)
      table.push_back(Entry(ShiftLeft(Scale(i, localMax, outMax), outShift), in, out));
  };
  // Red, green, blue is the order TranslateByChannelTables uses to find where each part starts, so
  // the two must change together.
  channel(in.redMax, out.redMax, out.redShift);
  channel(in.greenMax, out.greenMax, out.greenShift);
  channel(in.blueMax, out.blueMax, out.blueShift);
  return table;
}

TranslationTable rfbInitColourMapSingleTable(std::span<const win::PALETTEENTRY> systemPalette,
                                             const rfb::PixelFormat& in, const rfb::PixelFormat& out) {
  vnclog.Print(LL_ALL, VNCLOG("rfbInitColourMapSingleTable called"));
  // The table is indexed by one-byte pixels; other sizes get an empty table.
  if (in.bitsPerPixel != 8) return {};
  // No mirror display driver is used: the palette is the screen's.
  vnclog.Print(LL_DETAIL, VNCLOG("Using video Palette"));
  TranslationTable table(256);
  // Palette entries beyond 256 are ignored, and a short or empty palette leaves the rest to the
  // fallback colours.
  const std::size_t got = std::min<std::size_t>(systemPalette.size(), table.size());
  vnclog.Print(LL_DETAIL, VNCLOG("got %u palette entries"), unsigned(got));
  // Palette components run from 0 to 255, and adding 127 rounds to the nearest: 200 with a maximum
  // of 31 gives (6200 + 127) / 255 = 24.
  const auto component = [](std::uint32_t value, std::uint16_t outMax, std::uint8_t outShift) {
    return ShiftLeft((std::uint64_t(value) * outMax + 127) / 255, outShift);
  };
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    win::PALETTEENTRY e;
    if (i < got) {
      e = systemPalette[i];
    } else {
      // The three lowest bits of the index switch red, green and blue fully on or off, so the
      // eight colours repeat: index 3 is yellow and index 8 is black again.
      e.peRed = (i & 1) ? 255 : 0;
      e.peGreen = (i & 2) ? 255 : 0;
      e.peBlue = (i & 4) ? 255 : 0;
    }
    const std::uint32_t v = component(e.peRed, out.redMax, out.redShift) |
                            component(e.peGreen, out.greenMax, out.greenShift) |
                            component(e.peBlue, out.blueMax, out.blueShift);
    table[i] = Entry(v, in, out);
  }
  vnclog.Print(LL_ALL, VNCLOG("rfbInitColourMapSingleTable done"));
  return table;
}
