// A desktop for session and server tests: a fixed 1024 × 768 true-colour screen without a desktop
// thread, recording the input, clipboard and capture switches that reach it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "morvex/vncDesktop.h"

namespace desktoptest {

// Stands in for a captured screen: input and clipboard calls arriving from server threads are
// stored under one mutex, and a test reads them back as copies, so no reference outlives the lock.
// Size and the startable flag are fixed at construction and read without locking. No pixels exist,
// so a buffer copy reports success and leaves its destination untouched.
inline rfb::PixelFormat RecordingFormat() {
  rfb::PixelFormat pf;
  pf.bitsPerPixel = 32;
  pf.depth = 24;
  pf.trueColour = 1;
  pf.redMax = pf.greenMax = pf.blueMax = 255;
  // A pixel is 0x00RRGGBB as a 32-bit value: full red is 255 << 16 = 0xFF0000, and the top 8 bits
  // stay unused.
  pf.redShift = 16;
  pf.greenShift = 8;
  pf.blueShift = 0;
  return pf;
}

class RecordingDesktop : public vncDesktop {
 public:
  struct KeyInput {
    std::uint32_t keysym;
    bool down;
  };
  struct PointerInput {
    int x;
    int y;
    std::uint8_t buttonMask;
  };

  explicit RecordingDesktop(int width = 1024, int height = 768, bool startable = true)
      : width_(width), height_(height), startable_(startable) {}
  // The server deletes its desktop on a client's thread: the test's last read comes before.
  ~RecordingDesktop() override { std::lock_guard<std::mutex> g(mutex_); }

  // Returns the constructor's flag and starts nothing, so a test can have the start refused.
  bool StartCapture(vncServer*) override { return startable_; }
  vncScreenFormat GetScreenFormat() override {
    // The casts keep 16 bits, so a size must lie in 0 to 65535 to agree with GetCaptureRect.
    return {std::uint16_t(width_), std::uint16_t(height_), RecordingFormat()};
  }
  std::uint8_t* DIBbits() override { return nullptr; }
  bool CopyToBuffer(const rfb::UpdateRect&, std::uint8_t*) override { return true; }
  void DrawCursorIntoBuffer(std::uint8_t*) override {}
  rfb::UpdateRect GetCaptureRect() override { return {0, 0, width_, height_}; }

  void InjectKeyEvent(std::uint32_t keysym, bool down) override {
    std::lock_guard<std::mutex> g(mutex_);
    keys_.push_back({keysym, down});
  }
  void InjectPointerEvent(int x, int y, std::uint8_t mask, std::uint8_t, bool) override {
    std::lock_guard<std::mutex> g(mutex_);
    pointer_.push_back({x, y, mask});
  }
  void SetClipboardText(const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    clipText_ = text;
  }
  void SetClipboardFiles(const std::vector<std::string>& files) override {
    std::lock_guard<std::mutex> g(mutex_);
    clipFiles_ = files;
    ++clipSequence_;
  }
  // The sequence is filled in even when the list is empty and the result is false. Copying the
  // same list twice still moves it, say from 1 to 2, so a repeated copy can be told from an old
  // one.
  bool ClipboardFiles(std::vector<std::string>& files, std::uint64_t& sequence) override {
    std::lock_guard<std::mutex> g(mutex_);
    files = clipFiles_;
    sequence = clipSequence_;
    return !files.empty();
  }
  // The served user copies files (or, with none, something else).
  void CopyFiles(const std::vector<std::string>& files) {
    std::lock_guard<std::mutex> g(mutex_);
    clipFiles_ = files;
    ++clipSequence_;
  }
  // Counts calls, not differences: the same switches set twice add 2.
  void SetCaptureSwitches(bool, bool) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++switchChanges_;
  }

  std::vector<KeyInput> RecordedKeys() {
    std::lock_guard<std::mutex> g(mutex_);
    return keys_;
  }
  std::vector<PointerInput> RecordedPointer() {
    std::lock_guard<std::mutex> g(mutex_);
    return pointer_;
  }
  std::string ClipText() {
    std::lock_guard<std::mutex> g(mutex_);
    return clipText_;
  }
  std::vector<std::string> ClipFiles() {
    std::lock_guard<std::mutex> g(mutex_);
    return clipFiles_;
  }
  int CaptureSwitchChanges() {
    std::lock_guard<std::mutex> g(mutex_);
    return switchChanges_;
  }

 private:
  const int width_;
  const int height_;
  const bool startable_;
  std::mutex mutex_;
  std::vector<KeyInput> keys_;
  std::vector<PointerInput> pointer_;
  std::string clipText_;
  std::vector<std::string> clipFiles_;
  std::uint64_t clipSequence_ = 0;
  int switchChanges_ = 0;
};

// The server's desktop as the recording one.
inline RecordingDesktop* Recording(vncDesktop* desktop) { return static_cast<RecordingDesktop*>(desktop); }

}  // namespace desktoptest
