// 8-bit RGB pictures for pixel comparisons.
#include "tests/peers/support/Image.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace peers {
namespace {

// Limits what a picture's header can make ReadPpm allocate: at most 16384 x 16384 x 3 bytes, about
// 805 million.
constexpr long kMaxSide = 16384;

// Counts the zero bits below the mask's lowest set bit: 0xFF00 gives 8. The first test ends the
// loop for an empty mask, which gives 0.
int Shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// A channel of an X pixel widened to 8 bits.
std::uint8_t Channel(unsigned long pixel, unsigned long mask) {
  // An empty mask would make max 0 and the division below invalid.
  if (!mask) return 0;
  const unsigned long max = mask >> Shift(mask);
  const unsigned long v = (pixel & mask) >> Shift(mask);
  // Adding half of max rounds to the nearest value: in a 5-bit channel 31 becomes 255, and 16
  // becomes (4080 + 15) / 31 = 132.
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

}  // namespace

RgbImage GrabDisplay(const std::string& display) {
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(display.c_str()));
  if (!dpy) throw std::runtime_error("cannot open display " + display);
  const int screen = DefaultScreen(dpy.get());
  const Window root = RootWindow(dpy.get(), screen);
  const int w = DisplayWidth(dpy.get(), screen), h = DisplayHeight(dpy.get(), screen);
  // Declared after dpy, so the image is freed before the display closes, also when an exception
  // leaves the function.
  std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(dpy.get(), root, 0, 0, w, h, AllPlanes, ZPixmap));
  if (!image) throw std::runtime_error("XGetImage failed on " + display);
  const Visual* visual = DefaultVisual(dpy.get(), screen);
  RgbImage out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // XGetPixel hides the image's pixel size and byte order, so the visual's masks are all that
      // is needed to split the value.
      const unsigned long p = XGetPixel(image.get(), x, y);
      std::uint8_t* o = &out.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      o[0] = Channel(p, visual->red_mask);
      o[1] = Channel(p, visual->green_mask);
      o[2] = Channel(p, visual->blue_mask);
    }
  }
  return out;
}

RgbImage ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  long w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // The sides are checked as long values before they are narrowed to int and multiplied into the
  // buffer size.
  if (!in || magic != "P6" || w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide || maxval != 255)
    throw std::runtime_error("not a P6 picture of 8-bit channels: " + path);
  in.get();  // the single white space before the pixels
  RgbImage out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  in.read(reinterpret_cast<char*>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size()));
  // Too few pixel bytes is an error; anything after the last pixel is ignored.
  if (in.gcount() != static_cast<std::streamsize>(out.rgb.size())) throw std::runtime_error("short picture: " + path);
  return out;
}

// Sizes are compared first because the loops index both pictures with the expected one's bounds.
std::string CompareImages(const RgbImage& expected, const RgbImage& actual, int tolerance) {
  if (expected.width != actual.width || expected.height != actual.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
           std::to_string(expected.width) + "x" + std::to_string(expected.height);
  std::size_t differing = 0;
  std::string first;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const std::uint8_t* e = expected.At(x, y);
      const std::uint8_t* a = actual.At(x, y);
      bool same = true;
      for (int c = 0; c < 3; ++c) same = same && std::abs(int(e[c]) - int(a[c])) <= tolerance;
      if (same) continue;
      // Only the first difference in row order is described, the actual colour before the expected
      // one; later ones are just counted.
      if (differing++ == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "first at (%d,%d): %d,%d,%d instead of %d,%d,%d", x, y, a[0], a[1], a[2],
                      e[0], e[1], e[2]);
        first = text;
      }
    }
  }
  return differing ? std::to_string(differing) + " pixels differ; " + first : std::string();
}

std::size_t CountColours(const RgbImage& image) {
  std::unordered_set<std::uint32_t> colours;
  // Packs each pixel into one number, so 1, 2, 3 becomes 0x010203. Writing the bound as i + 2 also
  // copes with an empty picture, which has 0 colours.
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3)
    colours.insert(image.rgb[i] << 16 | image.rgb[i + 1] << 8 | image.rgb[i + 2]);
  return colours.size();
}

}  // namespace peers
