// CoRRE: tiling, the subrectangle form per tile with raw fallback, and the tile size that grows
// or shrinks with the compression of the last two measuring periods.
#include "morvex/encoders/vncEncodeCoRRE.h"

#include <algorithm>
#include <ctime>

#include "morvex/encoders/SubrectEncoding.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

int CeilDiv(std::int64_t a, int b) { return int((a + b - 1) / b); }

}  // namespace

vncEncodeCoRRE::vncEncodeCoRRE() : m_random(std::uint32_t(std::time(nullptr))) {}
vncEncodeCoRRE::~vncEncodeCoRRE() = default;

void vncEncodeCoRRE::ResetStats() { vncEncoder::ResetStats(); }

std::size_t vncEncodeCoRRE::BufferSizeFor(int width, int height) {
  if (width <= 0 || height <= 0) return rfb::sz_RectHeader;
  // The tile size may shrink between sizing and encoding; more tiles only add headers.
  const std::uint64_t tiles = std::uint64_t(CeilDiv(width, kMinTileSize)) * std::uint64_t(CeilDiv(height, kMinTileSize));
  return std::size_t(tiles * rfb::sz_RectHeader + std::uint64_t(width) * std::uint64_t(height) * RemoteBytesPerPixel());
}

int vncEncodeCoRRE::CountTiles(const rfb::UpdateRect& rect) const {
  if (rect.IsEmpty()) return 1;
  const std::int64_t w = std::int64_t(rect.x2) - rect.x1, h = std::int64_t(rect.y2) - rect.y1;
  const std::int64_t tiles = std::int64_t(CeilDiv(w, m_maxwidth)) * CeilDiv(h, m_maxheight);
  return int(std::min<std::int64_t>(tiles, INT32_MAX));
}

int vncEncodeCoRRE::RectCountForByValue(rfb::UpdateRect rect) {
  if (m_statsReady) {
    m_statsReady = false;
    // Unsigned 32-bit products: the last period compressed at least as well as the one before.
    if (std::uint32_t(m_lastRawSize * m_encodedSize) <= std::uint32_t(m_rawSize * m_lastEncodedSize)) {
      m_threshold = std::clamp(m_threshold + m_step, kMinThreshold, kMaxThreshold);
      m_maxwidth = std::clamp(m_maxwidth + m_step, kMinTileSize, kMaxTileSize);
      m_maxheight = std::clamp(m_maxheight + m_step, kMinTileSize, kMaxTileSize);
    }
    m_step = int(m_random() % 99) < m_threshold ? 1 : -1;
    m_lastEncodedSize = m_encodedSize;
    m_lastRawSize = m_rawSize;
    m_encodedSize = 0;
    m_rawSize = 0;
  }
  return CountTiles(rect);
}

std::size_t vncEncodeCoRRE::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                       const rfb::UpdateRect& rect) {
  const std::size_t written = SplitAndEncode(source, dest, rect);
  if (rect.x2 - rect.x1 > m_maxwidth || rect.y2 - rect.y1 > m_maxheight) {
    m_encodedSize += std::uint32_t(written);
    m_rawSize += std::uint32_t(rect.Area() * RemoteFormat().bitsPerPixel / 8 + rfb::sz_RectHeader);
    m_statsReady = true;
  }
  return written;
}

bool vncEncodeCoRRE::FlushQueue(VSocket&) { return true; }

void vncEncodeCoRRE::SetMaxTileSize(int width, int height) {
  m_maxwidth = std::clamp(width & 0xFF, kMinTileSize, kMaxTileSize);
  m_maxheight = std::clamp(height & 0xFF, kMinTileSize, kMaxTileSize);
}

// Bands of the maximum tile height from the top, each cut into tiles of the maximum width from
// the left: the order in which halving the rectangle again and again would visit them.
std::size_t vncEncodeCoRRE::SplitAndEncode(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                           const rfb::UpdateRect& rect) {
  if (rect.IsEmpty()) return EncodeTile(source, dest, rect);
  std::size_t total = 0;
  for (std::int64_t y = rect.y1; y < rect.y2; y += m_maxheight) {
    const std::int32_t y2 = std::int32_t(std::min<std::int64_t>(y + m_maxheight, rect.y2));
    for (std::int64_t x = rect.x1; x < rect.x2; x += m_maxwidth) {
      const std::int32_t x2 = std::int32_t(std::min<std::int64_t>(x + m_maxwidth, rect.x2));
      if (total > dest.size()) throw rdr::Exception("CoRRE tiles overran the output buffer");
      total += EncodeTile(source, dest.subspan(total), {std::int32_t(x), std::int32_t(y), x2, y2});
    }
  }
  return total;
}

std::size_t vncEncodeCoRRE::EncodeTile(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                       const rfb::UpdateRect& rect) {
  const std::int64_t width = std::int64_t(rect.x2) - rect.x1, height = std::int64_t(rect.y2) - rect.y1;
  // One-byte coordinates: a larger tile can only go raw.
  if (rect.IsEmpty() || rect.Area() > source.size() || width > kMaxTileSize || height > kMaxTileSize)
    return vncEncoder::EncodeRect(source, dest, rect);
  const std::uint64_t bytes = rect.Area() * RemoteBytesPerPixel();
  if (!WriteRectHeader(dest, rect, rfb::CoRREEncoding)) throw rdr::Exception("CoRRE tile larger than the output buffer");
  if (bytes + 1 > m_buffer.size()) m_buffer.resize(std::size_t(bytes + 1));
  if (!TranslatePixels(source, m_buffer, rect)) return vncEncoder::EncodeRect(source, dest, rect);
  const std::size_t body =
      subrects::WriteSubrectForm(m_buffer, int(width), int(height), RemoteBytesPerPixel(), kRecordBytes, dest);
  if (body == 0) return vncEncoder::EncodeRect(source, dest, rect);
  return rfb::sz_RectHeader + body;
}
