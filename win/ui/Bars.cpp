// Progress bars (range, position, step) and trackbars (range, position; a user's move tells the
// parent WM_HSCROLL, or WM_VSCROLL for a vertical one, with TB_THUMBPOSITION then TB_ENDTRACK).
#include <algorithm>

#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"

namespace win {
namespace {

using namespace detail;

// Runs progress bars and trackbars as two window procedures over one kind of state. ProgressProc
// and TrackbarProc answer their own messages and pass the rest to Common, which makes the state at
// WM_NCCREATE, frees it at WM_NCDESTROY, paints it and describes it for automation. Changes of
// range pull the position back through Clamp.
struct BarState : ControlState {
  int low = 0;
  int high = 100;
  int pos = 0;
  int step = 10;
};

// The filled share of the bar: 50 in a range of 0 to 200 gives 0.25. An empty or reversed range
// counts as a span of 1, which avoids a division by zero; Clamp holds the position at low then, so
// the share is 0.
double Fraction(const BarState& s, int pos) {
  const double span = s.high > s.low ? static_cast<double>(s.high - s.low) : 1.0;
  return static_cast<double>(pos - s.low) / span;
}

void Show(HWND hwnd, const BarState& s) { PaintBar(hwnd, Fraction(s, s.pos)); }

// A new position repaints only when the filled part moves by a pixel: a bar of a long file's
// blocks is set once a block.
void Moved(HWND hwnd, const BarState& s, int old) {
  RECT client{};
  GetClientRect(hwnd, &client);
  // The state must already hold the new position. In a range of 0 to 10000, going from 5000 to
  // 5001 moves the share by just 0.0001, mostly less than a pixel.
  if (BarFillRight(client, Fraction(s, s.pos)) != BarFillRight(client, Fraction(s, old))) InvalidateControl(hwnd);
}

// std::clamp needs its lower bound not above the upper one. A trackbar may pass through such a
// state: from 0 to 100, a new minimum of 200 puts the position at 200 until the maximum follows.
int Clamp(const BarState& s, int value) { return std::clamp(value, s.low, std::max(s.low, s.high)); }

LRESULT Common(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, const char* kind) {
  switch (message) {
    case WM_NCCREATE:
      CreateState<BarState>(hwnd);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      FreeState(hwnd);
      return 0;
    case WM_PAINT:
      Show(hwnd, *StateOf<BarState>(hwnd));
      return 0;
    case kAutoDescribe: {
      // The record belongs to the sender, which merges it into its own description after the call.
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      const BarState* s = StateOf<BarState>(hwnd);
      out["kind"] = kind;
      out["range"] = {s->low, s->high};
      out["position"] = s->pos;
      return TRUE;
    }
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

LRESULT ProgressProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // At WM_NCCREATE the state does not exist yet; Common makes it.
  BarState* s = message == WM_NCCREATE ? nullptr : StateOf<BarState>(hwnd);
  if (s == nullptr) return Common(hwnd, message, wParam, lParam, "progress");
  const int old = s->pos;
  switch (message) {
    case PBM_SETRANGE:
      // Both ends come as unsigned 16-bit halves, so they lie in 0 to 65535; PBM_SETRANGE32 takes
      // full ints.
      s->low = LOWORD(static_cast<DWORD_PTR>(lParam));
      s->high = HIWORD(static_cast<DWORD_PTR>(lParam));
      s->pos = Clamp(*s, s->pos);
      InvalidateControl(hwnd);
      return MAKELPARAM(0, 100);
    case PBM_SETRANGE32:
      s->low = static_cast<int>(wParam);
      s->high = static_cast<int>(lParam);
      s->pos = Clamp(*s, s->pos);
      InvalidateControl(hwnd);
      return 0;
    case PBM_SETPOS:
      s->pos = Clamp(*s, static_cast<int>(wParam));
      Moved(hwnd, *s, old);
      return old;
    case PBM_DELTAPOS:
      // The cast to int lets a negative delta move back. Unlike PBM_STEPIT, this stops at the
      // ends.
      s->pos = Clamp(*s, s->pos + static_cast<int>(wParam));
      Moved(hwnd, *s, old);
      return old;
    case PBM_SETSTEP: {
      const int previous = s->step;
      s->step = static_cast<int>(wParam);
      return previous;
    }
    case PBM_STEPIT:  // wraps to the start past the end, as the platform's bar does
      // With 0 to 100 and a step of 10, 90 goes to 100, and the next step, 110, goes to 0.
      s->pos = s->pos + s->step > s->high ? s->low : s->pos + s->step;
      Moved(hwnd, *s, old);
      return old;
    case PBM_GETPOS:
      return s->pos;
    default:
      return Common(hwnd, message, wParam, lParam, "progress");
  }
}

void TellMove(HWND hwnd, const BarState& s) {
  const UINT scroll = (GetWindowLongPtr(hwnd, GWL_STYLE) & TBS_VERT) != 0 ? WM_VSCROLL : WM_HSCROLL;
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  // Only the low 16 bits of the position fit beside the code; TBM_GETPOS gives the whole value.
  SendMessage(parent, scroll, MAKEWPARAM(TB_THUMBPOSITION, static_cast<WORD>(s.pos)), reinterpret_cast<LPARAM>(hwnd));
  SendMessage(parent, scroll, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(hwnd));
}

LRESULT TrackbarProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  BarState* s = message == WM_NCCREATE ? nullptr : StateOf<BarState>(hwnd);
  if (s == nullptr) return Common(hwnd, message, wParam, lParam, "trackbar");
  switch (message) {
    case TBM_GETPOS:
      return s->pos;
    case TBM_GETRANGEMIN:
      return s->low;
    case TBM_GETRANGEMAX:
      return s->high;
    case TBM_SETPOS:
      // A position set by the program is not told to the parent; only a user's move goes through
      // TellMove.
      s->pos = Clamp(*s, static_cast<int>(lParam));
      InvalidateControl(hwnd);
      return 0;
    case TBM_SETRANGE:
      s->low = LOWORD(static_cast<DWORD_PTR>(lParam));
      s->high = HIWORD(static_cast<DWORD_PTR>(lParam));
      s->pos = Clamp(*s, s->pos);
      InvalidateControl(hwnd);
      return 0;
    case TBM_SETRANGEMIN:
      s->low = static_cast<int>(lParam);
      s->pos = Clamp(*s, s->pos);
      return 0;
    case TBM_SETRANGEMAX:
      s->high = static_cast<int>(lParam);
      s->pos = Clamp(*s, s->pos);
      return 0;
    case TBM_SETPAGESIZE:
      return 0;
    case kAutoSelect:  // a user drags the thumb to position wParam
      s->pos = Clamp(*s, static_cast<int>(wParam));
      InvalidateControl(hwnd);
      // Sent after the state is updated, since the parent's handler may ask for the position at
      // once.
      TellMove(hwnd, *s);
      return TRUE;
    case WM_GETDLGCODE:
      // Makes a dialog leave the arrow keys to the trackbar and not move the focus with them.
      return DLGC_WANTARROWS;
    default:
      return Common(hwnd, message, wParam, lParam, "trackbar");
  }
}

}  // namespace

namespace detail {
// Must run before the first window of either class is created.
void RegisterBarClasses() {
  RegisterControlClass(PROGRESS_CLASS, ProgressProc);
  RegisterControlClass(TRACKBAR_CLASS, TrackbarProc);
}
}  // namespace detail

}  // namespace win
