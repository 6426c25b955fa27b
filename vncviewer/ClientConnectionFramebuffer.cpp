// A viewer session's local framebuffer: creation with its loading notice, solid fills, the
// in-framebuffer test and a copy of its pixels.
#include <cstdint>

#include "morvex/vncLog.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/Exception.h"
#include "vncviewer/LocalFramebuffer.h"
#include "vncviewer/ViewerTexts.h"
#include "win/core/LastError.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/GdiHandle.h"
#include "win/gdi/Stretch.h"
#include "win/gdi/Text.h"

namespace {
constexpr win::COLORREF kLoadingBackground = win::RGB(0, 0, 50);
constexpr win::COLORREF kLoadingText = win::RGB(255, 255, 255);
constexpr win::BYTE kDimAlpha = 128;
}

void ClientConnection::CreateLocalImage() {
  // Held to the end, so PaintView and FramebufferRgb, which take the same mutex, see neither the
  // gap between two images nor a half-drawn notice.
  std::lock_guard g(m_bitmapdcMutex);
  // Frees the old image before the new one is made, so two framebuffers need not fit in memory at
  // once. If creation fails, m_localImage stays empty and the other methods here cope with that.
  m_localImage.reset();
  m_localImage = LocalFramebuffer::Create(m_width, m_height);
  if (!m_localImage) throw WarningException("Error creating local image of screen");
  m_localImage->Fill(0, 0, m_width, m_height, kLoadingBackground);
  // The notice stays until the first full update paints over it.
  if (m_opts.loadingNotice) {
    const win::HDC dc = m_localImage->DC();
    win::SetTextColor(dc, kLoadingText);
    win::SetBkColor(dc, kLoadingBackground);
    win::SetBkMode(dc, win::OPAQUE);
    // The text is centred in the top left quarter, for 1920x1080 around (480, 270). DT_VCENTER
    // needs DT_SINGLELINE to take effect.
    win::RECT notice{0, 0, m_width / 2, m_height / 2};
    win::DrawText(dc, viewertext::InitialScreenLoading().c_str(), -1, &notice,
                  win::DT_CENTER | win::DT_VCENTER | win::DT_SINGLELINE);
  }
  m_ui.InvalidateFramebufferRect(0, 0, m_width, m_height);
}

void ClientConnection::FillLocalRect(int x, int y, int width, int height, win::COLORREF colour) {
  if (m_localImage) m_localImage->Fill(x, y, width, height, colour);
}

bool ClientConnection::IsRectInFramebuffer(int x, int y, int width, int height) const {
  if (x < 0 || y < 0 || width < 0 || height < 0) return false;
  // The sums are 64-bit because x + width could overflow an int. Right and bottom edges are
  // exclusive: with m_width 100, x 90 and width 10 pass, width 11 fails.
  return std::int64_t{x} + width <= m_width && std::int64_t{y} + height <= m_height;
}

std::vector<std::uint8_t> ClientConnection::FramebufferRgb(int* width, int* height) {
  // One lock covers sizes and pixels, so they describe the same image. Either pointer may be null.
  std::lock_guard g(m_bitmapdcMutex);
  if (width) *width = m_localImage ? m_localImage->Width() : 0;
  if (height) *height = m_localImage ? m_localImage->Height() : 0;
  return m_localImage ? m_localImage->Rgb() : std::vector<std::uint8_t>{};
}

namespace {

rfb::PixelFormat TrueColour(int bpp, int depth, int redMax, int greenMax, int blueMax, int redShift, int greenShift,
                            int blueShift) {
  rfb::PixelFormat f;
  f.bitsPerPixel = std::uint8_t(bpp);
  f.depth = std::uint8_t(depth);
  f.bigEndian = 0;
  f.trueColour = 1;
  f.redMax = std::uint16_t(redMax);
  f.greenMax = std::uint16_t(greenMax);
  f.blueMax = std::uint16_t(blueMax);
  f.redShift = std::uint8_t(redShift);
  f.greenShift = std::uint8_t(greenShift);
  f.blueShift = std::uint8_t(blueShift);
  return f;
}

}  // namespace

// Picks m_myFormat and the grey flag from the colour mode; SendFormatAndEncodings sends both.
// RequestNextUpdate calls this with m_requestLock already held, so that lock must be recursive.
void ClientConnection::ChoosePixelFormat() {
  std::lock_guard r(m_requestLock);
  const int mode = m_opts.colourMode;
  if (mode == 0) {
    m_requestGrey = false;
    if (m_serverFormat.trueColour) {
      m_myFormat = m_serverFormat;
      m_myFormat.bigEndian = 0;
    } else {
      // Red in the low bits: this is not the common 5-6-5 layout.
      vnclog.Print(2, "Requesting 16-bit truecolour\n");
      // Red takes bits 0 to 5, green 6 to 10 and blue 11 to 15, so full red is 0x003F and full
      // blue 0xF800.
      m_myFormat = TrueColour(16, 16, 63, 31, 31, 0, 6, 11);
    }
  } else {
    vnclog.Print(2, "Requesting 8-bit truecolour\n");
    switch (mode) {
      // Modes 4 to 6 repeat the layouts of 1 to 3 with grey requested. They hold 256, 64 and 8
      // colours; in the first, full red is 0x07, full green 0x38 and full blue 0xC0.
      case 1: case 4: m_myFormat = TrueColour(8, 8, 7, 7, 3, 0, 3, 6); break;
      case 2: case 5: m_myFormat = TrueColour(8, 6, 3, 3, 3, 4, 2, 0); break;
      case 3: case 6: m_myFormat = TrueColour(8, 3, 1, 1, 1, 2, 1, 0); break;
      default:
        // Other modes keep the format; one never chosen before is the server's own.
        if (m_myFormat.bitsPerPixel == 0) {
          m_myFormat = m_serverFormat;
          m_myFormat.bigEndian = 0;
        }
        break;
    }
    if (mode >= 1 && mode <= 6) m_requestGrey = mode >= 4;
  }
  m_formatTakeOverPending = true;
}

// The view's area (left, top, right, bottom in view coordinates) from the framebuffer at the
// scroll offsets; stretched with client-side scaling, dimmed by half while the file-transfer
// window or the notice is up.
void ClientConnection::PaintView(win::HDC dc, const win::RECT& area) {
  if (!m_alive) return;
  std::lock_guard g(m_bitmapdcMutex);
  if (!m_localImage || dc == nullptr) return;
  const win::HDC source = PaintSourceDC();
  if (source == nullptr) return;
  const int w = area.right - area.left, h = area.bottom - area.top;
  if (w <= 0 || h <= 0) return;
  const int num = m_opts.scaleNumerator > 0 ? m_opts.scaleNumerator : 1;
  const int den = m_opts.scaleDenominator > 0 ? m_opts.scaleDenominator : 1;
  if (num != den) {
    win::SetStretchBltMode(dc, win::HALFTONE);
    // View coordinates plus scroll offset, times den/num, give framebuffer coordinates. At scale
    // 1/2, left 100 with scroll 50 reads from 300, and a width of 200 covers 400 source pixels.
    const auto sx = int((std::int64_t(m_hScrollPos) + area.left) * den / num);
    const auto sy = int((std::int64_t(m_vScrollPos) + area.top) * den / num);
    const auto sw = int(std::int64_t(w) * den / num), sh = int(std::int64_t(h) * den / num);
    if (sw > 0 && sh > 0) win::StretchBlt(dc, area.left, area.top, w, h, source, sx, sy, sw, sh, win::SRCCOPY);
  } else if (!win::BitBlt(dc, area.left, area.top, w, h, source, m_hScrollPos + area.left, m_vScrollPos + area.top,
                          win::SRCCOPY)) {
    vnclog.Print(0, "Blit error %d\n", int(win::GetLastError()));
  }
  if (m_ui.FileTransferWindowOpen() || m_ui.NoticeShown()) {
    win::UniqueDC blackDC(win::CreateCompatibleDC(dc));
    win::UniqueBitmap black(win::CreateCompatibleBitmap(dc, 1, 1));
    if (blackDC && black) {
      const win::HGDIOBJ previous = win::SelectObject(blackDC.get(), black.get());
      win::BLENDFUNCTION half;
      half.SourceConstantAlpha = kDimAlpha;
      // The single pixel is stretched over the area. At alpha 128 of 255, a zero source pixel
      // turns a channel of 200 into about 100.
      win::AlphaBlend(dc, area.left, area.top, w, h, blackDC.get(), 0, 0, 1, 1, half);
      // GDI does not delete a bitmap that is still selected, and black is destroyed before
      // blackDC.
      win::SelectObject(blackDC.get(), previous);
    }
  }
}
