// Static controls: text labels (left, centred, right) and pictures (icon, bitmap). With SS_NOTIFY
// a click tells the parent STN_CLICKED.
#include "win/ui/ControlBase.h"
#include "win/ui/ControlPaint.h"

namespace win {
namespace {

using namespace detail;

// Window procedure of a control that shows a text or a picture. WM_NCCREATE makes the window's
// state before the default handling and WM_NCDESTROY frees it, so the image messages count on
// running between the two. The state holds just the picture's handle; kind and click behaviour are
// read from the window style each time, so a style change takes effect at the next message.
struct StaticState : ControlState {
  HGDIOBJ image = nullptr;
};

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCREATE:
      CreateState<StaticState>(hwnd);
      return DefWindowProc(hwnd, message, wParam, lParam);
    case WM_NCDESTROY:
      FreeState(hwnd);
      return 0;
    case STM_SETIMAGE: {
      StaticState* s = StateOf<StaticState>(hwnd);
      // The old handle goes back to the sender and is not deleted here; it is null the first time.
      HGDIOBJ previous = s->image;
      s->image = reinterpret_cast<HGDIOBJ>(lParam);
      InvalidateControl(hwnd);
      return reinterpret_cast<LRESULT>(previous);
    }
    case STM_GETIMAGE:
      return reinterpret_cast<LRESULT>(StateOf<StaticState>(hwnd)->image);
    case WM_LBUTTONUP:
    case kAutoClick:
      if ((GetWindowLongPtr(hwnd, GWL_STYLE) & SS_NOTIFY) != 0) NotifyCommand(hwnd, STN_CLICKED);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case kAutoDescribe: {
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      // The type is a number within the masked bits, not a flag, so bits such as SS_NOTIFY must be
      // cleared before comparing with ==.
      const DWORD type = static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)) & SS_TYPEMASK;
      out["kind"] = type == SS_ICON || type == SS_BITMAP ? "picture" : "label";
      if (type == SS_ICON || type == SS_BITMAP) out["image"] = StateOf<StaticState>(hwnd)->image != nullptr;
      return TRUE;
    }
    case WM_PAINT:
      PaintStatic(hwnd, static_cast<DWORD>(GetWindowLongPtr(hwnd, GWL_STYLE)));
      return 0;
    case WM_SETTEXT:
      return SetTextAndRepaint(hwnd, wParam, lParam);
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

}  // namespace

namespace detail {
void RegisterStaticClass() { RegisterControlClass(WC_STATIC, StaticProc); }
}  // namespace detail

}  // namespace win
