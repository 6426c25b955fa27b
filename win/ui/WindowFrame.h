// Internal to the window layer: each window's place, update area, backing surface and region, kept
// in the window table under its lock, and the one observer (the presenter) told of changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

namespace win {
class Bitmap;
class Region;
}  // namespace win

namespace win::detail {

struct UiState;
class ThreadQueue;

// One of a window's own scroll bars (SetScrollInfo and the like).
struct ScrollBarState {
  int min = 0;
  int max = 0;
  UINT page = 0;
  int pos = 0;
  int trackPos = 0;
  bool shown = false;
  bool enabled = true;
  friend bool operator==(const ScrollBarState&, const ScrollBarState&) = default;
};

struct WindowFrame {
  RECT rect;           // top-level: screen coordinates; child: the parent's client coordinates
  RECT update;         // client coordinates; empty when nothing waits to be painted
  bool erase = false;  // WM_ERASEBKGND is due with the next BeginPaint
  bool iconic = false;
  std::shared_ptr<Bitmap> surface;  // 32-bit top-down, the client size; made on first use
  // A copy of surface as its last window DC left it, never written again: the presenter and the
  // window pictures read it on other threads while the window's thread draws on surface.
  std::shared_ptr<Bitmap> shown;
  std::shared_ptr<Region> region;   // SetWindowRgn, window coordinates
  ScrollBarState bars[2];           // SB_HORZ, SB_VERT
  bool maximized = false;           // ShowWindow SW_MAXIMIZE until shown normally or restored
};

// The place CreateWindowEx gives: CW_USEDEFAULT takes a default place or size for top-level windows
// (0 for children); negative sizes are 0.
// The whole client area waits to be painted and erased.
void InitFrame(WindowFrame& frame, int x, int y, int width, int height, bool child);

// Called with no lock held after a window was shown, hidden, moved, sized, destroyed or drawn on.
// The presenter sets it; null clears it, waiting for a call under way. It must not block or call
// back into the window layer.
void SetFrameObserver(std::function<void(HWND)> observer);
// The window menu of a top-level window from the keyboard (SC_KEYMENU): the presenter hands it to
// the window manager, true when it takes it. When the manager has no such menu, SC_KEYMENU comes
// again with kOwnWindowMenu, for the window's own system menu.
void SetWindowMenuHandler(std::function<bool(HWND)> handler);
bool ShowManagerWindowMenu(HWND hwnd);
constexpr LPARAM kOwnWindowMenu = -1;
void NotifyFrameChanged(HWND hwnd);

// Under the window table's lock: the window's surface, made or resized to the client size.
std::shared_ptr<Bitmap> SurfaceOf(WindowFrame& frame);

// Under the lock: the first window of the queue's thread with a pending paint that passes the
// filter (null: any), for GetMessage.
HWND PendingPaint(UiState& state, const ThreadQueue& queue, HWND filter);

// The window's picture: its last released surface with its visible children's drawn over it (each clipped to its
// parent), pixels outside its window region black. A new 32-bit top-down bitmap; null for a dead
// window or an empty one. Takes the window lock itself.
// shape (when given) receives the window region's boxes, none without a region.
std::shared_ptr<Bitmap> ComposeWindow(HWND hwnd, std::vector<RECT>* shape = nullptr);

// For the presenter, which must never wait on a window's thread: the display moved or sized a
// top-level window. The place changes at once; WM_MOVE and WM_SIZE are posted, and a size change
// invalidates the window. dragged: the person dragged one edge or corner (the opposite ones kept
// their place); the window then first hears WM_SIZING, on its own thread, and the place it
// answers replaces the display's.
void PlaceFromDisplay(HWND hwnd, const RECT& rect, bool dragged = false);
// For the presenter: the widths of the manager's frame around a top-level window, as the manager
// published them; true when they changed. The ones of a captioned window also stand for captioned
// windows not framed yet.
bool SetManagerFrame(HWND hwnd, const RECT& widths);
// The WM_SIZING of a drag, once the window's thread dispatches it (from DispatchMessage).
constexpr UINT kSizedByDisplay = 0x7FF0;  // private to the layer, below WM_APP
void AnswerSizing(HWND hwnd, WPARAM edge);

// For the presenter: the cursor the window under the pointer set, and the top-level window it is
// for (its SetCursor observer, called with no lock held; it must not block).
void SetCursorObserver(std::function<void(HWND, HCURSOR)> observer);
// A top-level window's icons as the presenter shows them: WM_SETICON's big and small ones, and
// the class's; and the least size WM_GETMINMAXINFO gave when it was last shown ({0, 0}: none).
struct WindowLook {
  HICON big = nullptr, small = nullptr, cls = nullptr;
  POINT minTrack{};
};
bool LookOf(HWND hwnd, WindowLook& look);
// Where the top-level window's keyboard input goes: its thread's focus window when that is the
// window or inside it, else the window itself.
HWND KeyboardTarget(HWND top);
// The top-level window of hwnd (itself for a top-level one); null for a dead handle.
HWND TopLevelOf(HWND hwnd);

// DefWindowProc's WM_PAINT (validates through BeginPaint and EndPaint) and WM_ERASEBKGND.
LRESULT DefaultPaint(HWND hwnd, UINT message, WPARAM wParam);

}  // namespace win::detail
