// Flashes and tones: recorded, and shown or rung on the display when a presenter runs.
#include "win/ui/Flash.h"

#include <mutex>

#include "win/ui/Attention.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"

namespace win {

namespace {
// A peer may ask for bells without end: the records keep the first ones until taken.
constexpr std::size_t kMaxRecorded = 1024;

std::mutex& RecordLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::vector<FLASHWINFO>& Flashes() {
  static auto* v = new std::vector<FLASHWINFO>;
  return *v;
}
std::vector<BeepRecord>& Tones() {
  static auto* v = new std::vector<BeepRecord>;
  return *v;
}
}  // namespace

BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (info == nullptr || !IsWindow(info->hwnd)) return FALSE;
  {
    std::lock_guard g(RecordLock());
    if (Flashes().size() < kMaxRecorded) Flashes().push_back(*info);
  }
  // On the display the window demands attention until it comes to the front (the window
  // manager's urgency marks stand for the flashing caption and taskbar button).
  if (HWND top = detail::TopLevelOf(info->hwnd)) detail::RequestAttention(top, (info->dwFlags & FLASHW_ALL) != 0);
  return TRUE;
}

BOOL Beep(DWORD frequency, DWORD duration) {
  {
    std::lock_guard g(RecordLock());
    if (Tones().size() < kMaxRecorded) Tones().push_back({frequency, duration});
  }
  return MessageBeep(0xFFFFFFFF);
}

std::vector<FLASHWINFO> TakeFlashRequests() {
  std::lock_guard g(RecordLock());
  std::vector<FLASHWINFO> out;
  out.swap(Flashes());
  return out;
}

std::vector<BeepRecord> TakeBeeps() {
  std::lock_guard g(RecordLock());
  std::vector<BeepRecord> out;
  out.swap(Tones());
  return out;
}

}  // namespace win
