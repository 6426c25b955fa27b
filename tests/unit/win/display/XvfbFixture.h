// Test helper for the X11 backend: an Xvfb display of the test's own (skipped only when Xvfb is
// not installed), a temporary root folder, and an Xlib connection for painting and checking.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "win/display/Screen.h"
#include "win/display/X11Screen.h"

#include <X11/Xlib.h>

namespace displaytest {

inline bool XvfbInstalled() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class XvfbTest : public ::testing::Test {
 protected:
  // Starts Xvfb at the size and depth, opens the test's connection and makes the display the
  // current screen. False (with a skip or failure recorded) when that cannot be done.
  bool Start(int width, int height, int depth, win::X11Options options = {}) {
    if (!XvfbInstalled()) {
      skipped_ = true;
      return false;
    }
    root_ = std::make_unique<peers::TempDir>();
    setenv("HALVEK_ROOT", root_->path().c_str(), 1);
    xvfb_ = std::make_unique<peers::XvfbServer>(width, height, depth);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    if (!dpy_) return false;
    screen_ = win::OpenX11Screen(xvfb_->display(), options);
    if (!screen_) return false;
    win::UseScreen(screen_);
    return true;
  }
  void TearDown() override {
    win::UseScreen(nullptr);
    screen_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    xvfb_.reset();
    unsetenv("HALVEK_ROOT");
  }
  Window Root() const { return DefaultRootWindow(dpy_); }

  bool skipped_ = false;
  std::unique_ptr<peers::TempDir> root_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  std::shared_ptr<win::Screen> screen_;
};

// GTEST_SKIP must be used in the test body itself.
#define START_XVFB(...)                                           \
  do {                                                            \
    if (!Start(__VA_ARGS__)) {                                    \
      if (skipped_) GTEST_SKIP() << "Xvfb is not installed";      \
      FAIL() << "the X11 screen did not open";                    \
    }                                                             \
  } while (0)

}  // namespace displaytest
