// The pictures of the program's cursors and its icon.
#include "res/Cursors.h"

#include <cmath>

namespace res {
namespace {

constexpr std::uint32_t kArtBlack = 0xFF000000u, kArtWhite = 0xFFFFFFFFu;

struct ArtCanvas {
  CursorArt art;
  ArtCanvas(int w, int h, win::POINT hot) {
    art.width = w;
    art.height = h;
    art.hotSpot = hot;
    art.argb.assign(std::size_t(w) * h, 0);
  }
  void Set(int x, int y, std::uint32_t c) {
    if (x >= 0 && y >= 0 && x < art.width && y < art.height) art.argb[std::size_t(y) * art.width + x] = c;
  }
  // A filled disc of radius r around (cx, cy) with a one-pixel ring of another colour.
  void Disc(double cx, double cy, double r, std::uint32_t fill, std::uint32_t ring) {
    for (int y = 0; y < art.height; ++y)
      for (int x = 0; x < art.width; ++x) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d <= r - 1) Set(x, y, fill);
        else if (d <= r) Set(x, y, ring);
      }
  }
  void Circle(double cx, double cy, double r, double width, std::uint32_t c) {
    for (int y = 0; y < art.height; ++y)
      for (int x = 0; x < art.width; ++x) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d <= r && d > r - width) Set(x, y, c);
      }
  }
};

// A dot: black with a white ring, its centre the hot spot.
CursorArt Dot(int size) {
  ArtCanvas c(32, 32, win::POINT{size / 2, size / 2});
  c.Disc(size / 2.0, size / 2.0, size / 2.0, kArtBlack, kArtWhite);
  return c.art;
}

// A sight: two rings and a cross with a gap at the centre, outlined in white.
CursorArt Sight() {
  ArtCanvas c(32, 32, win::POINT{15, 15});
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint32_t colour = pass == 0 ? kArtWhite : kArtBlack;
    const int grow = pass == 0 ? 1 : 0;
    c.Circle(15.5, 15.5, 11 + grow, 2 + 2 * grow, colour);
    for (int i = 1; i < 31; ++i) {
      if (i > 12 && i < 19) continue;
      for (int t = -grow; t <= grow; ++t) {
        c.Set(i, 15 + t, colour);
        c.Set(15 + t, i, colour);
      }
    }
  }
  c.Set(15, 15, kArtBlack);
  return c.art;
}

// The program's screen in a frame on a stand, 32 x 32.
CursorArt AppIcon() {
  ArtCanvas c(32, 32, win::POINT{0, 0});
  const std::uint32_t frame = 0xFF16284Au, screen = 0xFF1D5FE0u, shine = 0xFF7FB0FFu;
  for (int y = 3; y < 24; ++y)
    for (int x = 1; x < 31; ++x) c.Set(x, y, (y < 5 || y > 21 || x < 3 || x > 28) ? frame : screen);
  for (int y = 6; y < 12; ++y)
    for (int x = 5; x < 5 + (12 - y) * 2; ++x) c.Set(x, y, shine);
  for (int y = 24; y < 28; ++y)
    for (int x = 13; x < 19; ++x) c.Set(x, y, frame);
  for (int y = 28; y < 30; ++y)
    for (int x = 7; x < 25; ++x) c.Set(x, y, frame);
  return c.art;
}

CursorArt MakeArt(win::UINT id) {
  switch (id) {
    case kDotCursor: return Dot(9);
    case kSmallDotCursor: return Dot(5);
    case kPickCursor: return Sight();
    case kAppIcon: return AppIcon();
    default: return {};
  }
}

}  // namespace

const CursorArt& CursorPixels(win::UINT id) {
  static std::mutex lock;
  static std::map<win::UINT, CursorArt> made;
  std::lock_guard<std::mutex> guard(lock);
  auto it = made.find(id);
  if (it == made.end()) it = made.emplace(id, MakeArt(id)).first;
  return it->second;
}

}  // namespace res
