// The windows that wait for the pointer to leave them, and where the presenter last saw it.
#include "win/ui/MouseTrack.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "win/ui/MessageQueue.h"
#include "win/ui/Window.h"

namespace win {
namespace {

// Remembers which windows asked for WM_MOUSELEAVE and which window the presenter last reported
// under the pointer, all behind one mutex. TrackMouseEvent stores a request or, when the pointer
// is known to be elsewhere, answers it at once; NotePointerOver takes out the requests of the
// windows left behind. Both decide under the lock and post after releasing it.
struct Tracking {
  std::mutex lock;
  std::vector<HWND> waiting;  // guarded by lock
  HWND over = nullptr;        // guarded by lock
  bool known = false;         // guarded by lock: a presenter reports the pointer
};

Tracking& TrackingState() {
  static Tracking state;
  return state;
}

}  // namespace

BOOL TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (track == nullptr || track->cbSize != sizeof(TRACKMOUSEEVENT) || (track->dwFlags & TME_LEAVE) == 0 ||
      !IsWindow(track->hwndTrack))
    return FALSE;
  Tracking& t = TrackingState();
  bool leftAlready = false;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = std::find(t.waiting.begin(), t.waiting.end(), track->hwndTrack);
    if ((track->dwFlags & TME_CANCEL) != 0) {
      if (it != t.waiting.end()) t.waiting.erase(it);
      return TRUE;
    }
    // Before a presenter's first report nothing counts as left, so the request waits. After one, a
    // null over means that every window has been left.
    leftAlready = t.known && t.over != track->hwndTrack;
    if (!leftAlready && it == t.waiting.end()) t.waiting.push_back(track->hwndTrack);
  }
  if (leftAlready) PostMessage(track->hwndTrack, WM_MOUSELEAVE, 0, 0);
  return TRUE;
}

namespace detail {

void NotePointerOver(HWND hwnd) {
  std::vector<HWND> left;
  {
    Tracking& t = TrackingState();
    std::lock_guard<std::mutex> guard(t.lock);
    t.known = true;
    t.over = hwnd;
    // With A, B, C waiting and the pointer over B, the list becomes B, A, C: B keeps its request,
    // A and C are told.
    auto stays = std::stable_partition(t.waiting.begin(), t.waiting.end(), [hwnd](HWND w) { return w == hwnd; });
    left.assign(stays, t.waiting.end());
    t.waiting.erase(stays, t.waiting.end());
  }
  for (HWND w : left) PostMessage(w, WM_MOUSELEAVE, 0, 0);
}

void PointerUnknown() {
  Tracking& t = TrackingState();
  std::lock_guard<std::mutex> guard(t.lock);
  t.known = false;
  t.over = nullptr;
}

HWND WindowUnderPointer() {
  Tracking& t = TrackingState();
  std::lock_guard<std::mutex> guard(t.lock);
  return t.known ? t.over : nullptr;
}

}  // namespace detail
}  // namespace win
