// The toolbar's pictures, drawn in code as simple line icons on a transparent ground.
#include "res/Bitmaps.h"

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "win/gdi/Gdi.h"

namespace res {

namespace {

class Canvas {
 public:
  Canvas(int width, int height, std::uint32_t ground) {
    p_.width = width;
    p_.height = height;
    p_.rgb.assign(std::size_t(width) * height, ground);
  }
  void Dot(int x, int y, std::uint32_t c) {
    if (x >= ox_ && x < ox_ + cw_ && y >= 0 && y < p_.height && x < p_.width) p_.rgb[std::size_t(y) * p_.width + x] = c;
  }
  void Clip(int left, int width) { ox_ = left; cw_ = width; }
  void Fill(int x0, int y0, int x1, int y1, std::uint32_t c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) Dot(x, y, c);
  }
  // A line of the given thickness, as squares along it.
  void Line(double x0, double y0, double x1, double y1, int thick, std::uint32_t c) {
    const int steps = int(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)) * 2) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
      const int lx = int(std::lround(x - thick / 2.0)), ly = int(std::lround(y - thick / 2.0));
      Fill(lx, ly, lx + thick, ly + thick, c);
    }
  }
  void Frame(int x0, int y0, int x1, int y1, int thick, std::uint32_t c) {
    Fill(x0, y0, x1, y0 + thick, c);
    Fill(x0, y1 - thick, x1, y1, c);
    Fill(x0, y0, x0 + thick, y1, c);
    Fill(x1 - thick, y0, x1, y1, c);
  }
  // The ring between radius r - thick and r around (cx, cy), leaving out the angles from gapFrom to
  // gapTo (degrees, 0 at the right, counter-clockwise; y grows downward).
  void Ring(double cx, double cy, double r, double thick, std::uint32_t c, double gapFrom = 0, double gapTo = 0) {
    for (int y = int(cy - r - 1); y <= int(cy + r + 1); ++y)
      for (int x = int(cx - r - 1); x <= int(cx + r + 1); ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d = std::sqrt(dx * dx + dy * dy);
        if (d > r || d < r - thick) continue;
        double a = std::atan2(-dy, dx) * 180 / M_PI;
        if (a < 0) a += 360;
        if (gapTo > gapFrom && a >= gapFrom && a <= gapTo) continue;
        Dot(x, y, c);
      }
  }
  void Disc(double cx, double cy, double r, std::uint32_t c) { Ring(cx, cy, r, r, c); }
  Pixels Take() { return std::move(p_); }

 private:
  Pixels p_;
  int ox_ = 0, cw_ = 1 << 30;
};

constexpr std::uint32_t kInk = 0x2F3B4C, kRed = 0xC0392B, kBlue = 0x2D6CB5, kGreen = 0x2E8B57, kLight = 0xDDE6F0;

// Image i of the strip, drawn at x offset o (26 x 26).
void Glyph(Canvas& c, int i, int o) {
  c.Clip(o, kToolbarImageWidth);
  const double m = o + 13;
  switch (i) {
    case 0:  // close the connection
      c.Line(o + 7, 7, o + 19, 19, 3, kRed);
      c.Line(o + 19, 7, o + 7, 19, 3, kRed);
      break;
    case 1:  // refresh
      c.Ring(m, 13, 8, 2.5, kBlue, 20, 80);
      c.Line(m + 5, 3, m + 8, 7, 2, kBlue);
      c.Line(m + 8, 7, m + 3, 8, 2, kBlue);
      break;
    case 2:  // options: a gear
      for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4;
        c.Line(m + 6 * std::cos(a), 13 + 6 * std::sin(a), m + 9.5 * std::cos(a), 13 + 9.5 * std::sin(a), 3, kInk);
      }
      c.Ring(m, 13, 7, 3, kInk);
      break;
    case 3:  // chat: a speech bubble
      c.Frame(o + 4, 5, o + 22, 17, 2, kBlue);
      c.Line(o + 8, 17, o + 7, 22, 2, kBlue);
      c.Line(o + 7, 22, o + 12, 17, 2, kBlue);
      c.Fill(o + 8, 9, o + 18, 10, kBlue);
      c.Fill(o + 8, 12, o + 15, 13, kBlue);
      break;
    case 4:  // file transfer: a folder with an arrow
      c.Fill(o + 4, 7, o + 11, 9, 0xD4A017);
      c.Fill(o + 4, 9, o + 22, 20, 0xE8B923);
      c.Line(o + 9, 15, o + 18, 15, 2, kInk);
      c.Line(o + 15, 12, o + 18, 15, 2, kInk);
      c.Line(o + 15, 18, o + 18, 15, 2, kInk);
      break;
    case 5:  // select one window
      c.Frame(o + 3, 5, o + 21, 19, 1, kInk);
      c.Fill(o + 3, 5, o + 21, 8, kBlue);
      c.Line(o + 15, 13, o + 15, 23, 1, kInk);
      c.Line(o + 15, 13, o + 22, 20, 1, kInk);
      c.Line(o + 15, 23, o + 22, 20, 1, kInk);
      break;
    case 6:  // swap roles: two arrows
      c.Line(o + 5, 9, o + 20, 9, 2, kGreen);
      c.Line(o + 16, 5, o + 20, 9, 2, kGreen);
      c.Line(o + 6, 17, o + 21, 17, 2, kBlue);
      c.Line(o + 6, 17, o + 10, 21, 2, kBlue);
      break;
    case 7:  // scaling and full screen: four corners
      c.Line(o + 4, 4, o + 10, 4, 2, kInk), c.Line(o + 4, 4, o + 4, 10, 2, kInk);
      c.Line(o + 16, 4, o + 22, 4, 2, kInk), c.Line(o + 22, 4, o + 22, 10, 2, kInk);
      c.Line(o + 4, 22, o + 10, 22, 2, kInk), c.Line(o + 4, 16, o + 4, 22, 2, kInk);
      c.Line(o + 16, 22, o + 22, 22, 2, kInk), c.Line(o + 22, 16, o + 22, 22, 2, kInk);
      break;
    case 8:  // continue the paused session: a play triangle
      for (int y = 6; y <= 20; ++y) c.Fill(o + 9, y, o + 9 + (7 - std::abs(13 - y)) * 10 / 7 + 1, y + 1, kGreen);
      break;
    case 9:  // pause the session: two bars
      c.Fill(o + 8, 6, o + 12, 20, kBlue);
      c.Fill(o + 15, 6, o + 19, 20, kBlue);
      break;
    case 11:  // the full desktop
    case 15:  // black out the partner's screen
    case 16:  // show it again
      c.Frame(o + 3, 4, o + 23, 18, 2, kInk);
      c.Fill(o + 5, 6, o + 21, 16, i == 15 ? 0x000000 : i == 16 ? 0xFFFFFF : 0x5B8DD6);
      c.Fill(o + 11, 18, o + 15, 21, kInk);
      c.Fill(o + 8, 21, o + 18, 23, kInk);
      break;
    case 12:  // enable the partner's input (now blocked)
    case 13:  // disable it
      c.Ring(m, 14, 7, 2, kInk);
      c.Line(m, 7, m, 13, 2, kInk);
      if (i == 12) c.Line(o + 4, 22, o + 22, 4, 2, kRed);
      break;
    case 14:  // Ctrl+Alt+Del: three keys
      for (int k = 0; k < 3; ++k) c.Frame(o + 2 + k * 8, 9, o + 9 + k * 8, 17, 1, kInk);
      c.Fill(o + 4, 12, o + 7, 14, kInk), c.Fill(o + 12, 12, o + 15, 14, kInk), c.Fill(o + 20, 12, o + 23, 14, kRed);
      break;
    case 17:  // restart: the power sign
      c.Ring(m, 14, 8, 2.5, kRed, 60, 120);
      c.Line(m, 4, m, 13, 2, kRed);
      break;
    case 18:  // choose the monitor: two screens
      c.Frame(o + 2, 6, o + 13, 15, 2, kInk);
      c.Frame(o + 13, 9, o + 24, 18, 2, kBlue);
      c.Fill(o + 6, 15, o + 9, 19, kInk);
      c.Fill(o + 17, 18, o + 20, 21, kBlue);
      break;
    case 19:  // tools: a wrench
      c.Line(o + 6, 20, o + 15, 11, 3, kInk);
      c.Ring(o + 17, 9, 5, 2.5, kInk, 20, 70);
      break;
    default:
      break;
  }
}

Pixels Strip(bool hot) {
  Canvas c(kToolbarImageWidth * kToolbarImageCount, kToolbarImageWidth, kTransparent);
  for (int i = 0; i < kToolbarImageCount; ++i) {
    const int o = i * kToolbarImageWidth;
    if (hot) {
      c.Clip(o, kToolbarImageWidth);
      c.Fill(o + 1, 1, o + 25, 25, kLight);
      c.Frame(o, 0, o + 26, 26, 1, 0x8FA9C8);
    }
    Glyph(c, i, o);
  }
  return c.Take();
}

Pixels Background() {
  Canvas c(1, 50, 0);
  for (int y = 0; y < 50; ++y) {
    const int t = y * 255 / 49;
    const auto mix = [t](int a, int b) { return std::uint32_t((a * (255 - t) + b * t) / 255); };
    c.Dot(0, y, mix(0xF4, 0xC9) << 16 | mix(0xF6, 0xD3) << 8 | mix(0xF9, 0xE0));
  }
  return c.Take();
}

Pixels Handle(bool shown) {
  Canvas c(43, 14, 0xC9D3E0);
  c.Fill(0, 0, 43, 1, 0xB0BCCC);
  const double y0 = shown ? 9 : 4, y1 = shown ? 4 : 9;
  c.Line(15, y0, 21.5, y1, 2, kInk);
  c.Line(21.5, y1, 28, y0, 2, kInk);
  return c.Take();
}

// The panel's glyphs on the background's top colour: a cross, or a bar for collapsing.
Pixels PanelGlyph(bool close) {
  Canvas c(kPanelGlyphWidth, kPanelGlyphHeight, 0xF4F6F9);
  if (close) {
    c.Line(4, 3, 11, 10, 2, 0x475569);
    c.Line(11, 3, 4, 10, 2, 0x475569);
  } else {
    c.Fill(3, 9, 13, 11, 0x475569);
  }
  return c.Take();
}

// The list icons: a yellow folder with its tab, a grey drive with a green light, a white page with
// its corner folded and lines of text.
Pixels ListIcon(win::UINT id) {
  Canvas c(kListIconSize, kListIconSize, kTransparent);
  if (id == kFolderIconBitmap) {
    c.Fill(1, 3, 7, 5, 0xC8961E);
    c.Fill(1, 5, 15, 14, 0xF2C14E);
    c.Frame(1, 5, 15, 14, 1, 0xA0740F);
    c.Fill(2, 6, 14, 7, 0xF8D98A);
  } else if (id == kDriveIconBitmap) {
    c.Fill(1, 6, 15, 12, 0xC3C9D2);
    c.Frame(1, 6, 15, 12, 1, 0x5B6472);
    c.Fill(2, 10, 14, 11, 0x9AA2AE);
    c.Fill(11, 8, 13, 9, 0x22A84A);
  } else {
    c.Fill(3, 1, 13, 15, 0xFFFFFF);
    c.Frame(3, 1, 13, 15, 1, 0x6B7280);
    c.Fill(10, 1, 13, 4, kTransparent);
    c.Line(10, 1, 12.5, 3.5, 1, 0x6B7280);
    c.Fill(10, 1, 11, 4, 0x6B7280);
    c.Fill(10, 3, 13, 4, 0x6B7280);
    for (int y = 6; y <= 12; y += 2) c.Fill(5, y, 11, y + 1, 0xA7B0BC);
  }
  return c.Take();
}

Pixels Make(win::UINT id) {
  switch (id) {
    case kToolbarBackgroundBitmap: return Background();
    case kToolbarHandleShownBitmap: return Handle(true);
    case kToolbarHandleHiddenBitmap: return Handle(false);
    case kToolbarHotImagesBitmap: return Strip(true);
    case kToolbarImagesBitmap: return Strip(false);
    case kPanelCloseBitmap: return PanelGlyph(true);
    case kPanelCollapseBitmap: return PanelGlyph(false);
    case kFolderIconBitmap:
    case kDriveIconBitmap:
    case kFileIconBitmap: return ListIcon(id);
    default: return {};
  }
}

}  // namespace

const Pixels& BitmapPixels(win::UINT id) {
  static std::mutex lock;
  static std::map<win::UINT, Pixels> made;
  std::lock_guard g(lock);
  auto it = made.find(id);
  if (it == made.end()) it = made.emplace(id, Make(id)).first;
  return it->second;
}

win::HBITMAP LoadBitmap(win::UINT id) {
  const Pixels& p = BitmapPixels(id);
  if (p.width == 0) return nullptr;
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = p.width;
  info.bmiHeader.biHeight = -p.height;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  win::HBITMAP bitmap = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
  if (bitmap == nullptr || bits == nullptr) return bitmap;
  const std::size_t stride = win::DibStride(p.width, 32);
  for (int y = 0; y < p.height; ++y)
    std::memcpy(static_cast<std::uint8_t*>(bits) + stride * y, &p.rgb[std::size_t(y) * p.width], std::size_t(p.width) * 4);
  return bitmap;
}

}  // namespace res
