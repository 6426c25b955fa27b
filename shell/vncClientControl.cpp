// The session panel's thread, windows, messages and commands. Other threads reach it only by
// posting; it takes the server's desktop lock (and below it the update lock) itself, so nothing it
// waits for can be waiting for it.
#include "shell/vncClientControl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "morvex/HalvekInfo.h"
#include "morvex/TextChat.h"
#include "morvex/globals.h"
#include "shell/WindowPicker.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncClient.h"
#include "morvex/vncClientHooks.h"
#include "morvex/vncDesktop.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "res/Bitmaps.h"
#include "res/Cursors.h"
#include "rfb/rfbproto.h"
#include "rfb/messageConstants.h"
#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/RegionCombine.h"
#include "win/gdi/Text.h"
#include "win/ui/Attention.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr char kPanelClass[] = "CCONTROL_Win";
constexpr char kHandleClass[] = "ClientControl_WinHandle";
constexpr char kPointerClass[] = "ClientControl_WinPointer";
constexpr char kPointerTitle[] = "Orvane_ClientControl_WndPointer";
constexpr char kBarName[] = "Orvane ClientControl Buttons";
constexpr char kProductName[] = "Halvek Remote";
constexpr win::UINT_PTR kBarId = 40018;
constexpr win::DWORD kNoResize = 0x4, kNoParentAlign = 0x8;
constexpr int kPitch = 33, kPickerDivisor = 27, kPickerIndex = 5;
constexpr int kPointerSize = 32, kPointerHalf = 16, kLineMargin = 4, kMaxStatusWidth = 420;
constexpr auto kStartLimit = std::chrono::seconds(10);

// Null until WM_NCCREATE has stored the panel; the window procedures then fall back to default
// handling.
vncClientControl* Of(win::HWND hwnd) {
  return reinterpret_cast<vncClientControl*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
}

// WM_NCCREATE keeps the panel given to CreateWindowEx with the window.
void Attach(win::HWND hwnd, win::UINT message, win::LPARAM lParam) {
  if (message != win::WM_NCCREATE) return;
  const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
  win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
}

// The primary monitor's work area, which RebuildButtons lays the panel out in; a fixed 1024 by 768
// stands in when the monitor cannot be asked.
win::RECT WorkArea() {
  win::MONITORINFOEX info;
  const win::HMONITOR primary = win::MonitorFromPoint(win::POINT{0, 0}, win::MONITOR_DEFAULTTOPRIMARY);
  if (primary != nullptr && win::GetMonitorInfo(primary, &info)) return info.rcWork;
  return win::RECT{0, 0, 1024, 768};
}

}  // namespace

vncClientControl::vncClientControl()
    : background_(res::LoadBitmap(res::kToolbarBackgroundBitmap)),
      tab_(res::LoadBitmap(res::kToolbarHandleHiddenBitmap)),
      closeGlyph_(res::LoadBitmap(res::kPanelCloseBitmap)),
      collapseGlyph_(res::LoadBitmap(res::kPanelCollapseBitmap)) {}

vncClientControl::~vncClientControl() {
  logWindow_.reset();
  picker_.reset();
  for (win::HBITMAP b : {background_, tab_, closeGlyph_, collapseGlyph_})
    if (b != nullptr) win::DeleteObject(b);
}

// Runs on the caller's thread: it takes over the session's data, applies the settings of a
// presentation, starts the panel's thread and waits for its windows. False means that the thread
// did not start, the panel window was not made, or the wait ran out. In the first case running_
// stays false, and CloseAndJoin deletes the object instead of joining.
bool vncClientControl::Start(vncClient& client, vncServer& server, const PanelPresentationSettings& presentation,
                             SessionLogWindowFactory logWindow, const VNCOptions& viewerDefaults) {
  client_ = &client;
  server_ = &server;
  kind_ = client.GetSessionKind();
  title_ = client.SessionInfo() != nullptr ? client.PeerDisplayName(*client.SessionInfo()) : client.ClientName();
  SetSingleWindow(nullptr);
  if (logWindow) logWindow_ = logWindow(client);
  status_.clear();
  if (kind_ == rfb::SessionKindPresentation) {
    options_.CopyFrom(viewerDefaults);
    // A quick option already given in the viewer's defaults wins over the presentation's quality,
    // compression and colours.
    if (!options_.quickOptionGiven) {
      options_.preset = presentation.quality;
      options_.compressionChoice = presentation.compression;
      options_.colourMode = presentation.colours;
    }
    options_.ApplyQuickOption();
    // Scale and wallpaper are set after ApplyQuickOption, so the presentation's values stand
    // whatever the quick option chose.
    options_.serverScale = presentation.serverScale;
    options_.removeWallpaper = presentation.wallpaper;
    // The name lives under the client-list lock, which comes before the update lock.
    if (presentation.singleWindow) server.SetSingleWindowName(presentation.singleWindowName);
    // WhileServed takes the desktop lock first and the region lock is taken inside it; keep that
    // order. The inner block ends before the search for the window, which runs under the desktop
    // lock alone.
    WhileServed([&] {
      vncDesktop* desktop = server.GetDesktopPointer();
      {
        vncLockGuard g(client.RegionLock());  // the desktop's update lock once attached
        server.SetSingleWindow(presentation.singleWindow);
      }
      if (presentation.singleWindow && desktop != nullptr) desktop->FindSharedWindowByName();
    });
    ApplyCustomSettings();
  }
  try {
    start_undetached();
    running_ = true;
  } catch (const omni_thread_fatal&) {
    return false;
  }
  std::unique_lock<std::mutex> g(startLock_);
  // The predicate covers a thread that was done before the wait began as well as a spurious
  // wake-up.
  started_.wait_for(g, kStartLimit, [this] { return startDone_; });
  return hwnd_.load() != nullptr;
}

// The object is gone when this returns, on both paths: omni_thread deletes a joined thread's
// object. It must not be called on the panel's own thread, which cannot join itself.
void vncClientControl::CloseAndJoin() {
  if (!running_) {
    delete this;  // the thread never started
    return;
  }
  // No handle means that the window is already destroyed or was not made, so there is nothing to
  // close and only the join remains.
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, win::WM_CLOSE, 0, 0);
  join(nullptr);
}

// The text waits under pendingLock_ and the message only says that there is one. Of several titles
// posted before the panel wakes, the last one is shown.
void vncClientControl::PostTitle(const std::string& title) {
  {
    std::lock_guard g(pendingLock_);
    pendingTitle_ = title;
  }
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, kMsgTitle, 0, 0);
}

void vncClientControl::PostStatus(const std::string& text) {
  {
    std::lock_guard g(pendingLock_);
    // Cut between characters: never inside a UTF-8 sequence.
    std::size_t n = std::min(text.size(), kMaxStatus);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    // When the limit falls on the third byte of a three-byte character, n has stepped back two
    // places to its lead byte, so the whole character is left out. The texts queue up, but the
    // panel shows just the newest.
    pendingStatus_.push_back(text.substr(0, n));
  }
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, kMsgStatus, 0, 0);
}

// Unlike titles and status texts, no line is dropped in favour of a newer one: the panel's thread
// takes them all in the order they were posted.
void vncClientControl::PostLogLine(const std::string& text) {
  {
    std::lock_guard g(pendingLock_);
    pendingLog_.push_back(text);
  }
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, kMsgLogLine, 0, 0);
}

void vncClientControl::PostFileTransferStarted() {
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, kMsgFileTransferStarted, 0, 0);
}

// The coordinates travel in the message itself; Handle casts them back to int, so negative values
// survive.
void vncClientControl::PostPointer(int x, int y) {
  if (const win::HWND hwnd = hwnd_.load())
    win::PostMessage(hwnd, g_msgShowPointer, win::WPARAM(x), win::LPARAM(y));
}

void vncClientControl::PostRebuild() {
  if (const win::HWND hwnd = hwnd_.load()) win::PostMessage(hwnd, kMsgRebuild, 0, 0);
}

// The gate for work on the client or the desktop: the action runs under the desktop lock, and only
// while the server still lists this very client under its id. The pointer is compared as well, so
// another client found under that id does not count. Returns false when the action was not run.
bool vncClientControl::WhileServed(const std::function<void()>& action) {
  if (client_ == nullptr || server_ == nullptr || client_->IsDying()) return false;
  vncLockGuard d(server_->DesktopLock());
  if (server_->GetClient(client_->GetClientId()) != client_) return false;
  action();
  return true;
}

// The desktop lock is released on return, so the window may close at once; CheckSharedWindow
// therefore asks IsWindow before it redraws.
win::HWND vncClientControl::SharedWindowNow() {
  if (server_ == nullptr) return nullptr;
  vncLockGuard d(server_->DesktopLock());
  vncDesktop* desktop = server_->GetDesktopPointer();
  return desktop != nullptr ? desktop->SharedWindow() : nullptr;
}

void vncClientControl::SetSingleWindow(win::HWND /*hwnd*/) {
  // The hooks library's own single-window filter does not exist here: the capture follows the
  // desktop's shared window alone.
}

// Used for a presentation's start and again after the options dialog. The encoding and colour mode
// go into the session record as one text: encoding 5 with colour mode 2 is written as "5,2".
void vncClientControl::ApplyCustomSettings() {
  client_->ApplyScale(options_.serverScale);
  if (HalvekInfo* info = client_->SessionInfo()) {
    char text[32];
    std::snprintf(text, sizeof text, "%d,%d", options_.preferredEncoding, options_.colourMode);
    info->AppendRecordString(kInfoKeyEncoding, text);
    info->Flush();
  }
  server_->SetHideWallpaper(options_.removeWallpaper);
  options_.removeWallpaper ? ClientHooks().HideDesktop() : ClientHooks().RestoreDesktop();
}

// The windows are made on the thread that runs the message loop, because a window's messages go to
// the thread that created it.
void* vncClientControl::run_undetached(void*) {
  const bool made = MakeWindows();
  {
    std::lock_guard g(startLock_);
    // Set after a failure too, so Start returns at once instead of waiting out its limit.
    startDone_ = true;
  }
  started_.notify_all();
  if (!made) return nullptr;
  win::MSG msg;
  while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
  // The picker's frame window belongs to this thread and has to be destroyed here, not later in
  // the destructor on whichever thread deletes the object.
  picker_.reset();
  for (win::HWND* w : {&pointer_, &bar_, &handle_}) {
    // The bar is a child of the panel and the handle is owned by it, so both normally went with
    // it; the pointer window has no owner and may still be standing.
    if (*w != nullptr && win::IsWindow(*w)) win::DestroyWindow(*w);
    *w = nullptr;
  }
  if (const win::HWND panel = hwnd_.load(); panel != nullptr && win::IsWindow(panel)) win::DestroyWindow(panel);
  return nullptr;
}

// Makes the panel, then its bar and handle, and publishes hwnd_ only afterwards. Only a missing
// panel window counts as failure; the code below copes with a null bar or handle.
bool vncClientControl::MakeWindows() {
  win::WNDCLASS panel;
  panel.lpfnWndProc = &vncClientControl::WndProc;
  panel.lpszClassName = kPanelClass;
  panel.hbrBackground = static_cast<win::HBRUSH>(win::GetStockObject(win::BLACK_BRUSH));
  panel.hIcon = res::LoadIcon(res::kAppIcon);
  panel.hCursor = win::LoadCursor(nullptr, win::IDC_ARROW);
  win::RegisterClass(panel);  // a second registration fails harmlessly
  const win::HWND hwnd = win::CreateWindowEx(0, kPanelClass, title_.c_str(), win::WS_POPUP, 0, 0, 0, 0, nullptr, 0, this);
  if (hwnd == nullptr) return false;
  win::InitCommonControls();
  bar_ = win::CreateWindowEx(0, win::TOOLBARCLASSNAME, kBarName,
                             win::WS_CHILD | win::WS_VISIBLE | win::TBSTYLE_FLAT | win::TBSTYLE_TOOLTIPS | kNoResize |
                                 kNoParentAlign,
                             0, 0, 0, 0, hwnd, kBarId, nullptr);
  if (bar_ != nullptr) {
    win::SendMessage(bar_, win::TB_BUTTONSTRUCTSIZE, 20, 0);
    // Subclassed before its first paint: the bar draws its own pictures.
    if (kind_ != rfb::SessionKindFileTransferOnly)
      barProc_ = reinterpret_cast<win::WNDPROC>(win::SetWindowLongPtr(
          bar_, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&vncClientControl::ButtonBarProc)));
  }
  win::WNDCLASS handle;
  handle.lpfnWndProc = &vncClientControl::HandleWndProc;
  handle.lpszClassName = kHandleClass;
  handle.hIcon = res::LoadIcon(res::kAppIcon);
  handle.hCursor = win::LoadCursor(nullptr, win::IDC_HAND);
  win::RegisterClass(handle);
  handle_ = win::CreateWindowEx(0, kHandleClass, title_.c_str(), win::WS_POPUP, 0, 0, 0, 0, hwnd, 0, this);
  win::WNDCLASS pointer;
  pointer.lpfnWndProc = &vncClientControl::PointerWndProc;
  pointer.lpszClassName = kPointerClass;
  pointer.hCursor = win::LoadCursor(nullptr, win::IDC_HAND);
  win::RegisterClass(pointer);
  // From here on other threads can post. The bar and handle are already stored, and messages that
  // arrived during creation skipped the shared-window check, because hwnd_ did not match yet.
  hwnd_ = hwnd;
  // The tick compares the same two low bits, so a change in other bits of the state does not
  // rebuild the panel.
  lastPrivacy_ = ClientHooks().GetPrivacyState() & 3;
  RebuildButtons();
  if (kind_ == rfb::SessionKindFileTransferOnly) {
    win::ShowWindow(hwnd, win::SW_HIDE);
    if (handle_ != nullptr) win::ShowWindow(handle_, win::SW_HIDE);
  } else {
    if (bar_ != nullptr) win::ShowWindow(bar_, win::SW_SHOW);
    const win::UINT keep = win::SWP_NOMOVE | win::SWP_NOSIZE | win::SWP_NOACTIVATE;
    win::SetWindowPos(hwnd, win::HWND_TOPMOST, 0, 0, 0, 0, keep);
    if (handle_ != nullptr) win::SetWindowPos(handle_, win::HWND_TOPMOST, 0, 0, 0, 0, keep);
    if (bar_ != nullptr) picker_ = std::make_unique<WindowPicker>(bar_);
  }
  // The tick also makes Handle run regularly, so a change of the shared window is noticed even
  // when no other message arrives.
  win::SetTimer(hwnd, kTickTimer, kTickMs);
  return true;
}

// Brings buttons, size, shape and visibility in line with the current state. Callers update
// status_, lastPrivacy_ or lastShared_ first, since the choice of buttons and the width are worked
// out from them here. Runs on the panel's thread.
void vncClientControl::RebuildButtons() {
  const win::HWND hwnd = hwnd_.load();
  if (hwnd == nullptr || bar_ == nullptr) return;
  // Deletes the first button until the bar reports that none is left.
  while (win::SendMessage(bar_, win::TB_DELETEBUTTON, 0, 0) != 0) {
  }
  pickerButton_ = -1;
  buttons_ = ChooseButtons(kind_, client_->IsPointerAllowed(), lastShared_ != nullptr, client_->UpdatesPaused());
  if (kind_ == rfb::SessionKindPresentation) pickerButton_ = kPickerIndex;
  // The old index may point at a different button, or none, in the new set.
  hot_ = -1;
  std::vector<win::TBBUTTON> add(buttons_.size());
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    add[i].iBitmap = buttons_[i].image;
    add[i].idCommand = buttons_[i].command;
    add[i].fsState = win::TBSTATE_ENABLED;
    add[i].iString = nullptr;  // asked of the panel
  }
  win::SendMessage(bar_, win::TB_ADDBUTTONS, add.size(), reinterpret_cast<win::LPARAM>(add.data()));
  const Layout l = Place(int(buttons_.size()), WorkArea(), LineWidth());
  const int w = int(l.panel.right - l.panel.left);
  win::MoveWindow(hwnd, int(l.panel.left), int(l.panel.top), w, int(l.panel.bottom - l.panel.top), win::FALSE);
  // The system owns a region once it is set on a window, so it is not deleted here. It is made
  // anew for each layout because its width follows the panel's.
  win::SetWindowRgn(hwnd, win::CreateRoundRectRgn(0, 0, w, 76, 9, 9), win::TRUE);
  win::MoveWindow(bar_, int(l.bar.left), int(l.bar.top), int(l.bar.right - l.bar.left), int(l.bar.bottom - l.bar.top),
                  win::TRUE);
  if (handle_ != nullptr) {
    win::MoveWindow(handle_, int(l.handle.left), int(l.handle.top), w, int(l.handle.bottom - l.handle.top), win::FALSE);
    const win::HRGN shape = win::CreateRoundRectRgn(0, 9, w, 23, 9, 9);
    // The tab is 43 wide and centred: for a width of 343 it runs from 150 to 193. It overlaps the
    // body, which starts at 9, so the two join into one shape; only the tab's own region is
    // deleted, as the combined one passes to the window.
    const win::HRGN tab = win::CreateRoundRectRgn((w - 43) / 2, 0, (w + 43) / 2, 14, 6, 6);
    win::CombineRgn(shape, shape, tab, win::RGN_OR);
    win::DeleteObject(tab);
    win::SetWindowRgn(handle_, shape, win::TRUE);
  }
  // A session of file transfer alone keeps its panel hidden.
  if (kind_ != rfb::SessionKindFileTransferOnly) {
    // Collapsed or not, one of the two windows is shown and the other hidden, without taking the
    // focus from the user's work.
    if (handle_ != nullptr) win::ShowWindow(handle_, collapsed_ ? win::SW_SHOWNA : win::SW_HIDE);
    win::ShowWindow(hwnd, collapsed_ ? win::SW_HIDE : win::SW_SHOWNA);
  }
  win::InvalidateRect(bar_, nullptr, win::TRUE);
  win::InvalidateRect(hwnd, nullptr, win::TRUE);
  win::UpdateWindow(hwnd);
}

// What the bottom line needs in the panel's font with its margins: a privacy text whole, a
// status text up to a limit (a longer one ends in an ellipsis); 0 for the product's name.
int vncClientControl::LineWidth() {
  if (status_.empty() && lastPrivacy_ == 0) return 0;
  const std::string text = BottomLine(status_, lastPrivacy_);
  const win::HWND hwnd = hwnd_.load();
  const win::HDC dc = win::GetWindowSurfaceDC(hwnd);
  if (dc == nullptr) return 0;
  const win::HGDIOBJ old = win::SelectObject(dc, win::GetStockObject(win::DEFAULT_GUI_FONT));
  win::RECT r{0, 0, 0, 0};
  win::DrawText(dc, text.c_str(), int(text.size()), &r, win::DT_SINGLELINE | win::DT_NOPREFIX | win::DT_CALCRECT);
  // The previous font goes back before the surface is released, as a device context must not be
  // given up with a borrowed object selected.
  win::SelectObject(dc, old);
  win::ReleaseWindowSurfaceDC(hwnd, dc);
  // A text measuring 500 needs 500 + 8 + 4 = 512; as a status it is held to 420, as a privacy text
  // it keeps 512.
  const int width = int(r.right - r.left) + 2 * kLineMargin + 4;
  return status_.empty() ? width : std::min(width, kMaxStatusWidth);
}

// Compares the desktop's shared window with the one seen last. On a change the old and the new
// window are both redrawn and the buttons are chosen again, as they depend on whether a window is
// shared.
void vncClientControl::CheckSharedWindow() {
  const win::HWND now = SharedWindowNow();
  if (now == lastShared_) return;
  SetSingleWindow(now);
  for (win::HWND w : {lastShared_, now})
    if (w != nullptr && win::IsWindow(w))
      win::RedrawWindow(w, nullptr, nullptr, win::RDW_INVALIDATE | win::RDW_UPDATENOW);
  // Must come before RebuildButtons: that call updates the panel, whose messages pass through
  // Handle and back into this check, which would otherwise see the same change again.
  lastShared_ = now;
  RebuildButtons();
}

// The panel and its handle take turns on the screen; the buttons and the status are kept while the
// panel is hidden.
void vncClientControl::Collapse(bool on) {
  collapsed_ = on;
  win::ShowWindow(hwnd_.load(), on ? win::SW_HIDE : win::SW_SHOWNA);
  if (handle_ != nullptr) win::ShowWindow(handle_, on ? win::SW_SHOWNA : win::SW_HIDE);
}

// Only one pointer is shown at a time: a new position destroys the old window and makes another.
void vncClientControl::ShowPointer(int x, int y) {
  if (pointer_ != nullptr && win::IsWindow(pointer_)) win::DestroyWindow(pointer_);
  // The partner's value may be anything in the int range: on the screen first, then centred.
  const int width = std::max(1, win::GetSystemMetrics(win::SM_CXVIRTUALSCREEN));
  const int height = std::max(1, win::GetSystemMetrics(win::SM_CYVIRTUALSCREEN));
  // On a screen 1920 wide, 5000 becomes 1919 and the window starts at 1903; -5 becomes 0 and it
  // starts at -16. Clamping first also keeps the subtraction from overflowing near the smallest
  // int.
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  pointer_ = win::CreateWindowEx(win::WS_EX_TOPMOST, kPointerClass, kPointerTitle, win::WS_POPUP, x - kPointerHalf,
                                 y - kPointerHalf, kPointerSize, kPointerSize, nullptr, 0, this);
  if (pointer_ == nullptr) return;
  // Cuts the 32 by 32 window to a disc about 20 across, centred on the point.
  win::SetWindowRgn(pointer_, win::CreateEllipticRgn(6, 6, 26, 26), win::TRUE);
  win::ShowWindow(pointer_, win::SW_SHOWNA);
}

// Looks only at the buttons now on the bar; a command that is not among them gives an empty tip.
std::string vncClientControl::TipText(int command) const {
  for (const Button& b : buttons_)
    if (b.command == command) return LoadUiString(win::UINT(b.tip));
  return {};
}

// Runs on the panel's thread, called by Handle while the client is not dying. Since the client can
// still end at any moment, the cases reach it through WhileServed, which does nothing once it is
// no longer served.
void vncClientControl::Command(int command) {
  switch (command) {
    case 40013:
    case 40003:
      vnclog.Print(LL_DETAIL, VNCLOG("ClientControl manually closed (ID_CLOSE)"));
      // Sent on the window's own thread, so the session is ended and the panel destroyed before
      // this returns.
      win::SendMessage(hwnd_.load(), win::WM_CLOSE, 0, 0);
      return;
    case 40526:
    case 2054:
      WhileServed([this] {
        TextChat& chat = client_->Chat();
        // An open chat is brought to the front and restored; otherwise the server opens one with
        // this client by name.
        if (chat.IsOpen() && chat.Window() != nullptr) {
          win::SetForegroundWindow(chat.Window());
          win::ShowWindow(chat.Window(), win::SW_RESTORE);
        } else {
          server_->OpenChatWith(client_->ClientName());
        }
      });
      return;
    case 40016: {
      std::uint64_t read = 0, written = 0;
      WhileServed([&] {
        // The counters are read together under the region lock; they stay zero when the client is
        // no longer served or has no socket.
        vncLockGuard g(client_->RegionLock());
        if (VSocket* s = client_->Socket()) {
          read = s->BytesReceived();
          written = s->BytesSent();
        }
      });
      options_.SetConnectionStatus(title_, 0, 0, 0, read, written, 0, 0, 0, 0);
      // The dialog runs with no lock held, since it may stay open for long. The client may have
      // gone in the meantime, so the settings are applied through a new WhileServed.
      if (options_.ShowDialog(hwnd_.load(), kOptionsDialogReduced) != 0) WhileServed([this] { ApplyCustomSettings(); });
      return;
    }
    case 156:
    case 157: {
      const bool allow = command == 157;
      WhileServed([&] {
        // Pointer and keyboard are allowed or refused together: 157 allows, 156 refuses.
        client_->SetPointerAllowed(allow);
        client_->SetKeyboardAllowed(allow);
        if (HalvekInfo* info = client_->SessionInfo()) {
          // The viewer is told the opposite sense: input allowed means that view-only is false.
          info->SendViewOnlyState(allow ? kInfoFalse : kInfoTrue);
          info->Flush();
        }
      });
      // Posted: the press that chose it may still be in the bar's procedure.
      PostRebuild();
      return;
    }
    case 154:
    case 155:
      // Both ids do the same: they flip the current state, read under the desktop lock.
      WhileServed([this] { client_->SetUpdatesPaused(!client_->UpdatesPaused()); });
      return;
    case 40017:
    case 120:
      WhileServed([this] {
        vncLockGuard g(client_->RegionLock());
        client_->SendPauseNotice();
      });
      return;
    case 40525:
      WhileServed([this] {
        // Ends the sharing of a single window. The buttons are not touched here: CheckSharedWindow
        // sees the change at a later message and rebuilds them.
        if (vncDesktop* d = server_->GetDesktopPointer()) d->SetSharedWindow(nullptr);
      });
      return;
    case 2046:
    case 2045: {
      // From a presentation the viewer is sent the teamwork kind; any other session sends its own
      // kind. kind_ itself does not change here.
      const std::uint8_t kind = kind_ == rfb::SessionKindPresentation ? rfb::SessionKindTeamwork : kind_;
      const std::uint8_t message[rfb::sz_SessionKindMsg] = {rfb::SessionKindMsg, kind, 0, 0};
      WhileServed([&] { client_->SendToViewer(message, sizeof message); });
      return;
    }
    default:
      return;
  }
}

win::LRESULT vncClientControl::WndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  Attach(hwnd, message, lParam);
  vncClientControl* panel = Of(hwnd);
  if (panel == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  return panel->Handle(hwnd, message, wParam, lParam);
}

win::LRESULT vncClientControl::Handle(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // Looks for a changed shared window ahead of nearly all messages. Closing and destruction are
  // left out, so the buttons are not rebuilt on a panel that is going away.
  if (client_ != nullptr && hwnd_.load() == hwnd && message != win::WM_CLOSE && message != win::WM_DESTROY &&
      message != win::WM_NCDESTROY)
    CheckSharedWindow();
  // Read once for this message; painting, commands and ending the session are skipped for a client
  // that is already dying.
  const bool live = client_ != nullptr && !client_->IsDying();
  if (message == g_msgShowPointer) {
    ShowPointer(int(wParam), int(lParam));
    return 0;
  }
  switch (message) {
    case win::detail::kAutoDescribe: {
      // What automation reads of the painted panel.
      auto& out = *reinterpret_cast<nlohmann::json*>(lParam);
      out["kind"] = "session panel";
      out["title"] = title_;
      out["line"] = BottomLine(status_, ClientHooks().GetPrivacyState());
      out["collapsed"] = collapsed_;
      return win::TRUE;
    }
    case win::WM_TIMER:
      if (wParam == kStatusTimer) {
        // Timers repeat, so this one is stopped at its first tick: a status text is shown for one
        // period only.
        win::KillTimer(hwnd, kStatusTimer);
        status_.clear();
        RebuildButtons();  // back to the width of the buttons
      } else if (wParam == kTickTimer) {
        // The privacy state changes elsewhere: the bottom line follows it.
        const int privacy = ClientHooks().GetPrivacyState() & 3;
        if (privacy != lastPrivacy_) {
          lastPrivacy_ = privacy;
          RebuildButtons();  // the panel grows to show the privacy text
        }
      }
      return 0;
    case win::WM_LBUTTONUP: {
      win::RECT r{};
      win::GetClientRect(hwnd, &r);
      const int x = win::GET_X_LPARAM(lParam), y = win::GET_Y_LPARAM(lParam);
      // The glyphs sit in a row from 4 to 17 below the top edge. In a client area 200 wide, x from
      // 179 to 194 closes and 160 to 175 collapses; a release elsewhere gets default handling.
      const bool glyphRow = y >= r.top + 4 && y < r.top + 18;
      if (glyphRow && x >= r.right - 21 && x < r.right - 5) {
        win::SendMessage(hwnd, win::WM_CLOSE, 0, 0);
      } else if (glyphRow && x >= r.right - 40 && x < r.right - 24) {
        Collapse(true);
      }
      break;
    }
    case kMsgFileTransferStarted:
      if (logWindow_) logWindow_->OpenOrShow(hwnd);
      return 0;
    case kMsgLogLine: {
      std::deque<std::string> lines;
      {
        std::lock_guard g(pendingLock_);
        // Takes all waiting lines at once and appends them after the lock is released, so posting
        // threads are not held up by the log window. Messages for lines already taken then find
        // nothing to do.
        lines.swap(pendingLog_);
      }
      for (const std::string& line : lines)
        if (logWindow_) logWindow_->Append(line);
      return 0;
    }
    case kMsgStatus: {
      {
        std::lock_guard g(pendingLock_);
        // An earlier message may have taken this one's text along with its own.
        if (pendingStatus_.empty()) return 0;
        status_ = pendingStatus_.back();
        pendingStatus_.clear();
      }
      RebuildButtons();  // wide enough for the text
      // Setting the timer again under the same id restarts it, so a newer text gets its full time.
      win::SetTimer(hwnd, kStatusTimer, kStatusMs);
      return 0;
    }
    case kMsgTitle: {
      {
        std::lock_guard g(pendingLock_);
        title_ = pendingTitle_;
      }
      win::SetWindowText(hwnd, title_.c_str());
      win::InvalidateRect(hwnd, nullptr, win::TRUE);
      return 0;
    }
    case kMsgRebuild:
      RebuildButtons();
      return 0;
    case win::WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == win::SC_CLOSE) vnclog.Print(LL_DETAIL, VNCLOG("ClientControl manually closed (close window)"));
      break;
    case win::WM_DESTROY:
      hwnd_ = nullptr;  // nothing is posted to a handle that may be another window's later
      win::KillTimer(hwnd, kTickTimer);
      // Ends the loop in run_undetached, which then destroys the remaining windows.
      win::PostQuitMessage(0);
      return 0;
    case win::WM_CLOSE:
      // The user's closing, the close command and CloseAndJoin all end here. A client already
      // dying is not killed again, but the window is destroyed in any case.
      if (live) client_->Kill();
      win::DestroyWindow(hwnd);
      return 0;
    case win::WM_ERASEBKGND:
      if (live) PaintPanel(reinterpret_cast<win::HDC>(wParam));
      // Tells the system that the background is done, so the class brush is not painted over the
      // panel's picture.
      return 1;
    case win::WM_NOTIFY: {
      auto* info = reinterpret_cast<win::NMTTDISPINFO*>(lParam);
      if (info != nullptr && info->hdr.code == win::TTN_GETDISPINFO) {
        // Kept in a member because the tooltip reads the text through the pointer after this
        // handler has returned.
        tip_ = TipText(int(info->hdr.idFrom));
        info->lpszText = tip_.c_str();
        return 0;
      }
      break;
    }
    case win::WM_COMMAND:
      if (live) Command(win::LOWORD(wParam));
      return 0;
    default:
      break;
  }
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

win::LRESULT vncClientControl::ButtonBarProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  const win::HWND parent = win::GetParent(hwnd);
  vncClientControl* panel = parent != nullptr ? Of(parent) : nullptr;
  // The bar finds its panel through its parent window. Messages that come while the bar is being
  // subclassed find barProc_ still null and get default handling.
  if (panel == nullptr || panel->barProc_ == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  return panel->BarMessage(hwnd, message, wParam, lParam);
}

win::LRESULT vncClientControl::BarMessage(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  const int x = win::GET_X_LPARAM(lParam);
  // x 70 falls on button 2. Negative values are tested first, because division rounds toward zero
  // and -5 would otherwise hit button 0. Only the mouse cases use these two values.
  const int index = x >= 0 ? x / kPitch : -1;
  switch (message) {
    case win::WM_PAINT:
      PaintBar(hwnd, buttons_, hot_);
      return 0;
    case win::WM_MOUSEMOVE: {
      if (picker_ && picker_->Active()) {
        win::POINT p{x, win::GET_Y_LPARAM(lParam)};
        // The picker looks up windows by screen position, while the message gives the position
        // within the bar.
        win::ClientToScreen(hwnd, &p);
        picker_->Track(p);
      }
      const int hot = index >= 0 && index < int(buttons_.size()) ? index : -1;
      // The bar is repainted only when the pointer reaches another button or leaves them, not at
      // each move.
      if (hot != hot_) {
        hot_ = hot;
        win::InvalidateRect(hwnd, nullptr, win::FALSE);
      }
      return 0;
    }
    case win::WM_LBUTTONDOWN:
      pressed_ = -1;
      // A pick starts only in a presentation, while no window is shared, for x from 134 to 160. It
      // returns with pressed_ at -1, so the release ends the pick and does not also fire a button.
      if (picker_ && lastShared_ == nullptr && pickerButton_ >= 0 && (x + 1) / kPickerDivisor == pickerButton_) {
        picker_->Begin();
        return 1;
      }
      if (index >= 0 && index < int(buttons_.size())) pressed_ = index;
      return 0;
    case win::WM_LBUTTONUP:
      if (picker_ && picker_->Active()) {
        // End comes before the message box: it makes the picker inactive and hides its frame, so
        // mouse moves handled while the box is open no longer track windows.
        const win::HWND picked = picker_->End();
        if (picked != nullptr) {
          WhileServed([&] {
            if (vncDesktop* d = server_->GetDesktopPointer()) d->SetSharedWindow(picked);
          });
        } else {
          win::MessageBox(hwnd, LoadUiString(157).c_str(), kProductName, win::MB_OK);
        }
        return 1;
      }
      // The layer's bar has no pointer clicks of its own: a button fires when the release is on
      // the button that was pressed.
      if (index >= 0 && index < int(buttons_.size()) && std::exchange(pressed_, -1) == index)
        win::SendMessage(win::GetParent(hwnd), win::WM_COMMAND,
                         win::MAKEWPARAM(win::WORD(buttons_[std::size_t(index)].command), win::BN_CLICKED),
                         reinterpret_cast<win::LPARAM>(hwnd));
      return 0;
    default:
      // Whatever is not handled above goes on to the bar's original procedure, saved when it was
      // subclassed.
      return win::CallWindowProc(barProc_, hwnd, message, wParam, lParam);
  }
}

win::LRESULT vncClientControl::HandleWndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  Attach(hwnd, message, lParam);
  vncClientControl* panel = Of(hwnd);
  if (panel == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  switch (message) {
    case win::WM_ERASEBKGND:
      panel->PaintHandle(reinterpret_cast<win::HDC>(wParam));
      return 1;
    case win::WM_LBUTTONUP:
      // The handle is visible only while the panel is collapsed, so a click on it brings the panel
      // back.
      panel->Collapse(!panel->collapsed_);
      return 0;
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

win::LRESULT vncClientControl::PointerWndProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  Attach(hwnd, message, lParam);
  switch (message) {
    case win::WM_PAINT: {
      win::PAINTSTRUCT ps;
      const win::HDC dc = win::BeginPaint(hwnd, &ps);
      const win::HBRUSH red = win::CreateSolidBrush(win::RGB(255, 0, 0));
      // Fills the whole square; the window's elliptic region leaves only the disc visible.
      win::FillRect(dc, win::RECT{0, 0, kPointerSize, kPointerSize}, red);
      win::DeleteObject(red);
      win::EndPaint(hwnd, &ps);
      return 0;
    }
    case win::WM_LBUTTONDOWN: {
      // The panel is read before the window is destroyed, as the stored pointer goes with the
      // window. pointer_ is cleared only if it still names this window, not a newer one.
      vncClientControl* panel = Of(hwnd);
      win::DestroyWindow(hwnd);
      if (panel != nullptr && panel->pointer_ == hwnd) panel->pointer_ = nullptr;
      return 1;
    }
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}
