#include "shell/WindowPicker.h"

#include "res/Cursors.h"

#include "win/display/ScreenWindows.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/RegionCombine.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr int kFrameWidth = 8;
constexpr win::COLORREF kHighlight = win::RGB(34, 195, 238);
constexpr char kFrameClass[] = "ClientControl_WinPickFrame";

bool Exists(win::HWND hwnd) {
  if (win::IsScreenWindow(hwnd)) {
    win::RECT r;
    return win::GetWindowRect(hwnd, &r) != win::FALSE;
  }
  return win::IsWindow(hwnd) != win::FALSE;
}

}  // namespace

WindowPicker::WindowPicker(win::HWND owner) : owner_(owner), brush_(win::CreateSolidBrush(kHighlight)) {}

WindowPicker::~WindowPicker() {
  if (frame_ != nullptr && win::IsWindow(frame_)) win::DestroyWindow(frame_);
  if (brush_ != nullptr) win::DeleteObject(brush_);
}

void WindowPicker::Begin() {
  highlighted_ = nullptr;
  active_ = true;
  previousCursor_ = win::SetCursor(res::LoadCursor(res::kPickCursor));
  keptCursor_ = previousCursor_ != nullptr;
  // The press that began the pick holds the pointer for the bar until it is released: the display's
  // own grab of a pressed button plays the part of a mouse capture here (and shows the cursor).
}

bool WindowPicker::IsPickable(win::HWND hwnd) const {
  if (hwnd == nullptr || !Exists(hwnd) || hwnd == highlighted_ || hwnd == owner_) return false;
  if (owner_ != nullptr && hwnd == win::GetParent(owner_)) return false;
  // The panel, the highlight and the program's other windows, also as the display shows them.
  if (win::IsWindowOfThisProcess(hwnd)) return false;
  if (win::IsTaskbarWindow(hwnd)) return false;
  if (hwnd == win::GetDesktopWindow()) return false;
  const win::HWND shell = win::GetShellWindow();
  return shell == nullptr || hwnd != shell;
}

void WindowPicker::Track(win::POINT point) {
  win::HWND hwnd = win::WindowFromPoint(point);
  if (hwnd != nullptr && !win::IsScreenWindow(hwnd)) hwnd = win::GetAncestor(hwnd, win::GA_ROOT);
  if (!IsPickable(hwnd)) return;
  highlighted_ = hwnd;
  ShowFrame(hwnd);
}

// Other programs' windows cannot be drawn on from here: the frame is a topmost ring window of the
// highlight's colour over the window's edges. While the pointer stays inside, it finds the ring,
// which is not pickable, and the highlight stays.
void WindowPicker::ShowFrame(win::HWND hwnd) {
  win::RECT r;
  if (!win::GetWindowRect(hwnd, &r)) return;
  const int w = int(r.right - r.left), h = int(r.bottom - r.top);
  if (frame_ == nullptr || !win::IsWindow(frame_)) {
    win::WNDCLASS c;
    c.lpfnWndProc = win::DefWindowProc;
    c.lpszClassName = kFrameClass;
    c.hbrBackground = brush_;
    win::RegisterClass(c);  // a second registration fails harmlessly
    frame_ = win::CreateWindowEx(win::WS_EX_TOPMOST | win::WS_EX_TOOLWINDOW, kFrameClass, "", win::WS_POPUP, 0, 0, 0,
                                 0, nullptr, 0, nullptr);
    if (frame_ == nullptr) return;
  }
  const win::HRGN ring = win::CreateRectRgn(0, 0, w, kFrameWidth);
  const win::HRGN parts[] = {win::CreateRectRgn(0, h - kFrameWidth, w, h), win::CreateRectRgn(0, 0, kFrameWidth, h),
                             win::CreateRectRgn(w - kFrameWidth, 0, w, h)};
  for (win::HRGN p : parts) {
    win::CombineRgn(ring, ring, p, win::RGN_OR);
    win::DeleteObject(p);
  }
  win::MoveWindow(frame_, int(r.left), int(r.top), w, h, win::FALSE);
  win::SetWindowRgn(frame_, ring, win::TRUE);
  win::SetWindowPos(frame_, win::HWND_TOPMOST, 0, 0, 0, 0, win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE);
  win::ShowWindow(frame_, win::SW_SHOWNA);
  win::InvalidateRect(frame_, nullptr, win::TRUE);
}

win::HWND WindowPicker::End() {
  if (keptCursor_) win::SetCursor(previousCursor_);
  keptCursor_ = false;
  active_ = false;
  if (frame_ != nullptr && win::IsWindow(frame_)) win::ShowWindow(frame_, win::SW_HIDE);
  return highlighted_;
}
