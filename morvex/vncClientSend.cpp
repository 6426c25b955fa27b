// The client's framebuffer-update sending: the rectangle count, NewFBSize, cursor shapes, CopyRect,
// cache and CacheZip rectangles, encoded rectangles, LastRect and the colour map.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "morvex/vncBuffer.h"
#include "morvex/vncClient.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "rdr/Exception.h"
#include "rfb/ByteOrder.h"
#include "rfb/encodingConstants.h"
#include "rfb/messageConstants.h"

namespace {

using rfb::PutU16;
using rfb::PutU32;

constexpr std::uint16_t kCacheRectData = 9999;  // the viewer swaps the area with its cache
constexpr std::size_t kMaxCacheRects = 5;       // more go as one CacheZip rectangle
constexpr std::size_t kCacheZipRecord = 8;
constexpr std::size_t kCacheRectBytes = rfb::sz_RectHeader + 2;
// A CacheZip header holds its count in the 16-bit x field.
constexpr std::size_t kMaxCacheZipRects = 0xFFFF;

void Header(std::uint8_t* p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::int32_t enc) {
  namespace L = rfb::RectHeaderLayout;
  PutU16(p + L::x, x);
  PutU16(p + L::y, y);
  PutU16(p + L::width, w);
  PutU16(p + L::height, h);
  PutU32(p + L::encoding, std::uint32_t(enc));
}

// Mapping to the viewer's framebuffer: minus the window origin, divided by the scale, unsigned.
struct Mapping {
  std::int32_t ox, oy;
  std::uint32_t s;
  std::uint32_t X(std::int32_t x) const { return std::uint32_t(x - ox) / s; }
  std::uint32_t Y(std::int32_t y) const { return std::uint32_t(y - oy) / s; }
  std::uint32_t W(const rfb::UpdateRect& r) const { return std::uint32_t(r.x2 - r.x1) / s; }
  std::uint32_t H(const rfb::UpdateRect& r) const { return std::uint32_t(r.y2 - r.y1) / s; }
};

Mapping MappingOf(const vncClient& c) {
  return {c.WindowOriginX(), c.WindowOriginY(), std::uint32_t(std::max(1, c.ScaleDivisor()))};
}

rfb::UpdateRect Scaled(const rfb::UpdateRect& r, int scale) {
  const auto s = std::uint32_t(std::max(1, scale));
  auto d = [s](std::int32_t v) { return std::int32_t(std::uint32_t(v) / s); };
  return {d(r.x1), d(r.y1), d(r.x2), d(r.y2)};
}

}  // namespace

bool vncClient::SendMessageHeader(std::uint32_t textLength) {
  std::uint8_t h[rfb::sz_CutTextMsg] = {rfb::ServerCutTextMsg};
  PutU32(h + rfb::CutTextLayout::length, textLength);
  if (socket_ && socket_->SendAll(h, sizeof h)) return true;
  vnclog.Print(LL_ERROR, VNCLOG("failed to send RFB message to client"));
  Kill();
  return false;
}

bool vncClient::SendCursor() {
  marks_.cursorUpdatePending = false;
  vncEncoder* encoder = encodeMgr_.CurrentEncoder();
  if (encoder == nullptr || !socket_) return false;
  vncDesktop* desktop = desktop_.load();
  if (desktop != nullptr && encoder->EncodeCursorShape(*socket_, *desktop)) {
    marks_.cursorSent = true;
    return true;
  }
  marks_.cursorSent = false;
  return encoder->WriteNoCursor(*socket_);
}

bool vncClient::SendMovedRects(const rfb::UpdateInfo& update) {
  const Mapping m = MappingOf(*this);
  for (const rfb::UpdateRect& d : update.copied) {
    std::uint8_t h[rfb::sz_RectHeader + rfb::sz_CopyRectData];
    Header(h, m.X(d.x1), m.Y(d.y1), m.W(d), m.H(d), rfb::CopyRectEncoding);
    PutU16(h + rfb::sz_RectHeader + rfb::CopyRectLayout::srcX, m.X(d.x1 - update.copyOffset.dx));
    PutU16(h + rfb::sz_RectHeader + rfb::CopyRectLayout::srcY, m.Y(d.y1 - update.copyOffset.dy));
    if (!socket_->QueueSend(h, sizeof h)) return false;
  }
  return true;
}

bool vncClient::SendCachedRects(const rfb::UpdateRectList& rects) {
  if (rects.empty()) return true;
  vnclog.Print(LL_DETAIL, VNCLOG("******** Sending %d Cache Rects"), int(rects.size()));
  const Mapping m = MappingOf(*this);
  for (const rfb::UpdateRect& r : rects) {
    std::uint8_t h[kCacheRectBytes];
    Header(h, m.X(r.x1), m.Y(r.y1), m.W(r), m.H(r), rfb::CacheEncoding);
    PutU16(h + rfb::sz_RectHeader, kCacheRectData);
    if (!socket_->QueueSend(h, sizeof h)) return false;
  }
  return true;
}

bool vncClient::SendCachedZipped(const rfb::UpdateRectList& rects) {
  const std::size_t n = rects.size();
  if (n == 0) return true;
  if (n > kMaxCacheZipRects) return false;
  const Mapping m = MappingOf(*this);
  const std::size_t a = kCacheZipRecord * n;
  const uLong room = compressBound(uLong(a));  // zlib's own bound, whatever the list holds
  if (cacheListBuffer_.size() < a) cacheListBuffer_.resize(a + 1);
  if (cacheZipBuffer_.size() < room) cacheZipBuffer_.resize(room + 1);
  std::uint8_t* p = cacheListBuffer_.data();
  for (const rfb::UpdateRect& r : rects) {
    PutU16(p, m.X(r.x1));
    PutU16(p + 2, m.Y(r.y1));
    PutU16(p + 4, m.W(r));
    PutU16(p + 6, m.H(r));
    p += kCacheZipRecord;
  }
  uLongf length = room;
  if (compress(cacheZipBuffer_.data(), &length, cacheListBuffer_.data(), uLong(a)) != Z_OK) return false;
  vnclog.Print(LL_DETAIL, VNCLOG("*** Sending CacheZip Rects=%d Size=%d (%d)"), int(n), int(length),
               int(kCacheRectBytes * n));
  std::uint8_t h[rfb::sz_RectHeader + 4];
  Header(h, std::uint32_t(n), 0, 0, 0, rfb::CacheZipEncoding);
  PutU32(h + rfb::sz_RectHeader, std::uint32_t(length));
  return socket_->QueueSend(h, sizeof h) && socket_->QueueSend(cacheZipBuffer_.data(), length);
}

bool vncClient::SendRectangles(const rfb::UpdateRectList& rects) {
  for (const rfb::UpdateRect& r : rects)
    if (!SendOneRect(r)) return false;
  return true;
}

bool vncClient::SendOneRect(const rfb::UpdateRect& rect) {
  const rfb::UpdateRect r = Scaled(rect, scale_);
  if (r.IsEmpty()) return true;  // counted by nobody: a rectangle below one viewer pixel
  const std::size_t n = encodeMgr_.EncodeRect(r, *socket_);
  if (n == 0) return true;
  const std::span<const std::uint8_t> buffer = encodeMgr_.ClientBuffer();
  if (n > buffer.size()) throw rdr::Exception("encoder reported more bytes than its buffer holds");
  return socket_->QueueSend(buffer.data(), n);
}

bool vncClient::SendEndMarker() {
  std::uint8_t h[rfb::sz_RectHeader];
  Header(h, 0, 0, 0, 0, rfb::LastRectPseudoEncoding);
  return socket_->QueueSend(h, sizeof h);
}

bool vncClient::SendColourMap() {
  if (encodeMgr_.CurrentEncoder() == nullptr) {
    vnclog.Print(8, VNCLOG("GetPalette called but no encoder set"));
    return true;
  }
  std::uint8_t palette[vncEncoder::kPaletteBytes];
  if (!encodeMgr_.GetPalette(std::span<std::uint8_t, vncEncoder::kPaletteBytes>(palette))) return true;
  constexpr std::size_t kEntries = vncEncoder::kPaletteBytes / 4;
  std::vector<std::uint8_t> m(rfb::sz_SetColourMapEntriesMsg + kEntries * rfb::sz_ColourMapEntry, 0);
  m[0] = rfb::SetColourMapEntriesMsg;
  PutU16(&m[rfb::SetColourMapEntriesLayout::firstColour], 0);
  PutU16(&m[rfb::SetColourMapEntriesLayout::count], kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::uint8_t* e = &m[rfb::sz_SetColourMapEntriesMsg + i * rfb::sz_ColourMapEntry];
    PutU16(e + rfb::ColourMapEntryLayout::red, std::uint32_t(palette[i * 4 + 2]) << 8);
    PutU16(e + rfb::ColourMapEntryLayout::green, std::uint32_t(palette[i * 4 + 1]) << 8);
    PutU16(e + rfb::ColourMapEntryLayout::blue, std::uint32_t(palette[i * 4 + 0]) << 8);
  }
  return socket_->SendAll(m.data(), m.size());
}

namespace {

// Splits a rectangle into two halves across its longer side; false when it is one pixel.
bool SplitRect(const rfb::UpdateRect& r, rfb::UpdateRect& a, rfb::UpdateRect& b) {
  const std::int64_t w = std::int64_t(r.x2) - r.x1, h = std::int64_t(r.y2) - r.y1;
  if (w <= 1 && h <= 1) return false;
  a = b = r;
  if (h >= w) {
    a.y2 = b.y1 = std::int32_t(r.y1 + h / 2);
  } else {
    a.x2 = b.x1 = std::int32_t(r.x1 + w / 2);
  }
  return true;
}

}  // namespace

void vncClient::PutBackAreas(const rfb::UpdateRectList& rects) {
  if (rects.empty()) return;
  rfb::UpdateRegion region;
  for (const rfb::UpdateRect& r : rects) region = region.Union(rfb::UpdateRegion(r));
  // The back buffer already shows copies and cache swaps, so all of it goes as changed.
  tracker_.AddChanged(region);
}

bool vncClient::SendFramebufferUpdate(rfb::SimpleUpdateTracker& tracker) {
  PendingMarks& m = marks_;
  if (tracker.IsEmpty() && !m.cursorUpdatePending && !m.newFBSize) return false;
  if (!socket_) return false;
  rfb::UpdateInfo u;
  tracker.GetUpdate(u);
  tracker.Clear();
  vncLockGuard g(RegionLock());

  auto allAreas = [&u](rfb::UpdateRectList extra) {
    extra.insert(extra.end(), u.copied.begin(), u.copied.end());
    extra.insert(extra.end(), u.cached.begin(), u.cached.end());
    extra.insert(extra.end(), u.changed.begin(), u.changed.end());
    return extra;
  };

  if (m.newFBSize && m.newFBSizeAllowed) {
    std::uint8_t msg[rfb::sz_FramebufferUpdateMsg + rfb::sz_RectHeader] = {rfb::FramebufferUpdateMsg};
    PutU16(msg + rfb::FramebufferUpdateLayout::rectCount, 1);
    // The size in the viewer's pixels: the rectangles that follow are divided by the scale too.
    const int s = std::max(1, int(scale_));
    const int toldWidth = m.newWidth / s, toldHeight = m.newHeight / s;
    Header(msg + rfb::sz_FramebufferUpdateMsg, 0, 0, std::uint32_t(toldWidth), std::uint32_t(toldHeight),
           rfb::NewFBSizePseudoEncoding);
    // The areas taken with it wait for the viewer's next request.
    PutBackAreas(allAreas({}));
    if (!socket_->QueueSend(msg, sizeof msg) || !socket_->FlushQueue()) return false;
    m.newFBSize = false;
    m.toldWidth = toldWidth;
    m.toldHeight = toldHeight;
    // The viewer's requests are cut to the screen it was told of now (in server pixels, as at
    // ServerInit; a shared window or monitor is cut from it by its origin and the told size).
    if (vncDesktop* desktop = Desktop()) clientFramebuffer_ = desktop->FramebufferRect();
    return true;
  }

  vncEncoder* encoder = encodeMgr_.CurrentEncoder();
  const bool lastRect = encoder != nullptr && encoder->LastRectEnabled();
  rfb::UpdateRectList deferred;  // what does not fit this update's count goes with the next one

  // The cursor shape and the cache rectangles have their slots reserved first, so that a count
  // never passes kMaxRectCount (0xFFFF itself would mean an open count without LastRect).
  if (encoder == nullptr || !encoder->CursorShapesWanted()) m.cursorUpdatePending = false;
  std::uint64_t c = m.cursorUpdatePending ? 1 : 0;
  rfb::UpdateRectList cacheList, encodeList;
  if (cacheEnabled_) {
    cacheList = std::move(u.cached);
    if (cacheList.size() > kMaxCacheZipRects) {
      deferred.insert(deferred.end(), cacheList.begin() + kMaxCacheZipRects, cacheList.end());
      cacheList.resize(kMaxCacheZipRects);
    }
    c += cacheList.size() <= kMaxCacheRects ? cacheList.size() : 1;
  } else {
    encodeList = std::move(u.cached);
  }
  const std::size_t copySlots = std::size_t(kMaxRectCount - c);
  if (u.copied.size() > copySlots) {
    deferred.insert(deferred.end(), u.copied.begin() + std::ptrdiff_t(copySlots), u.copied.end());
    u.copied.resize(copySlots);
  }
  c += u.copied.size();
  const std::uint64_t reserved = c;
  encodeList.insert(encodeList.end(), u.changed.begin(), u.changed.end());
  u.cached.clear();
  u.changed.clear();

  bool open = false;
  for (std::size_t i = 0; i < encodeList.size();) {
    const rfb::UpdateRect viewerRect = Scaled(encodeList[i], scale_);
    if (viewerRect.IsEmpty()) {  // below one viewer pixel: nothing to encode
      encodeList.erase(encodeList.begin() + std::ptrdiff_t(i));
      continue;
    }
    const int k = encodeMgr_.RectCountFor(viewerRect);
    if (k <= 0) {
      open = true;
      break;
    }
    if (c + std::uint64_t(k) <= kMaxRectCount) {
      c += std::uint64_t(k);
      ++i;
      continue;
    }
    if (lastRect) {
      open = true;
      break;
    }
    rfb::UpdateRect a, b;
    if (c == reserved && SplitRect(encodeList[i], a, b)) {
      encodeList[i] = a;
      encodeList.insert(encodeList.begin() + std::ptrdiff_t(i) + 1, b);
      continue;
    }
    deferred.insert(deferred.end(), encodeList.begin() + std::ptrdiff_t(i), encodeList.end());
    encodeList.resize(i);
    break;
  }

  if (!open && c == 0) {
    PutBackAreas(deferred);
    return false;
  }

  // Everything taken, so that a failure puts it all back.
  u.cached = cacheList;
  u.changed = encodeList;
  std::uint8_t head[rfb::sz_FramebufferUpdateMsg] = {rfb::FramebufferUpdateMsg};
  PutU16(head + rfb::FramebufferUpdateLayout::rectCount, open ? rfb::RectCountOpen : std::uint32_t(c));
  if (!socket_->QueueSend(head, sizeof head)) {
    PutBackAreas(allAreas(deferred));
    return false;
  }

  bool ok = true;
  try {
    if (ok && m.cursorUpdatePending) ok = SendCursor();
    if (ok) ok = SendMovedRects(u);
    if (ok && cacheEnabled_)
      ok = cacheList.size() <= kMaxCacheRects ? SendCachedRects(cacheList) : SendCachedZipped(cacheList);
    if (ok) ok = SendRectangles(encodeList);
    if (ok && open) ok = encoder->FlushQueue(*socket_) && SendEndMarker();
  } catch (const std::exception&) {
    // An announced rectangle that is not written would leave the viewer out of step.
    vnclog.Print(LL_ERROR, VNCLOG("SendRectangles raised excepction!"));
    ok = false;
  }
  if (ok) ok = socket_->FlushQueue();
  if (!ok) {
    // Part of the update may be on the wire: the stream is broken, so the session ends.
    PutBackAreas(allAreas(deferred));
    KillLocked();
    return false;
  }
  PutBackAreas(deferred);
  return true;
}
