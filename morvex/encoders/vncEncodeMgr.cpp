// Encoder selection for one viewer: the table of encoders by number, the kept compressing
// encoders, the client buffer sized for a full-screen rectangle, and rectangle dispatch.
#include "morvex/encoders/vncEncodeMgr.h"

#include <algorithm>
#include <new>

#include "morvex/vncBuffer.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "rfb/encodingConstants.h"

#include "morvex/encoders/vncEncodeCoRRE.h"
#include "morvex/encoders/vncEncodeHexT.h"
#include "morvex/encoders/vncEncodeRRE.h"
#include "morvex/encoders/vncEncodeTight.h"
#include "morvex/encoders/vncEncodeUltra.h"
#include "morvex/encoders/vncEncodeZRLE.h"
#include "morvex/encoders/vncEncodeZlib.h"
#include "morvex/encoders/vncEncodeZlibHex.h"

namespace {

// Chooses the encoder for one viewer and passes rectangles to it. A table maps each encoding
// number to a factory and a slot kind: encoders with a slot live on across selections, the others
// are made anew. SelectEncoder puts the old encoder away, finds or makes the new one, gives it the
// screen and client formats, and ends by sizing the client buffer, which depends on both encoder
// and format. EncodeRect then picks the form of call from the in-use flags, so these and m_encoder
// must change together.
template <class T>
std::unique_ptr<vncEncoder> Make() {
  return std::make_unique<T>();
}

// The slot an encoder lives in; None stands for m_owned, which is replaced at each selection.
enum class Kept { None, Zlib, Ultra, ZlibHex, Tight, ZRLE };

struct EncoderEntry {
  std::int32_t encoding;
  const char* requested;  // the selection's log text
  Kept kept;              // kept encoders live on with their streams
  std::unique_ptr<vncEncoder> (*make)();
};

// Adding an encoder is one line here; a number without a line is treated as unknown.
const EncoderEntry kEncoders[] = {
    {rfb::RawEncoding, "raw encoder requested", Kept::None, &Make<vncEncoder>},
    {rfb::RREEncoding, "RRE encoder requested", Kept::None, &Make<vncEncodeRRE>},
    {rfb::CoRREEncoding, "CoRRE encoder requested", Kept::None, &Make<vncEncodeCoRRE>},
    {rfb::HextileEncoding, "Hextile encoder requested", Kept::None, &Make<vncEncodeHexT>},
    {rfb::ZlibEncoding, "Zlib encoder requested", Kept::Zlib, &Make<vncEncodeZlib>},
    {rfb::TightEncoding, "Tight encoder requested", Kept::Tight, &Make<vncEncodeTight>},
    {rfb::ZlibHexEncoding, "ZlibHex encoder requested", Kept::ZlibHex, &Make<vncEncodeZlibHex>},
    {rfb::UltraEncoding, "Ultra encoder requested", Kept::Ultra, &Make<vncEncodeUltra>},
    {rfb::ZRLEEncoding, "ZRLE encoder requested", Kept::ZRLE, &Make<vncEncodeZRLE>},
};

// The result points into the static table, so it stays valid; null means the number is unknown.
const EncoderEntry* FindEncoder(std::int32_t encoding) {
  for (const EncoderEntry& e : kEncoders)
    if (e.encoding == encoding) return &e;
  return nullptr;
}

}  // namespace

vncEncodeMgr::vncEncodeMgr() = default;

vncEncodeMgr::~vncEncodeMgr() { ReleaseEncoders(); }

bool vncEncodeMgr::IsAvailable(std::int32_t encoding) { return FindEncoder(encoding) != nullptr; }

void vncEncodeMgr::SetBuffer(vncBuffer* buffer, vncDesktop* desktop) {
  m_buffer = buffer;
  m_desktop = desktop;
}

void vncEncodeMgr::ReadScreen() {
  // Without a desktop the last size and format read stay in force.
  if (m_desktop == nullptr) return;
  m_scrinfo = m_desktop->GetPixelFormat();
  m_width = m_desktop->Width();
  m_height = m_desktop->Height();
}

// m_encoder may point into m_owned, so it is cleared in the same step. The flags go with it, since
// EncodeRect and RectCountFor branch on them before calling the encoder.
void vncEncodeMgr::PutAwayCurrent() {
  // Kept encoders stay in their slots; only a made-per-selection one goes.
  m_owned.reset();
  m_encoder = nullptr;
  m_zlib_in_use = m_ultra_in_use = m_hex_in_use = m_tight_in_use = false;
}

// With reselect the argument is ignored: the stored number is used again, and the stored settings
// are passed on to the encoder below.
bool vncEncodeMgr::SelectEncoder(std::int32_t encoding, bool reselect) {
  if (reselect) {
    encoding = m_encoding;
    if (m_buffer != nullptr) m_buffer->CheckSetup();
  } else {
    m_encoding = encoding;
  }
  PutAwayCurrent();

  const EncoderEntry* entry = FindEncoder(encoding);
  if (entry == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("unknown encoder requested"));
    return false;
  }
  vnclog.Print(LL_DETAIL, VNCLOG("%s"), entry->requested);
  try {
    // Makes the encoder on first use and returns the same object from then on, so its compression
    // streams continue across selections.
    auto kept = [&](std::unique_ptr<vncEncoder>& slot) -> vncEncoder* {
      if (!slot) slot = entry->make();
      return slot.get();
    };
    switch (entry->kept) {
      case Kept::None:
        m_owned = entry->make();
        m_encoder = m_owned.get();
        break;
      case Kept::Zlib:
        // Made here and not through the table because the handler is set on the concrete type,
        // before the slot hides it behind the base pointer; kept() then just returns it. The
        // lambda looks at m_dropped when it is called, so a handler set later still takes effect.
        if (!m_zlib) {
          auto zlib = std::make_unique<vncEncodeZlib>();
          zlib->SetDroppedRectHandler([this](const rfb::UpdateRect& r) {
            if (m_dropped) m_dropped(r);
          });
          m_zlib = std::move(zlib);
        }
        m_encoder = kept(m_zlib);
        m_zlib_in_use = true;
        break;
      case Kept::Ultra:
        m_encoder = kept(m_ultra);
        m_ultra_in_use = true;
        break;
      case Kept::ZlibHex:
        m_encoder = kept(m_hex);
        m_hex_in_use = true;
        break;
      case Kept::Tight:
        m_encoder = kept(m_tight);
        m_tight_in_use = true;
        break;
      case Kept::ZRLE:
        // ZRLE has no in-use flag, so it takes the plain path at the end of EncodeRect.
        m_encoder = kept(m_zrle);
        break;
    }
  } catch (const std::bad_alloc&) {
    PutAwayCurrent();
    vnclog.Print(LL_ERROR, VNCLOG("failed to allocate encoder"));
    return false;
  }
  if (m_ultra_in_use) {
    // Ultra viewers get neither cursor shapes nor cache rectangles.
    m_use_xcursor = m_use_richcursor = false;
    m_encoder->EnableXCursor(false);
    m_encoder->EnableRichCursor(false);
    m_use_cache = false;
    if (m_buffer != nullptr) m_buffer->SetCacheEnabled(false);
  }

  m_encoder->ResetStats();
  ReadScreen();
  (void)m_encoder->UseLocalFormat(m_scrinfo, m_width);
  // Has to come before EnsureClientBuffer, because encoders size the buffer by the client's bytes
  // per pixel.
  if (m_clientfmtset && !m_encoder->UseRemoteFormat(m_clientformat)) {
    vnclog.Print(LL_ERROR, VNCLOG("client pixel format is not supported"));
    PutAwayCurrent();
    return false;
  }
  // The encoder may be a new object that knows none of the viewer's settings.
  if (reselect) {
    m_encoder->EnableXCursor(m_use_xcursor);
    m_encoder->EnableRichCursor(m_use_richcursor);
    m_encoder->ChooseCompressLevel(m_compresslevel);
    m_encoder->ChooseQualityLevel(m_qualitylevel);
    m_encoder->EnableLastRect(m_use_lastrect);
  }
  if (m_buffer != nullptr) {
    m_buffer->ClearCache();
    m_buffer->RefreshBack();
  }
  m_encoder->SetRectOrigin(m_origin_x, m_origin_y);
  return EnsureClientBuffer();
}

// With no encoder this selects raw, and SelectEncoder calls back here with m_encoder set, so the
// recursion ends after one step.
bool vncEncodeMgr::EnsureClientBuffer() {
  ReadScreen();
  // Until the viewer names a format, it is taken to use the screen's own.
  if (!m_clientfmtset) {
    m_clientformat = m_scrinfo;
    m_clientfmtset = true;
  }
  if (m_encoder == nullptr && !SelectEncoder(rfb::RawEncoding, false)) return false;
  const std::size_t size = m_encoder->BufferSizeFor(m_width, m_height);
  // The size must match exactly, so a smaller need also reallocates and gives memory back.
  if (size == m_clientbuffsize && m_clientbuff.size() >= size) return true;
  vnclog.Print(LL_DETAIL, VNCLOG("request client buffer[%u]"), unsigned(size));
  try {
    // The swap frees the old memory before the new is asked for, so the two never exist together;
    // clear() would keep the capacity. If the allocation fails, the zero size makes the span that
    // EncodeRect writes to empty.
    std::vector<std::uint8_t>().swap(m_clientbuff);
    m_clientbuff.assign(size, 0);
  } catch (const std::bad_alloc&) {
    m_clientbuffsize = 0;
    vnclog.Print(LL_ERROR, VNCLOG("failed to allocate client buffer"));
    return false;
  }
  m_clientbuffsize = size;
  return true;
}

bool vncEncodeMgr::SetClientFormat(const rfb::PixelFormat& format) {
  vnclog.Print(LL_DETAIL, VNCLOG("SetClientFormat called"));
  // Stored before the encoder is asked, so later selections try this format even if the present
  // encoder refuses it.
  m_clientformat = format;
  m_clientfmtset = true;
  if (m_encoder != nullptr && !m_encoder->UseRemoteFormat(format)) return false;
  return EnsureClientBuffer();
}

bool vncEncodeMgr::GetPalette(std::span<std::uint8_t, vncEncoder::kPaletteBytes> dest) {
  if (m_encoder == nullptr) {
    vnclog.Print(8, VNCLOG("GetPalette called but no encoder set"));
    return false;
  }
  return m_encoder->BuildRemotePalette(dest);
}

bool vncEncodeMgr::RefreshLocalFormat() {
  if (m_encoder == nullptr) return false;
  // Also rereads the screen, so the format and width passed on below are current.
  if (!EnsureClientBuffer()) return false;
  return m_encoder->UseLocalFormat(m_scrinfo, m_width);
}

int vncEncodeMgr::RectCountFor(const rfb::UpdateRect& rect) {
  if (m_encoder == nullptr) return 1;
  // Split by the same flags as EncodeRect, so that the count comes from the group of methods that
  // will do the encoding.
  if (m_tight_in_use || m_hex_in_use) return m_encoder->RectCountFor(rect);
  return m_encoder->RectCountForByValue(rect);
}

std::size_t vncEncodeMgr::EncodeRect(const rfb::UpdateRect& rect, VSocket& socket) {
  std::uint8_t* back = m_buffer != nullptr ? m_buffer->GetBackBuffer() : nullptr;
  if (back == nullptr || m_encoder == nullptr) {
    vnclog.Print(LL_ERROR, VNCLOG("no client back-buffer available in EncodeRect"));
    return 0;
  }
  // m_buffer is not null here, since the back buffer came from it.
  const std::span<const std::uint8_t> source(back, m_buffer->GetBackSize());
  const std::span<std::uint8_t> dest(m_clientbuff.data(), m_clientbuffsize);
  if (m_zlib_in_use) {
    // The XOR forms describe a strip against the cache plane, which only stays what the viewer
    // holds while this viewer takes the cache and the plane is kept up to date.
    std::span<const std::uint8_t> xorSource;
    if (m_use_xor && m_use_cache && m_buffer->GetCacheEnabled() && m_buffer->GetCacheBuffer() != nullptr)
      xorSource = std::span<const std::uint8_t>(m_buffer->GetCacheBuffer(), m_buffer->GetBackSize());
    return m_encoder->EncodeRect(source, xorSource, socket, dest, rect);
  }
  if (m_ultra_in_use) return m_encoder->EncodeRect(source, socket, dest, rect);
  if (m_tight_in_use || m_hex_in_use) return m_encoder->EncodeRectByValue(source, socket, dest, rect);
  // Raw has no flag and is told by its number. What remains, RRE, CoRRE, Hextile and ZRLE, writes
  // into dest without touching the socket.
  if (m_encoding == rfb::RawEncoding) return m_encoder->SendRawRect(source, socket, dest, rect);
  return m_encoder->EncodeRect(source, dest, rect);
}

// m_encoder goes first because it points into one of the owners. The encoding number, formats and
// settings stay, so a reselect can build the same encoder again, though with new streams.
void vncEncodeMgr::ReleaseEncoders() {
  m_encoder = nullptr;
  m_owned.reset();
  m_zrle.reset();
  m_zlib.reset();
  m_ultra.reset();
  m_hex.reset();
  m_tight.reset();
  m_zlib_in_use = m_ultra_in_use = m_hex_in_use = m_tight_in_use = false;
  std::vector<std::uint8_t>().swap(m_clientbuff);
  m_clientbuffsize = 0;
}

// The value is kept even when there is no encoder, for a later reselect to pass on. The setters
// below work the same way.
void vncEncodeMgr::SetCompressLevel(int level) {
  m_compresslevel = level;
  if (m_encoder != nullptr) m_encoder->ChooseCompressLevel(level);
}

void vncEncodeMgr::SetQualityLevel(int level) {
  m_qualitylevel = level;
  if (m_encoder != nullptr) m_encoder->ChooseQualityLevel(level);
}

void vncEncodeMgr::EnableLastRect(bool on) {
  m_use_lastrect = on;
  if (m_encoder != nullptr) m_encoder->EnableLastRect(on);
}

void vncEncodeMgr::EnableXCursor(bool on) {
  m_use_xcursor = on;
  if (m_encoder != nullptr) m_encoder->EnableXCursor(on);
}

void vncEncodeMgr::EnableRichCursor(bool on) {
  m_use_richcursor = on;
  if (m_encoder != nullptr) m_encoder->EnableRichCursor(on);
}

// Unlike the settings above, the origin is passed on at every successful selection, not only at a
// reselect.
void vncEncodeMgr::SetRectOrigin(int x, int y) {
  m_origin_x = x;
  m_origin_y = y;
  if (m_encoder != nullptr) m_encoder->SetRectOrigin(x, y);
}
