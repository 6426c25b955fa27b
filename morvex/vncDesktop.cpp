// The in-memory desktop: a black framebuffer of a fixed size and records of what viewers sent.
#include "morvex/vncDesktop.h"

vncDesktop::vncDesktop(int width, int height)
    : width_(width > 0 ? width : kDefaultWidth), height_(height > 0 ? height : kDefaultHeight) {
  format_.bitsPerPixel = 32;
  format_.depth = 24;
  format_.bigEndian = 0;
  format_.trueColour = 1;
  format_.redMax = 255;
  format_.greenMax = 255;
  format_.blueMax = 255;
  format_.redShift = 16;
  format_.greenShift = 8;
  format_.blueShift = 0;
}

vncDesktop::~vncDesktop() = default;

bool vncDesktop::Init(vncServer*) {
  vncLockGuard g(updateLock_);
  framebuffer_.assign(std::size_t(width_) * std::size_t(height_) * 4, 0);
  return true;
}

void vncDesktop::InjectKeyEvent(std::uint32_t keysym, bool down) {
  vncLockGuard g(updateLock_);
  keys_.push_back({keysym, down});
}

void vncDesktop::InjectPointerEvent(int x, int y, std::uint8_t buttonMask) {
  vncLockGuard g(updateLock_);
  pointer_.push_back({x, y, buttonMask});
}

void vncDesktop::SetClipText(const std::string& text) {
  vncLockGuard g(updateLock_);
  clipText_ = text;
}

void vncDesktop::SetClipFiles(const std::vector<std::string>& files) {
  vncLockGuard g(updateLock_);
  clipFiles_ = files;
}

std::vector<vncDesktop::KeyInput> vncDesktop::RecordedKeys() {
  vncLockGuard g(updateLock_);
  return keys_;
}

std::vector<vncDesktop::PointerInput> vncDesktop::RecordedPointer() {
  vncLockGuard g(updateLock_);
  return pointer_;
}

std::string vncDesktop::ClipText() {
  vncLockGuard g(updateLock_);
  return clipText_;
}

std::vector<std::string> vncDesktop::ClipFiles() {
  vncLockGuard g(updateLock_);
  return clipFiles_;
}

void vncDesktop::SetCaptureSwitches(bool driver, bool hook) {
  vncLockGuard g(updateLock_);
  driver_ = driver;
  hook_ = hook;
  ++captureSwitchChanges_;
}
