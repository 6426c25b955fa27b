// What all controls share: their state slot, notifications to the parent, text copies.
#include "win/ui/ControlBase.h"

#include <cstring>

#include "win/display/Cursor.h"
#include "win/ui/CommonControls.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/RichEdit.h"

namespace win::detail {

void RegisterControlClass(const char* name, WNDPROC proc, UINT style) {
  WNDCLASS wc;
  wc.style = CS_LAYERCONTROL | style;
  wc.lpfnWndProc = proc;
  // The one extra slot, at offset 0, is where CreateState stores the state pointer and StateOf
  // reads it back.
  wc.cbWndExtra = static_cast<int>(sizeof(LONG_PTR));
  wc.lpszClassName = name;
  // Text takes the I-beam, every other control the arrow.
  const bool text = std::strcmp(name, WC_EDIT) == 0 || std::strcmp(name, RICHEDIT_CLASS) == 0;
  wc.hCursor = LoadCursor(nullptr, text ? IDC_IBEAM : IDC_ARROW);
  RegisterClass(wc);
}

void FreeState(HWND hwnd) {
  // The slot is zeroed before the old pointer is deleted, so a message sent during the destructor
  // finds no state. An empty slot deletes null, which does nothing.
  delete reinterpret_cast<ControlState*>(SetWindowLongPtr(hwnd, 0, 0));
}

void NotifyCommand(HWND control, WORD code) {
  HWND parent = GetParent(control);
  if (parent == nullptr) return;
  // The id is cut to 16 bits: id 1001 with code 1 packs to 0x000103E9.
  SendMessage(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(GetDlgCtrlID(control)), code),
              reinterpret_cast<LPARAM>(control));
}

LRESULT NotifyParent(HWND control, UINT code, void* header) {
  // Can live on the stack because SendMessage returns only once the parent has answered.
  NMHDR bare{};
  auto* nm = header != nullptr ? static_cast<NMHDR*>(header) : &bare;
  nm->hwndFrom = control;
  nm->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(control));
  nm->code = code;
  HWND parent = GetParent(control);
  if (parent == nullptr) return 0;
  return SendMessage(parent, WM_NOTIFY, nm->idFrom, reinterpret_cast<LPARAM>(nm));
}

LRESULT CopyOut(const std::string& text, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // The zero check above keeps size - 1 from wrapping. "toolbar" into 5 bytes copies "tool" and
  // returns 4.
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<LRESULT>(n);
}

std::string TextOf(HWND hwnd) {
  // One byte more for the terminator; the resize then trims to the count really copied.
  std::string text(static_cast<std::size_t>(GetWindowTextLength(hwnd)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowText(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string ClassOf(HWND hwnd) {
  char name[64];
  const int n = GetClassName(hwnd, name, sizeof name);
  // Built from the count, so 0 gives an empty string.
  return std::string(name, static_cast<std::size_t>(n));
}

}  // namespace win::detail
