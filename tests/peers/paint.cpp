// Puts a known picture on the root window of $DISPLAY as its background pixmap, so it stays
// after this program ends, and makes the cursor invisible so pixel comparisons stay exact.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/peers/support/Picture.h"

namespace {

// Fills a client-side XImage with the chosen picture in the visual's own pixel layout, copies it
// into a pixmap and installs that as the root's background. Shift and Narrow pack the 8-bit
// channels by the visual's masks, which is why main refuses a visual that is not TrueColor before
// it draws.
int Shift(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Rounds to the nearest level the mask can hold. With mask 0xF800 the maximum is 31, so 200
// becomes (200 * 31 + 127) / 255 = 24, shifted by 11 to 0xC000.
unsigned long Narrow(std::uint8_t v, unsigned long mask) {
  const unsigned long max = mask >> Shift(mask);
  return ((v * max + 127) / 255) << Shift(mask);
}

}  // namespace

int main(int argc, char** argv) {
  peers::PictureKind kind = peers::PictureKind::kPattern;
  if (argc > 2 || (argc == 2 && !(argv[1][0] == '-' && peers::PictureKindNamed(argv[1] + 1)))) {
    std::fprintf(stderr, "usage: paint [-pattern|-photo|-desktop]   (on $DISPLAY)\n");
    return 64;
  }
  if (argc == 2) kind = *peers::PictureKindNamed(argv[1] + 1);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "paint: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  if (visual->c_class != TrueColor) {
    std::fprintf(stderr, "paint: needs a TrueColor display\n");
    return 1;
  }

  // XDestroyImage frees the pixel memory with free().
  char* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(w) * h, 4));
  XImage* image = XCreateImage(dpy, visual, depth, ZPixmap, 0, data, w, h, 32, 0);
  if (!data || !image) {
    std::fprintf(stderr, "paint: out of memory\n");
    return 1;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto p = peers::PicturePixel(kind, x, y, w, h);
      XPutPixel(image, x, y,
                Narrow(p[0], visual->red_mask) | Narrow(p[1], visual->green_mask) | Narrow(p[2], visual->blue_mask));
    }
  const Pixmap pixmap = XCreatePixmap(dpy, root, w, h, depth);
  const GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
  XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, w, h);
  XFreeGC(dpy, gc);
  // Only after XPutImage, which has copied the pixels into the pixmap request by now.
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(dpy, root, pixmap);
  // A new background does not change what is already displayed; clearing the window repaints it.
  XClearWindow(dpy, root);
  XFreePixmap(dpy, pixmap);  // the root keeps its own reference

  const char empty[1] = {0};
  const Pixmap blank = XCreateBitmapFromData(dpy, root, empty, 1, 1);
  XColor black;
  std::memset(&black, 0, sizeof black);
  // The 1x1 mask has its only bit unset, so no pixel of the cursor is drawn.
  const Cursor invisible = XCreatePixmapCursor(dpy, blank, blank, &black, &black, 0, 0);
  XDefineCursor(dpy, root, invisible);
  XFreeCursor(dpy, invisible);
  XFreePixmap(dpy, blank);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}
