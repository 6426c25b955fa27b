// The session's frame, view and toolbar windows: their classes and creation, the toolbar and its
// buttons, the messages and commands of each window, the pointer input of the view, the restart and
// monitor menus, and the closing of the session window.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "morvex/HalvekInfo.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Bitmaps.h"
#include "res/Cursors.h"
#include "res/Resources.h"
#include "vncviewer/AccelKeys.h"
#include "vncviewer/support/ReconnectWait.h"
#include "vncviewer/support/SessionNote.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/ViewerTexts.h"
#include "vncviewer/support/FileTransfer.h"

#include "vncviewer/support/ToolsWindow.h"
#include "vncviewer/ViewerWindows.h"
#include "win/display/Cursor.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/RegionCombine.h"
#include "win/gdi/Stretch.h"
#include "win/ui/Attention.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/Menu.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace {

// RegisterClasses registers these names and CreateWindows asks for them; both must use the same
// constant, or CreateWindowEx finds no class and makes no window.
constexpr char kFrameClass[] = "VNCMDI_Window";
constexpr char kViewClass[] = "VNCviewerwindow";
constexpr char kToolbarClass[] = "VNCviewer";
constexpr char kInitialTitle[] = "Orvane Live Presentation";
constexpr char kToolbarName[] = "Orvane ToolBarWindow";
constexpr char kButtonsName[] = "Orvane ToolbarButtons";
constexpr char kProgramCaption[] = "Halvek Remote";
constexpr win::DWORD kClipSiblings = 0x04000000;
constexpr win::DWORD kNoResize = 0x4, kNoParentAlign = 0x8;  // the bar's own size and place
constexpr win::UINT_PTR kButtonsId = 40018;
constexpr int kFrameWidth = 320, kFrameHeight = 200;
// The bar's width and the hit test of its buttons both come from the pitch, so nine buttons make a
// control of 9 * 33 = 297 pixels.
constexpr int kButtonPitch = 33, kBarHeight = 32, kHostHeight = 50, kHostSide = 5;
// The handle starts at row 32 and is 14 rows high, so it ends at row 46. The background covers
// rows 0 to 37, so the handle overlaps its last rows and has to be painted after it.
constexpr int kHandleWidth = 43, kHandleHeight = 14, kHandleTop = 32, kHandleBottom = 46, kPaintedRows = 38;
// Both hidden positions leave the handle in sight at the top of the frame: with the host at -31,
// handle row 32 lands on row 1. A slide from 0 in steps of 4 passes -28 and is then held at -31,
// which takes eight timer ticks.
constexpr int kHiddenTop = -31, kHiddenPlace = -32, kSlideStep = 4;
constexpr win::UINT_PTR kSlideTimer = 1;
constexpr win::UINT kSlideMs = 70;
constexpr win::WPARAM kHtCaption = 2;
// CloseFrame shows the session note only for sessions older than this, which is one minute.
constexpr std::uint64_t kNoteAfterMs = 60000;

// Window messages of a session.
constexpr win::UINT kMsgUpdateDrawn = 1027, kMsgSetScale = 1125, kMsgSetViewOnly = 1126, kMsgScaledSize = 1127,
                    kMsgSessionEnded = 1128, kMsgNotice = 32769, kMsgRemoteScreen = 34018, kMsgRestartResult = 34019,
                    kMsgMonitors = 34020, kMsgToolReply = 34021;
constexpr win::UINT kNoticeDialogId = 294, kOptionsDialogId = 278;

// Sessions run on their own window threads, so the hook is copied under this lock and called after
// it is released.
std::mutex aboutLock;
std::function<void()> aboutHook;  // guarded by aboutLock

// Keysyms the frame sends itself.
constexpr std::uint32_t kXkControlL = 0xFFE3, kXkAltL = 0xFFE9, kXkDelete = 0xFFFF, kXkEscape = 0xFF1B,
                        kXkSuperL = 0xFFEB, kXkSuperR = 0xFFEC, kXkMenu = 0xFF67;

// One entry of the bar: the command its click sends, and the zero-based place of its picture in
// the image strip.
struct Button {
  int command;
  int image;
};

// The negative height makes a top-down picture, so the first pixel in memory is the top left one.
// At 32 bits a pixel the rows need no padding, and pixel (x, y) is entry y * width + x. The caller
// deletes the bitmap, and the bits go with it.
win::HBITMAP MakeDib(int width, int height, void** bits) {
  win::BITMAPINFO info;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biBitCount = 32;
  return win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, bits);
}

std::string Text(win::UINT id) { return LoadUiString(id); }

}  // namespace

// Replaces the hook for all sessions; with an empty function, command 137 of the frame does
// nothing.
void SetAboutBoxHook(std::function<void()> show) {
  std::lock_guard<std::mutex> guard(aboutLock);
  aboutHook = std::move(show);
}

// What one session's windows share between their procedures. CreateWindows makes it before the
// first window, and WindowSession treats a connection without it as one that has no windows.
struct SessionWindowsState {
  std::vector<Button> buttons;  // as built last
  // Pixels the bar moves at each timer tick, positive downwards and negative upwards. It is 0
  // while the bar rests, and only then does the handle take a click.
  int slideStep = 0;
  bool selecting = false;       // the next left click in the view picks the remote window
  // Chooses between the buttons 40524 and 40525; set when a window has been picked in the view,
  // cleared by command 2053.
  bool singleWindow = false;
  win::POINT selectionPoint{0, 0};
  // Null while no notice exists; kMsgNotice relies on this to make it once and to destroy it once.
  win::HWND notice = nullptr;
  // Follows what kMsgRemoteScreen last reported. The black screen button sends the opposite of it.
  bool partnerBlack = false;
  bool partnerDarkOnly = false;  // blanked by darkening its monitors: no text there
  // True while the options dialog runs; the view then answers a close with a message and stays.
  bool optionsOpen = false;
  int modalDepth = 0;           // modal loops of this session running on its window thread
  bool closePending = false;    // the frame was closed while one ran
  bool noteOpen = false;        // the session note's window runs on this thread
  // Loaded by CreateWindows and owned by this state, whose destructor frees them.
  win::HBITMAP background = nullptr, handleShown = nullptr, handleHidden = nullptr;
  win::WNDPROC buttonsProc = nullptr;
  // Index into buttons of the one under the pointer, or -1 when there is none.
  int hot = -1;
  // The tooltip control is given a pointer into this string and reads it after WM_NOTIFY has
  // returned, so a local string would already be gone.
  std::string tip;

  ~SessionWindowsState() {
    for (win::HBITMAP b : {background, handleShown, handleHidden})
      if (b != nullptr) win::DeleteObject(b);
  }
};

template <>
void DecoderStateDelete<SessionWindowsState>::operator()(SessionWindowsState* state) const {
  // The state's type is complete here, so this delete runs its destructor and frees the bitmaps.
  delete state;
}

namespace {

// Null before WM_NCCREATE has stored the connection, and again once FrameDestroyed or
// ReleaseWindows has cleared the slot.
ClientConnection* Of(win::HWND hwnd) {
  return reinterpret_cast<ClientConnection*>(win::GetWindowLongPtr(hwnd, win::GWLP_USERDATA));
}

// WM_NCCREATE keeps the connection given to CreateWindowEx with the window.
bool Attach(win::HWND hwnd, win::UINT message, win::LPARAM lParam) {
  if (message != win::WM_NCCREATE) return false;
  const auto* cs = reinterpret_cast<const win::CREATESTRUCT*>(lParam);
  win::SetWindowLongPtr(hwnd, win::GWLP_USERDATA, reinterpret_cast<win::LONG_PTR>(cs->lpCreateParams));
  // True makes WindowSession report no session, so WM_NCCREATE still reaches the default
  // procedure. The window would not be created if that message were swallowed with a 0.
  return true;
}

// The view's cursor by local cursor style: 0 the small dot, 2 the arrow, any other the dot.
win::HCURSOR StyleCursor(int style) {
  if (style == 2) return win::LoadCursor(nullptr, win::IDC_ARROW);
  return res::LoadCursor(style == 0 ? res::kSmallDotCursor : res::kDotCursor);
}

void RegisterClasses(int cursorStyle) {
  const win::HICON icon = res::LoadIcon(res::kAppIcon);
  const win::HCURSOR arrow = win::LoadCursor(nullptr, win::IDC_ARROW);
  win::WNDCLASS frame;
  frame.lpfnWndProc = &ClientConnection::FrameWindowProc;
  frame.lpszClassName = kFrameClass;
  frame.hbrBackground = static_cast<win::HBRUSH>(win::GetStockObject(win::BLACK_BRUSH));
  frame.hIcon = icon;
  frame.hCursor = arrow;
  win::RegisterClass(frame);  // a second registration fails harmlessly
  // This class has no background brush: the view answers WM_ERASEBKGND itself and draws in
  // WM_PAINT.
  win::WNDCLASS view;
  view.lpfnWndProc = &ClientConnection::ViewWindowProc;
  view.lpszClassName = kViewClass;
  view.hIcon = icon;
  // The class keeps the cursor of the session that registered it first. While the view lacks the
  // focus, its WM_SETCURSOR chooses by the session's own option instead.
  view.hCursor = StyleCursor(cursorStyle);
  win::RegisterClass(view);
  win::WNDCLASS bar;
  bar.lpfnWndProc = &ClientConnection::ToolbarWindowProc;
  bar.lpszClassName = kToolbarClass;
  // A class may name a system colour in place of a brush, written as the colour's index plus one
  // so that index 0 is not taken for no brush.
  bar.hbrBackground = reinterpret_cast<win::HBRUSH>(static_cast<win::UINT_PTR>(win::COLOR_BTNFACE + 1));
  bar.hIcon = icon;
  bar.hCursor = arrow;
  win::RegisterClass(bar);
}

// Two tips depend on state: that of 41100 swaps with the partner's black screen, and that of 40015
// is chosen by the connection. The others are fixed for their command.
int TooltipId(const ClientConnection& conn, bool partnerBlack, int command) {
  switch (command) {
    case 40013: return 40156;
    case 40017: return 40152;
    case 40016: return 40151;
    case 40526: return 40162;
    case 40014: return 40159;
    case 157: return 117;
    case 156: return 118;
    case 41100: return partnerBlack ? 3024 : 3023;
    case 41101: return 3027;
    case 41120: return 3048;
    case 41104: return 3038;
    case 40525: return 40161;
    case 40524: return 40160;
    case 2046: return 2046;
    case 40012: return 40149;
    case 40015: return conn.ScalingTooltipId();
    case 158: return 40155;
    case 40019: return 40153;
    case 40022: return 40157;
    default: return 0;
  }
}

std::string TipText(int id) { return Text(win::UINT(id)); }

// A button whose command has a key names both of its keys.
std::string WithKeys(std::string tip, int button) {
  // Keys are bound to the frame's commands, not to the button ids, so the pairs here must agree
  // with ToolbarCommand: button 40012 sends 115, so the key is looked up for 115.
  int command = 0;
  switch (button) {
    case 40012: command = 115; break;
    case 40014: command = 2046; break;
    case 40015: command = 119; break;
    case 40016: command = 1020; break;
    case 40022: command = 2052; break;
    case 40526: command = 2054; break;
    default: return tip;
  }
  // A command without a function key gives 0, and the tip then stays as it is.
  const int f = AccelKeys::FunctionKeyOf(command);
  if (f == 0 || tip.empty()) return tip;
  std::string text = Text(3079);
  // Each %d of the pattern becomes the key's number. The search goes on from the replaced place,
  // and since digits hold no %d the loop ends.
  for (std::size_t at = text.find("%d"); at != std::string::npos; at = text.find("%d", at))
    text.replace(at, 2, std::to_string(f));
  // The tip goes in last, so a %d inside the tip itself is not taken for a key number.
  if (const std::size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, tip);
  return text;
}

// The notice that the partner's desktop is not accessible: only painted.
win::INT_PTR NoticeProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  switch (message) {
    case win::WM_INITDIALOG:
      // Returning 0 here tells the dialog manager not to set the focus, so the keyboard stays with
      // the session while the notice appears.
      return 0;
    case win::WM_ERASEBKGND: {
      win::RECT client{};
      win::GetClientRect(hwnd, &client);
      const auto dc = reinterpret_cast<win::HDC>(wParam);
      win::FillRect(dc, client, win::GetSysColorBrush(win::COLOR_WINDOW));
      win::FrameRect(dc, client, win::GetSysColorBrush(win::COLOR_BTNSHADOW));
      return 1;
    }
    case win::WM_CTLCOLORSTATIC:
      // The brush fills the area behind the static text, which must match the colour that
      // WM_ERASEBKGND paints. System colour brushes belong to the system and are not deleted.
      return reinterpret_cast<win::LONG_PTR>(win::GetSysColorBrush(win::COLOR_WINDOW));
    default:
      (void)lParam;
      return 0;
  }
}

}  // namespace

bool ClientConnection::NoticeDialogShown() const { return m_windows && m_windows->notice != nullptr; }

void ClientConnection::CentreNotice() {
  if (!m_windows || m_windows->notice == nullptr || m_hwndFrame == nullptr) return;
  win::RECT client{}, box{};
  win::GetClientRect(m_hwndFrame, &client);
  // Client rectangles start at 0, 0, so right and bottom are sizes: a frame 800 wide and a notice
  // 300 wide give x = 250.
  win::GetClientRect(m_windows->notice, &box);
  win::SetWindowPos(m_windows->notice, nullptr, int(client.right - box.right) / 2, int(client.bottom - box.bottom) / 2, 0,
                    0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

win::RECT ClientConnection::FramebufferToView(int left, int top, int right, int bottom) const {
  // A numerator or denominator that is not positive counts as 1, which also keeps the divisions
  // below from dividing by zero.
  const int num = m_opts.scaleNumerator > 0 ? m_opts.scaleNumerator : 1;
  const int den = m_opts.scaleDenominator > 0 ? m_opts.scaleDenominator : 1;
  if (num != den) {
    // The rectangle is widened to whole blocks of den pixels, so that no partly touched view pixel
    // is left out. At 3/4, the span 5 to 9 becomes 5 / 4 * 3 = 3 and (9 + 3) / 4 * 3 = 9, while
    // the exact edges would be 3.75 and 6.75.
    left = left / den * num;
    top = top / den * num;
    right = (right + den - 1) / den * num;
    bottom = (bottom + den - 1) / den * num;
  }
  // The scroll positions count view pixels, so they are taken off after the scaling.
  return win::RECT{left - m_hScrollPos, top - m_vScrollPos, right - m_hScrollPos, bottom - m_vScrollPos};
}

// The frame is made first; the view is made before the toolbar host so that the host stacks above
// it (siblings stack in the order they are made). The frame stays hidden until the session's layout
// shows it at the server's size (never for a file-transfer-only session).
void ClientConnection::CreateWindows() {
  // The window procedures pass everything to the default procedure while this state is absent, so
  // it has to exist before the first window does.
  m_windows.reset(new SessionWindowsState);
  win::InitCommonControls();
  RegisterClasses(m_opts.localCursorStyle);
  const win::HWND frame = win::CreateWindowEx(
      0, kFrameClass, kInitialTitle, win::WS_OVERLAPPEDWINDOW | kClipSiblings | win::WS_VSCROLL | win::WS_HSCROLL,
      win::CW_USEDEFAULT, win::CW_USEDEFAULT, kFrameWidth, kFrameHeight, nullptr, 0, this);
  win::RECT outer{}, inner{};
  win::GetLayerWindowRect(frame, &outer);
  win::GetClientRect(frame, &inner);
  // Window size minus client size is what caption, borders and scroll bars take up: a window of
  // 320 by 200 with a client area of 284 by 124 gives 36 by 76.
  SetFrameBorder(int(outer.right - outer.left - inner.right), int(outer.bottom - outer.top - inner.bottom));
  const win::HWND view = win::CreateWindowEx(0, kViewClass, kInitialTitle, win::WS_CHILD | win::WS_VISIBLE | kClipSiblings,
                                             0, 0, int(inner.right), int(inner.bottom), frame, 0, this);
  const win::HWND host = win::CreateWindowEx(win::WS_EX_TOPMOST, kToolbarClass, kToolbarName, win::WS_CHILD | kClipSiblings,
                                             0, 0, 0, 0, frame, 0, this);
  // The button control is made later by BuildToolbar, so its handle starts as null.
  SetSessionWindows(frame, view, host, nullptr);
  m_windows->background = res::LoadBitmap(res::kToolbarBackgroundBitmap);
  m_windows->handleShown = res::LoadBitmap(res::kToolbarHandleShownBitmap);
  m_windows->handleHidden = res::LoadBitmap(res::kToolbarHandleHiddenBitmap);
  // The layer's displays are all true colour: no palette is made.
  AccelKeys::SetWindow(frame);
  // The view's procedure handles the clipboard chain's messages, so the chain is joined once the
  // view exists and its handle is stored.
  JoinClipboardChain();
  win::SetFocus(frame);
}

namespace {

// The bar's buttons by the partner's abilities and the session's state.
std::vector<Button> ChooseButtons(const ClientConnection& c, bool partnerBlack, bool singleWindow) {
  const VNCOptions& o = c.Options();
  const bool ext = c.ExtendedServer(), viewOnly = o.viewOnly;
  // The order of the entries is the order on the bar, and their index is what the hit test and the
  // hot state count. A partner with no extras gets these three and 40015, four buttons in 132
  // pixels.
  std::vector<Button> b{{40013, 0}, {40017, 1}, {40016, 2}};
  if (ext) b.push_back({40526, 3});
  if (c.FileTransferCapable()) b.push_back({40014, 4});
  // The two ids show different pictures and tips, but both end in the same toggle in FrameCommand.
  if (ext) b.push_back(o.disableRemoteInput ? Button{157, 12} : Button{156, 13});
  // These three act on the partner's machine, so a view-only session is not offered them.
  if (ext && !viewOnly) {
    b.push_back({41100, partnerBlack ? 16 : 15});
    b.push_back({41101, 17});
    b.push_back({41120, 19});
  }
  // The menu needs something to choose from. kMsgMonitors builds the bar again when the count
  // crosses this limit.
  if (ext && c.MonitorCount() > 1) b.push_back({41104, 18});
  if (ext) b.push_back(singleWindow ? Button{40525, 11} : Button{40524, 5});
  if (c.RoleSwapCapable()) b.push_back({2046, 6});
  // Button 40012 sends Ctrl+Alt+Del through frame command 115, and it is offered only while the
  // partner's info record holds this key as true.
  if (const_cast<ClientConnection&>(c).Info().GetInfoValue(kInfoKeyService) == kInfoTrue) b.push_back({40012, 14});
  b.push_back({40015, 7});
  return b;
}

// The bar's picture: the background's top rows, each button's image (hot under the pointer).
void PaintButtons(win::HWND hwnd, const SessionWindowsState& s) {
  win::PAINTSTRUCT ps;
  // BeginPaint and EndPaint run even when no picture can be made: they validate the window, which
  // would otherwise get WM_PAINT again and again.
  const win::HDC dc = win::BeginPaint(hwnd, &ps);
  win::RECT client{};
  win::GetClientRect(hwnd, &client);
  const int w = int(client.right), h = int(client.bottom);
  void* bits = nullptr;
  // The whole bar is composed in memory and copied in one go, so no half-drawn buttons show.
  const win::HBITMAP picture = w > 0 && h > 0 ? MakeDib(w, h, &bits) : nullptr;
  if (picture != nullptr && bits != nullptr) {
    auto* px = static_cast<std::uint32_t*>(bits);
    const res::Pixels& bg = res::BitmapPixels(res::kToolbarBackgroundBitmap);
    // The background is indexed by row alone, since it is used as a single column: row 0 of the
    // bar takes entry 1, and rows past its end repeat the last entry. Each row gets one colour
    // from left to right.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[std::size_t(y) * w + x] = bg.rgb[std::size_t(std::min(y + 1, bg.height - 1))];
    for (std::size_t i = 0; i < s.buttons.size(); ++i) {
      const res::Pixels& strip =
          res::BitmapPixels(int(i) == s.hot ? res::kToolbarHotImagesBitmap : res::kToolbarImagesBitmap);
      // Centres the picture in its slot; in a control 32 high, the 26 rows start at row 3.
      const int ox = int(i) * kButtonPitch + (kButtonPitch - res::kToolbarImageWidth) / 2, oy = (h - 26) / 2;
      // The pictures lie side by side in the strip, so picture 4 starts four picture widths from
      // its left edge.
      const int sx = s.buttons[i].image * res::kToolbarImageWidth;
      for (int y = 0; y < 26; ++y)
        for (int x = 0; x < res::kToolbarImageWidth; ++x) {
          const std::uint32_t v = strip.rgb[std::size_t(y) * strip.width + sx + x];
          // Transparent pixels leave the background in place, and the bounds test keeps a small or
          // narrow control from being written past its picture.
          if (v == res::kTransparent || ox + x >= w || oy + y < 0 || oy + y >= h) continue;
          px[std::size_t(oy + y) * w + ox + x] = v;
        }
    }
    const win::HDC mem = win::CreateCompatibleDC(dc);
    const win::HGDIOBJ old = win::SelectObject(mem, picture);
    win::BitBlt(dc, 0, 0, w, h, mem, 0, 0, win::SRCCOPY);
    // A bitmap cannot be deleted while a device context holds it, so the old one is selected back
    // before the picture is freed.
    win::SelectObject(mem, old);
    win::DeleteDC(mem);
  }
  if (picture != nullptr) win::DeleteObject(picture);
  win::EndPaint(hwnd, &ps);
}

// The button control's own procedure, which the session's procedure hands everything else to (also
// once the session is gone, so the control frees its state).
std::atomic<win::WNDPROC> g_toolbarClassProc{nullptr};
win::WNDPROC ToolbarClassProc() { return g_toolbarClassProc.load(); }

win::LRESULT ButtonsProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // The control's own window data holds no connection; the session is found through the toolbar
  // host, its parent.
  const win::HWND host = win::GetParent(hwnd);
  ClientConnection* conn = host != nullptr ? Of(host) : nullptr;
  SessionWindowsState* s = conn != nullptr ? conn->WindowsState() : nullptr;
  if (s == nullptr) return win::CallWindowProc(ToolbarClassProc(), hwnd, message, wParam, lParam);
  // Worked out for each message but used only in the pointer cases, where lParam holds a position:
  // x = 70 gives 70 / 33 = 2, the third button.
  const int index = win::GET_X_LPARAM(lParam) / kButtonPitch;
  switch (message) {
    case win::WM_PAINT:
      PaintButtons(hwnd, *s);
      return 0;
    case win::WM_MOUSEMOVE:
    case win::WM_MOUSELEAVE: {
      // Leaving the control, or standing to the right of the last button, leaves no button hot.
      // The repaint below happens only on a change, not with each movement.
      const int hot = message == win::WM_MOUSEMOVE && index >= 0 && index < int(s->buttons.size()) ? index : -1;
      if (hot != s->hot) {
        s->hot = hot;
        win::InvalidateRect(hwnd, nullptr, win::FALSE);
      }
      return win::CallWindowProc(ToolbarClassProc(), hwnd, message, wParam, lParam);  // the tips follow
    }
    // The release is handled here and not passed on, so the control does not send a command of its
    // own for the same click.
    case win::WM_LBUTTONUP:
      if (index >= 0 && index < int(s->buttons.size()))
        win::SendMessage(host, win::WM_COMMAND, win::MAKEWPARAM(win::WORD(s->buttons[index].command), win::BN_CLICKED),
                         reinterpret_cast<win::LPARAM>(hwnd));
      // The command may have built the bar anew or ended the session, so neither the state nor
      // this window is used after it.
      return 0;
    default:
      return win::CallWindowProc(ToolbarClassProc(), hwnd, message, wParam, lParam);
  }
}

}  // namespace

SessionWindowsState* ClientConnection::WindowsState() { return m_windows.get(); }

// Called after each change that ChooseButtons looks at, such as the black screen, the single
// window or the number of monitors. It does nothing before the host window exists.
void ClientConnection::BuildToolbar() {
  if (!m_windows || m_hwndToolbar == nullptr) return;
  SessionWindowsState& s = *m_windows;
  s.buttons = ChooseButtons(*this, s.partnerBlack, s.singleWindow);
  // The old index may point at another button in the new list, or past its end.
  s.hot = -1;
  // The buttons are made again: the old control goes with its buttons.
  if (m_hwndToolbarButtons != nullptr) win::DestroyWindow(m_hwndToolbarButtons);
  const int w = kButtonPitch * int(s.buttons.size());
  const win::HWND buttons = win::CreateWindowEx(
      0, win::TOOLBARCLASSNAME, kButtonsName,
      win::WS_CHILD | win::WS_VISIBLE | win::TBSTYLE_FLAT | win::TBSTYLE_TOOLTIPS | kNoResize | kNoParentAlign, kHostSide,
      -1, w, kBarHeight, m_hwndToolbar, kButtonsId, nullptr);
  m_hwndToolbarButtons = buttons;
  if (buttons == nullptr) return;
  // A toolbar made with CreateWindowEx has to be told the size of a button record before the first
  // button is added.
  win::SendMessage(buttons, win::TB_BUTTONSTRUCTSIZE, 20, 0);
  win::SendMessage(buttons, win::TB_SETBUTTONSIZE, 0, win::MAKELPARAM(kButtonPitch, kBarHeight));
  std::vector<win::TBBUTTON> add(s.buttons.size());
  for (std::size_t i = 0; i < s.buttons.size(); ++i) {
    add[i].iBitmap = s.buttons[i].image;
    add[i].idCommand = s.buttons[i].command;
    add[i].fsState = win::TBSTATE_ENABLED;
    add[i].iString = nullptr;  // the tip is asked for
  }
  win::SendMessage(buttons, win::TB_ADDBUTTONS, add.size(), reinterpret_cast<win::LPARAM>(add.data()));
  // From here on the control's messages pass through ButtonsProc first, and the procedure saved
  // here gets what that one does not handle.
  s.buttonsProc = reinterpret_cast<win::WNDPROC>(
      win::SetWindowLongPtr(buttons, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&ButtonsProc)));
  // Controls of this class start with the same class procedure, so each session stores the same
  // value. It outlives the session's state, which ButtonsProc needs for the control's last
  // messages.
  g_toolbarClassProc = s.buttonsProc;
  // The number of buttons sets the width, so the host gets a new shape and place with every build.
  PlaceToolbar();
}

// The host's shape (the bar with its handle tab), size and place, by the view's width and the
// toolbar option.
void ClientConnection::PlaceToolbar() {
  if (!m_windows || m_hwndToolbar == nullptr) return;
  const int w = kButtonPitch * int(m_windows->buttons.size());
  // The rounded body starts 16 rows above the window, so only its lower corners show. With four
  // buttons w is 132: the body is 142 wide, and the tab runs from (132 - 33) / 2 = 49 to (132 +
  // 53) / 2 = 92, which is the handle's width of 43.
  const win::HRGN shape = win::CreateRoundRectRgn(0, -16, w + 10, 38, 9, 9);
  const win::HRGN tab = win::CreateRoundRectRgn((w - 33) / 2, 0, (w + 53) / 2, kHandleBottom, 6, 6);
  win::CombineRgn(shape, shape, tab, win::RGN_OR);
  // CombineRgn has written the union into shape, so the tab is no longer needed. The shape itself
  // belongs to the system after SetWindowRgn and must not be deleted here.
  win::DeleteObject(tab);
  win::SetWindowRgn(m_hwndToolbar, shape, win::TRUE);
  win::RECT view{};
  win::GetClientRect(m_hwndView, &view);
  // Centres the buttons and leaves room for the host's side margin: in a view 800 wide with w =
  // 132, x is 334 - 5 = 329, and the host covers 329 to 471.
  const int x = (int(view.right) - w) / 2 - kHostSide;
  const int y = m_opts.showToolbar ? 0 : kHiddenPlace;
  win::MoveWindow(m_hwndToolbar, x, y, w + 2 * kHostSide, kHostHeight, win::TRUE);
  if (m_hwndToolbarButtons != nullptr) win::MoveWindow(m_hwndToolbarButtons, kHostSide, -1, w, kBarHeight, win::TRUE);
  // A watching session has the bar only in full screen. It is shown without activation, so the
  // frame keeps the keyboard.
  const bool hidden = m_opts.sessionKind == kKindWatching && !IsFullScreen();
  win::ShowWindow(m_hwndToolbar, hidden ? win::SW_HIDE : win::SW_SHOWNA);
  win::InvalidateRect(m_hwndToolbar, nullptr, win::FALSE);
}

// A modal loop of this session on its window thread. A close that arrives meanwhile ends the
// session's dialogs and waits for the loop to return: the connection is deleted only after.
void ClientConnection::RunSessionModal(const std::function<void()>& body) {
  // Also when the body throws: a depth left raised would refuse every later close.
  struct Depth {
    SessionWindowsState& s;
    win::HWND frame;
    explicit Depth(SessionWindowsState& state, win::HWND f) : s(state), frame(f) { ++s.modalDepth; }
    ~Depth() {
      // Loops can be nested, and only the outermost brings the deferred close back: with a box
      // open inside another loop the depth goes 2, 1, 0. The close is posted, not sent, so that
      // the callers have returned before the connection is deleted.
      if (--s.modalDepth == 0 && s.closePending) {
        s.closePending = false;
        win::PostMessage(frame, win::WM_CLOSE, 0, 0);
      }
    }
  } depth(*m_windows, m_hwndFrame);
  body();
}

// The box runs a message loop, so the session's state can change before it returns; a close that
// comes meanwhile is deferred by the depth count. Returns the id of the button pressed.
int ClientConnection::SessionBox(const std::string& text, const std::string& caption, win::UINT type) {
  int answer = 0;
  RunSessionModal([&] { answer = win::MessageBox(m_hwndFrame, text.c_str(), caption.c_str(), type); });
  return answer;
}

void ClientConnection::ShowRestartMenu() {
  // Tested here too, since the bar can still show the button after a switch to view-only.
  if (m_opts.viewOnly || !m_windows) return;
  const win::HMENU menu = win::CreatePopupMenu();
  win::AppendMenu(menu, win::MF_STRING, 41102, Text(3028).c_str());
  win::AppendMenu(menu, win::MF_STRING, 41103, Text(3029).c_str());
  win::POINT at{0, 0};
  win::GetCursorPos(&at);
  win::BOOL choice = 0;
  RunSessionModal([&] {
    // With TPM_RETURNCMD the chosen id comes back as the result and no WM_COMMAND is sent; a
    // dismissed menu gives 0, which the test below drops.
    choice = win::TrackPopupMenu(menu, win::TPM_RETURNCMD | win::TPM_NONOTIFY | win::TPM_RIGHTBUTTON, int(at.x),
                                 int(at.y), 0, m_hwndFrame, nullptr);
  });
  win::DestroyMenu(menu);
  if (choice != 41102 && choice != 41103) return;
  const bool safeMode = choice == 41103;
  // The second button, No, is the default, so a stray Enter does not restart the partner.
  const win::UINT type = win::MB_YESNO | win::MB_ICONQUESTION | win::MB_DEFBUTTON2;
  if (SessionBox(Text(safeMode ? 3031 : 3030), kProgramCaption, type) == win::IDYES) SendRestart(safeMode);
}

void ClientConnection::ShowSystemMenu() {
  if (!m_windows) return;
  win::RECT r{};
  win::GetLayerWindowRect(m_hwndFrame, &r);
  win::BOOL choice = 0;
  RunSessionModal([&] {
    // This is the frame's own menu and belongs to the window, so unlike the popup menus here it is
    // not destroyed afterwards.
    choice = win::TrackPopupMenu(win::GetSystemMenu(m_hwndFrame, win::FALSE), win::TPM_RETURNCMD | win::TPM_NONOTIFY,
                                 int(r.left), int(r.top), 0, m_hwndFrame, nullptr);
  });
  // The choice goes back through the frame's WM_SYSCOMMAND, so it takes the same path as one made
  // in the window manager's menu.
  if (choice != 0) win::PostMessage(m_hwndFrame, win::WM_SYSCOMMAND, win::WPARAM(choice), 0);
}

void ClientConnection::ShowMonitorMenu() {
  if (m_monitorCount <= 1 || !m_windows) return;
  const win::HMENU menu = win::CreatePopupMenu();
  // Ids follow the monitor's number: 41110 stands for number 0, and monitor 3 gets 41113. The one
  // in use is checked.
  win::AppendMenu(menu, win::MF_STRING | (m_currentMonitor == 0 ? win::MF_CHECKED : 0), 41110, Text(3039).c_str());
  win::AppendMenu(menu, win::MF_SEPARATOR, 0, nullptr);
  // At most eight monitors are listed, so the last id is 41118, the upper end of the range tested
  // after the menu.
  for (int n = 1; n <= std::min(m_monitorCount, 8); ++n) {
    std::string item = Text(n == 1 ? 3040 : 3041);
    if (const std::size_t at = item.find("%d"); at != std::string::npos) item.replace(at, 2, std::to_string(n));
    item = item.substr(0, 99);
    win::AppendMenu(menu, win::MF_STRING | (n == m_currentMonitor ? win::MF_CHECKED : 0), win::UINT_PTR(41110 + n),
                    item.c_str());
  }
  win::POINT at{0, 0};
  win::GetCursorPos(&at);
  win::BOOL choice = 0;
  RunSessionModal([&] {
    choice = win::TrackPopupMenu(menu, win::TPM_RETURNCMD | win::TPM_NONOTIFY | win::TPM_RIGHTBUTTON, int(at.x),
                                 int(at.y), 0, m_hwndFrame, nullptr);
  });
  win::DestroyMenu(menu);
  // SendMonitor is given the menu id, not the monitor's number.
  if (choice >= 41110 && choice <= 41118) SendMonitor(int(choice));
}

void ClientConnection::ProcessPointerEvent(int x, int y, unsigned long flags, win::UINT message) {
  // The clipboard-file objects see the pointer first: a held right click waits for a paste.
  if (ClipFilesPointer(x, y, message)) return;
  TranslatePointerEvent(x, y, flags);
}

// The options dialog: what changed when it is confirmed goes to the partner and the windows.
void ClientConnection::RunOptionsDialog() {
  SessionWindowsState& s = *m_windows;
  // The dialog works on a copy: the reading thread reads the options (and changes the encoding
  // ones under the request lock) while it runs.
  VNCOptions before;
  {
    std::lock_guard r(m_requestLock);
    before = m_opts;
  }
  VNCOptions edited = before;
  // The average is the sum of the rates over their count, with 0 shown while none has been
  // measured. Kilobits are divided by 8 to give kilobytes: 800 becomes 100.
  const std::uint64_t count = m_countKBps.load();
  edited.SetConnectionStatus(m_logHost, m_width, m_height, m_serverFormat.depth, m_is ? m_is->BytesReceived() : 0,
                             m_bytesSent.load(), int(m_kbitsPerSec.load() / 8), int(m_minKBps.load()),
                             count != 0 ? int(m_sumKBps.load() / count) : 0, int(m_maxKBps.load()));
  s.optionsOpen = true;
  int confirmed = 0;
  RunSessionModal([&] { confirmed = edited.ShowDialog(m_hwndFrame, int(kOptionsDialogId)); });
  s.optionsOpen = false;
  // A cancelled dialog has changed only the copy, so the session goes on with its options
  // untouched.
  if (confirmed == 0) return;
  {
    std::lock_guard r(m_requestLock);
    m_opts.CopyFrom(edited);
    m_autodetectTime = 0;  // the preset was applied again: the measured rate decides once more
  }
  StartAutomaticQuality();
  // The scale is worked out again only when one of the two options changed and both are now on.
  if ((before.autoScale != m_opts.autoScale || before.clientScaling != m_opts.clientScaling) && m_opts.autoScale &&
      m_opts.clientScaling)
    ComputeAutoscale();
  // Below, each option is compared with the copy taken before the dialog, so only real changes are
  // sent to the partner or applied to the windows.
  if (before.preset != m_opts.preset) m_fullUpdateNeeded = true;
  if (before.serverScale != m_opts.serverScale) SendScale(m_opts.serverScale);
  if (before.fullScreen != m_opts.fullScreen) SwitchFullScreen(m_opts.fullScreen);
  if (before.removeWallpaper != m_opts.removeWallpaper)
    m_info.AppendRecordString(kInfoKeyHideWallpaper, m_opts.removeWallpaper ? kInfoTrue : kInfoFalse);
  if (before.disableRemoteInput != m_opts.disableRemoteInput) SendServerInput(m_opts.disableRemoteInput);
  if (before.blackScreen != m_opts.blackScreen)
    m_info.AppendRecordString(kInfoKeyBlackScreen, m_opts.blackScreen ? kInfoTrue : kInfoFalse);
  SizeWindows();
  win::InvalidateRect(m_hwndFrame, nullptr, win::FALSE);
  // Sends the info records appended above together, after all of them have been added.
  if (m_info.IsEnabled()) m_info.Flush();
  {
    std::lock_guard r(m_requestLock);
    // Both flags change under the request lock, so the reading thread does not see one without the
    // other and the pixel format is chosen anew from the new options.
    m_formatChosen = false;
    m_pendingFormatChange = true;
  }
  // The options decide which buttons the bar has, for example without the partner's controls in a
  // view-only session.
  BuildToolbar();
}

void ClientConnection::OpenChatCommand() {
  if (!m_fileTransferCapable) {
    SessionBox(Text(40228), Text(40229), win::MB_OK | win::MB_ICONINFORMATION | win::MB_TOPMOST | win::MB_SETFOREGROUND);
    return;
  }
  // Chat and file transfer exclude each other: the open file-transfer window is brought up and the
  // chat is refused. OpenFileTransferCommand does the same the other way round.
  if (m_pFileTransfer->WindowOpen()) {
    m_pFileTransfer->ShowOrMinimize(true);
    SessionBox(Text(40232), Text(40235), win::MB_OK | win::MB_ICONERROR);
    return;
  }
  // An open chat is only raised. It can be marked open before its window exists, so the window is
  // tested separately.
  if (m_pTextChat->IsOpen()) {
    if (m_pTextChat->Window() != nullptr) m_pTextChat->RestoreOrMinimize(true);
    return;
  }
  // Marked open before the dialog's loop starts, so a second command that arrives meanwhile takes
  // the branch above.
  m_pTextChat->SetOpen(true);
  TextChatViewer* chat = m_pTextChat.get();
  RunSessionModal([chat] { chat->RunDialog(); });
}

void ClientConnection::OpenFileTransferCommand() {
  if (!m_fileTransferCapable) {
    SessionBox(Text(40224), Text(40225), win::MB_OK | win::MB_ICONINFORMATION | win::MB_TOPMOST | win::MB_SETFOREGROUND);
    return;
  }
  if (m_pTextChat->IsOpen() && m_pTextChat->Window() != nullptr) {
    m_pTextChat->RestoreOrMinimize(true);
    SessionBox(Text(40233), Text(40235), win::MB_OK | win::MB_ICONERROR);
    return;
  }
  if (m_pFileTransfer->WindowOpen()) {
    m_pFileTransfer->ShowOrMinimize(true);
    return;
  }
  // Modal here (for kind 4 without an owner); after it a kind-4 session closes its frame, any
  // other asks for a full update.
  const bool transferOnly = m_opts.sessionKind == kKindFileTransferOnly;
  FileTransfer* transfer = m_pFileTransfer.get();
  const win::HWND owner = transferOnly ? nullptr : m_hwndFrame.load();
  RunSessionModal([transfer, owner] { transfer->DoDialog(owner); });
  if (transferOnly) {
    // Posted, so this call has returned before the close deletes the connection.
    win::PostMessage(m_hwndFrame, win::WM_CLOSE, 0, 0);
  } else {
    SendFullUpdateRequest();
  }
}

void ClientConnection::SendKeys(std::initializer_list<std::pair<std::uint32_t, bool>> keys) {
  // The one check that keeps the frame's key commands from a view-only session; the pairs are sent
  // in the order given, true for a press.
  if (m_opts.viewOnly) return;
  for (const auto& [keysym, down] : keys) SendKeyEvent(keysym, down);
}

// WM_SYSCOMMAND; false for commands the default procedure carries out.
bool ClientConnection::FrameCommand(win::WPARAM command) {
  SessionWindowsState& s = *m_windows;
  switch (command) {
    // Press and release are separate commands, so Ctrl stays held at the partner between 107 and
    // 110. The Alt, Windows and Menu keys below work the same way.
    case 107: SendKeys({{kXkControlL, true}}); return true;
    case 110: SendKeys({{kXkControlL, false}}); return true;
    case 112: SendKeys({{kXkAltL, true}}); return true;
    case 114: SendKeys({{kXkAltL, false}}); return true;
    case 115:
      // The modifiers go down before Delete and come up after it, since the partner must see all
      // three held at once.
      SendKeys({{kXkControlL, true}, {kXkAltL, true}, {kXkDelete, true}, {kXkDelete, false}, {kXkAltL, false},
                {kXkControlL, false}});
      return true;
    case 119: ScalingCycle(); return true;
    case 120: SendFullUpdateRequest(); return true;
    case 137: {
      std::function<void()> show;
      {
        // Only the copy happens under the lock. The about box may stay open for long, and a call
        // of SetAboutBoxHook must not wait for it.
        std::lock_guard<std::mutex> guard(aboutLock);
        show = aboutHook;
      }
      if (show) RunSessionModal(show);
      return true;
    }
    case 155:
      SendKeys({{kXkControlL, true}, {kXkEscape, true}, {kXkControlL, false}, {kXkEscape, false}});
      return true;
    case 1020: RunOptionsDialog(); return true;
    case 2046: OpenFileTransferCommand(); return true;
    case 2047: case 2048: case 2049: ApplyScalePreset(int(command)); return true;
    case 2050: case 2051: {
      const int mode = command == 2050 ? 0 : 1;
      // Mode 0 chosen again changes nothing, so no new format is asked for.
      if (command == 2050 && m_opts.colourMode == 0) return true;
      {
        std::lock_guard r(m_requestLock);
        m_opts.colourMode = mode;
        // As after the options dialog, these flags make the pixel format be chosen again, here for
        // the new colour mode.
        m_formatChosen = false;
        m_pendingFormatChange = true;
      }
      win::InvalidateRect(m_hwndFrame, nullptr, win::FALSE);
      return true;
    }
    case 2052:
      // A watching session has its bar only in full screen, so the command leaves full screen
      // instead of toggling the bar.
      if (m_opts.sessionKind == kKindWatching) {
        SwitchFullScreen(false);
      } else {
        m_opts.showToolbar = !m_opts.showToolbar;
        SizeWindows();
        PlaceToolbar();
      }
      return true;
    case 2053:
      // Ignored while the next click is still to pick a window. Otherwise 9999, 9999 is sent in
      // place of a point, and the bar offers the picking button again.
      if (s.selecting) return true;
      SendSingleWindow(9999, 9999);
      s.singleWindow = false;
      BuildToolbar();
      return true;
    case 2054: OpenChatCommand(); return true;
    // A swap kind of 0 means the session's own kind, and from 128 on the offset is taken off: 130
    // gives 2, while 5 stays 5. Remote control is then asked for as teamwork.
    case 2055: {
      // A session on a swapped socket asks for the kind that socket was accepted with.
      int kind = m_swapKind == 0 ? m_opts.sessionKind : m_swapKind >= 128 ? m_swapKind - 128 : m_swapKind;
      if (kind == kKindRemoteControl) kind = kKindTeamwork;
      SendSessionKind(kind);
      return true;
    }
    case 2058: case 2059:
      if (m_opts.viewOnly) return true;
      // Both ids toggle the current option, so the outcome does not depend on which of the two
      // buttons was showing.
      m_opts.disableRemoteInput = !m_opts.disableRemoteInput;
      SendServerInput(m_opts.disableRemoteInput);
      BuildToolbar();
      return true;
    case 40036: s.selecting = true; return true;
    case 41055: SendKeys({{kXkSuperL, true}}); return true;
    case 41058: SendKeys({{kXkSuperL, false}}); return true;
    case 41056: SendKeys({{kXkSuperR, true}}); return true;
    case 41059: SendKeys({{kXkSuperR, false}}); return true;
    case 41057: SendKeys({{kXkMenu, true}}); return true;
    case 41060: SendKeys({{kXkMenu, false}}); return true;
    case 41061: m_opts.viewOnly = !m_opts.viewOnly; return true;
    default: return false;
  }
}

// The toolbar's buttons.
void ClientConnection::ToolbarCommand(int command) {
  const win::HWND frame = m_hwndFrame;
  // Buttons go through the frame's WM_SYSCOMMAND, so a button, its key and a menu entry run the
  // same code in FrameCommand.
  auto sys = [frame](win::WPARAM c) { win::SendMessage(frame, win::WM_SYSCOMMAND, c, 0); };
  switch (command) {
    case 156: sys(2059); return;
    case 157: sys(2058); return;
    case 2046: sys(2055); return;
    case 40012: sys(115); return;
    case 40013:
      vnclog.Print(9, "ClientConnection manually closed (ID_BUTTON_END)\n");
      win::SendMessage(frame, win::WM_CLOSE, 0, 0);  // may end the session: nothing follows
      return;
    case 40014: sys(2046); return;
    case 40015: sys(119); return;
    case 40016: sys(1020); return;
    case 40017: sys(120); return;
    case 40019: sys(155); return;
    case 40022: sys(2052); return;
    case 40524: sys(40036); return;
    case 40525: sys(2053); return;
    case 40526:
      // A chat that already has a window is raised directly; otherwise command 2054 opens it or
      // says why it cannot.
      if (m_pTextChat->IsOpen() && m_pTextChat->Window() != nullptr)
        m_pTextChat->RestoreOrMinimize(true);
      else
        sys(2054);
      return;
    // The state itself is not changed here: it follows when the partner's report arrives as
    // kMsgRemoteScreen, which also rebuilds the bar.
    case 41100: SendBlackScreen(!m_windows->partnerBlack); return;
    case 41101: ShowRestartMenu(); return;
    case 41104: ShowMonitorMenu(); return;
    case 41120:
      // The bar may be older than a switch to view-only (Ctrl+Alt+F3).
      if (m_extendedServer && !m_opts.viewOnly) ShowToolsWindow(*this);
      return;
    default: return;
  }
}

// The closing sequence; false when the close is refused or deferred.
bool ClientConnection::CloseFrame() {
  SessionWindowsState& s = *m_windows;
  // The file-transfer window is waited for: the close comes again once its loop has returned.
  if (s.modalDepth > 0) {
    // A dialog of this session runs on this thread: it is ended, and the close comes again when
    // its loop has returned.
    s.closePending = true;
    // Closing the chat and ending a popup menu lets their loops return; RunSessionModal then posts
    // the close again.
    m_pTextChat->DestroyChatWindow();
    win::EndMenu();
    return false;
  }
  m_pTextChat->DestroyChatWindow();
  if (s.optionsOpen) {
    SessionBox(Text(40234), Text(40235), win::MB_OK | win::MB_ICONERROR);
    return false;
  }
  if (s.noteOpen) return false;  // the note's loop runs further down this thread; that close goes on
  // The note is for gateway sessions that could control the partner, are not waiting for a restart
  // and lasted over a minute; a session of 45 seconds closes without it.
  if (m_viaGateway && !m_opts.viewOnly && !IsReconnectWaitFor(this) &&
      win::GetTickCount64() - m_createdTick > kNoteAfterMs) {
    // The flag stays set: once the note has returned, the closing runs on to its end, and a second
    // close that arrives during the note is dropped above.
    s.noteOpen = true;
    win::ShowWindow(m_hwndFrame, win::SW_HIDE);
    ShowSessionNote(m_host);
  }
  // The reading thread uses the session's windows, so it has to stop before they are destroyed.
  StopReadingThread();
  CloseToolsWindow(*this);
  const win::HWND frame = m_hwndFrame;
  if (m_hwndToolbarButtons != nullptr) win::DestroyWindow(m_hwndToolbarButtons);
  if (m_hwndToolbar != nullptr) win::DestroyWindow(m_hwndToolbar);
  if (m_hwndView != nullptr) win::DestroyWindow(m_hwndView);
  win::DestroyWindow(frame);  // deletes this
  // The connection and its state are gone by now, so nothing here may touch a member. The quit
  // message ends this thread's message loop.
  win::PostQuitMessage(0);
  return true;
}

// Runs from the frame's WM_DESTROY, so the cleanup also happens when the frame is destroyed by
// some other way than CloseFrame; that is why it stops the thread and closes the tools window
// again.
void ClientConnection::FrameDestroyed() {
  if (auto* ui = dynamic_cast<WindowedUi*>(&m_ui)) ui->Detach();
  LeaveClipboardChain();
  StopReadingThread();
  LowLevelKeyHook::Remove(m_hwndFrame);
  CloseToolsWindow(*this);
  DropToolReplies(*this);
  // With the slot cleared, WindowSession finds no session for the messages that still follow, and
  // they go to the default procedure instead of a deleted object. The view and the host may be
  // gone already, hence the IsWindow test.
  for (win::HWND w : {m_hwndFrame.load(), m_hwndView.load(), m_hwndToolbar.load()})
    if (w != nullptr && win::IsWindow(w)) win::SetWindowLongPtr(w, win::GWLP_USERDATA, 0);
  for (auto* w : {&m_hwndToolbarButtons, &m_hwndToolbar, &m_hwndView, &m_hwndFrame}) *w = nullptr;
  // The connection must have been made with new, and callers up to the window procedure may not
  // use it after this.
  delete this;
}

void ClientConnection::ReleaseWindows() {
  if (!m_windows || m_hwndFrame == nullptr || !win::IsWindow(m_hwndFrame)) return;  // only windows it made
  if (auto* ui = dynamic_cast<WindowedUi*>(&m_ui)) ui->Detach();
  // Clearing the slots first keeps the WM_DESTROY that follows from reaching FrameDestroyed, which
  // would delete this connection.
  for (win::HWND w : {m_hwndFrame.load(), m_hwndView.load(), m_hwndToolbar.load()})
    if (w != nullptr && win::IsWindow(w)) win::SetWindowLongPtr(w, win::GWLP_USERDATA, 0);
  // A window can be destroyed only by the thread that made it, and the hook and the clipboard
  // chain are given up along with it; on another thread the windows are just detached.
  if (win::GetWindowThreadProcessId(m_hwndFrame, nullptr) == win::GetCurrentThreadId()) {
    CloseToolsWindow(*this);
    LeaveClipboardChain();
    LowLevelKeyHook::Remove(m_hwndFrame);
    win::DestroyWindow(m_hwndFrame);
  }
  // The handles stay: the reading thread may still read them (it posts nothing once detached).
}

// The session a message is for, or null when the default procedure should have it: at WM_NCCREATE,
// after the slot was cleared, and while the connection has no window state.
ClientConnection* ClientConnection::WindowSession(win::HWND hwnd, win::UINT message, win::LPARAM lParam) {
  if (Attach(hwnd, message, lParam)) return nullptr;
  ClientConnection* c = Of(hwnd);
  return c != nullptr && c->m_windows ? c : nullptr;
}

win::LRESULT ClientConnection::FrameWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                                               win::LPARAM lParam) {
  ClientConnection* c = WindowSession(hwnd, message, lParam);
  if (c == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  SessionWindowsState& s = *c->m_windows;
  win::LRESULT result = 0;
  switch (message) {
    case win::WM_SYSCOMMAND: {
      const win::WPARAM command = win::LOWORD(wParam);
      // The session's own commands come first; only what FrameCommand does not know is treated as
      // a system command.
      if (c->FrameCommand(command)) return 0;
      // The system uses the low four bits of a system command itself, so they are masked off
      // before comparing.
      switch (command & 0xFFF0) {
        case win::SC_MINIMIZE: c->SetDormant(true); break;
        // Maximizing means full screen here, so the default procedure does not get it; a double
        // click on the caption does the same.
        case win::SC_MAXIMIZE: c->SetFullScreen(); return 0;
        case win::SC_CLOSE: vnclog.Print(9, "ClientConnection manually closed (close window)\n"); break;
        case win::SC_RESTORE: c->SetDormant(false); break;
        case win::SC_KEYMENU:
          if (lParam == win::detail::kOwnWindowMenu) {  // no window manager's menu: the frame's own
            c->ShowSystemMenu();
            return 0;
          }
          break;
        default: break;
      }
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    }
    case win::WM_SETFOCUS:
      AccelKeys::SetWindow(hwnd);
      c->ClipFilesFocus();
      return 0;
    case win::WM_ACTIVATE:
      // A thread keeps its focus window while another thread's frame is active: coming back to
      // this frame brings no WM_SETFOCUS, so the activation makes it the target too.
      if (win::LOWORD(wParam) != win::WA_INACTIVE) AccelKeys::SetWindow(hwnd);
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_KILLFOCUS:
      // Keys still held would have their release go to another window, leaving them pressed at the
      // partner.
      if (c->m_alive && !c->m_opts.viewOnly) c->ReleaseHeldKeys();
      return 0;
    case win::WM_SETTINGCHANGE:
      if (wParam == win::SPI_SETNONCLIENTMETRICS) c->ManagerFrameChanged();
      return 0;
    case win::WM_QUERYOPEN:
      c->SetDormant(false);
      return 1;
    case win::WM_NCLBUTTONDBLCLK:
      if (wParam == kHtCaption) {
        c->SetFullScreen();
        return 0;
      }
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_KEYDOWN: case win::WM_KEYUP: case win::WM_SYSKEYDOWN: case win::WM_SYSKEYUP:
      if (c->m_alive && !c->m_opts.viewOnly) c->ProcessKeyEvent(int(wParam), static_cast<unsigned long>(lParam));
      return 0;
    case win::WM_SIZE:
      // When the sizing code does not take the message, the view simply fills the frame's client
      // area, whose size is in lParam.
      if (!c->HandleSizingMessage(message, wParam, lParam, result) && c->m_hwndView != nullptr)
        win::MoveWindow(c->m_hwndView, 0, 0, win::LOWORD(lParam), win::HIWORD(lParam), win::TRUE);
      // The bar is centred on the view's width, so it is placed after the view has its new size.
      c->PlaceToolbar();
      return result;
    case win::WM_HSCROLL: case win::WM_VSCROLL: case win::WM_MOUSEWHEEL: case win::WM_SIZING:
      if (c->HandleSizingMessage(message, wParam, lParam, result)) return result;
      return win::DefWindowProc(hwnd, message, wParam, lParam);
    case win::WM_TIMER:
      c->ClipFilesFrameMessage(message, wParam);  // 20056 / 20057 belong to the clipboard-file objects
      return 0;
    case kMsgSessionEnded:
      // The file-transfer dialog would be closed here. A session that the partner's side ended
      // says so before its window goes, unless a restart's reconnect waits for it.
      if (c->m_lostByPeer.exchange(false) && !IsReconnectWaitFor(c))
        c->SessionBox(viewertext::ConnectionLost(), viewertext::kProgramCaption,
                      win::MB_OK | win::MB_ICONWARNING | win::MB_SETFOREGROUND);
      // Posted after the box has returned, so the ordinary closing sequence does the rest.
      win::PostMessage(hwnd, win::WM_CLOSE, 0, 0);
      return 0;
    case kMsgNotice:
      // A second request to show finds the notice there and makes no other; one to remove it
      // without a notice does nothing.
      if (wParam == 1 && s.notice == nullptr) {
        s.notice = win::CreateDialogParam(&res::Module(), kNoticeDialogId, hwnd, &NoticeProc, 0);
        if (s.notice != nullptr) {
          c->CentreNotice();
          win::ShowWindow(s.notice, win::SW_SHOWNA);
        }
      } else if (wParam == 0 && s.notice != nullptr) {
        win::DestroyWindow(s.notice);
        s.notice = nullptr;
      }
      win::InvalidateRect(c->m_hwndView, nullptr, win::FALSE);
      return 0;
    case kMsgRemoteScreen:
    {
      // Bit 1 tells that the partner's input is off, bit 2 that its screen is black, 4 and 8 pick
      // a message, and 16 that the screen is only darkened. So 18 is black by darkening, told the
      // first time and silent when 18 comes again.
      s.partnerBlack = (wParam & 2) != 0;
      c->m_opts.disableRemoteInput = (wParam & 1) != 0;
      c->BuildToolbar();
      // Told once when the darkening starts, not with every later change.
      const bool darkOnly = (wParam & 2) != 0 && (wParam & 16) != 0;
      const bool darkened = darkOnly && !s.partnerDarkOnly;
      // Stored before the box opens, since its loop can deliver the next report, which must
      // compare with the new state.
      s.partnerDarkOnly = darkOnly;
      if (wParam & 4)
        c->SessionBox(Text(3025), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      else if (wParam & 8)
        c->SessionBox(Text(3026), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      else if (darkened)
        c->SessionBox(Text(3076), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      return 0;
    }
    case kMsgRestartResult: {
      // The sender hands over an array made with new[], and it is freed here on each path, whether
      // or not it is used.
      std::unique_ptr<char[]> text(reinterpret_cast<char*>(lParam));
      if (wParam == 0) {
        if (text != nullptr && text[0] != '\0')
          StartReconnectWait(c, c->Host(), c->Port(), text.get());
        else  // restarting, but with no code to come back with
          c->SessionBox(Text(IDS_VIEWER_RESTART_NO_RECONNECT), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      } else if (wParam == 1) {
        c->SessionBox(Text(3032), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      } else if (wParam == 2) {
        c->SessionBox(Text(3033), kProgramCaption, win::MB_OK | win::MB_ICONINFORMATION);
      } else {
        c->SessionBox(Text(3034), kProgramCaption, win::MB_OK | win::MB_ICONWARNING);
      }
      return 0;
    }
    case kMsgMonitors: {
      // The low byte is the count and the next one the current monitor: 0x0203 means three
      // monitors with number 2 in use.
      const int count = int(wParam & 0xFF), current = int((wParam >> 8) & 0xFF);
      // Only the step between one and several monitors adds or removes a button, so going from 3
      // to 2 leaves the bar alone.
      const bool crossed = (c->m_monitorCount > 1) != (count > 1);
      c->SetMonitors(count, current);
      if (crossed) c->BuildToolbar();
      return 0;
    }
    case kMsgToolReply:
      TakeToolReplies(*c);
      return 0;
    case kMsgFrameTitle: {
      // The message carries no text; the title is fetched from the UI object when the message is
      // handled.
      if (auto* ui = dynamic_cast<WindowedUi*>(&c->m_ui)) win::SetWindowText(hwnd, ui->TakeTitle().c_str());
      return 0;
    }
    case kMsgSizeWindows:
      if (wParam == 1) c->LayOutSession();
      else c->SizeWindows();
      c->BuildToolbar();
      return 0;
    case kMsgRepaint: {
      win::RECT area{};
      auto* ui = dynamic_cast<WindowedUi*>(&c->m_ui);
      // The waiting area is in framebuffer pixels and is converted before the view is invalidated;
      // without one there is nothing to repaint.
      if (ui != nullptr && ui->TakeRepaint(area)) {
        const win::RECT r = c->FramebufferToView(int(area.left), int(area.top), int(area.right), int(area.bottom));
        win::InvalidateRect(c->m_hwndView, &r, win::FALSE);
      }
      return 0;
    }
    case win::WM_CLOSE:
      // The result is not looked at, because the connection may have been deleted and nothing of
      // it may be used here.
      c->CloseFrame();
      return 0;
    case win::WM_DESTROY:
      c->FrameDestroyed();
      return 0;
    default:
      if (c->ClipFilesFrameMessage(message, wParam)) return 0;
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

win::LRESULT ClientConnection::ViewWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                                              win::LPARAM lParam) {
  ClientConnection* c = WindowSession(hwnd, message, lParam);
  if (c == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  SessionWindowsState& s = *c->m_windows;
  const int x = win::GET_X_LPARAM(lParam), y = win::GET_Y_LPARAM(lParam);
  // A case that returns is finished; one that breaks goes on to the second switch, which turns
  // pointer messages into input for the partner.
  switch (message) {
    case win::WM_PAINT: {
      win::PAINTSTRUCT ps;
      const win::HDC dc = win::BeginPaint(hwnd, &ps);
      c->PaintView(dc, ps.rcPaint);
      win::EndPaint(hwnd, &ps);
      return 0;
    }
    case win::WM_ERASEBKGND:
      return 1;
    case win::WM_KEYDOWN: case win::WM_KEYUP: case win::WM_SYSKEYDOWN: case win::WM_SYSKEYUP:
      if (c->m_alive && !c->m_opts.viewOnly) c->ProcessKeyEvent(int(wParam), static_cast<unsigned long>(lParam));
      return 0;
    case win::WM_CHAR: case win::WM_SYSCHAR:
      // Keys are sent from the key messages, so the characters made from them are dropped.
      return 0;
    case win::WM_SETCURSOR:
      // A view that has the focus itself gets its class cursor from the default procedure.
      if (win::GetFocus() == hwnd) break;
      win::SetCursor(s.selecting ? res::LoadCursor(res::kPickCursor) : StyleCursor(c->m_opts.localCursorStyle));
      return win::TRUE;
    case win::WM_LBUTTONDOWN:
      // When the info record marks the session as view-only, a click is not sent as input; its
      // position is written to the record as framebuffer coordinates.
      if (c->m_info.GetInfoValue(kInfoKeyViewOnly) == kInfoTrue) {
        const int num = c->m_opts.scaleNumerator > 0 ? c->m_opts.scaleNumerator : 1;
        const int den = c->m_opts.scaleDenominator > 0 ? c->m_opts.scaleDenominator : 1;
        // The product is formed in 64 bits so it cannot overflow an int. With x = 100, a scroll
        // position of 50 and a scale of 1/2, the result is 150 * 2 / 1 = 300.
        const int rx = int((std::int64_t(x) + c->m_hScrollPos) * den / num);
        const int ry = int((std::int64_t(y) + c->m_vScrollPos) * den / num);
        c->m_info.AppendRecordString(kInfoKeyPointer, std::to_string(rx) + "," + std::to_string(ry));
        if (c->m_info.IsEnabled()) c->m_info.Flush();
        return 0;
      }
      break;
    case win::WM_LBUTTONUP:
      // The release makes the pick, in view coordinates, and is not sent as pointer input. The bar
      // is rebuilt to offer the way back.
      if (s.selecting) {
        s.selectionPoint = {x, y};
        s.selecting = false;
        c->SendSingleWindow(x, y);
        s.singleWindow = true;
        c->BuildToolbar();
        return 0;
      }
      break;
    case win::WM_DRAWCLIPBOARD:
      c->OnClipboardChanged();
      return 0;
    case win::WM_CHANGECBCHAIN:
      c->ClipboardChainChanged(reinterpret_cast<win::HWND>(wParam), reinterpret_cast<win::HWND>(lParam));
      return 0;
    case win::WM_QUERYNEWPALETTE:
      return 1;  // no palette on this display
    case kMsgUpdateDrawn:
      c->RequestNextUpdateFromWindow();
      return 0;
    case kMsgSetScale:
      c->SetClientScale(int(wParam), int(lParam));
      return 0;
    case kMsgSetViewOnly:
      // A wParam of 1 turns view-only on, and any other value turns it off.
      c->m_opts.viewOnly = wParam == 1;
      return 0;
    case kMsgScaledSize: {
      const int num = c->m_opts.scaleNumerator > 0 ? c->m_opts.scaleNumerator : 1;
      const int den = c->m_opts.scaleDenominator > 0 ? c->m_opts.scaleDenominator : 1;
      // Answers the window named in wParam with the scaled size: 1920 by 1080 at 1/2 gives 960 by
      // 540. Width and height travel as 16-bit words.
      const int w = c->m_width * num / den, h = c->m_height * num / den;
      win::SendMessage(reinterpret_cast<win::HWND>(wParam), kMsgScaledSize, win::MAKEWPARAM(win::WORD(w), win::WORD(h)),
                       lParam);
      return 0;
    }
    case win::WM_CLOSE:
      if (c->m_pTextChat->IsOpen() && c->m_pTextChat->Window() != nullptr) {
        c->m_pTextChat->RestoreOrMinimize(true);
        c->SessionBox(Text(40233), Text(40235), win::MB_OK | win::MB_ICONERROR);
        return 0;
      }
      if (s.optionsOpen) {
        c->SessionBox(Text(40234), Text(40235), win::MB_OK | win::MB_ICONERROR);
        return 0;
      }
      c->StopReadingThread();
      win::DestroyWindow(hwnd);
      return 0;
    default:
      break;
  }
  switch (message) {
    case win::WM_MOUSEMOVE: case win::WM_RBUTTONDOWN: case win::WM_RBUTTONUP: case win::WM_MBUTTONDOWN:
    case win::WM_MBUTTONUP:
      // Until a window has been picked, movements and the other buttons stay here and do not reach
      // the partner.
      if (s.selecting) return 0;
      [[fallthrough]];
    case win::WM_LBUTTONDOWN: case win::WM_LBUTTONUP: {
      win::HWND focus = win::GetFocus();
      // The focus counts as the session's when the frame or a window inside it has it.
      bool focused = focus == c->m_hwndFrame || (focus != nullptr && win::IsChild(c->m_hwndFrame, focus));
      // A press in the view activates the session as a click on its window does.
      if (!focused && (message == win::WM_LBUTTONDOWN || message == win::WM_RBUTTONDOWN ||
                       message == win::WM_MBUTTONDOWN)) {
        win::SetFocus(c->m_hwndFrame);
        // The press that brings the focus also goes on to the partner, so no second click is
        // needed.
        focused = true;
      }
      if (!c->m_alive || !focused) return 0;
      // In full screen, a pointer that makes the view scroll at the edge is used up by that.
      if (c->IsFullScreen() && c->EdgeScroll(x, y)) return 0;
      if (!c->m_opts.viewOnly) c->ProcessPointerEvent(x, y, static_cast<unsigned long>(wParam), message);
      return 0;
    }
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

win::LRESULT ClientConnection::ToolbarWindowProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                                                 win::LPARAM lParam) {
  ClientConnection* c = WindowSession(hwnd, message, lParam);
  if (c == nullptr) return win::DefWindowProc(hwnd, message, wParam, lParam);
  SessionWindowsState& s = *c->m_windows;
  switch (message) {
    case win::WM_PAINT: {
      win::PAINTSTRUCT ps;
      const win::HDC dc = win::BeginPaint(hwnd, &ps);
      win::RECT client{};
      win::GetClientRect(hwnd, &client);
      const win::HDC mem = win::CreateCompatibleDC(dc);
      const win::HGDIOBJ old = win::SelectObject(mem, s.background);
      // The background is a single column stretched over the width. Below these rows only the tab
      // lies inside the host's shape, and the handle's picture fills it.
      win::StretchBlt(dc, 0, 0, int(client.right), kPaintedRows, mem, 0, 0, 1, kPaintedRows, win::SRCCOPY);
      // The picture shows the state the bar is moving to, since the option changes before the
      // slide starts.
      win::SelectObject(mem, c->m_opts.showToolbar ? s.handleShown : s.handleHidden);
      win::BitBlt(dc, (int(client.right) - kHandleWidth) / 2, kHandleTop, kHandleWidth, kHandleHeight, mem, 0, 0,
                  win::SRCCOPY);
      win::SelectObject(mem, old);
      win::DeleteDC(mem);
      win::EndPaint(hwnd, &ps);
      return 0;
    }
    case win::WM_ERASEBKGND:
      return 1;
    case win::WM_LBUTTONUP: {
      win::RECT client{};
      win::GetClientRect(hwnd, &client);
      const int x = win::GET_X_LPARAM(lParam), y = win::GET_Y_LPARAM(lParam);
      const int left = (int(client.right) - kHandleWidth) / 2;
      // Only the handle reacts, and not during a slide, where a second click would turn the bar
      // round halfway. In a host 142 wide it covers x from 49 to 91.
      if (x < left || x >= left + kHandleWidth || y < kHandleTop || y > kHandleBottom || s.slideStep != 0) return 0;
      // For a watching session the bar exists only in full screen, so the handle toggles that
      // instead of sliding.
      if (c->m_opts.sessionKind == kKindWatching) {
        c->SwitchFullScreen(!c->IsFullScreen());
        return 0;
      }
      c->m_opts.showToolbar = !c->m_opts.showToolbar;
      s.slideStep = c->m_opts.showToolbar ? kSlideStep : -kSlideStep;
      win::SetTimer(hwnd, kSlideTimer, kSlideMs);
      win::InvalidateRect(hwnd, nullptr, win::FALSE);
      return 0;
    }
    case win::WM_TIMER: {
      if (wParam != kSlideTimer) return 0;
      win::RECT place{};
      win::GetLayerWindowRect(hwnd, &place);
      win::POINT at{place.left, place.top};
      // The window's rectangle is in screen coordinates, while SetWindowPos places a child within
      // its parent, so the position is converted first.
      win::ScreenToClient(c->m_hwndFrame, &at);
      int top = int(at.y) + s.slideStep;
      // Steps of 4 can overshoot, so the last one is held at the end: upwards from -28 the next
      // would be -32 and becomes -31, and downwards from -3 it would be 1 and becomes 0.
      const bool done = s.slideStep > 0 ? top >= 0 : top <= kHiddenTop;
      if (done) top = s.slideStep > 0 ? 0 : kHiddenTop;
      win::SetWindowPos(hwnd, nullptr, int(at.x), top, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
      if (done) {
        // The timer repeats until it is stopped; a step of 0 then lets the handle take clicks
        // again.
        win::KillTimer(hwnd, kSlideTimer);
        s.slideStep = 0;
      }
      return 0;
    }
    case win::WM_COMMAND:
      c->ToolbarCommand(win::LOWORD(wParam));  // may end the session: nothing follows
      return 0;
    case win::WM_NOTIFY: {
      auto* info = reinterpret_cast<win::NMTTDISPINFO*>(lParam);
      // Of the notifications only the request for a tip matters; its idFrom is the button's
      // command.
      if (info == nullptr || info->hdr.code != win::TTN_GETDISPINFO) return 0;
      s.tip = WithKeys(TipText(TooltipId(*c, s.partnerBlack, int(info->hdr.idFrom))), int(info->hdr.idFrom));
      info->lpszText = s.tip.c_str();
      return 0;
    }
    default:
      return win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// Only stores the handles and neither makes nor destroys a window. Null is allowed for one that
// does not exist yet, and the methods above test for it.
void ClientConnection::SetSessionWindows(win::HWND frame, win::HWND view, win::HWND toolbarHost,
                                         win::HWND toolbarButtons) {
  m_hwndFrame = frame;
  m_hwndView = view;
  m_hwndToolbar = toolbarHost;
  m_hwndToolbarButtons = toolbarButtons;
}
