// Orvane's served side on a virtual desktop for the viewer tests: the server on loopback, the
// desktop it serves, and the picture of it the viewer must show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "morvex/vncClientHooks.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "tests/peers/served_side.h"
#include "tests/peers/support/Image.h"
#include "tests/support/TempRoot.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

namespace viewertest {

inline vncClientHooks& QuietHooks() { return peers::DefaultHooks(); }

// One channel of 0..255 into a maximum and back, as the served side (rounded) and the viewer do it.
inline std::uint8_t Through(std::uint32_t c, std::uint32_t max) {
  const std::uint32_t wire = (c * max + 127) / 255;
  return std::uint8_t(wire * 255 / max);
}

// The served screen as the viewer must show it: `shown` gives each pixel as 0xRRGGBB, except in
// the bottom-right `corner` where the served side draws its cursor, which is taken from `got`
// (when the sizes match).
inline peers::RgbImage ServedPicture(long width, long height, long corner, const peers::RgbImage& got,
                                     const std::function<std::uint32_t(long, long)>& shown) {
  peers::RgbImage image;
  image.width = int(width);
  image.height = int(height);
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) {
      if (x >= width - corner && y >= height - corner && got.width == image.width && got.height == image.height) {
        image.rgb.insert(image.rgb.end(), got.At(int(x), int(y)), got.At(int(x), int(y)) + 3);
        continue;
      }
      const std::uint32_t v = shown(x, y);
      image.rgb.insert(image.rgb.end(), {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    }
  return image;
}

// A test whose Orvane side is started by ServeDesktop and stopped when the test ends.
template <class Base = ::testing::Test>
class OrvaneFixture : public Base {
 protected:
  // `parkCursor` puts the pointer in the bottom-right corner, out of the compared picture. `screen`:
  // a desktop of the test's own (of that size) instead of a plain one.
  void ServeDesktop(win::LONG width, win::LONG height, int bitsPerPixel, bool defaultPicture, int portBase,
                    vncClientHooks& hooks = QuietHooks(), bool parkCursor = true,
                    std::shared_ptr<win::VirtualDesktop> screen = nullptr) {
    ASSERT_NE(testsupport::tempRoot[0], '\0');
    screen_ = screen ? std::move(screen)
                     : std::make_shared<win::VirtualDesktop>(width, height, win::WORD(bitsPerPixel), defaultPicture);
    if (parkCursor) screen_->SetCursorPos({width - 1, height - 1});
    win::UseScreen(screen_);
    ASSERT_TRUE(peers::StartServing(server_, portBase, hooks));
  }
  void TearDown() override { peers::StopServing(server_); }

  std::shared_ptr<win::VirtualDesktop> screen_;
  vncServer server_;
};

}  // namespace viewertest
