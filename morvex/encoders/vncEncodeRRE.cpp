// RRE rectangles: translated into the encoder's buffer, searched for subrectangles, raw when the
// search gives up.
#include "morvex/encoders/vncEncodeRRE.h"

#include "morvex/encoders/SubrectEncoding.h"
#include "rdr/Exception.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

vncEncodeRRE::vncEncodeRRE() = default;
vncEncodeRRE::~vncEncodeRRE() = default;

std::size_t vncEncodeRRE::BufferSizeFor(int width, int height) { return vncEncoder::BufferSizeFor(width, height); }

int vncEncodeRRE::RectCountForByValue(rfb::UpdateRect) { return 1; }

std::size_t vncEncodeRRE::EncodeRect(std::span<const std::uint8_t> source, std::span<std::uint8_t> dest,
                                     const rfb::UpdateRect& rect) {
  // A rectangle with more pixels than the source holds cannot lie inside it: raw refuses it.
  if (rect.IsEmpty() || rect.Area() > source.size()) return vncEncoder::EncodeRect(source, dest, rect);
  const int width = rect.x2 - rect.x1, height = rect.y2 - rect.y1;
  const std::uint64_t bytes = rect.Area() * RemoteBytesPerPixel();
  if (!WriteRectHeader(dest, rect, rfb::RREEncoding)) throw rdr::Exception("RRE rectangle larger than the output buffer");
  if (bytes + 1 > m_buffer.size()) m_buffer.resize(std::size_t(bytes + 1));
  if (!TranslatePixels(source, m_buffer, rect)) return vncEncoder::EncodeRect(source, dest, rect);
  const std::size_t body =
      subrects::WriteSubrectForm(m_buffer, width, height, RemoteBytesPerPixel(), kRecordBytes, dest);
  if (body == 0) return vncEncoder::EncodeRect(source, dest, rect);
  return rfb::sz_RectHeader + body;
}
