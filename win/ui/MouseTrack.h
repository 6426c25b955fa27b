// The pointer leaving a window: TrackMouseEvent asks for one WM_MOUSELEAVE. The presenter says
// which window the pointer is over; headless, nothing leaves but what a test sends.
#pragma once

#include "win/ui/Messages.h"

namespace win {

constexpr DWORD TME_LEAVE = 0x00000002, TME_CANCEL = 0x80000000;

struct TRACKMOUSEEVENT {
  DWORD cbSize = sizeof(TRACKMOUSEEVENT);
  DWORD dwFlags = 0;
  HWND hwndTrack = nullptr;
  DWORD dwHoverTime = 0;
};

// TME_LEAVE: WM_MOUSELEAVE is posted once when the pointer leaves the window (at once when the
// presenter knows it is not over it); TME_CANCEL with it withdraws the request.
BOOL TrackMouseEvent(TRACKMOUSEEVENT* track);

namespace detail {
// The presenter: the window now under the pointer (null: none of the layer's); every other window
// that asked gets its WM_MOUSELEAVE. PointerUnknown ends the presenter's say.
void NotePointerOver(HWND hwnd);
void PointerUnknown();
// The window the presenter last saw under the pointer; null when none or unknown.
HWND WindowUnderPointer();
}  // namespace detail

}  // namespace win
