// Tight decoding: the control byte, fill, JPEG, and the basic form through four inflate streams
// that live as long as the connection. Every failure ends the connection, as the rectangle's
// remaining data could not be found in the stream.
#include "vncviewer/decoders/TightDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "morvex/vncLog.h"
#include "rfb/TightConstants.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/decoders/BasicDecoders.h"
#include "vncviewer/decoders/TightJpegDecoder.h"
#include "vncviewer/decoders/ZlibDecoders.h"

namespace tight = decoders::tight;

struct TightState {
  z_stream streams[tight::kStreams] = {};
  bool active[tight::kStreams] = {};
  tight::Filter filter;
  std::vector<std::uint8_t> filtered;   // rows of filtered data, a whole number of rows
  std::vector<decoders::FbPixel> colours;  // the same rows as framebuffer pixels, when not drawn in place
  std::vector<std::uint8_t> jpeg;       // one JPEG image
  decoders::JpegDecompressor jpegDecoder;
  ~TightState() {
    for (int i = 0; i < tight::kStreams; ++i)
      if (active[i]) inflateEnd(&streams[i]);
  }
};

template <>
void DecoderStateDelete<TightState>::operator()(TightState* state) const {
  delete state;
}

namespace {

constexpr int kFormFill = rfb::TightFill >> 4;
constexpr int kFormJpeg = rfb::TightJpeg >> 4;
constexpr int kExplicitFilterForm = rfb::TightExplicitFilter >> 4;
constexpr std::uint32_t kSmallJpegBytes = 64 << 10;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  vnclog.Print(0, "%s\n", text);
  throw WarningException(text);
}

// One to three bytes, read one at a time as each says whether another follows.
std::uint32_t ReadCompactLength(ClientConnection& conn) {
  std::uint8_t bytes[3];
  std::uint32_t length = 0;
  std::size_t used = 0;
  for (std::size_t n = 0; !tight::CompactLength(bytes, n, length, used); ++n) conn.ReadExact(bytes + n, 1);
  return length;
}

[[noreturn]] void FailZlib(const char* call, const z_stream& zs, int rc) {
  if (zs.msg != nullptr) Fail("zlib %s error: %s.", call, zs.msg);
  Fail("zlib %s error: %d.", call, rc);
}

}  // namespace

void ClientConnection::DecodeTight(int x, int y, int width, int height) {
  const int bits = m_usedFormat.bitsPerPixel;
  if (bits != 8 && bits != 16 && bits != 32) Fail("Invalid number of bits per pixel: %d", bits);
  if (!m_tight) m_tight.reset(new TightState);
  TightState& st = *m_tight;

  std::uint8_t control = 0;
  ReadExact(&control, 1);
  for (int i = 0; i < tight::kStreams; ++i) {
    if (!(control >> i & 1) || !st.active[i]) continue;
    const int rc = inflateEnd(&st.streams[i]);
    st.active[i] = false;
    if (rc != Z_OK) {
      if (st.streams[i].msg != nullptr) Fail("zlib inflateEnd() error: %s", st.streams[i].msg);
      Fail("zlib inflateEnd() error: %d", rc);
    }
  }

  const int form = control >> 4;
  tight::Filter& filter = st.filter;
  if (form == kFormFill) {
    filter.Start(tight::FilterKind::Copy, width, m_usedFormat);
    std::uint8_t pixel[4];
    ReadExact(pixel, std::size_t(filter.PixelBytes()));
    std::lock_guard g(m_bitmapdcMutex);
    if (m_localImage) m_localImage->FillPixels(x, y, width, height, filter.Colour(pixel));
    return;
  }
  if (form == kFormJpeg) {
    DecodeTightJpeg(x, y, width, height);
    return;
  }
  if (form > kFormJpeg) Fail("Tight encoding: bad subencoding value received.");

  const int streamId = form & 3;
  tight::FilterKind kind = tight::FilterKind::Copy;
  if (form & kExplicitFilterForm) {
    std::uint8_t id = 0;
    ReadExact(&id, 1);
    if (id == rfb::TightFilterPalette) {
      kind = tight::FilterKind::Palette;
    } else if (id == rfb::TightFilterGradient) {
      kind = tight::FilterKind::Gradient;
    } else if (id != rfb::TightFilterCopy) {
      Fail("Tight encoding: unknown filter code received.");
    }
  }
  if (kind == tight::FilterKind::Palette) {
    std::uint8_t s = 0;
    ReadExact(&s, 1);
    if (s == 0) Fail("Tight encoding: error receiving palette.");
    filter.Start(tight::FilterKind::Copy, width, m_usedFormat);
    const int count = s + 1;
    std::uint8_t raw[tight::kMaxPalette * 4];
    ReadExact(raw, std::size_t(count) * std::size_t(filter.PixelBytes()));
    decoders::FbPixel palette[tight::kMaxPalette];
    for (int i = 0; i < count; ++i) palette[i] = filter.Colour(raw + i * filter.PixelBytes());
    filter.Start(kind, width, m_usedFormat, palette, count);
  } else {
    filter.Start(kind, width, m_usedFormat);
  }

  const std::size_t rowBytes = filter.RowBytes();
  const std::uint64_t dataBytes = std::uint64_t(rowBytes) * std::uint64_t(height);
  if (dataBytes == 0) return;
  // Both parts of the work area hold the same number of rows; a row wider than its part gets a
  // part of its own, and no part holds more rows than the rectangle has.
  const std::size_t b = std::size_t(filter.BitsPerPixel());
  const std::size_t part = (b * tight::kWorkAreaBytes / (b + 32)) & ~std::size_t(3);
  const std::size_t rowsPerPart = std::clamp<std::size_t>(part / rowBytes, 1, std::size_t(height));
  st.filtered.resize(rowsPerPart * rowBytes);

  // Rows go straight into the framebuffer when the rectangle lies inside it, else through
  // st.colours, clipped.
  int rowsDone = 0;
  auto drawRows = [&](int rows) {
    std::lock_guard g(m_bitmapdcMutex);
    LocalFramebuffer* const fb = m_localImage.get();
    bool ok;
    if (fb != nullptr && fb->Contains(x, y + rowsDone, width, rows)) {
      ok = filter.Rows(st.filtered.data(), rows, fb->Row(y + rowsDone) + x, fb->RowPixels());
    } else {
      st.colours.resize(rowsPerPart * std::size_t(width));
      ok = filter.Rows(st.filtered.data(), rows, st.colours.data());
      if (fb != nullptr) fb->PutPixels(x, y + rowsDone, width, rows, st.colours.data(), std::size_t(width));
    }
    if (!ok) Fail("Tight encoding: palette index beyond the palette.");
    rowsDone += rows;
  };

  if (dataBytes < rfb::TightMinToCompress) {
    ReadExact(st.filtered.data(), std::size_t(dataBytes));
    drawRows(height);
    return;
  }

  const std::uint32_t length = ReadCompactLength(*this);
  if (length == 0)
    Fail("Tight encoding: bad data received from server.");

  z_stream& zs = st.streams[streamId];
  if (!st.active[streamId]) {
    zs = z_stream{};
    const int rc = decoders::InflateInitUnchecked(zs);
    if (rc != Z_OK) FailZlib("inflateInit()", zs, rc);
    st.active[streamId] = true;
  }

  std::uint8_t portion[tight::kZlibPortion];
  std::size_t filled = 0;  // bytes of an incomplete row at the start of st.filtered
  for (std::uint32_t left = length; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, sizeof portion);
    ReadExact(portion, n);
    left -= n;
    zs.next_in = portion;
    zs.avail_in = n;
    bool full = false;
    do {
      zs.next_out = st.filtered.data() + filled;
      zs.avail_out = static_cast<uInt>(st.filtered.size() - filled);
      const int rc = inflate(&zs, Z_SYNC_FLUSH);
      if (rc == Z_BUF_ERROR) break;
      if (rc != Z_OK && rc != Z_STREAM_END) FailZlib("inflate()", zs, rc);
      full = zs.avail_out == 0;
      filled = st.filtered.size() - zs.avail_out;
      const int rows = static_cast<int>(filled / rowBytes);
      if (rows == 0) continue;
      if (rows > height - rowsDone) Fail("Tight encoding: wrong number of scan lines.");
      drawRows(rows);
      const std::size_t done = std::size_t(rows) * rowBytes;
      std::memmove(st.filtered.data(), st.filtered.data() + done, filled - done);
      filled -= done;
    } while (full);
  }
  if (rowsDone != height || filled != 0) Fail("Tight encoding: wrong number of scan lines.");
}

void ClientConnection::DecodeTightJpeg(int x, int y, int width, int height) {
  const std::uint32_t length = ReadCompactLength(*this);
  if (length == 0)
    Fail("Incorrect data received from the server.");
  // A compact length stays below 4 MiB; a large image is held as it arrives, a small one read
  // through the stream's buffer together with what follows it.
  TightState& st = *m_tight;
  if (length < kSmallJpegBytes) {
    st.jpeg.resize(length);
    decoders::ReadBuffered(*this, st.jpeg.data(), length);
  } else {
    ReadArriving(st.jpeg, length);
  }

  struct Target {
    LocalFramebuffer* image;
    int x, y, width;
  };
  // One lock for the rectangle. libjpeg-turbo writes the framebuffer's own layout straight into
  // its rows when the rectangle lies inside it (the fourth byte, of no meaning, left as libjpeg
  // wrote it: clearing it would read back rows its streaming stores sent past the cache); else
  // through a batch of rows, clipped.
  std::lock_guard g(m_bitmapdcMutex);
  LocalFramebuffer* const fb = m_localImage.get();
  const bool inPlace = fb != nullptr && fb->Contains(x, y, width, height);
  Target target{fb, x, y, width};
  const decoders::JpegRowSink inPlaceSink = [](void*, int, int, const std::uint32_t*, std::size_t) {};
  const decoders::JpegRowSink clippedSink = [](void* context, int row, int count, const std::uint32_t* rows,
                                               std::size_t stride) {
    const auto* t = static_cast<const Target*>(context);
    static const decoders::PixelConverter bgrx(rfb::PixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0});
    if (t->image != nullptr)
      t->image->PutRows(t->x, t->y + row, t->width, count, reinterpret_cast<const std::uint8_t*>(rows),
                        stride * sizeof *rows, bgrx);
  };
  const decoders::JpegResult result = st.jpegDecoder.Decode(
      st.jpeg, width, height, inPlace ? inPlaceSink : clippedSink,
      &target, inPlace ? fb->Row(y) + x : nullptr, inPlace ? fb->RowPixels() : 0);
  // The image was read whole, so the stream stays in step: logged, and the update goes on.
  if (result == decoders::JpegResult::kWrongSize || result == decoders::JpegResult::kBroken)
    vnclog.Print(0, "Tight Encoding: Wrong JPEG data received.\n");
}
