// Zlib (6) with its XOR, two-colour and background-mask forms, solid-colour rectangles and the
// Zlib queue block. Every length is checked before a buffer grows; a block that does not inflate
// to exactly the bytes its rectangle needs ends the connection.
#include "vncviewer/decoders/ZlibDecoders.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "morvex/vncLog.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "rfb/rfbproto.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/PixelRows.h"

using decoders::PixelToColour;
using decoders::ReadPixel;

// The delete stands where both ZlibState and LocalFramebuffer are complete types, so destroying
// the state really ends its three inflate streams and frees the cache bitmap.
template <>
void DecoderStateDelete<ZlibState>::operator()(ZlibState* state) const {
  delete state;
}

namespace decoders {

// inflateValidate works on the state that inflateInit allocates, so it can only follow a
// successful init. The caller's z_stream must be zeroed beforehand, as null allocator fields make
// zlib use its own.
int InflateInitUnchecked(z_stream& zs) {
  const int code = inflateInit(&zs);
  if (code == Z_OK) inflateValidate(&zs, 0);
  return code;
}

Inflater::~Inflater() {
  if (m_started) inflateEnd(&m_stream);
}

// m_started stays false after a failure, so the destructor skips inflateEnd and the next inflate
// call tries to start again.
int Inflater::Start() {
  const int code = InflateInitUnchecked(m_stream);
  m_started = code == Z_OK;
  return code;
}

Inflater::Result Inflater::InflateSome(const std::uint8_t*& in, std::size_t& n, std::uint8_t* out, std::size_t room,
                                       std::size_t* produced, int* code) {
  *produced = 0;
  *code = Z_OK;
  if (!m_started && (*code = Start()) != Z_OK) return Result::kInitFailed;
  // zlib counts in uInt, so longer spans are clamped here. The caller sees the rest in n and calls
  // again.
  const uInt inPart = uInt(std::min<std::size_t>(n, UINT_MAX)), outPart = uInt(std::min<std::size_t>(room, UINT_MAX));
  m_stream.next_in = const_cast<Bytef*>(in);
  m_stream.avail_in = inPart;
  m_stream.next_out = out;
  m_stream.avail_out = outPart;
  *code = inflate(&m_stream, Z_SYNC_FLUSH);
  const std::size_t taken = inPart - m_stream.avail_in;
  in += taken;
  n -= taken;
  *produced = outPart - m_stream.avail_out;
  // Z_BUF_ERROR is left out on purpose: it only means that this call could neither take input nor
  // give output, and the stream stays usable. Callers notice it by n and *produced not moving.
  if (*code == Z_NEED_DICT || *code == Z_DATA_ERROR || *code == Z_STREAM_ERROR || *code == Z_MEM_ERROR)
    return Result::kFailed;
  return Result::kDone;
}

// The loop stops once the input is taken, even if zlib still holds output for which there was no
// room. A caller that must detect excess therefore passes one byte more than it expects: for a
// 1024-byte tile, room 1025 and a result of 1025 shows too much data. With n 0 nothing is inflated
// and the result is kDone.
Inflater::Result Inflater::Inflate(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t room,
                                   std::size_t* produced, int* code) {
  *produced = 0;
  *code = Z_OK;
  if (!m_started && (*code = Start()) != Z_OK) return Result::kInitFailed;
  if (n > UINT_MAX || room > UINT_MAX) return Result::kTooLong;
  m_stream.next_in = const_cast<Bytef*>(in);
  m_stream.avail_in = static_cast<uInt>(n);
  m_stream.next_out = out;
  m_stream.avail_out = static_cast<uInt>(room);
  // Each call either makes progress or reports that it cannot, so this ends.
  while (m_stream.avail_in > 0) {
    const uInt inBefore = m_stream.avail_in, outBefore = m_stream.avail_out;
    *code = inflate(&m_stream, Z_SYNC_FLUSH);
    if (*code == Z_NEED_DICT || *code == Z_DATA_ERROR || *code == Z_STREAM_ERROR || *code == Z_MEM_ERROR) break;
    if (m_stream.avail_in == inBefore && m_stream.avail_out == outBefore) break;
  }
  *produced = room - m_stream.avail_out;
  if (*code < 0 && *code != Z_BUF_ERROR) return Result::kFailed;
  // Input left over with the output full means the data was larger than room. Input left over with
  // room to spare means the stream ended or cannot go on.
  if (m_stream.avail_in > 0) return m_stream.avail_out == 0 ? Result::kTooLong : Result::kFailed;
  return Result::kDone;
}

Inflater::Result Inflater::InflateAppend(const std::uint8_t* in, std::size_t n, std::vector<std::uint8_t>& out,
                                         std::size_t limit, int* code) {
  constexpr std::size_t kMinGrowth = std::size_t{64} << 10;
  *code = Z_OK;
  if (!m_started && (*code = Start()) != Z_OK) return Result::kInitFailed;
  if (n > UINT_MAX) return Result::kTooLong;
  m_stream.next_in = const_cast<Bytef*>(in);
  m_stream.avail_in = static_cast<uInt>(n);
  // A pass that fills its room is followed by one with more room, so output the stream still holds
  // is not left behind; a pass that does not fill it has taken all input, or the data is broken.
  for (bool full = true;;) {
    if (!full) return m_stream.avail_in == 0 ? Result::kDone : Result::kFailed;
    const std::size_t used = out.size();
    if (used >= limit) return Result::kTooLong;
    // Growth starts at 64 KiB and then doubles, cut to what the limit leaves. With a limit of
    // 150000 and an empty vector the passes offer 65536, 65536 and 18928 bytes, so a small block
    // never costs a buffer of the largest size.
    const std::size_t room = std::min({limit - used, std::max(used, kMinGrowth), std::size_t{UINT_MAX}});
    if (out.capacity() < used + room) out.reserve(used + room);  // exactly: never past the limit
    out.resize(used + room);
    // Taken only after the resize, which may have moved the vector's storage.
    m_stream.next_out = out.data() + used;
    m_stream.avail_out = static_cast<uInt>(room);
    *code = inflate(&m_stream, Z_SYNC_FLUSH);
    full = m_stream.avail_out == 0;
    // Drops the part zlib did not fill, so out.size() is the count of real bytes, which both the
    // next pass and the caller rely on.
    out.resize(out.size() - m_stream.avail_out);
    if (*code == Z_NEED_DICT || *code == Z_DATA_ERROR || *code == Z_STREAM_ERROR || *code == Z_MEM_ERROR)
      return Result::kFailed;
  }
}

// kTooLong is reported as an inflate error too, and the code logged with it may be Z_OK, since the
// limit was ours and not zlib's.
const char* InflateFailure(Inflater::Result result, int code) {
  if (result == Inflater::Result::kInitFailed) {
    vnclog.Print(0, "zlib inflateInit error: %d\n", code);
    return "zlib inflateInit error";
  }
  if (result != Inflater::Result::kDone) {
    vnclog.Print(0, "zlib inflate error: %d\n", code);
    return "zlib inflate error";
  }
  return nullptr;
}

namespace {

// Bits run from the lowest of each byte and rows are not padded: in a rectangle 10 pixels wide,
// pixel 11 is bit 3 of byte 1 and lies at column 1 of row 1.
bool Bit(const std::uint8_t* mask, std::size_t i) { return (mask[i / 8] >> (i % 8)) & 1; }

std::size_t SetBits(const std::uint8_t* mask, std::size_t pixels) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pixels; ++i) n += Bit(mask, i);
  return n;
}

}  // namespace

// Sizes are worked out from the front of the data without drawing. For 10 x 3 pixels of 2 bytes
// the mask takes 4 bytes, so two-colour needs 4 + 2 * 2 = 8, and a background mask with 5 bits set
// needs 4 + 5 * 2 + 2 = 16. The result may be less than n: a queue uses it to find the next
// record, while DecodeZlib demands equality.
std::size_t MaskFormBytes(std::int32_t encoding, int width, int height, int bytesPerPixel, const std::uint8_t* data,
                          std::size_t n) {
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  const std::size_t bpp = std::size_t(bytesPerPixel);
  const std::size_t mask = MaskBytes(pixels);
  std::size_t need = 0;
  switch (encoding) {
    case rfb::ZlibEncoding:
    case rfb::RawEncoding:
      need = pixels * bpp;
      break;
    case rfb::SolidColourEncoding:
      need = bpp;
      break;
    case rfb::TwoColourZlibEncoding:
      need = mask + 2 * bpp;
      break;
    case rfb::XorZlibEncoding:
    case rfb::BackgroundMaskZlibEncoding:
      // The mask has to be there in full before its bits are counted, or SetBits would read past
      // the data.
      if (n < mask) return kNoFit;
      need = mask + SetBits(data, pixels) * bpp + (encoding == rfb::BackgroundMaskZlibEncoding ? bpp : 0);
      break;
    default:
      return kNoFit;
  }
  return need <= n ? need : kNoFit;
}

// No bounds are checked here, so MaskFormBytes must have accepted the same encoding, size and data
// first. In the mask forms the mask comes first, then the colours or background, then one pixel
// for each set bit in row order.
void DrawZlibForm(LocalFramebuffer& fb, const rfb::PixelFormat& pf, int bytesPerPixel, std::int32_t encoding, int x,
                  int y, int width, int height, const std::uint8_t* data) {
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  const std::size_t bpp = std::size_t(bytesPerPixel);
  const std::uint8_t* mask = data;
  const std::uint8_t* p = data + MaskBytes(pixels);
  switch (encoding) {
    case rfb::ZlibEncoding:
    case rfb::RawEncoding:
      fb.PutRows(x, y, width, height, data, std::size_t(width) * bpp, ConverterFor(pf));
      return;
    case rfb::SolidColourEncoding:
      fb.Fill(x, y, width, height, PixelToColour(pf, ReadPixel(data, bytesPerPixel)));
      return;
    case rfb::TwoColourZlibEncoding: {
      const win::COLORREF c1 = PixelToColour(pf, ReadPixel(p, bytesPerPixel));
      const win::COLORREF c2 = PixelToColour(pf, ReadPixel(p + bpp, bytesPerPixel));
      // The first colour covers the whole rectangle and the second overwrites the set bits, so
      // clear bits need no work of their own.
      fb.Fill(x, y, width, height, c1);
      for (std::size_t i = 0; i < pixels; ++i)
        if (Bit(mask, i)) fb.SetPixel(x + int(i % std::size_t(width)), y + int(i / std::size_t(width)), c2);
      return;
    }
    case rfb::BackgroundMaskZlibEncoding:
      fb.Fill(x, y, width, height, PixelToColour(pf, ReadPixel(p, bytesPerPixel)));
      // Past the background pixel the layout is that of the XOR form, so the next case finishes
      // the work.
      p += bpp;
      [[fallthrough]];
    case rfb::XorZlibEncoding:
      for (std::size_t i = 0; i < pixels; ++i) {
        // A clear bit has no pixel in the data, so p must not advance. The framebuffer keeps what
        // it had there: the earlier picture in the XOR form, the fresh background in the other.
        // Set pixels replace the old ones and are not combined with them.
        if (!Bit(mask, i)) continue;
        fb.SetPixel(x + int(i % std::size_t(width)), y + int(i / std::size_t(width)),
                    PixelToColour(pf, ReadPixel(p, bytesPerPixel)));
        p += bpp;
      }
      return;
    default:
      return;
  }
}

}  // namespace decoders

using rfb::U16;
using rfb::U32;

namespace {
constexpr std::size_t kZlibRowBytes = std::size_t{256} << 10;  // inflated rows held before they are drawn
}  // namespace

// Reads a 32-bit length and then that many compressed bytes, all through the one stream in m_zlib.
// That stream's history carries over between rectangles, so the bytes of an empty rectangle must
// be inflated as well, or later ones would not decode.
void ClientConnection::DecodeZlib(int x, int y, int width, int height, std::int32_t encoding) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  // Everything below relies on ProtocolViolation not returning: with bpp 0 the row size would be 0
  // and the buffer size below would divide by it.
  if (bpp == 0) {
    vnclog.Print(0, "Invalid number of bits per pixel: %d\n", m_usedFormat.bitsPerPixel);
    ProtocolViolation("Invalid number of bits per pixel");
  }
  std::uint8_t lengthField[4];
  ReadExact(lengthField, sizeof lengthField);
  const std::uint64_t length = U32(lengthField);
  // The largest any form may take: the mask, a background and every pixel.
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  // Worked in 64 bits and checked before anything is allocated. A 16 x 16 rectangle of 4-byte
  // pixels gives 32 + 258 * 4 = 1064 bytes, and so at most 1064 + 66 + 1024 = 2154 compressed
  // ones.
  const std::uint64_t room = decoders::MaskBytes(pixels) + (pixels + 2) * std::uint64_t(bpp);
  if (room > MaxRectDataBytes() || length > decoders::CompressedBound(room))
    ProtocolViolation("Zlib rectangle too long");
  if (!m_zlib) m_zlib = DecoderState<ZlibState>(new ZlibState);

  constexpr std::size_t kPiece = std::size_t{64} << 10;
  if (encoding == rfb::ZlibEncoding && pixels != 0) {
    // Plain pixels: inflated into a buffer of whole rows that are drawn as they complete; more
    // output than the rectangle's pixels, or less, ends the connection.
    const std::size_t rowBytes = std::size_t(width) * std::size_t(bpp);
    const std::size_t need = rowBytes * std::size_t(height);
    std::vector<std::uint8_t>& rows = m_zlib->inflated;
    // A whole number of rows, and at least one even when a row exceeds 256 KiB. With 4000-byte
    // rows it is 65 rows, or 260000 bytes. Since complete rows are removed after each pass, there
    // is always space left for the next.
    rows.resize(std::max<std::size_t>(1, kZlibRowBytes / rowBytes) * rowBytes);
    const decoders::PixelConverter& converter = decoders::ConverterFor(m_usedFormat);
    std::size_t filled = 0, produced = 0;
    int rowsDone = 0;
    CheckBufferSize(std::min<std::size_t>(std::size_t(length), kPiece));
    std::lock_guard nb(m_netbufLock);
    for (std::size_t left = std::size_t(length); left > 0;) {
      std::size_t n = std::min(left, kPiece);
      ReadExact(m_netbuf.get(), n);
      left -= n;
      const std::uint8_t* in = m_netbuf.get();
      // A call that fills the buffer is followed by another, as zlib may hold more output.
      for (bool full = true; n > 0 || full;) {
        const std::size_t space = rows.size() - filled, before = n;
        std::size_t made = 0;
        int code = 0;
        const auto result = m_zlib->zlib.InflateSome(in, n, rows.data() + filled, space, &made, &code);
        if (const char* failure = decoders::InflateFailure(result, code)) ProtocolViolation(failure);
        full = made == space;
        filled += made;
        produced += made;
        // Checked before drawing: as long as produced is within need, rowsDone plus the complete
        // rows cannot exceed height, so PutRows stays inside the rectangle.
        if (produced > need) ProtocolViolation("Zlib rectangle of the wrong size");
        if (const std::size_t complete = filled / rowBytes; complete > 0) {
          {
            // Held for one batch only, so the bitmap is not locked while ReadExact waits for the
            // network.
            std::lock_guard g(m_bitmapdcMutex);
            if (m_localImage) m_localImage->PutRows(x, y + rowsDone, width, int(complete), rows.data(), rowBytes, converter);
          }
          rowsDone += int(complete);
          filled -= complete * rowBytes;
          // The start of an unfinished row moves to the front, where the next pass continues it.
          // The ranges may overlap, hence memmove.
          std::memmove(rows.data(), rows.data() + complete * rowBytes, filled);
        }
        if (made == 0 && n == before) break;  // no progress
      }
      // Input that zlib no longer takes, for example after the stream's end, is treated as broken
      // data.
      if (n > 0) ProtocolViolation(decoders::InflateFailure(decoders::Inflater::Result::kFailed, Z_DATA_ERROR));
    }
    if (produced != need) ProtocolViolation("Zlib rectangle of the wrong size");
    return;
  }
  // The compressed bytes are read and inflated a piece at a time, so what is held grows with what
  // arrives; one byte beyond the largest form shows a block that inflates to more than it may.
  std::vector<std::uint8_t>& out = m_zlib->inflated;
  // Only the size is reset. The capacity stays for the next rectangle, and the plain-pixel path
  // uses the same vector.
  out.clear();
  CheckBufferSize(std::min<std::size_t>(std::size_t(length), kPiece));
  {
    std::lock_guard nb(m_netbufLock);
    for (std::size_t left = std::size_t(length); left > 0;) {
      const std::size_t n = std::min(left, kPiece);
      ReadExact(m_netbuf.get(), n);
      left -= n;
      int code = 0;
      const auto result = m_zlib->zlib.InflateAppend(m_netbuf.get(), n, out, std::size_t(room) + 1, &code);
      if (const char* failure = decoders::InflateFailure(result, code)) ProtocolViolation(failure);
    }
  }
  const std::size_t need = decoders::MaskFormBytes(encoding, width, height, bpp, out.data(), out.size());
  // kNoFit is SIZE_MAX, which no vector size equals, so a short block and an unknown encoding fail
  // here along with a block that is too long.
  if (out.size() != need) ProtocolViolation("Zlib rectangle of the wrong size");
  if (pixels == 0) return;
  std::lock_guard g(m_bitmapdcMutex);
  if (m_localImage) decoders::DrawZlibForm(*m_localImage, m_usedFormat, bpp, encoding, x, y, width, height, out.data());
}

// The pixel comes uncompressed and without a length. It is read before the bitmap lock is taken,
// so a slow connection does not hold up other users of the bitmap.
void ClientConnection::DecodeSolidColor(int x, int y, int width, int height) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  std::uint8_t pixel[4];
  ReadExact(pixel, std::size_t(bpp));
  std::lock_guard g(m_bitmapdcMutex);
  FillLocalRect(x, y, width, height, PixelToColour(m_usedFormat, ReadPixel(pixel, bpp)));
}

// The rectangle header is reused: x is the number of records and the uncompressed size is width *
// 65535 + y, so 100000 bytes come as width 1 and y 34465. The records have their own positions,
// and each non-empty one that carries data is added to drawn.
void ClientConnection::DecodeZlibQueue(int x, int y, int width, int, std::vector<win::RECT>& drawn) {
  const int bpp = decoders::WireBytesPerPixel(m_usedFormat.bitsPerPixel);
  if (bpp == 0) ProtocolViolation("Invalid number of bits per pixel");
  const std::uint32_t records = std::uint32_t(x);
  const std::uint64_t size = std::uint64_t(width) * 65535 + std::uint64_t(y);
  std::uint8_t lengthField[4];
  ReadExact(lengthField, sizeof lengthField);
  const std::uint64_t length = U32(lengthField);
  // This bound also keeps both sizes small enough for zlib's uLong, which is 32 bits on Windows.
  if (size > decoders::kMaxQueueBytes || length > decoders::CompressedBound(size))
    ProtocolViolation("Zlib queue block too long");
  ReadArriving(m_arrived, std::size_t(length));
  CheckZlibTightBufferSize(std::size_t(size));
  std::lock_guard zb(m_zlibbufLock);
  uLongf produced = uLongf(size);
  // A fresh stream for every block; room for exactly the announced size.
  const int code = uncompress(m_zlibbuf.get(), &produced, m_arrived.data(), uLong(length));
  // Data that inflates to more than size fails in uncompress itself; data that gives less succeeds
  // there and is caught by comparing produced.
  if (code != Z_OK || produced != size) {
    vnclog.Print(0, "zlib uncompress error: %d\n", code);
    ProtocolViolation("Zlib queue block does not uncompress to its size");
  }

  const std::uint8_t* p = m_zlibbuf.get();
  const std::uint8_t* const end = p + size;
  for (std::uint32_t i = 0; i < records; ++i) {
    if (std::size_t(end - p) < rfb::sz_RectHeader) ProtocolViolation("Zlib queue record past its block");
    const int rx = int(U16(p)), ry = int(U16(p + 2)), rw = int(U16(p + 4)), rh = int(U16(p + 6));
    const auto encoding = static_cast<std::int32_t>(U32(p + 8));
    p += rfb::sz_RectHeader;
    if (!IsRectInFramebuffer(rx, ry, rw, rh)) ProtocolViolation("Zlib queue record outside the framebuffer");
    // Must come before MaskFormBytes, which would ask for pixel data for some of these encodings
    // and reject the unknown ones. Only the header is skipped, so the next record starts right
    // behind it.
    if (encoding != rfb::SolidColourEncoding && encoding != rfb::TwoColourZlibEncoding &&
        encoding != rfb::XorZlibEncoding && encoding != rfb::RawEncoding)
      continue;  // carries no data in a queue
    // Given only the bytes left in the block, so an accepted size cannot carry p past end.
    const std::size_t need = decoders::MaskFormBytes(encoding, rw, rh, bpp, p, std::size_t(end - p));
    if (need == decoders::kNoFit) ProtocolViolation("Zlib queue record past its block");
    // An empty record draws nothing but may still have data, such as the two colours of a
    // two-colour record, so p advances by need either way.
    if (rw != 0 && rh != 0) {
      std::lock_guard g(m_bitmapdcMutex);
      if (m_localImage) decoders::DrawZlibForm(*m_localImage, m_usedFormat, bpp, encoding, rx, ry, rw, rh, p);
      drawn.push_back(win::RECT{rx, ry, rx + rw, ry + rh});
    }
    p += need;
  }
}
