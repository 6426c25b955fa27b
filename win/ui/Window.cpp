// Window classes and windows in the process's window table.
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/MouseTrack.h"
#include "win/ui/RemoteWindows.h"
#include "win/ui/UiState.h"
#include "win/ui/WindowFrame.h"

namespace win {

using detail::State;
using detail::UiState;
using detail::Window;

namespace {

// Keeps the process's window classes and windows in one shared table, and adds the default message
// handling and the current cursor. A registered class supplies the procedure and extra bytes of
// each window made from it; creation enters the window in the table and then sends its first
// messages, and destruction sends the last ones before the entry goes. Lookups take the table's
// lock, find the handle and answer from the entry. Code that sends messages gives up the lock
// first, since a procedure may call back into these functions and the mutex is not recursive.
// Whatever was found before a send must therefore be looked up again after it.
constexpr int kMaxExtraBytes = 4096;

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

// Under the lock: the window, or null with the last error set.
Window* FindOrFail(UiState& state, HWND hwnd) {
  Window* window = state.Find(hwnd);
  if (window == nullptr) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return window;
}

// Climbs the parent links, not the owner links, to the window without a parent. Gives null when
// hwnd or a link on the way is not in the table. The caller must hold the lock.
HWND TopLevelOf(UiState& state, HWND hwnd) {
  for (Window* w = state.Find(hwnd); w != nullptr; w = state.Find(w->parent)) {
    if (w->parent == nullptr) return w->handle;
  }
  return nullptr;
}

// Escape in a control: the holding dialog's Cancel, or the close of a window with a close box.
// Other windows' keys (a remote desktop's) are never taken.
void EscapeInControl(HWND hwnd) {
  // The target is worked out under the lock and used after it, because GetDlgItem below takes the
  // same lock.
  HWND top = nullptr;
  bool dialog = false, closable = false;
  {
    UiState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = state.Find(hwnd);
    if (window == nullptr || (window->windowClass->style & CS_LAYERCONTROL) == 0 || window->parent == nullptr) return;
    // Starts at the parent, so the control itself never counts as the holder. The walk goes on to
    // the top even after a dialog is found, but the first dialog met, the innermost, stays the
    // target.
    for (Window* w = state.Find(window->parent); w != nullptr; w = state.Find(w->parent)) {
      if (w->windowClass->name == "#32770" && !dialog) {
        dialog = true;
        top = w->handle;
      }
      if (w->parent == nullptr) {
        closable = (w->style & WS_SYSMENU) != 0;
        if (!dialog) top = w->handle;
      }
    }
  }
  if (top == nullptr) return;
  if (dialog) {
    // Posted, not sent, so the key's handling ends before the dialog acts. GetDlgItem looks only
    // at direct children; without a Cancel button lParam is null and the command still goes out.
    PostMessage(top, WM_COMMAND, static_cast<WPARAM>(IDCANCEL), reinterpret_cast<LPARAM>(GetDlgItem(top, IDCANCEL)));
  } else if (closable) {
    PostMessage(top, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
}

// The window and its descendants, each parent before its children, siblings in creation order.
void CollectTree(UiState& state, HWND hwnd, std::vector<HWND>& tree) {
  // Added before the recursion, which puts parents first. With A holding B and C, and B holding D,
  // the result is A, B, D, C. DestroyWindow walks it forwards for WM_DESTROY and backwards for
  // WM_NCDESTROY.
  tree.push_back(hwnd);
  for (auto& [key, window] : state.windows) {
    if (window.parent == hwnd) CollectTree(state, window.handle, tree);
  }
}

// Here size counts the terminating zero and the result does not: "Hello" with size 4 copies "Hel"
// and gives 3. Size 1 writes only the zero; a null buffer or a size of 0 or less writes nothing.
int CopyText(const std::string& text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const int n = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return n;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS& windowClass) {
  // Checked before the lock is taken. A class always has a procedure, and its extra bytes stay
  // within 0 to kMaxExtraBytes, so CreateWindowEx can allocate them without checking again.
  if (windowClass.lpszClassName == nullptr || windowClass.lpszClassName[0] == '\0' ||
      windowClass.lpfnWndProc == nullptr || windowClass.cbWndExtra < 0 || windowClass.cbWndExtra > kMaxExtraBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // The lower-case key makes "Edit" and "EDIT" the same class, while the entry keeps the name as
  // it was given for GetClassName.
  const std::string key = detail::LowerAscii(windowClass.lpszClassName);
  if (state.classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // An ATOM has 16 bits, so the counter runs from 0xC000 to 0xFFFF, 16384 registrations, and then
  // wraps to 0. It stays there, as this path never advances it; unregistering a class gives no
  // atom back.
  if (state.nextAtom == 0) {  // all atoms used
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto entry = std::make_shared<detail::WindowClass>();
  entry->name = windowClass.lpszClassName;
  entry->style = windowClass.style;
  entry->proc = windowClass.lpfnWndProc;
  entry->extraBytes = windowClass.cbWndExtra;
  entry->background = windowClass.hbrBackground;
  entry->icon = windowClass.hIcon;
  entry->cursor = windowClass.hCursor;
  entry->atom = state.nextAtom++;
  state.classes.emplace(key, entry);
  return entry->atom;
}

BOOL UnregisterClass(const char* className) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.classes.find(detail::LowerAscii(className));
  if (it == state.classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // CreateWindowEx raises this count for each window it enters in the table, including one whose
  // creation messages later refuse it.
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  state.classes.erase(it);
  return TRUE;
}

HWND CreateWindowEx(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, UINT_PTR id, void* param) {
  // Fetched before the lock below, as CurrentQueue must not be called while it is held.
  const auto& queue = detail::CurrentQueue();
  UiState& state = State();
  HWND hwnd = nullptr;
  HWND parentHandle = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    auto cls = state.classes.find(detail::LowerAscii(className));
    if (cls == state.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    HWND owner = nullptr;
    if (parent != nullptr) {
      Window* p = FindOrFail(state, parent);
      if (p == nullptr) return nullptr;
      if ((style & WS_CHILD) != 0) {
        if (p->queue != queue) {  // a child lives on its parent's thread
          SetLastError(ERROR_ACCESS_DENIED);
          return nullptr;
        }
        parentHandle = parent;
      } else {
        // Any window may be named here; its top-level window becomes the owner. Passing a button
        // inside a dialog makes the dialog the owner. The owner may belong to another thread, a
        // case DestroyWindow handles.
        owner = TopLevelOf(state, parent);
      }
    } else if ((style & WS_CHILD) != 0) {
      SetLastError(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // Handles only grow, 0x10010, then 0x10012 and so on. The table is sorted by handle, so
    // walking it gives creation order, which sibling order and FindWindow rely on.
    hwnd = reinterpret_cast<HWND>(state.nextHandle);
    state.nextHandle += 2;
    // The values follow the order of Window's fields, so the two must change together. The
    // procedure is copied from the class, so replacing it later with SetWindowLongPtr affects this
    // window alone.
    Window window{hwnd, cls->second, queue, cls->second->proc, parentHandle, owner, id, style, exStyle,
                  windowName != nullptr ? windowName : "", 0, {}, false, {}};
    detail::InitFrame(window.frame, x, y, width, height, parentHandle != nullptr);
    window.extra.assign(static_cast<std::size_t>(cls->second->extraBytes), 0);
    ++cls->second->windows;
    // The entry must exist before the first message, so that the procedure can already use the
    // handle. The lock ends with this block, before the sends.
    state.windows.emplace(Key(hwnd), std::move(window));
  }
  // The order is CREATESTRUCT's own: height before width, y before x. The parent is null for an
  // owned window, and the name may be null even though the stored text is then empty. The
  // structure lives on this stack, so a procedure must not keep the pointer after the message.
  CREATESTRUCT cs{param, id, parentHandle, height, width, y, x, style, windowName, className, exStyle};
  const LPARAM create = reinterpret_cast<LPARAM>(&cs);
  // WM_CREATE is not sent when WM_NCCREATE is refused. Either refusal goes through DestroyWindow,
  // so the procedure can get WM_DESTROY and WM_NCDESTROY for a window that was never fully
  // created.
  if (SendMessage(hwnd, WM_NCCREATE, 0, create) == 0 || SendMessage(hwnd, WM_CREATE, 0, create) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  // The procedure may have destroyed the window while handling its creation and still reported
  // success.
  if (!IsWindow(hwnd)) return nullptr;
  if (parentHandle == nullptr) detail::PublishWindow(hwnd);  // top-level: reachable from other processes
  detail::NotifyFrameChanged(hwnd);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  UiState& state = State();
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    Window* window = FindOrFail(state, hwnd);
    if (window == nullptr) return FALSE;
    if (window->queue->threadId != GetCurrentThreadId()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Ends a repeated call, such as one made from the window's own WM_DESTROY, without sending the
    // messages twice.
    if (window->destroying) return TRUE;
    // Owned windows are only listed here; destroying them sends messages and changes the table,
    // which can't be done while walking it under the lock. Only top-level windows become owners,
    // so the children need no such search.
    for (auto& [key, other] : state.windows) {
      if (other.owner != hwnd) continue;
      if (other.queue == window->queue) {
        owned.push_back(other.handle);
      } else {
        other.owner = nullptr;  // another thread's window cannot be destroyed from here
      }
    }
  }
  for (HWND o : owned) DestroyWindow(o);

  std::vector<HWND> tree;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // Looked up again because the lock was free while the owned windows went, and their procedures
    // could have destroyed this one.
    Window* window = state.Find(hwnd);
    if (window == nullptr || window->destroying) return TRUE;  // gone while its owned windows went
    CollectTree(state, hwnd, tree);
    // The whole tree is marked before any message goes out. A handler that destroys one of the
    // children then gets TRUE at once, and FindWindow's search of the table passes them over. Find
    // can't give null here, as the lock has been held since the tree was collected.
    for (HWND h : tree) state.Find(h)->destroying = true;
  }
  for (HWND h : tree) detail::UnpublishWindow(h);
  detail::NotifyFrameChanged(hwnd);
  // The windows are still in the table during this pass, so handlers can read their text, user
  // data and children.
  for (HWND h : tree) SendMessage(h, WM_DESTROY, 0, 0);
  // Backwards, so each child is gone before its parent. Each window leaves the table right after
  // its own WM_NCDESTROY, and the lock is taken only once that send has returned.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    SendMessage(*it, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> guard(state.lock);
    detail::RemoveWindow(state, *it);
  }
  return TRUE;
}

// A window being destroyed still counts until its entry is removed. An unknown handle is a normal
// answer here and sets no last error.
BOOL IsWindow(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.Find(hwnd) != nullptr ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return nullptr;
  return window->parent != nullptr ? window->parent : window->owner;
}

HWND GetWindow(HWND hwnd, UINT relation) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return nullptr;
  switch (relation) {
    case GW_OWNER:
      return window->owner;
    case GW_CHILD:
      for (auto& [key, other] : state.windows) {
        if (other.parent == hwnd) return other.handle;
      }
      return nullptr;
    case GW_HWNDNEXT:
      // Siblings are entries with the same parent, so the search goes on from the next handle. For
      // a top-level window the parent is null, and its siblings are the process's other top-level
      // windows, of any thread. The end of the list gives null without setting an error.
      for (auto it = std::next(state.windows.find(Key(hwnd))); it != state.windows.end(); ++it) {
        if (it->second.parent == window->parent) return it->second.handle;
      }
      return nullptr;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

// Follows parent links only, so an owned window is not a child of its owner, and a window is not
// its own child.
BOOL IsChild(HWND parent, HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = state.Find(hwnd);
  while (window != nullptr && window->parent != nullptr) {
    if (window->parent == parent) return TRUE;
    window = state.Find(window->parent);
  }
  return FALSE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  // Windows of other processes are not in this table, so they must be recognised before FindOrFail
  // would reject the handle.
  if (detail::IsRemoteWindow(hwnd)) return detail::RemoteThreadProcessId(hwnd, processId);
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return 0;
  if (processId != nullptr) *processId = static_cast<DWORD>(getpid());
  return window->queue->threadId;
}

LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return 0;
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(window->parent != nullptr ? window->parent : window->owner);
    case GWLP_ID: return static_cast<LONG_PTR>(window->id);
    // Passing through a signed LONG extends the sign: with WS_POPUP set the result is negative.
    // Test single bits rather than comparing the whole value with a DWORD.
    case GWL_STYLE: return static_cast<LONG>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG>(window->exStyle);
    case GWLP_USERDATA: return window->userData;
    default: break;
  }
  // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last one
  // accepted. The negative test is needed on its own, since -1 turned into size_t plus 8 wraps
  // round to 7 and would pass the size test.
  if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > window->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR value = 0;
  // Copied bytewise, since an index need not be a multiple of the value's size.
  std::memcpy(&value, window->extra.data() + index, sizeof value);
  return value;
}

// A result of 0 means failure or a previous value of 0, and success doesn't clear the last error.
// GWLP_HWNDPARENT has no case here and fails as a negative index, so parent and owner can't be
// changed this way.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return 0;
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_WNDPROC:
      if (value == 0) break;
      previous = reinterpret_cast<LONG_PTR>(window->proc);
      window->proc = reinterpret_cast<WNDPROC>(value);
      return previous;
    case GWLP_ID:
      previous = static_cast<LONG_PTR>(window->id);
      window->id = static_cast<UINT_PTR>(value);
      return previous;
    // Only stores the bits; no message is sent and nothing is notified from here.
    case GWL_STYLE:
      previous = static_cast<LONG>(window->style);
      window->style = static_cast<DWORD>(value);
      return previous;
    case GWL_EXSTYLE:
      previous = static_cast<LONG>(window->exStyle);
      window->exStyle = static_cast<DWORD>(value);
      return previous;
    case GWLP_USERDATA:
      previous = window->userData;
      window->userData = value;
      return previous;
    default:
      if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > window->extra.size()) break;
      std::memcpy(&previous, window->extra.data() + index, sizeof previous);
      std::memcpy(window->extra.data() + index, &value, sizeof value);
      return previous;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}

// Runs the procedure directly on the calling thread, with no queue or lock involved. It serves to
// pass a message on to the procedure that SetWindowLongPtr gave back when it was replaced.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

LRESULT DefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Must not be 0, which CreateWindowEx takes as a refusal. WM_CREATE falls to the default 0,
    // which lets creation go on.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:  // the system menu's Close, Minimize, Maximize and Restore
      // The low four bits are not part of the command and are masked off: 0xF063 is handled as
      // 0xF060.
      switch (wParam & 0xFFF0) {
        // Goes through WM_CLOSE rather than destroying directly, so the window's own procedure can
        // ask first or refuse.
        case SC_CLOSE: SendMessage(hwnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hwnd, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        case SC_KEYMENU:
          // The window manager's menu of the window where it has one (kOwnWindowMenu comes back
          // when it has none: a window with a system menu of its own shows that one).
          if (HWND top = detail::TopLevelOf(hwnd); top != nullptr && lParam != detail::kOwnWindowMenu)
            detail::ShowManagerWindowMenu(top);
          break;
        default: break;
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == 0x1B) EscapeInControl(hwnd);  // VK_ESCAPE
      return 0;
    case WM_PAINT:
    case WM_ERASEBKGND:
      return detail::DefaultPaint(hwnd, message, wParam);
    case WM_SETCURSOR: {
      // The parent decides first; over the client area the class's cursor, when it has one.
      HWND parent = (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) != 0 ? GetParent(hwnd) : nullptr;
      // A parent that leaves this message to DefWindowProc asks its own parent in turn, so the
      // outermost window is heard first and the first nonzero answer ends the matter.
      if (parent != nullptr && SendMessage(parent, WM_SETCURSOR, wParam, lParam) != 0) return TRUE;
      const auto cursor = reinterpret_cast<HCURSOR>(GetClassLongPtr(hwnd, GCLP_HCURSOR));
      if ((lParam & 0xFFFF) != HTCLIENT || cursor == nullptr) return FALSE;
      SetCursor(cursor);
      return TRUE;
    }
    case WM_SETICON:
    case WM_GETICON: {
      // Kept outside the block so that the lock is released before the notification below.
      HICON previous = nullptr;
      {
        UiState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = FindOrFail(state, hwnd);
        if (window == nullptr) return 0;
        if (message == WM_GETICON) {
          HICON icon = wParam == ICON_BIG ? window->bigIcon : window->smallIcon;
          if (wParam == ICON_SMALL2 && icon == nullptr) icon = window->bigIcon;
          if (wParam == ICON_SMALL2 && icon == nullptr) icon = window->windowClass->icon;
          return reinterpret_cast<LRESULT>(icon);
        }
        // Every kind other than ICON_BIG goes to the small slot. The old handle is returned to the
        // sender and not destroyed here.
        HICON& slot = wParam == ICON_BIG ? window->bigIcon : window->smallIcon;
        previous = std::exchange(slot, reinterpret_cast<HICON>(lParam));
      }
      detail::NotifyFrameChanged(hwnd);  // a shown window's icon follows
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      UiState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      Window* window = FindOrFail(state, hwnd);
      if (window == nullptr) return 0;
      if (message == WM_SETTEXT) {
        window->text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
        return TRUE;
      }
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(window->text.size());
      // Limited before the cast: 0xFFFFFFFF would otherwise become -1, and CopyText would copy
      // nothing.
      const int size = wParam > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(wParam);
      return CopyText(window->text, reinterpret_cast<char*>(lParam), size);
    }
    default:
      return 0;
  }
}

BOOL SetWindowText(HWND hwnd, const char* text) {
  // The procedure decides: one that handles WM_SETTEXT itself and gives 0 makes this fail, and no
  // notification follows. A null text is sent as an empty one.
  const BOOL set = SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) != 0;
  if (set) detail::NotifyFrameChanged(hwnd);  // a shown title follows
  return set ? TRUE : FALSE;
}

// Reads the stored text without sending WM_GETTEXT, so a procedure that answers that message
// itself is not asked, and a window of another thread causes no wait. On an unknown handle the
// buffer is still made an empty string.
int GetWindowText(HWND hwnd, char* buffer, int size) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return CopyText(window->text, buffer, size);
}

int GetWindowTextLength(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  return window != nullptr ? static_cast<int>(window->text.size()) : 0;
}

int GetClassName(HWND hwnd, char* buffer, int size) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  return window != nullptr ? CopyText(window->windowClass->name, buffer, size) : 0;
}

UINT_PTR GetClassLongPtr(HWND hwnd, int index) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  if (window == nullptr) return 0;
  switch (index) {
    case GCL_STYLE: return window->windowClass->style;
    case GCLP_HICON: return reinterpret_cast<UINT_PTR>(window->windowClass->icon);
    case GCLP_HCURSOR: return reinterpret_cast<UINT_PTR>(window->windowClass->cursor);
    default: return 0;
  }
}

HWND FindWindow(const char* className, const char* windowName) {
  // Published windows of the session take precedence; the table is searched only when none
  // matches.
  if (HWND published = detail::FindPublishedWindow(className, windowName)) return published;
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  const std::string wantedClass = detail::LowerAscii(className);
  for (auto& [key, window] : state.windows) {
    // The oldest match wins. The class is compared without regard to ASCII case, but the title
    // must match exactly.
    if (window.parent != nullptr || window.destroying) continue;
    if (className != nullptr && detail::LowerAscii(window.windowClass->name.c_str()) != wantedClass) continue;
    if (windowName != nullptr && window.text != windowName) continue;
    return window.handle;
  }
  return nullptr;
}

HWND GetDlgItem(HWND parent, int id) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (FindOrFail(state, parent) == nullptr) return nullptr;
  for (auto& [key, window] : state.windows) {
    // Direct children only; of several with the same id, the one created first is found. The cast
    // extends the sign, so -1 matches a child whose id was stored as the UINT_PTR of -1.
    if (window.parent == parent && window.id == static_cast<UINT_PTR>(id)) return window.handle;
  }
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = FindOrFail(state, hwnd);
  return window != nullptr ? static_cast<int>(window->id) : 0;
}

namespace {

// Has a lock of its own, apart from the window table's.
struct CursorState {
  std::mutex lock;
  HCURSOR current = nullptr;                         // guarded by lock
  std::function<void(HWND, HCURSOR)> observer;       // guarded by lock
};

CursorState& Cursors() {
  // Built on the first call, which the language makes safe between threads.
  static CursorState state;
  return state;
}

}  // namespace

HCURSOR SetCursor(HCURSOR cursor) {
  CursorState& c = Cursors();
  // Found before the cursor lock is taken, so the window lookup doesn't run inside it.
  const HWND top = detail::TopLevelOf(detail::WindowUnderPointer());
  // Held through the observer's call, so an observer must not call SetCursor or SetCursorObserver:
  // the mutex is not recursive.
  std::lock_guard<std::mutex> guard(c.lock);
  HCURSOR previous = std::exchange(c.current, cursor);
  // Told even when unchanged: the pointer may have come to another window that shows another.
  if (c.observer && top != nullptr) c.observer(top, cursor);
  return previous;
}

namespace detail {

// An empty function turns the reports off. The observer is called under the same lock, so once
// this returns the old one is neither running nor called again.
void SetCursorObserver(std::function<void(HWND, HCURSOR)> observer) {
  CursorState& c = Cursors();
  std::lock_guard<std::mutex> guard(c.lock);
  c.observer = std::move(observer);
}

// Copies the icons and the minimum size under one lock, so they belong to the same moment. On an
// unknown window it leaves look untouched and sets no last error.
bool LookOf(HWND hwnd, WindowLook& look) {
  UiState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  Window* window = state.Find(hwnd);
  if (window == nullptr) return false;
  look.big = window->bigIcon;
  look.small = window->smallIcon;
  look.cls = window->windowClass->icon;
  look.minTrack = window->minTrack;
  return true;
}

}  // namespace detail
}  // namespace win
