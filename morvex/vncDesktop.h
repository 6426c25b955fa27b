// The capture object as the server and its sessions see it: a fixed-size in-memory framebuffer
// in the server's pixel format, the update lock, and recorded input and clipboard hand-overs.
// The screen-capture desktop replaces the recording parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvex/vncLock.h"
#include "rfb/PixelFormat.h"
#include "rfb/Rect.h"

class vncServer;

class vncDesktop {
 public:
  static constexpr int kDefaultWidth = 1024;
  static constexpr int kDefaultHeight = 768;

  struct KeyInput {
    std::uint32_t keysym;
    bool down;
  };
  struct PointerInput {
    int x;
    int y;
    std::uint8_t buttonMask;
  };

  vncDesktop(int width = kDefaultWidth, int height = kDefaultHeight);
  virtual ~vncDesktop();
  vncDesktop(const vncDesktop&) = delete;
  vncDesktop& operator=(const vncDesktop&) = delete;

  // Prepares the framebuffer for the server; false when the desktop cannot serve.
  virtual bool Init(vncServer* server);

  vncLock& UpdateLock() { return updateLock_; }  // guards the framebuffer and the records

  // The framebuffer: 32 bits per pixel, depth 24, little-endian true colour (red at 16).
  rfb::UpdateRect FramebufferRect() const { return {0, 0, width_, height_}; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  const rfb::PixelFormat& GetPixelFormat() const { return format_; }
  std::vector<std::uint8_t>& Framebuffer() { return framebuffer_; }  // under the update lock

  // Input from viewers and the viewer's clipboard; recorded, under the update lock.
  virtual void InjectKeyEvent(std::uint32_t keysym, bool down);
  virtual void InjectPointerEvent(int x, int y, std::uint8_t buttonMask);
  virtual void SetClipText(const std::string& text);
  virtual void SetClipFiles(const std::vector<std::string>& files);
  // The server's driver and hook switches; recorded.
  virtual void SetCaptureSwitches(bool driver, bool hook);
  int CaptureSwitchChanges() const { return captureSwitchChanges_; }

  std::vector<KeyInput> RecordedKeys();
  std::vector<PointerInput> RecordedPointer();
  std::string ClipText();
  std::vector<std::string> ClipFiles();

 private:
  vncLock updateLock_{vncLockLevel::kUpdate, "update lock"};
  const int width_;
  const int height_;
  rfb::PixelFormat format_;
  std::vector<std::uint8_t> framebuffer_;
  std::vector<KeyInput> keys_;
  std::vector<PointerInput> pointer_;
  std::string clipText_;
  std::vector<std::string> clipFiles_;
  int captureSwitchChanges_ = 0;
  bool driver_ = false;
  bool hook_ = true;
};
