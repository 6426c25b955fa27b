// Internal to the window layer's controls: each control keeps a C++ state object in its first extra
// slot, tells its parent through WM_COMMAND and WM_NOTIFY, and answers the automation messages.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "win/ui/Controls.h"
#include "win/ui/MessageQueue.h"

namespace win::detail {

// Private messages below WM_USER that only the layer sends. kAutoDescribe: lParam is a
// nlohmann::json* to fill with the control's state. kAutoSelect: wParam is the index (or position)
// a user picks, with the notifications a user's pick makes; gives FALSE when out of range.
// kAutoClick: a user's click (wParam: toolbar command). kAutoType: lParam is the text typed.
constexpr UINT kAutoDescribe = 0x03F0;
constexpr UINT kAutoSelect = 0x03F1;
constexpr UINT kAutoClick = 0x03F2;
constexpr UINT kAutoType = 0x03F3;
// From a combo box's edit field to the combo box: a key of WM_KEYDOWN or WM_SYSKEYDOWN (wParam the
// key, lParam the message) that the combo box may take (its list's keys); non-zero when it did.
constexpr UINT kComboFieldKey = 0x03F4;
// The id of a combo box's edit field, as on the platform.
constexpr int kComboFieldId = 1001;

class ControlState {
 public:
  virtual ~ControlState() = default;
  HFONT font = nullptr;  // WM_SETFONT's where the control takes one (not owned); null: the default
};

// Registers a control class with one extra slot for its state; style adds class styles.
void RegisterControlClass(const char* name, WNDPROC proc, UINT style = 0);

template <typename T>
T* StateOf(HWND hwnd) {
  return dynamic_cast<T*>(reinterpret_cast<ControlState*>(GetWindowLongPtr(hwnd, 0)));
}

// Makes the state on WM_NCCREATE (FreeState frees it on WM_NCDESTROY).
template <typename T>
LRESULT CreateState(HWND hwnd) {
  auto state = std::make_unique<T>();
  SetWindowLongPtr(hwnd, 0, reinterpret_cast<LONG_PTR>(static_cast<ControlState*>(state.release())));
  return TRUE;
}
void FreeState(HWND hwnd);

// The window procedure of a control whose state is T: makes the state on WM_NCCREATE, frees it on
// WM_NCDESTROY and hands every other message to Handle with the state; a message that comes
// without one goes to DefWindowProc.
template <typename T, LRESULT (*Handle)(HWND, T*, UINT, WPARAM, LPARAM)>
LRESULT StateProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    CreateState<T>(hwnd);
    return DefWindowProc(hwnd, message, wParam, lParam);
  }
  if (message == WM_NCDESTROY) {
    FreeState(hwnd);
    return 0;
  }
  T* s = StateOf<T>(hwnd);
  if (s == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
  return Handle(hwnd, s, message, wParam, lParam);
}

// WM_COMMAND to the parent: (id, code) and the control.
void NotifyCommand(HWND control, WORD code);
// WM_NOTIFY to the parent; header (an NMHDR at the start of a bigger record, or null for a bare
// one) gets its fields filled in. Gives the parent's answer.
LRESULT NotifyParent(HWND control, UINT code, void* header = nullptr);

// Copies text for a WM_GETTEXT style call: at most size - 1 bytes and a zero; the count copied.
LRESULT CopyOut(const std::string& text, char* buffer, std::size_t size);
std::string TextOf(HWND hwnd);
std::string ClassOf(HWND hwnd);

}  // namespace win::detail
