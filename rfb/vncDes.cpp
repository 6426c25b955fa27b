// DES written from the FIPS 46-3 tables; S-boxes and P are merged into lookup tables at compile time.
// Bit numbers in the tables count from 1 at the most significant bit, as the standard does.
#include "rfb/vncDes.h"

namespace rfb {

namespace {

using Table64 = std::array<std::uint8_t, 64>;

// Entry 58 comes first, so the top output bit is input bit 58, the second bit of the last byte.
constexpr Table64 kInitialPermutation = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// The inverse of kInitialPermutation: that table puts input bit 1 at position 40, and the first
// entry here, 40, brings it back to position 1. A change to one table needs the matching change in
// the other.
constexpr Table64 kFinalPermutation = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr std::array<std::uint8_t, 32> kP = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The multiples of 8 are absent, which drops one bit per key byte. The first 28 entries form the C
// half and the last 28 the D half.
constexpr std::array<std::uint8_t, 56> kPC1 = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Entries index the joined 56-bit C and D. The first 24 lie within 1..28 and the rest within
// 29..56, so boxes 1 to 4 are keyed from C alone and boxes 5 to 8 from D alone.
constexpr std::array<std::uint8_t, 48> kPC2 = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// Left rotation before each round key is taken. The amounts add up to 28, a full turn, so C and D
// end where they began.
constexpr std::array<std::uint8_t, 16> kRotations = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Row-major, 4 rows of 16 as printed in the standard.
constexpr std::array<Table64, 8> kSBoxes = {{
    {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
     0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
     4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
     15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
     13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
     10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
     3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
     13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
     1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
     6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
}};

// Output bit i (numbered from 1 at the top of an N-bit result) is input bit table[i-1] of an
// inWidth-bit value.
template <std::size_t N>
constexpr std::uint64_t Permute(std::uint64_t in, int inWidth, const std::array<std::uint8_t, N>& table) {
  std::uint64_t out = 0;
  // Table entries must lie in 1..inWidth: entry 1 shifts by inWidth - 1 to fetch the top bit,
  // entry inWidth by 0. Each later bit pushes the earlier ones up, so the result sits in the low N
  // bits.
  for (std::uint8_t from : table) out = (out << 1) | ((in >> (inWidth - from)) & 1);
  return out;
}

// S-box i followed by P, indexed by the six input bits of that box.
constexpr std::array<std::array<std::uint32_t, 64>, 8> MakeSPTables() {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box) {
    for (unsigned six = 0; six < 64; ++six) {
      // The outer two of the six bits choose the row, the middle four the column. For six = 38
      // (100110) that is row 2, column 3, which in the first box holds 8.
      const unsigned row = ((six >> 4) & 2) | (six & 1);
      const unsigned column = (six >> 1) & 0xf;
      const std::uint32_t nibble = kSBoxes[box][row * 16 + column];
      // The nibble goes to its box's place in the 32-bit word before P moves it. The 8 from box 0,
      // six = 38 becomes 0x80000000, bit 1; P has 1 as its ninth entry, so the stored word is
      // 0x00800000.
      sp[box][six] = static_cast<std::uint32_t>(Permute(nibble << (28 - 4 * box), 32, kP));
    }
  }
  return sp;
}

constexpr auto kSP = MakeSPTables();

// 16 round keys, two words each: the six-bit groups of boxes 1,3,5,7 and of boxes 2,4,6,8, one per byte.
struct Schedule {
  // Round r uses words[2 * r] for the odd boxes and words[2 * r + 1] for the even ones, the
  // lowest-numbered box in the top byte.
  std::array<std::uint32_t, 32> words{};
};

// All zero until the thread's first DesSetKey, and kept until its next one. DesSetKey must
// therefore run on the same thread before DesBlock.
thread_local Schedule tlsSchedule;

// Swaps the nibbles, then the bit pairs within them, then neighbouring bits: 0x17 becomes 0x71,
// 0xd4 and finally 0xe8.
std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
  b = static_cast<std::uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

// Expects half below 2^28, since higher bits would come back in through the right shift. The mask
// removes what the left shift pushes past bit 27: 0x08000000 rotated by 1 gives 1.
std::uint32_t Rotate28(std::uint32_t half, int by) {
  return ((half << by) | (half >> (28 - by))) & 0x0fffffff;
}

std::uint32_t RoundFunction(std::uint32_t r, std::uint32_t oddBoxes, std::uint32_t evenBoxes) {
  // E selects overlapping six-bit windows starting one bit before each nibble; a doubled,
  // right-rotated copy lets every window be taken with one shift.
  const std::uint32_t rotated = (r >> 1) | (r << 31);
  // The lower copy matters to the last box only, whose window wraps from the end of r to its
  // start.
  const std::uint64_t doubled = (static_cast<std::uint64_t>(rotated) << 32) | rotated;
  std::uint32_t f = 0;
  for (int box = 0; box < 8; ++box) {
    const std::uint32_t keyWord = (box % 2 == 0) ? oddBoxes : evenBoxes;
    const std::uint32_t keyGroup = (keyWord >> (24 - 8 * (box / 2))) & 0x3f;
    // Box 0 shifts by 58 and gets bits 32, 1, 2, 3, 4, 5 of r; box 7 shifts by 30 and gets 28 to
    // 32 and then 1.
    const auto window = static_cast<std::uint32_t>(doubled >> (58 - 4 * box)) & 0x3f;
    // P sends each box's four bits to places no other box uses, so OR joins the eight results
    // without collisions.
    f |= kSP[box][window ^ keyGroup];
  }
  return f;
}

}  // namespace

void DesSetKey(const std::uint8_t key[DesKeySize], DesMode mode) {
  std::uint64_t k = 0;
  // Loads the first key byte into the top bits, so that after the reversal table position 1 means
  // the lowest bit of key[0].
  for (std::size_t i = 0; i < DesKeySize; ++i) k = (k << 8) | ReverseBits(key[i]);
  const std::uint64_t cd = Permute(k, 64, kPC1);
  auto c = static_cast<std::uint32_t>(cd >> 28) & 0x0fffffff;
  auto d = static_cast<std::uint32_t>(cd) & 0x0fffffff;

  Schedule schedule;
  for (int round = 0; round < 16; ++round) {
    // The rotations accumulate: c and d carry over from round to round, so the rounds must be
    // computed in ascending order in either mode.
    c = Rotate28(c, kRotations[round]);
    d = Rotate28(d, kRotations[round]);
    const std::uint64_t roundKey = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPC2);
    std::uint32_t odd = 0;
    std::uint32_t even = 0;
    for (int box = 0; box < 8; ++box) {
      // The 48-bit round key is cut from the top: box 0 shifts by 42, box 7 by 0.
      const auto group = static_cast<std::uint32_t>(roundKey >> (42 - 6 * box)) & 0x3f;
      std::uint32_t& word = (box % 2 == 0) ? odd : even;
      word |= group << (24 - 8 * (box / 2));
    }
    // Decryption is the same cipher with the round keys in reverse order. Storing round 0 in slot
    // 15 and so on lets DesBlock run one loop for both modes.
    const int slot = (mode == DesMode::Encrypt) ? round : 15 - round;
    schedule.words[2 * slot] = odd;
    schedule.words[2 * slot + 1] = even;
  }
  tlsSchedule = schedule;
}

void DesBlock(const std::uint8_t in[DesBlockSize], std::uint8_t out[DesBlockSize]) {
  std::uint64_t block = 0;
  // The whole input is read before out is written, which is what permits in and out to be the same
  // buffer.
  for (std::size_t i = 0; i < DesBlockSize; ++i) block = (block << 8) | in[i];
  block = Permute(block, 64, kInitialPermutation);
  auto left = static_cast<std::uint32_t>(block >> 32);
  auto right = static_cast<std::uint32_t>(block);

  const Schedule& schedule = tlsSchedule;
  for (int round = 0; round < 16; ++round) {
    // XOR with the round function undoes itself under the same round key, so RoundFunction never
    // has to be inverted.
    const std::uint32_t next = left ^ RoundFunction(right, schedule.words[2 * round], schedule.words[2 * round + 1]);
    left = right;
    right = next;
  }

  // The last round's halves are not swapped back.
  block = Permute((static_cast<std::uint64_t>(right) << 32) | left, 64, kFinalPermutation);
  for (std::size_t i = 0; i < DesBlockSize; ++i) out[i] = static_cast<std::uint8_t>(block >> (56 - 8 * i));
}

}  // namespace rfb
