// The Zlib family's shared pieces: the connection's inflate streams and cache bitmap (ZlibState),
// the bounds every block is checked against, and drawing of the mask forms from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

#include "rfb/PixelFormat.h"
#include "win/gdi/GdiTypes.h"

class LocalFramebuffer;

namespace decoders {

// The most a queue block may announce uncompressed; the served side sends at most 128 KiB.
constexpr std::uint64_t kMaxQueueBytes = 4u << 20;
// Compressed data larger than this bound for its uncompressed size cannot be valid (zlib and
// LZO1X expand incompressible data by far less).
constexpr std::uint64_t CompressedBound(std::uint64_t uncompressed) { return uncompressed + uncompressed / 16 + 1024; }
constexpr std::uint64_t MaskBytes(std::uint64_t pixels) { return (pixels + 7) / 8; }

// One inflate stream kept for the life of the connection, started on first use.
// Its checksum is not computed: a stream that never ends never has it compared.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Result { kDone, kInitFailed, kFailed, kTooLong };
  // Inflates all n bytes with a sync flush into out (room bytes); *produced is what came out, and
  // *code zlib's result. kTooLong: the data held more than room.
  Result Inflate(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room, std::size_t* produced,
                 int* code);
  // Inflates all n bytes with a sync flush, appending to out, which grows with what comes out and
  // never beyond limit bytes. kTooLong: the output reached limit.
  Result InflateAppend(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out, std::size_t limit,
                       int* code);
  // One inflate call with a sync flush from in (n bytes) into out (room bytes): in and n advance
  // past what it took, *produced is what came out. kDone also when it could make no progress.
  Result InflateSome(const std::uint8_t*& in, std::size_t& n, std::uint8_t* out, std::size_t room,
                     std::size_t* produced, int* code);

 private:
  int Start();

  z_stream m_stream{};
  bool m_started = false;
};

// inflateInit for a stream of the connection's life: no checksum is computed for it.
int InflateInitUnchecked(z_stream& zs);

// What a failed Inflate means as a protocol fault, logged with zlib's code; nullptr for kDone.
const char* InflateFailure(Inflater::Result result, int code);

// The bytes the form takes (pixels; mask, background or colours, pixels of set bits), from the
// mask at data when n covers it; kNoFit when n is too short to say or to hold it.
constexpr std::size_t kNoFit = SIZE_MAX;
std::size_t MaskFormBytes(std::int32_t encoding, int width, int height, int bytesPerPixel, const std::uint8_t* data,
                          std::size_t n);
// Draws a rectangle of encoding 6 (packed pixels), XOR, two-colour, background-mask or solid form
// whose MaskFormBytes (or raw size) the caller has checked against its data.
void DrawZlibForm(LocalFramebuffer& fb, const rfb::PixelFormat& pf, int bytesPerPixel, std::int32_t encoding, int x,
                  int y, int width, int height, const std::uint8_t* data);

}  // namespace decoders

struct ZlibState {
  decoders::Inflater zlib;  // encoding 6 and the XOR forms
  std::vector<std::uint8_t> inflated;  // what a block of theirs inflated to
  decoders::Inflater hexRaw, hexSubrects;
  std::uint32_t hexBackground = 0, hexForeground = 0;  // framebuffer pixels; carry over between tiles and rectangles
  // The cache bitmap beside the framebuffer, and which of its pixels hold content this viewer
  // stored there (one byte a pixel, row by row).
  std::unique_ptr<LocalFramebuffer> cache;
  std::vector<std::uint8_t> stored;
};
