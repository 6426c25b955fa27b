// The desktop wallpaper parameter: on Xvfb a root picture set by another client gives way to a
// solid colour and comes back pixel for pixel with its root pixmap properties; on the virtual
// desktop its own pixels do.
#include "tests/unit/win/display/XvfbFixture.h"
#include "win/core/LastError.h"
#include "win/display/SystemParameters.h"
#include "win/display/VirtualDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <optional>
#include <vector>

namespace {

using displaytest::XvfbTest;

constexpr int kWidth = 96;
constexpr int kHeight = 64;

char g_none[] = "";
win::BOOL HideWallpaper() { return win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, g_none, win::SPIF_SENDCHANGE); }
win::BOOL RestoreWallpaper() {
  return win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, reinterpret_cast<char*>(-1), win::SPIF_SENDCHANGE);
}

// How a desktop tool leaves its picture on the root.
enum class Setter {
  kFreedPixmap,  // sets the background and frees its pixmap at once (xsetroot, the test painter)
  kEsetroot,     // keeps the pixmap after it leaves and publishes it in both root pixmap properties
  kStale,        // publishes its pixmap but frees it: the properties name a pixmap that is gone
};

class X11Root : public XvfbTest {
 protected:
  void TearDown() override {
    RestoreWallpaper();  // before the display goes
    XvfbTest::TearDown();
  }

  std::vector<unsigned long> RootImage() {
    XImage* image = XGetImage(dpy_, Root(), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    std::vector<unsigned long> out;
    if (!image) return out;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) out.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return out;
  }
  Atom AtomOf(const char* name) { return XInternAtom(dpy_, name, False); }
  std::optional<Pixmap> PixmapProperty(const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Pixmap> out;
    if (XGetWindowProperty(dpy_, Root(), AtomOf(name), 0, 1, False, XA_PIXMAP, &type, &format, &n, &after, &data) ==
            Success &&
        data && type == XA_PIXMAP && n == 1)
      out = *reinterpret_cast<Pixmap*>(data);
    if (data) XFree(data);
    return out;
  }
  bool PixmapExists(Pixmap p) {
    XSync(dpy_, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root;
    int x, y;
    unsigned w = 0, h = 0, b, d;
    const Status ok = XGetGeometry(dpy_, p, &root, &x, &y, &w, &h, &b, &d);
    XSync(dpy_, False);
    XSetErrorHandler(previous);
    return ok && w > 0;
  }

  // A picture of many colours from a client of its own, which then leaves; `seed` varies it.
  // The Esetroot kind returns its pixmap.
  Pixmap SetRootPicture(Setter setter, int seed) {
    Display* tool = XOpenDisplay(xvfb_->display().c_str());
    EXPECT_NE(tool, nullptr);
    if (!tool) return None;
    const Window root = DefaultRootWindow(tool);
    const int screen = DefaultScreen(tool);
    const Pixmap pixmap = XCreatePixmap(tool, root, kWidth, kHeight, DefaultDepth(tool, screen));
    GC gc = XCreateGC(tool, pixmap, 0, nullptr);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        XSetForeground(tool, gc, (unsigned long)((x * 37 + seed) & 255) << 16 | ((y * 53) & 255) << 8 | ((x ^ y) & 255));
        XDrawPoint(tool, pixmap, gc, x, y);
      }
    XFreeGC(tool, gc);
    XSetWindowBackgroundPixmap(tool, root, pixmap);
    XClearWindow(tool, root);
    if (setter != Setter::kFreedPixmap) {
      const unsigned long id = pixmap;
      for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
        XChangeProperty(tool, root, XInternAtom(tool, name, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
    }
    if (setter == Setter::kEsetroot)
      XSetCloseDownMode(tool, RetainPermanent);
    else
      XFreePixmap(tool, pixmap);
    XCloseDisplay(tool);
    return setter == Setter::kEsetroot ? pixmap : None;
  }
};

class X11Wallpaper : public X11Root, public ::testing::WithParamInterface<Setter> {};

// Hiding twice and restoring once; a window on the desktop is left alone, and what lies under it
// is the picture again afterwards.
TEST_P(X11Wallpaper, HiddenPictureComesBackPixelForPixelWithItsProperties) {
  START_XVFB(kWidth, kHeight, 24);
  const Setter setter = GetParam();
  const Pixmap published = SetRootPicture(setter, 0);
  const std::vector<unsigned long> picture = RootImage();
  ASSERT_EQ(picture.size(), std::size_t(kWidth) * kHeight);

  XSetWindowAttributes a{};
  a.background_pixel = 0x00C0FFEE;
  a.override_redirect = True;
  const Window window = XCreateWindow(dpy_, Root(), 10, 8, 30, 20, 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect, &a);
  XMapWindow(dpy_, window);
  XSync(dpy_, False);
  const std::vector<unsigned long> before = RootImage();
  auto inWindow = [](int x, int y) { return x >= 10 && x < 40 && y >= 8 && y < 28; };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "hidden" : "hidden again");
    ASSERT_TRUE(HideWallpaper());
    const std::vector<unsigned long> hidden = RootImage();
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const unsigned long want = inWindow(x, y) ? 0x00C0FFEE : BlackPixel(dpy_, DefaultScreen(dpy_));
        if (hidden[std::size_t(y) * kWidth + x] != want) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(PixmapProperty("_XROOTPMAP_ID"));
    EXPECT_FALSE(PixmapProperty("ESETROOT_PMAP_ID"));
  }

  ASSERT_TRUE(RestoreWallpaper());
  EXPECT_EQ(RootImage(), before);
  if (setter == Setter::kEsetroot) {
    EXPECT_EQ(PixmapProperty("_XROOTPMAP_ID"), published);
    EXPECT_EQ(PixmapProperty("ESETROOT_PMAP_ID"), published);
    EXPECT_TRUE(PixmapExists(published)) << "the setter's retained pixmap is its own";
  } else {
    EXPECT_FALSE(PixmapProperty("_XROOTPMAP_ID")) << "none, or one naming a pixmap that is gone";
    EXPECT_FALSE(PixmapProperty("ESETROOT_PMAP_ID"));
  }
  XUnmapWindow(dpy_, window);
  XDestroyWindow(dpy_, window);
  XSync(dpy_, False);
  EXPECT_EQ(RootImage(), picture);
  EXPECT_TRUE(RestoreWallpaper());  // nothing hidden: nothing changes
  EXPECT_EQ(RootImage(), picture);
}

std::string SetterName(const ::testing::TestParamInfo<Setter>& info) {
  switch (info.param) {
    case Setter::kFreedPixmap: return "FreedPixmap";
    case Setter::kEsetroot: return "Esetroot";
    default: return "Stale";
  }
}

INSTANTIATE_TEST_SUITE_P(Setters, X11Wallpaper,
                         ::testing::Values(Setter::kFreedPixmap, Setter::kEsetroot, Setter::kStale), SetterName);

// The picture of a root without a published pixmap is read from a window that never reaches the
// screen: a window covering the whole desktop is not exposed by it, and what lay under the cover
// is hidden and comes back all the same.
TEST_F(X11Root, UnpublishedPictureIsReadWithoutShowingAWindow) {
  START_XVFB(kWidth, kHeight, 24);
  SetRootPicture(Setter::kFreedPixmap, 7);
  const std::vector<unsigned long> picture = RootImage();
  XSetWindowAttributes a{};
  a.background_pixel = 0x00123456;
  a.override_redirect = True;
  a.event_mask = ExposureMask;
  const Window cover = XCreateWindow(dpy_, Root(), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(dpy_, cover);
  XSync(dpy_, False);
  XEvent event;
  while (XCheckWindowEvent(dpy_, cover, ExposureMask, &event)) {
  }
  ASSERT_TRUE(HideWallpaper());
  XSync(dpy_, False);
  EXPECT_FALSE(XCheckWindowEvent(dpy_, cover, ExposureMask, &event)) << "a window was shown over the desktop";
  XUnmapWindow(dpy_, cover);
  XSync(dpy_, False);
  EXPECT_EQ(RootImage(), std::vector<unsigned long>(picture.size(), BlackPixel(dpy_, DefaultScreen(dpy_))));
  ASSERT_TRUE(RestoreWallpaper());
  EXPECT_EQ(RootImage(), picture);
  XDestroyWindow(dpy_, cover);
}

// A picture published while the wallpaper is hidden is the user's new one: restoring keeps it.
TEST_F(X11Root, PictureSetWhileHiddenStays) {
  START_XVFB(kWidth, kHeight, 24);
  SetRootPicture(Setter::kEsetroot, 0);
  ASSERT_TRUE(HideWallpaper());
  const Pixmap newer = SetRootPicture(Setter::kEsetroot, 99);
  const std::vector<unsigned long> chosen = RootImage();
  ASSERT_TRUE(RestoreWallpaper());
  EXPECT_EQ(RootImage(), chosen);
  EXPECT_EQ(PixmapProperty("_XROOTPMAP_ID"), newer);
}

struct VirtualCase {
  win::WORD bitsPerPixel;
};

class VirtualWallpaper : public ::testing::TestWithParam<VirtualCase> {
 protected:
  void TearDown() override {
    RestoreWallpaper();
    win::UseScreen(nullptr);
  }
};

TEST_P(VirtualWallpaper, RecordedPicturePaintedBackAfterHidingTwice) {
  auto desktop = std::make_shared<win::VirtualDesktop>(kWidth, kHeight, GetParam().bitsPerPixel, true);
  win::UseScreen(desktop);
  const std::vector<win::BYTE> picture = desktop->Pixels();
  const win::DWORD solid = desktop->PixelOf(0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(HideWallpaper());
    int wrong = 0;
    for (win::LONG y = 0; y < kHeight; ++y)
      for (win::LONG x = 0; x < kWidth; ++x) wrong += desktop->PixelAt(x, y) != solid;
    EXPECT_EQ(wrong, 0) << "round " << round;
  }
  ASSERT_TRUE(RestoreWallpaper());
  EXPECT_EQ(desktop->Pixels(), picture);
}

INSTANTIATE_TEST_SUITE_P(Depths, VirtualWallpaper, ::testing::Values(VirtualCase{32}, VirtualCase{16}, VirtualCase{8}),
                         [](const auto& p) { return std::to_string(p.param.bitsPerPixel) + "bits"; });

TEST(WallpaperParameter, OnlyNoneAndTheUsersOwnAreTaken) {
  char file[] = "/tmp/picture.bmp";
  win::SetLastError(0);
  EXPECT_FALSE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, file, 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
  EXPECT_FALSE(win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, nullptr, 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
