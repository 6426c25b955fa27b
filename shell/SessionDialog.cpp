// The main window and the Lumaro dialog: the painted look, the ID and password fields, the gateway
// tick, Connect and its thread, the copy buttons, the invitation and the close rules.
#include "shell/SessionDialog.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

#include "morvex/ProcessMode.h"
#include "shell/AboutBox.h"
#include "shell/StrovinClient.h"
#include "shell/vncMenu.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "morvex/vncServer.h"
#include "morvex/vsocketAddresses.h"
#include "res/Cursors.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "vncviewer/ViewerSocket.h"
#include "vncviewer/MRU.h"
#include "vncviewer/VNCOptions.h"
#include "vncviewer/VNCviewerApp.h"
#include "vncviewer/ViewerWindows.h"
#include "win/display/Cursor.h"
#include "win/gdi/Blit.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Font.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/ui/Attention.h"
#include "win/ui/Clipboard.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Dialog.h"
#include "win/ui/Menu.h"
#include "win/ui/MessageBox.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Paint.h"
#include "win/ui/Shell.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace {

using win::COLORREF;
using win::HWND;
using win::RGB;

// OnTimer serves these three ids. The balloon and status timers are killed on their first tick and
// so fire once. The gateway timer repeats, and OnGatewayTick may stop it or restart it with
// another interval.
constexpr win::UINT_PTR kTimerGateway = 333, kTimerBalloon = 345, kTimerStatus = 346;
// DialogProc handles these private messages. They carry no data, so a post from another thread
// hands over no pointer whose lifetime would matter.
constexpr win::UINT kMsgHideSelf = win::WM_USER + 7;
// The viewer thread's callbacks, handled on the window's own thread.
constexpr win::UINT kMsgConnectFailed = win::WM_USER + 40, kMsgViewerConnected = win::WM_USER + 41,
                    kMsgStatusText = win::WM_USER + 42, kMsgSessionEnded = win::WM_USER + 43,
                    kMsgMinimizeSelf = win::WM_USER + 44;
// This is the longest partner text read from the field, and SetStatusText cuts status lines to the
// same length.
constexpr std::size_t kMaxHostText = 255;
constexpr std::size_t kMaxInviteId = 127;
constexpr int kDefaultPort = 5900;
constexpr const char kPortableTitle[] = "Halvek Remote Portable";
constexpr const char kInviteCaption[] = " Halvek Remote Info";
constexpr const char kLogoFile[] = "logo.bmp";
constexpr int kMaxLogoSide = 512;
// Addresses of the string table: the web pages are empty in this build (nothing opens); 122 is the
// Tell-A-Friend mail text.
constexpr win::UINT kWebsiteString = 121, kHomeString = 120, kHelpString = 123, kTellAFriendString = 122;

constexpr COLORREF kBlue = RGB(29, 95, 224), kPaleBlueGrey = RGB(226, 232, 240), kWhite = RGB(255, 255, 255),
                   kLightBackground = RGB(241, 245, 249), kDarkText = RGB(15, 27, 45), kGreyText = RGB(71, 85, 105),
                   kDisabledGrey = RGB(148, 163, 184), kLightBlue = RGB(230, 238, 255), kDarkBlue = RGB(23, 79, 192),
                   kBorderGrey = RGB(203, 213, 225), kGreen = RGB(34, 197, 94);

// The constructor stores the newest dialog here, and the destructor clears it only while it still
// names the dialog being destroyed. The static gateway and password methods find their window
// through it.
std::atomic<SessionDialog*> g_current{nullptr};
// The current dialog's window, for the posts other threads make (they never touch the dialog).
std::atomic<win::HWND> g_currentWindow{nullptr};

// Drawing state of the window (main thread): made in WM_INITDIALOG, deleted in WM_DESTROY.
struct Look {
  win::HFONT heading = nullptr, caption = nullptr, idBig = nullptr, idStatus = nullptr, password = nullptr,
             partner = nullptr, button = nullptr;
  win::HBRUSH blue = nullptr, paleBlueGrey = nullptr, white = nullptr, light = nullptr;
  int ready = -1;          // the last ready state shown; none at start
  bool idGrouped = false;  // the ID field shows an ID (big font)
  win::HBITMAP logo = nullptr;
  int logoWidth = 0, logoHeight = 0;
};
Look g_look;

std::mutex g_openLock;
SessionDialog::OpenAddress g_open;

// Labels and the read-only fields painted with the window's fonts; their own procedures stay here.
std::map<HWND, win::WNDPROC> g_oldProcs;

// Adding 0.5 before the cast rounds to the nearest whole number: a vertical scale of 1.25 gives
// 120, and 1.0 gives 96.
int WindowDpi() { return static_cast<int>(DpiScaleY() * 96.0 + 0.5); }
// Converts a size for 96 DPI to the current scale, rounded: 12 becomes 15 at 1.25. The floor of 1
// keeps thin pens and small corners from vanishing at small scales.
int Scaled(int pixels) { return std::max(1, static_cast<int>(pixels * DpiScaleY() + 0.5)); }

// Sizes are in tenths of a point, hence the divisor 72 * 10. 120 tenths at 96 DPI gives 120 * 96 /
// 720 = 16 pixels, and at 144 DPI 24. The height is negative because GDI then takes it as
// character height, without the internal leading. The caller owns the font.
win::HFONT CreateScaledFont(const char* face, int tenths, int weight) {
  win::LOGFONT lf;
  lf.lfHeight = -(tenths * WindowDpi() / 720);
  lf.lfWeight = weight;
  lf.lfQuality = 5;  // ClearType
  std::snprintf(lf.lfFaceName, sizeof lf.lfFaceName, "%s", face);
  return win::CreateFontIndirect(lf);
}

// Clears the handle as well as deleting the object, so a second call on the same variable does
// nothing.
void DeleteIf(win::HGDIOBJ& object) {
  if (object != nullptr) win::DeleteObject(object);
  object = nullptr;
}
template <typename H>
void DeleteHandle(H& handle) {
  // A typed handle cannot bind to DeleteIf's HGDIOBJ reference, so a copy is passed and the
  // caller's own handle is cleared separately.
  win::HGDIOBJ o = handle;
  DeleteIf(o);
  handle = nullptr;
}

// Restores what a paint selected into a DC.
class Selected {
 public:
  // The DC is borrowed, not owned. It must still be valid when this object leaves its scope, so in
  // a paint handler the scope has to end before the DC is gone or its further use no longer
  // matters.
  explicit Selected(win::HDC hdc) : hdc_(hdc) {}
  ~Selected() {
    // Going backwards matters when two objects of one kind were selected. DrawCopyIcon selects a
    // null brush and then a white one: the white one's predecessor is the null brush, and only the
    // last step of the reverse walk brings back the DC's original brush.
    for (auto it = old_.rbegin(); it != old_.rend(); ++it) win::SelectObject(hdc_, *it);
  }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  void Select(win::HGDIOBJ object) {
    // A null object is skipped, so the DC keeps what it has. Looks without a font of their own
    // rely on this, as does painting after WM_DESTROY has cleared the handles.
    if (object != nullptr) old_.push_back(win::SelectObject(hdc_, object));
  }

 private:
  win::HDC hdc_;
  std::vector<win::HGDIOBJ> old_;
};

// Deletes a pen or brush at the end of its scope. Declare it before the Selected that uses it:
// destructors run in reverse order, so the object is out of the DC before it is deleted. GDI does
// not properly delete an object that is still selected.
struct OwnedGdi {
  win::HGDIOBJ object;
  explicit OwnedGdi(win::HGDIOBJ o) : object(o) {}
  ~OwnedGdi() { DeleteIf(object); }
  OwnedGdi(const OwnedGdi&) = delete;
  OwnedGdi& operator=(const OwnedGdi&) = delete;
};

// Takes dialog units and returns pixels, so the painted panels follow the dialog font and scale in
// the same way as the controls laid out by the template.
win::RECT DialogRect(HWND dialog, int left, int top, int right, int bottom) {
  win::RECT r{left, top, right, bottom};
  win::MapDialogRect(dialog, &r);
  return r;
}

std::string ItemText(HWND dialog, int id, std::size_t limit = kMaxHostText) {
  // One extra byte holds the terminator the call writes. The resize below cuts the buffer to the
  // characters copied, so the result has no trailing zeros, and a longer text is cut at limit.
  std::string buffer(limit + 1, '\0');
  const win::UINT n = win::GetDlgItemText(dialog, id, buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(std::min<std::size_t>(n, limit));
  return buffer;
}

bool IsDigits(const std::string& text) {
  // Empty text is refused explicitly, because all_of is true for an empty range. The unsigned char
  // parameter keeps bytes above 127 from reaching isdigit as negative values, which is undefined
  // behaviour.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

void PaintRoundPanel(win::HDC hdc, const win::RECT& r, win::HBRUSH fill, COLORREF outline, int corner) {
  // The pen is declared before the Selected, so it is out of the DC when it is deleted. The fill
  // brush belongs to the caller.
  OwnedGdi pen(win::CreatePen(win::PS_SOLID, Scaled(1), outline));
  Selected s(hdc);
  s.Select(pen.object);
  s.Select(fill);
  win::RoundRect(hdc, r.left, r.top, r.right, r.bottom, corner, corner);
}

// A logo of logo.bmp: an uncompressed 24- or 32-bit picture of at most 512 × 512 pixels.
win::HBITMAP ReadLogoFile(const std::string& path, int& width, int& height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // 54 bytes are the 14-byte file header plus the 40-byte BITMAPINFOHEADER. A shorter file fails
  // the read and gives no logo. Numbers are put together byte by byte because the format is
  // little-endian and its fields are not aligned.
  unsigned char head[54] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return nullptr;
  auto u16 = [&](int at) { return static_cast<std::uint32_t>(head[at] | head[at + 1] << 8); };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  if (head[0] != 'B' || head[1] != 'M') return nullptr;
  const std::uint32_t offset = u32(10), headerSize = u32(14), bits = u16(28), compression = u32(30);
  const std::int32_t w = static_cast<std::int32_t>(u32(18)), h = static_cast<std::int32_t>(u32(22));
  // A negative height in a BMP means that the rows are stored from the top down; otherwise the
  // first stored row is the bottom one.
  const bool topDown = h < 0;
  // The sign is changed in 64 bits, because the smallest 32-bit value has no positive counterpart
  // and negating it there would overflow.
  const std::int64_t rows = topDown ? -static_cast<std::int64_t>(h) : h;
  // These limits come before the allocation. With at most 512 by 512 pixels of 4 bytes, the buffer
  // below stays within 1 MiB whatever the header claims.
  if (headerSize < 40 || (bits != 24 && bits != 32) || compression != 0 || w <= 0 || w > kMaxLogoSide ||
      rows <= 0 || rows > kMaxLogoSide) {
    return nullptr;
  }
  // BMP rows are padded to a multiple of 4 bytes. A 24-bit row of 5 pixels has 15 bytes: 15 + 3 =
  // 18, and clearing the low two bits gives 16.
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * (bits / 8) + 3) & ~std::uint64_t{3};
  std::vector<unsigned char> data(static_cast<std::size_t>(stride * static_cast<std::uint64_t>(rows)));
  // The pixels are found through the header's offset, since a larger info header or a colour table
  // may lie between the 54 bytes and the data. A file that ends early fails the read and shows no
  // custom logo.
  in.seekg(offset);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) return nullptr;
  win::BITMAPINFO info{};
  info.bmiHeader.biWidth = w;
  // The negative height makes the new bitmap top-down, so out[y * w + x] with y = 0 is the top row
  // whichever way the file was stored.
  info.bmiHeader.biHeight = -static_cast<win::LONG>(rows);
  info.bmiHeader.biBitCount = 32;
  void* pixels = nullptr;
  win::HBITMAP bitmap = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &pixels);
  if (bitmap == nullptr || pixels == nullptr) return bitmap;
  auto* out = static_cast<std::uint32_t*>(pixels);
  for (std::int64_t y = 0; y < rows; ++y) {
    // Bottom-up files are turned over here: with 3 rows, y = 0 reads stored row 2 and y = 2 reads
    // stored row 0.
    const unsigned char* row = data.data() + static_cast<std::size_t>((topDown ? y : rows - 1 - y) * stride);
    for (std::int32_t x = 0; x < w; ++x) {
      const unsigned char* p = row + static_cast<std::size_t>(x) * (bits / 8);
      // The file stores blue, green, red, which is the order of the low three bytes of a 32-bit
      // DIB pixel. The fourth byte of a 32-bit source is dropped.
      out[y * w + x] = static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
    }
  }
  width = w;
  height = static_cast<int>(rows);
  return bitmap;
}

// The look of a label or read-only field of the window: its font, colours and alignment.
struct LabelLook {
  win::HFONT font = nullptr;
  bool singleLine = false;
};

// Gives the fonts by control id at paint time, so a change of g_look.idGrouped takes effect with
// the next repaint of the ID field. A null font leaves the DC's current one in use. Ids not named
// here, such as the hints, wrap over several lines.
LabelLook LookOf(int id) {
  switch (id) {
    case IDC_MAIN_ALLOW_HEADING:
    case IDC_MAIN_CONTROL_HEADING:
      return {g_look.heading, true};
    case IDC_MAIN_ID_CAPTION:
    case IDC_MAIN_PASSWORD_CAPTION:
    case IDC_MAIN_PARTNER_CAPTION:
      return {g_look.caption, true};
    case IDC_MAIN_ID:
      return {g_look.idGrouped ? g_look.idBig : g_look.idStatus, true};
    case IDC_MAIN_PASSWORD:
      return {g_look.password, true};
    case IDC_MAIN_READY:
    case IDC_MAIN_STATUS:
      return {nullptr, true};
    default:
      return {nullptr, false};
  }
}

win::LRESULT LabelProc(HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  // The old procedure is copied out of the map first, so forward() does not depend on the entry
  // still being there.
  const auto found = g_oldProcs.find(hwnd);
  const win::WNDPROC old = found != g_oldProcs.end() ? found->second : nullptr;
  auto forward = [&] {
    return old != nullptr ? win::CallWindowProc(old, hwnd, message, wParam, lParam)
                          : win::DefWindowProc(hwnd, message, wParam, lParam);
  };
  if (message == win::WM_NCDESTROY) {
    // The old procedure gets its last message before the entry is erased. Erasing also matters
    // because a later window may receive the same handle value, and PaintWithLook would then take
    // it for one already handled.
    const win::LRESULT r = forward();
    g_oldProcs.erase(hwnd);
    return r;
  }
  if (message == win::WM_SETTEXT) {
    const win::LRESULT r = forward();
    // The control's own procedure stores the new text, but the drawing is done here, so the whole
    // control is marked for a repaint with its background erased.
    win::InvalidateRect(hwnd, nullptr, win::TRUE);
    return r;
  }
  if (message != win::WM_PAINT) return forward();
  win::PAINTSTRUCT paint;
  win::HDC hdc = win::BeginPaint(hwnd, &paint);
  if (hdc == nullptr) return 0;
  win::RECT client;
  win::GetClientRect(hwnd, &client);
  const HWND parent = win::GetParent(hwnd);
  const int id = win::GetDlgCtrlID(hwnd);
  win::SetBkMode(hdc, win::TRANSPARENT);
  if (parent != nullptr) {
    // The parent is asked as a standard control would ask it. ControlColour does two things in
    // this one call: it returns the background brush, and it sets the text colour on this DC,
    // which DrawText below relies on.
    const auto brush = reinterpret_cast<win::HBRUSH>(win::SendMessage(
        parent, win::WM_CTLCOLORSTATIC, reinterpret_cast<win::WPARAM>(hdc), reinterpret_cast<win::LPARAM>(hwnd)));
    if (brush != nullptr) win::FillRect(hdc, client, brush);
  }
  // The parent may have changed the background mode while answering, so it is set again before the
  // text is drawn.
  win::SetBkMode(hdc, win::TRANSPARENT);
  const std::string text = win::detail::TextOf(hwnd);
  const LabelLook look = LookOf(id);
  Selected s(hdc);
  s.Select(look.font);
  const auto style = static_cast<win::DWORD>(win::GetWindowLongPtr(hwnd, win::GWL_STYLE));
  const bool isStatic = win::detail::ClassOf(hwnd) == win::WC_STATIC;
  // Alignment is read from the static style bits, which mean something else on an edit control.
  // That is why the centre and right tests below also require isStatic.
  const win::DWORD type = style & win::SS_TYPEMASK;
  // With DT_NOPREFIX an ampersand in the text is shown as it is instead of underlining the next
  // letter.
  win::UINT format = win::DT_NOPREFIX;
  if (isStatic && type == win::SS_CENTER) format |= win::DT_CENTER;
  if (isStatic && type == win::SS_RIGHT) format |= win::DT_RIGHT;
  format |= look.singleLine ? (win::DT_SINGLELINE | win::DT_VCENTER | win::DT_END_ELLIPSIS) : win::DT_WORDBREAK;
  if (!isStatic) client.left += Scaled(2);  // the fields' text starts where an edit's would
  win::DrawText(hdc, text.c_str(), -1, &client, format);
  win::EndPaint(hwnd, &paint);
  return 0;
}

void PaintWithLook(HWND dialog, int id) {
  const HWND control = win::GetDlgItem(dialog, id);
  // A control missing from the current dialog template is skipped, so one id list can serve both
  // dialogs. One already in the map is skipped too: a second pass would store LabelProc as its own
  // old procedure, and forwarding would then recurse without end.
  if (control == nullptr || g_oldProcs.count(control) != 0) return;
  const auto old = reinterpret_cast<win::WNDPROC>(
      win::SetWindowLongPtr(control, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&LabelProc)));
  g_oldProcs[control] = old;
}

// The logo control: icon 245 has no picture in this build, so the program name's initial stands in.
win::LRESULT LogoProc(HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  const auto found = g_oldProcs.find(hwnd);
  const win::WNDPROC old = found != g_oldProcs.end() ? found->second : nullptr;
  if (message == win::WM_NCDESTROY) {
    const win::LRESULT r = old != nullptr ? win::CallWindowProc(old, hwnd, message, wParam, lParam) : 0;
    g_oldProcs.erase(hwnd);
    return r;
  }
  if (message != win::WM_PAINT)
    return old != nullptr ? win::CallWindowProc(old, hwnd, message, wParam, lParam)
                          : win::DefWindowProc(hwnd, message, wParam, lParam);
  win::PAINTSTRUCT paint;
  win::HDC hdc = win::BeginPaint(hwnd, &paint);
  if (hdc == nullptr) return 0;
  win::RECT client;
  win::GetClientRect(hwnd, &client);
  win::FillRect(hdc, client, g_look.light);
  if (g_look.logo != nullptr) {
    win::HDC memory = win::CreateCompatibleDC(hdc);
    // The bitmap is put into a memory DC for the copy and taken out again before that DC is
    // deleted. g_look keeps owning the bitmap until WM_DESTROY.
    win::HGDIOBJ before = win::SelectObject(memory, g_look.logo);
    win::BitBlt(hdc, 0, 0, g_look.logoWidth, g_look.logoHeight, memory, 0, 0, win::SRCCOPY);
    win::SelectObject(memory, before);
    win::DeleteDC(memory);
  } else {
    PaintRoundPanel(hdc, client, g_look.blue, kBlue, Scaled(12));
    Selected s(hdc);
    s.Select(g_look.heading);
    win::SetBkMode(hdc, win::TRANSPARENT);
    win::SetTextColor(hdc, kWhite);
    win::DrawText(hdc, "H", -1, &client, win::DT_CENTER | win::DT_VCENTER | win::DT_SINGLELINE);
  }
  win::EndPaint(hwnd, &paint);
  return 0;
}

// Draws two overlapping squares, centred as one figure. At scale 1 the side is 12 and the shift 5,
// so the figure is 17 wide: in a 24-pixel button the back square starts at (24 - 17) / 2 = 3 and
// the front one at 8.
void DrawCopyIcon(win::HDC hdc, const win::RECT& r, COLORREF colour) {
  const int side = Scaled(12), shift = Scaled(5), corner = Scaled(4);
  const int total = side + shift;
  const int left = (r.left + r.right - total) / 2, top = (r.top + r.bottom - total) / 2;
  OwnedGdi pen(win::CreatePen(win::PS_SOLID, Scaled(2), colour));
  Selected s(hdc);
  s.Select(pen.object);
  s.Select(win::GetStockObject(win::NULL_BRUSH));
  win::RoundRect(hdc, left, top, left + side, top + side, corner, corner);
  // The front square hides the back one where they overlap.
  s.Select(g_look.white);
  win::RoundRect(hdc, left + shift, top + shift, left + shift + side, top + shift + side, corner, corner);
}

// Paints the owner-drawn buttons in three forms: the copy icons, the unattended link as plain
// text, and all others as round panels with a centred label. A disabled button looks disabled even
// if the pressed bit is set, because that test comes first.
void DrawButton(HWND dialog, const win::DRAWITEMSTRUCT& item, bool lumaro) {
  const win::HDC hdc = item.hDC;
  const win::RECT r = item.rcItem;
  const bool pressed = (item.itemState & win::ODS_SELECTED) != 0;
  const bool disabled = (item.itemState & win::ODS_DISABLED) != 0;
  const int id = static_cast<int>(item.CtlID);
  // The whole rectangle is filled first because a round panel leaves its corners unpainted. The
  // colour is that of the ground behind the button: light for Cancel in the Lumaro dialog, white
  // elsewhere.
  win::FillRect(hdc, r, lumaro && id == win::IDCANCEL ? g_look.light : g_look.white);
  win::SetBkMode(hdc, win::TRANSPARENT);
  if (id == IDC_MAIN_COPY_ID || id == IDC_MAIN_COPY_PASSWORD) {
    if (pressed) {
      OwnedGdi brush(win::CreateSolidBrush(kLightBlue));
      win::FillRect(hdc, r, static_cast<win::HBRUSH>(brush.object));
    }
    DrawCopyIcon(hdc, r, disabled ? kDisabledGrey : kBlue);
  } else {
    const std::string text = win::detail::TextOf(item.hwndItem);
    Selected s(hdc);
    s.Select(g_look.button);
    if (id == IDC_MAIN_UNATTENDED) {
      win::SetTextColor(hdc, disabled ? kDisabledGrey : kBlue);
      win::RECT label = r;
      win::DrawText(hdc, text.c_str(), -1, &label,
                    win::DT_LEFT | win::DT_VCENTER | win::DT_SINGLELINE | win::DT_END_ELLIPSIS | win::DT_NOPREFIX);
    } else {
      const int corner = Scaled(12);
      if (id == win::IDOK) {
        OwnedGdi brush(win::CreateSolidBrush(disabled ? kDisabledGrey : pressed ? kDarkBlue : kBlue));
        PaintRoundPanel(hdc, r, static_cast<win::HBRUSH>(brush.object), disabled ? kDisabledGrey : pressed ? kDarkBlue : kBlue,
                        corner);
        win::SetTextColor(hdc, kWhite);
      } else {
        OwnedGdi brush(win::CreateSolidBrush(pressed ? kLightBlue : kWhite));
        PaintRoundPanel(hdc, r, static_cast<win::HBRUSH>(brush.object), kBorderGrey, corner);
        win::SetTextColor(hdc, disabled ? kDisabledGrey : kDarkText);
      }
      win::RECT label = r;
      win::DrawText(hdc, text.c_str(), -1, &label, win::DT_CENTER | win::DT_VCENTER | win::DT_SINGLELINE | win::DT_NOPREFIX);
    }
  }
  // The focus frame is drawn last, over the button's face, and is left out when the system asks
  // for focus cues to be hidden through ODS_NOACCEL.
  if ((item.itemState & win::ODS_FOCUS) != 0 && (item.itemState & win::ODS_NOACCEL) == 0) {
    const int inset = Scaled(3);
    win::RECT focus{r.left + inset, r.top + inset, r.right - inset, r.bottom - inset};
    OwnedGdi brush(win::CreateSolidBrush(id == win::IDOK ? kLightBlue : kBorderGrey));
    win::FrameRect(hdc, focus, static_cast<win::HBRUSH>(brush.object));
  }
  (void)dialog;
}

// Runs for WM_ERASEBKGND, beneath the controls. Positions are in dialog units, corner sizes in
// scaled pixels. The Lumaro dialog has a single panel and returns early, without the dividing
// line, footer and ready dot.
void PaintBackground(HWND dialog, win::HDC hdc, bool lumaro) {
  win::RECT client;
  win::GetClientRect(dialog, &client);
  win::FillRect(hdc, client, g_look.light);
  const int corner = Scaled(14);
  if (lumaro) {
    PaintRoundPanel(hdc, DialogRect(dialog, 12, 88, 178, 159), g_look.white, kBorderGrey, corner);
    return;
  }
  PaintRoundPanel(hdc, DialogRect(dialog, 8, 8, 176, 162), g_look.white, kBorderGrey, corner);
  PaintRoundPanel(hdc, DialogRect(dialog, 184, 8, 352, 162), g_look.white, kBorderGrey, corner);
  OwnedGdi pen(win::CreatePen(win::PS_SOLID, Scaled(1), kBorderGrey));
  {
    Selected s(hdc);
    s.Select(pen.object);
    const win::RECT line = DialogRect(dialog, 20, 128, 164, 128);
    win::MoveToEx(hdc, line.left, line.top, nullptr);
    win::LineTo(hdc, line.right, line.top);
    // Only the vertical position is taken from dialog units; left, right and bottom come from the
    // client area, so the footer reaches the window's edges. It is filled before its top line is
    // drawn, or the fill would cover the line.
    win::RECT footer = DialogRect(dialog, 0, 170, 0, 170);
    footer.left = client.left;
    footer.right = client.right;
    footer.bottom = client.bottom;
    win::FillRect(hdc, footer, g_look.white);
    win::MoveToEx(hdc, client.left, footer.top, nullptr);
    win::LineTo(hdc, client.right, footer.top);
  }
  // The ready dot: radius 4 pixels around (14, 180) dialog units.
  const win::RECT centre = DialogRect(dialog, 14, 180, 14, 180);
  const int radius = Scaled(4);
  OwnedGdi dot(win::CreateSolidBrush(g_look.ready == 1 ? kGreen : kDisabledGrey));
  Selected s(hdc);
  s.Select(win::GetStockObject(win::NULL_PEN));
  s.Select(dot.object);
  // The right and bottom edges of a GDI ellipse are exclusive, so one is added to keep the dot
  // centred on its point.
  win::Ellipse(hdc, centre.left - radius, centre.top - radius, centre.left + radius + 1, centre.top + radius + 1);
}

// The colour answers of WM_CTLCOLOR*: text colour set on the DC, the ground brush returned.
win::HBRUSH ControlColour(HWND control, win::HDC hdc, win::UINT message, bool lumaro) {
  const int id = win::GetDlgCtrlID(control);
  win::SetBkMode(hdc, win::TRANSPARENT);
  if (message == win::WM_CTLCOLORBTN) return static_cast<win::HBRUSH>(win::GetStockObject(win::NULL_BRUSH));
  // A read-only or disabled edit control asks with WM_CTLCOLORSTATIC instead of WM_CTLCOLOREDIT.
  // These two ids are therefore tested by hand so that they are coloured as fields and not as
  // labels.
  const bool field = id == IDC_MAIN_ID || id == IDC_MAIN_PASSWORD;
  if (message == win::WM_CTLCOLOREDIT || message == win::WM_CTLCOLORLISTBOX ||
      (field && message == win::WM_CTLCOLORSTATIC)) {
    if (lumaro && field) {
      win::SetTextColor(hdc, kDarkText);
      return g_look.white;
    }
    win::SetTextColor(hdc, kDarkText);
    win::SetBkColor(hdc, kWhite);
    return g_look.white;
  }
  const bool grey = id == IDC_MAIN_STATUS || id == IDC_MAIN_ALLOW_HINT || id == IDC_MAIN_ID_CAPTION ||
                    id == IDC_MAIN_PASSWORD_CAPTION || id == IDC_MAIN_CONTROL_HINT || id == IDC_MAIN_PARTNER_CAPTION ||
                    id == IDC_MAIN_READY;
  if (lumaro) {
    const bool onPanel = id == IDC_MAIN_ID_CAPTION || id == IDC_MAIN_PASSWORD_CAPTION;
    win::SetTextColor(hdc, id == IDC_LUMARO_LINK ? kBlue : onPanel ? kGreyText : kDarkText);
    return onPanel ? g_look.white : g_look.light;
  }
  win::SetTextColor(hdc, grey ? kGreyText : kDarkText);
  return g_look.white;
}

// The first "$$link$$" of text replaced by id.
std::string WithId(std::string text, const std::string& id) {
  // Only the first mark is replaced, and text without one comes back unchanged. "ID: $$link$$"
  // with id "123" gives "ID: 123". The id is cut to kMaxInviteId characters.
  const std::string mark = "$$link$$";
  const std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), id.substr(0, kMaxInviteId));
  return text;
}

void OpenWithShell(const std::string& address) {
  if (address.empty()) return;
  SessionDialog::OpenAddress open;
  {
    // The callback is copied under the lock and called after it is released. It may therefore take
    // its time, or call SetOpenAddress itself, without a deadlock on g_openLock.
    std::lock_guard g(g_openLock);
    open = g_open;
  }
  if (open) {
    open(address);
  } else if (win::ShellExecute(nullptr, "open", address.c_str(), nullptr, nullptr, win::SW_HIDE) <= 32) {
    vnclog.Print(LL_ERROR, VNCLOG("the shell did not open the address: error %u"), win::GetLastError());
  }
}

vncProperties* Settings() {
  // The settings are reached through the tray menu. Without one this returns null, and the callers
  // either fall back to kind_ or leave the action out.
  vncMenu* tray = vncMenu::Instance();
  return tray != nullptr ? &tray->Properties() : nullptr;
}

std::string DottedAddress(const std::string& host, bool& isLoopbackOwn) {
  isLoopbackOwn = false;
  std::uint32_t address = 0;
  std::string dotted;
  if (!viewersocket::ResolveIPv4(host, address, dotted) || address == 0xFFFFFFFFu) return host;
  isLoopbackOwn = address == 0x7F000001u;
  return dotted;
}

}  // namespace

// One connection thread and what EndSessions needs to stop it. threadId stays 0 until the thread
// has a message queue, so a non-zero value means that a post can reach it. done is the last thing
// the thread sets, so a join after it returns almost at once.
struct SessionDialog::Attempt {
  std::thread thread;
  std::atomic<win::DWORD> threadId{0};
  std::atomic<bool> done{false};
};

SessionDialog::SessionDialog(vncServer* server)
    : server_(server), mru_(std::make_unique<MRU>(IsNoSaveMode())), lumaro_(IsLumaroMode()) {
  g_current = this;
}

SessionDialog::~SessionDialog() {
  // The connection threads use this object and its window, so they are stopped and joined before
  // either goes away.
  EndSessions();
  if (hwnd_ != nullptr && win::IsWindow(hwnd_)) win::DestroyWindow(hwnd_);
  SessionDialog* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

SessionDialog* SessionDialog::Current() { return g_current; }

void SessionDialog::SetOpenAddress(OpenAddress open) {
  std::lock_guard g(g_openLock);
  g_open = std::move(open);
}

bool SessionDialog::Create() {
  if (hwnd_ != nullptr) return true;
  // Recorded before the window exists, as OnConnectFailed and OnSessionEnded post WM_QUIT to this
  // thread in one-shot mode.
  mainThread_ = win::GetCurrentThreadId();
  const win::UINT id = lumaro_ ? IDD_LUMARO_WINDOW : IDD_MAIN_WINDOW;
  // WM_INITDIALOG arrives during this call, so OnInitDialog has already set hwnd_ when the handle
  // is returned. A second Create with a live window returns true without making another.
  hwnd_ = win::CreateDialogParam(&res::Module(), id, nullptr, &SessionDialog::DialogProc,
                                 reinterpret_cast<win::LPARAM>(this));
  return hwnd_ != nullptr;
}

win::HWND SessionDialog::GetMainWindow() const { return hwnd_; }

// Lets the dialog take its keyboard messages, such as Tab and Enter, from the message loop. True
// means the message has been dealt with and must not be dispatched again.
bool SessionDialog::PreTranslate(win::MSG* msg) {
  return hwnd_ != nullptr && win::IsWindow(hwnd_) && win::IsDialogMessage(hwnd_, msg) != win::FALSE;
}

bool SessionDialog::HostOrRcMode() const { return server_->TrayIconVisible() || IsRcMode(); }

void SessionDialog::ShowMainWindow() {
  if (hwnd_ == nullptr) return;
  // A window that is already visible is left where the person put it and just brought to the
  // front; the centring and the tray icon update are for one that was hidden.
  if (!win::IsLayerWindowVisible(hwnd_)) {
    CentreWindowOnWorkArea(hwnd_);
    if (vncMenu* tray = vncMenu::Instance()) tray->ShowTrayIcon(HostOrRcMode());
  }
  win::SetForegroundWindow(hwnd_);
}

void SessionDialog::HideMainWindow() {
  if (hwnd_ == nullptr) return;
  UpdateCloseState();
  win::ShowWindow(hwnd_, win::SW_HIDE);
}

void SessionDialog::MinimizeMainWindow() {
  if (hwnd_ == nullptr) return;
  UpdateCloseState();
  // The request goes through WM_SYSCOMMAND so that DialogProc can turn it into hiding the window
  // in host or RC mode, where the tray icon is the way back.
  win::PostMessage(hwnd_, win::WM_SYSCOMMAND, win::SC_MINIMIZE, 0);
}

// For other threads: it reads the atomic window handle and posts, without touching the dialog
// object. With no window it does nothing.
void SessionDialog::PostMinimizeMainWindow() {
  if (win::HWND window = g_currentWindow.load()) win::PostMessage(window, kMsgMinimizeSelf, 0, 0);
}

void SessionDialog::PostRestoreMainWindowIfIdle() {
  if (win::HWND window = g_currentWindow.load()) win::PostMessage(window, kMsgSessionEnded, 0, 0);
}

void SessionDialog::RestoreMainWindowIfIdle() {
  if (hwnd_ == nullptr) return;
  // The close state is brought up to date first, because the returns below skip the restore but
  // the Close items still have to follow the ended session.
  UpdateCloseState();
  if (server_->TrayIconVisible()) return;
  if (server_->AuthClientCount() == 0 && !IsRcMode()) win::PostMessage(hwnd_, win::WM_SYSCOMMAND, win::SC_RESTORE, 0);
}

// Closing is blocked while someone is connected to this machine or a viewer connection is open.
// The menu entry, the system menu's Close and the Cancel button are changed together; a place that
// the current dialog lacks is skipped.
void SessionDialog::UpdateCloseState() {
  if (hwnd_ == nullptr) return;
  VNCviewerApp* viewer = app_ != nullptr ? app_ : VNCviewerApp::Instance();
  const bool busy = server_->AuthClientCount() > 0 || (viewer != nullptr && viewer->ConnectionCount() > 0);
  const win::UINT state = busy ? win::MF_GRAYED : win::MF_ENABLED;
  if (win::HMENU menu = win::GetMenu(hwnd_)) win::EnableMenuItem(menu, ID_MAIN_CLOSE, win::MF_BYCOMMAND | state);
  if (win::HMENU system = win::GetSystemMenu(hwnd_, win::FALSE))
    win::EnableMenuItem(system, static_cast<win::UINT>(win::SC_CLOSE), win::MF_BYCOMMAND | state);
  if (HWND cancel = win::GetDlgItem(hwnd_, win::IDCANCEL)) win::EnableWindow(cancel, busy ? win::FALSE : win::TRUE);
}

void SessionDialog::EnableConnectControls(bool enable) {
  if (hwnd_ == nullptr) return;
  for (int id : {IDC_MAIN_KIND_PRESENTATION, IDC_MAIN_KIND_CONTROL, IDC_MAIN_KIND_FILETRANSFER})
    if (HWND radio = win::GetDlgItem(hwnd_, id)) win::EnableWindow(radio, enable ? win::TRUE : win::FALSE);
  // Connect and Abort take each other's place, so just one of them is visible. The kind buttons
  // are locked during an attempt, since the thread was given its kind at the start.
  if (HWND connect = win::GetDlgItem(hwnd_, win::IDOK)) win::ShowWindow(connect, enable ? win::SW_SHOW : win::SW_HIDE);
  if (HWND abort = win::GetDlgItem(hwnd_, IDC_MAIN_ABORT)) win::ShowWindow(abort, enable ? win::SW_HIDE : win::SW_SHOW);
}

// The callbacks come from the connection's thread: the flag changes here, the window on its thread.
void SessionDialog::OnConnectFailed() {
  // In one-shot mode there is no window to come back to, so a failed attempt ends the main
  // thread's message loop instead of re-enabling the controls.
  if (IsOneShotPartnerMode()) {
    win::PostThreadMessage(mainThread_, win::WM_QUIT, 0, 0);
    return;
  }
  connecting_ = false;
  if (hwnd_ != nullptr) win::PostMessage(hwnd_, kMsgConnectFailed, 0, 0);
}

void SessionDialog::OnViewerConnected() {
  connecting_ = false;
  if (hwnd_ != nullptr) win::PostMessage(hwnd_, kMsgViewerConnected, 0, 0);
}

void SessionDialog::OnSessionEnded() {
  if (IsOneShotPartnerMode()) {
    win::PostThreadMessage(mainThread_, win::WM_QUIT, 0, 0);
    return;
  }
  if (hwnd_ != nullptr) win::PostMessage(hwnd_, kMsgSessionEnded, 0, 0);
}

void SessionDialog::SetStatusText(const std::string& text) {
  if (!connecting_ || hwnd_ == nullptr) return;
  {
    std::lock_guard g(statusLock_);
    // The text waits here under the lock while an empty message is posted. If several texts arrive
    // before the window reads one, the handler shows the latest each time.
    pendingStatus_ = text.substr(0, kMaxHostText);
  }
  win::PostMessage(hwnd_, kMsgStatusText, 0, 0);
}

// Groups an ID in threes from the right. "123456789" becomes "123 456 789"; "1234567" has 7 % 3 =
// 1, so the first group is one digit: "1 234 567". Text with other characters, or with fewer than
// 4 or more than 15 digits, is returned unchanged.
std::string SessionDialog::GroupIdText(const std::string& text) {
  if (!IsDigits(text) || text.size() < 4 || text.size() > 15) return text;
  std::string out;
  const std::size_t first = text.size() % 3 == 0 ? 3 : text.size() % 3;
  out = text.substr(0, first);
  for (std::size_t i = first; i < text.size(); i += 3) out += " " + text.substr(i, 3);
  return out;
}

void SessionDialog::SetIdText(const std::string& text) {
  if (hwnd_ == nullptr) return;
  const std::string shown = GroupIdText(text);
  // A change made by GroupIdText shows that the text is an ID. One of up to 3 digits comes back
  // unchanged, so it is recognised separately and still gets the big font.
  const bool grouped = shown != text || (IsDigits(text) && text.size() < 4);
  // Each gateway tick sets the field again: unchanged, it is not repainted.
  if (grouped == g_look.idGrouped && ItemText(hwnd_, IDC_MAIN_ID) == shown) return;
  // Set before the text, because the text change causes a repaint and LookOf picks the font from
  // this flag.
  g_look.idGrouped = grouped;
  win::SetDlgItemText(hwnd_, IDC_MAIN_ID, shown.c_str());
  if (HWND field = win::GetDlgItem(hwnd_, IDC_MAIN_ID)) win::InvalidateRect(field, nullptr, win::TRUE);
}

void SessionDialog::SetReadyState(bool ready) {
  // Repeated calls with the same state end here, so the ticks cause no flicker. The start value -1
  // equals neither state, which lets the first call through. The Lumaro dialog has no ready dot.
  if (hwnd_ == nullptr || lumaro_ || g_look.ready == (ready ? 1 : 0)) return;
  g_look.ready = ready ? 1 : 0;
  win::SetDlgItemText(hwnd_, IDC_MAIN_READY, LoadUiString(ready ? IDS_MAIN_READY : IDS_MAIN_NOT_READY).c_str());
  // This rectangle, 6 units to each side of the dot's centre at (14, 180), is repainted because
  // PaintBackground draws the dot and changing the label alone would leave the old colour.
  const win::RECT dot = DialogRect(hwnd_, 8, 174, 20, 186);
  win::InvalidateRect(hwnd_, &dot, win::TRUE);
}

// The order of the tests decides what is shown: nothing while the gateway has no ID yet, then the
// notice that no incoming connection is possible, then stars for a preset password, then the host
// mode notice, and last the session password itself.
std::string SessionDialog::PasswordFieldText(vncServer* server) {
  if (server == nullptr) return {};
  if (server->UseGateway()) {
    const StrovinClient* client = StrovinClient::Existing();
    if (client == nullptr || client->GetNumericID() == 0) return {};
  }
  if (!server->IsListening()) return LoadUiString(IDS_MAIN_NO_INCOMING);
  if (!GetLumaroTexts().password.empty()) return "****";
  if (server->TrayIconVisible()) return LoadUiString(IDS_MAIN_HOST_MODE_PASSWORD);
  return server->SessionPassword();
}

void SessionDialog::UpdatePasswordField(vncServer* server) {
  SessionDialog* dialog = Current();
  if (dialog == nullptr || dialog->hwnd_ == nullptr) return;
  const std::string text = PasswordFieldText(server);
  // The field is written only when its text differs, as this runs on each gateway tick and every
  // write would repaint it.
  if (ItemText(dialog->hwnd_, IDC_MAIN_PASSWORD) != text) win::SetDlgItemText(dialog->hwnd_, IDC_MAIN_PASSWORD, text.c_str());
}

void SessionDialog::EnableGateway(vncServer* server) {
  StrovinClient* client = StrovinClient::Instance();
  if (client == nullptr) return;
  client->RegisterStandby();
  if (server != nullptr && server->GetStartMode() > 0) client->SendHostMode();
  // The timer belongs to the window, so without a dialog the client is still registered but no
  // ticks run. SetTimer with an id already in use replaces that timer, so calling this twice does
  // not double the ticks.
  if (SessionDialog* dialog = Current(); dialog != nullptr && dialog->hwnd_ != nullptr)
    win::SetTimer(dialog->hwnd_, kTimerGateway, 1000);
}

void SessionDialog::DisableGateway(vncServer* server) {
  if (StrovinClient* client = StrovinClient::Existing()) client->CloseGateway();
  SessionDialog* dialog = Current();
  if (dialog == nullptr || dialog->hwnd_ == nullptr) return;
  // Without the gateway a partner reaches this machine by address, so the addresses take the place
  // of the ID and the state counts as ready. The timer is stopped, or a later tick could write
  // over them.
  dialog->SetIdText(GetReachableAddressList(server != nullptr && server->LoopbackOnly()));
  dialog->SetReadyState(true);
  win::KillTimer(dialog->hwnd_, kTimerGateway);
}

// Removes the spaces from an ID typed in groups: "123 456 789" becomes "123456789". Text is
// treated so only if it holds nothing but digits, spaces and '#', with at least one digit. Host
// names and command strings keep their spaces.
std::string SessionDialog::NormalisePartnerText(const std::string& text) {
  const bool grouped =
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0 || c == ' ' || c == '#'; }) &&
      std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!grouped) return text;
  std::string out;
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

std::string SessionDialog::ConnectRefusalText(const std::string& reason) {
  return LoadUiString(static_cast<win::UINT>(StrovinClient::ConnectErrorStringId(reason)));
}

void SessionDialog::FillPartnerField() {
  const HWND combo = win::GetDlgItem(hwnd_, IDC_MAIN_PARTNER);
  if (combo == nullptr) return;
  win::SendMessage(combo, win::CB_RESETCONTENT, 0, 0);
  const int count = mru_->ItemCount();
  for (int i = 0; i < count; ++i) {
    const std::string item = mru_->GetItem(i);
    win::SendMessage(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(item.c_str()));
  }
  // With no remembered partner an empty entry is added, so the selection of item 0 below has an
  // item to select.
  if (count == 0) win::SendMessage(combo, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(""));
  win::SendMessage(combo, win::CB_SETCURSEL, 0, 0);
}

// Settings hold 1 for presentation and 3 for file transfer; any other value checks the control
// button. CheckRadioButton clears the rest of the id range, so the three ids have to stay in
// sequence in the resources.
void SessionDialog::CheckKind(int setting) {
  const int radio = setting == 1 ? IDC_MAIN_KIND_PRESENTATION
                    : setting == 3 ? IDC_MAIN_KIND_FILETRANSFER
                                   : IDC_MAIN_KIND_CONTROL;
  win::CheckRadioButton(hwnd_, IDC_MAIN_KIND_PRESENTATION, IDC_MAIN_KIND_FILETRANSFER, radio);
}

void SessionDialog::ShowLogo() {
  const HWND logo = win::GetDlgItem(hwnd_, IDC_LUMARO_LOGO);
  if (logo == nullptr) return;
  // The custom logo is read, and left where it is.
  int width = 0, height = 0;
  if (win::HBITMAP bitmap = ReadLogoFile(GetProgramFolder() + kLogoFile, width, height)) {
    g_look.logo = bitmap;
    g_look.logoWidth = width;
    g_look.logoHeight = height;
    win::RECT client;
    win::GetClientRect(hwnd_, &client);
    // Centres the logo in a band of 75 pixels, 3 pixels lower. A height of 45 gives 30 / 2 + 3 =
    // 18. For a height of 100 the sum is negative, and the logo starts at the top edge instead.
    const int top = std::max(0, (75 - height) / 2 + 3);
    win::SetWindowPos(logo, nullptr, (client.right - width) / 2, top, width, height, win::SWP_NOZORDER);
  }
  // LogoProc is installed with or without a custom picture, since it also draws the fallback
  // initial. The check keeps LogoProc from being stored as its own old procedure.
  if (g_oldProcs.count(logo) == 0) {
    g_oldProcs[logo] = reinterpret_cast<win::WNDPROC>(
        win::SetWindowLongPtr(logo, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&LogoProc)));
  }
}

void SessionDialog::OnInitDialog(HWND hwnd) {
  // Stored first, because the helpers called below, such as ShowMainWindow, SetIdText and
  // DisableGateway, return at once while hwnd_ is null.
  hwnd_ = hwnd;
  g_currentWindow = hwnd;
  server_->SetMainWindow(hwnd);
  win::SendMessage(hwnd, win::WM_SETICON, win::ICON_BIG, reinterpret_cast<win::LPARAM>(res::LoadIcon(res::kAppIcon)));
  // The layer has no menu information (SetMenuInfo): the menu keeps the plain look.
  if (!lumaro_) {
    if (win::HMENU menu = win::LoadMenu(&res::Module(), IDR_MAIN_MENU)) {
      // The entries are deleted before the menu is attached, so the window does not have to redraw
      // its menu bar. Once attached, the menu is taken off and destroyed in WM_DESTROY.
      if (IsNoSaveMode()) {
        win::DeleteMenu(menu, ID_MAIN_HOST_MODE, win::MF_BYCOMMAND);
        win::DeleteMenu(menu, ID_MAIN_TELL_A_FRIEND, win::MF_BYCOMMAND);
      }
      win::SetMenu(hwnd, menu);
    }
  }
  // Brushes and fonts are made before the window is shown, since background and labels are painted
  // with them.
  g_look.blue = win::CreateSolidBrush(kBlue);
  g_look.paleBlueGrey = win::CreateSolidBrush(kPaleBlueGrey);
  g_look.white = win::CreateSolidBrush(kWhite);
  g_look.light = win::CreateSolidBrush(kLightBackground);
  g_look.ready = -1;
  // The two embedded faces are not in this build: the layer draws the nearest family it has.
  g_look.heading = CreateScaledFont("Space Grotesk SemiBold", 120, 400);
  g_look.caption = CreateScaledFont("Segoe UI", 75, 600);
  g_look.idBig = CreateScaledFont("Space Grotesk", 200, 700);
  g_look.idStatus = CreateScaledFont("Segoe UI", 95, 400);
  g_look.password = CreateScaledFont("Space Grotesk SemiBold", 140, 400);
  g_look.partner = CreateScaledFont("Space Grotesk SemiBold", 115, 400);
  g_look.button = CreateScaledFont("Segoe UI", 100, 600);
  if (HWND partner = win::GetDlgItem(hwnd, IDC_MAIN_PARTNER))
    win::SendMessage(partner, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(g_look.partner), win::TRUE);
  for (int id : {IDC_MAIN_ALLOW_HEADING, IDC_MAIN_ALLOW_HINT, IDC_MAIN_ID_CAPTION, IDC_MAIN_ID, IDC_MAIN_PASSWORD_CAPTION,
                 IDC_MAIN_PASSWORD, IDC_MAIN_CONTROL_HEADING, IDC_MAIN_CONTROL_HINT, IDC_MAIN_PARTNER_CAPTION,
                 IDC_MAIN_READY, IDC_MAIN_STATUS, IDC_LUMARO_EXPLANATION, IDC_LUMARO_LINK}) {
    PaintWithLook(hwnd, id);
  }
  if (IsNoSaveMode() && !lumaro_)
    if (HWND link = win::GetDlgItem(hwnd, IDC_MAIN_UNATTENDED)) win::ShowWindow(link, win::SW_HIDE);
  if (HostOrRcMode()) {
    HideMainWindow();
  } else {
    ShowMainWindow();
  }
  if (!lumaro_) {
    FillPartnerField();
    if (HWND partner = win::GetDlgItem(hwnd, IDC_MAIN_PARTNER)) win::SetFocus(partner);
  }
  if (lumaro_) {
    ShowLogo();
    const LumaroTexts& texts = GetLumaroTexts();
    if (!texts.explanation.empty()) win::SetDlgItemText(hwnd, IDC_LUMARO_EXPLANATION, texts.explanation.c_str());
    if (!texts.title.empty()) win::SetWindowText(hwnd, texts.title.c_str());
  } else {
    const vncProperties* settings = Settings();
    // The saved kind wins over the member's default; without settings kind_ keeps its value.
    kind_ = settings != nullptr ? settings->User().connectionMode : kind_;
    CheckKind(kind_);
  }
  if (!server_->UseGateway()) {
    DisableGateway(server_);
  } else if (StrovinClient* client = StrovinClient::Instance()) {
    if (client->IsGatewayRunning()) {
      if (client->GetNumericID() != 0) {
        SetIdText(client->OwnId());
        SetReadyState(true);
      } else {
        SetIdText(LoadUiString(IDS_GATE_NOT_CONNECTED));
        SetReadyState(false);
      }
      win::SetTimer(hwnd, kTimerGateway, 1500);
    } else {
      SetIdText(LoadUiString(client->Located() ? IDS_GATE_NOT_RUNNING : IDS_GATE_NOT_INSTALLED));
      SetReadyState(false);
      // With a located client that is not running, the first tick comes after a second. If the
      // client was not found it comes after 10 milliseconds, so the tick that deals with this
      // follows as soon as the message loop runs.
      win::SetTimer(hwnd, kTimerGateway, client->Located() ? 1000 : 10);
    }
  }
  UpdatePasswordField(server_);
  if (IsNoSaveMode() && !lumaro_) win::SetWindowText(hwnd, kPortableTitle);
  // Posted rather than called, so this hide takes effect when the message loop runs, after the
  // creation has finished.
  if (server_->TrayIconVisible()) win::PostMessage(hwnd, kMsgHideSelf, 0, 0);
  if (!lumaro_ && server_->GetStartMode() > 0) win::SetTimer(hwnd, kTimerBalloon, 60000);
}

void SessionDialog::OnGatewayTick() {
  if (!server_->UseGateway()) return;
  StrovinClient* client = StrovinClient::Instance();
  if (client == nullptr) return;
  // The box about a missing Strovin waits for the person: no tick runs while it is open.
  if (!client->Located() && !client->MissingReported()) win::KillTimer(hwnd_, kTimerGateway);
  const StrovinTickView view = client->Tick();
  if (!view.id.empty()) {
    SetIdText(view.id);
    UpdatePasswordField(server_);
    SetReadyState(true);
  } else {
    SetIdText(LoadUiString(static_cast<win::UINT>(view.stringId)));
    UpdatePasswordField(server_);
    SetReadyState(false);
  }
  for (int id : {IDC_MAIN_COPY_ID, IDC_MAIN_COPY_PASSWORD})
    if (HWND button = win::GetDlgItem(hwnd_, id)) win::EnableWindow(button, view.idControlsEnabled ? win::TRUE : win::FALSE);
  // A Strovin that cannot run says why; the status line shows it while no connect attempt uses it.
  if (view.reason != gatewayReason_ && !connecting_) {
    const std::string line = ItemText(hwnd_, IDC_MAIN_STATUS, win::GatewayReason::kMaxReason + 16);
    // Compared with the old reason, so this must come before gatewayReason_ is replaced. The line
    // is cleared later only if it still shows that reason; another message, such as the copy
    // notice, stays. The read limit leaves room for the "Strovin: " prefix.
    const bool shown = !gatewayReason_.empty() && line == "Strovin: " + gatewayReason_;
    gatewayReason_ = view.reason;
    if (!gatewayReason_.empty())
      win::SetDlgItemText(hwnd_, IDC_MAIN_STATUS, ("Strovin: " + gatewayReason_).c_str());
    else if (shown)
      win::SetDlgItemText(hwnd_, IDC_MAIN_STATUS, "");
  }
  if (view.restartTimerMs != 0) win::SetTimer(hwnd_, kTimerGateway, view.restartTimerMs);
}

void SessionDialog::OnTimer(win::UINT_PTR id) {
  if (id == kTimerGateway) {
    OnGatewayTick();
  } else if (id == kTimerBalloon) {
    win::KillTimer(hwnd_, kTimerBalloon);
    if (vncMenu* tray = vncMenu::Instance()) tray->ShowTrayBalloon();
  } else if (id == kTimerStatus) {
    win::KillTimer(hwnd_, kTimerStatus);
    // A connection attempt may have started within the three seconds, and its progress text must
    // not be wiped.
    if (!connecting_) win::SetDlgItemText(hwnd_, IDC_MAIN_STATUS, "");
  }
}

void SessionDialog::CopyField(int field, bool wantId) {
  const std::string text = ItemText(hwnd_, field);
  std::string copy;
  if (wantId) {
    // The ID field may also show a status text or a list of addresses. Anything but digits and
    // spaces is refused, so a click copies an ID or nothing; the grouping spaces are taken out.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0 || c == ' '; }))
      return;
    for (char c : text)
      if (c != ' ') copy += c;
    if (copy.empty()) return;
  } else {
    // Only 4 to 8 letters and digits count as a password. The stars of a preset password fail the
    // character test, and so do notices that contain spaces.
    if (text.size() < 4 || text.size() > 8 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
      return;
    copy = text;
  }
  if (!win::OpenClipboard(hwnd_)) return;
  win::EmptyClipboard();
  const bool set = win::SetClipboardData(win::CF_TEXT, copy) != win::FALSE;
  win::CloseClipboard();
  // The copy has been made at this point; during an attempt just the notice is left out, as the
  // status line then belongs to the connection.
  if (!set || connecting_) return;
  win::SetDlgItemText(hwnd_, IDC_MAIN_STATUS, LoadUiString(wantId ? IDS_MAIN_ID_COPIED : IDS_MAIN_PASSWORD_COPIED).c_str());
  win::SetTimer(hwnd_, kTimerStatus, 3000);
}

namespace {
// A refusal of Connect: the box, and the same line on stderr for a start from a terminal. The
// partner field then has the keyboard again, for the corrected text.
void RefuseConnect(win::HWND owner, const std::string& text, const std::string& caption, win::UINT style) {
  std::fprintf(stderr, "Orvane: %s\n", text.c_str());
  win::MessageBox(owner, text.c_str(), caption.c_str(), style);
  if (owner == nullptr) return;
  // A disabled window cannot take the focus, so the owner is enabled before the field gets it.
  win::EnableWindow(owner, win::TRUE);
  if (HWND partner = win::GetDlgItem(owner, IDC_MAIN_PARTNER)) win::SetFocus(partner);
}
}  // namespace

void SessionDialog::Connect() {
  const win::UINT warning = win::MB_OK | win::MB_ICONWARNING | win::MB_TOPMOST | win::MB_SETFOREGROUND;
  if (connecting_) {
    win::MessageBox(hwnd_, LoadUiString(IDS_MAIN_ALREADY_CONNECTING).c_str(),
                    LoadUiString(IDS_MAIN_ALREADY_CONNECTING_CAPTION).c_str(), win::MB_OK | win::MB_ICONERROR);
    return;
  }
  // Set before any check, so a second Connect that arrives while a refusal box is open is turned
  // away. Each refusal below calls OnConnectFailed, which clears it again.
  connecting_ = true;
  const std::string typed = NormalisePartnerText(ItemText(hwnd_, IDC_MAIN_PARTNER));
  const std::string noConnection = LoadUiString(IDS_MAIN_NO_CONNECTION_CAPTION);
  if (typed.empty()) {
    RefuseConnect(hwnd_, LoadUiString(IDS_MAIN_ENTER_PARTNER), noConnection, warning);
    OnConnectFailed();
    return;
  }
  std::string host;
  int port = 0;
  std::string why;
  if (!ParseHostAndPort(typed, host, kMaxHostText, port, &why)) {
    // A port outside 1-65535 is named as such; any other fault gets the general form.
    const bool range = !why.empty() && why.rfind(LoadUiString(IDS_OPTIONS_BAD_PORT_TEXT), 0) != 0;
    RefuseConnect(hwnd_, range ? why : LoadUiString(IDS_MAIN_INVALID_SERVER), noConnection,
                  win::MB_OK | win::MB_ICONWARNING | win::MB_TOPMOST);
    OnConnectFailed();
    return;
  }
  mru_->AddItem(typed);
  FillPartnerField();
  // A gateway target is an ID and not a host name, so it goes on without name resolution and
  // without the check for this machine.
  if (!(server_->UseGateway() && StrovinClient::IsGatewayTarget(host))) {
    bool loopback = false;
    host = DottedAddress(host, loopback);
    // Only this program's own server is refused: another server on this machine is a partner.
    if (loopback && server_->IsListening() && port == server_->ListeningPort()) {
      RefuseConnect(hwnd_, LoadUiString(IDS_MAIN_ENTER_PARTNER), noConnection, warning);
      OnConnectFailed();
      return;
    }
  }
  host_ = host;
  port_ = port;
  std::fprintf(stderr, "Orvane: connecting to %s::%d\n", host.c_str(), port);
  EnableConnectControls(false);
  auto attempt = std::make_unique<Attempt>();
  Attempt* raw = attempt.get();
  // Held to the end of the function. It covers the hand-over options and the list, so EndSessions
  // cannot miss a thread that has started but is not yet in attempts_.
  std::lock_guard g(attemptsLock_);
  // Attempts that ended are joined here; the others run on.
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
  const vncProperties* settings = Settings();
  // The kind is read here and passed by value, so the new thread does not read settings that the
  // window may be changing.
  const int kind = settings != nullptr ? settings->User().connectionMode : kind_;
  // The move leaves handOver_ empty, so the options serve this one attempt. The pointer is null
  // for a normal Connect, and ConnectThread then uses the application's own options.
  std::shared_ptr<VNCOptions> options(std::move(handOver_));
  raw->thread = std::thread([this, raw, host, port, kind, options] {
    win::MSG msg{};
    win::PeekMessage(&msg, nullptr, 0, 0, win::PM_NOREMOVE);  // the queue, before anyone posts to it
    // Published after PeekMessage has created the queue. EndSessions takes a non-zero id as proof
    // that WM_QUIT can be delivered; in the other order the post could be lost and the join would
    // hang.
    raw->threadId = win::GetCurrentThreadId();
    ConnectThread(host, port, kind, options.get());
    raw->done = true;
  });
  attempts_.push_back(std::move(attempt));
}

void SessionDialog::ConnectThread(const std::string& host, int port, int kind, const VNCOptions* handOver) {
  VNCviewerApp32* app = app_ != nullptr ? app_ : dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance());
  if (app == nullptr) {
    // Without a viewer application there is nobody else to report the failure, so the controls are
    // given back from here.
    OnConnectFailed();
    return;
  }
  app->SetConnectionModeChoice(kind);
  const bool started = handOver != nullptr ? app->NewConnection(host, port, *handOver) : app->NewConnection(host, port);
  if (!started) return;
  // The session's windows belong to this thread, so their messages are pumped here. The call
  // returns when the loop ends, for instance on the WM_QUIT from EndSessions.
  RunSessionMessageLoop();
}

void SessionDialog::EndSessions() {
  std::vector<std::unique_ptr<Attempt>> attempts;
  {
    std::lock_guard g(attemptsLock_);
    // The list is taken out under the lock and joined outside it, so no thread is waited for while
    // the mutex is held.
    attempts.swap(attempts_);
  }
  if (attempts.empty()) return;
  VNCviewerApp* app = app_ != nullptr ? app_ : VNCviewerApp::Instance();
  if (app != nullptr) app->StopAllConnections();
  for (auto& a : attempts) {
    // Waits up to 500 * 10 ms = 5 seconds for a thread that has just started to publish its id;
    // without the id no WM_QUIT can be sent to it.
    for (int round = 0; round < 500 && a->threadId == 0 && !a->done; ++round)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!a->done && a->threadId != 0) win::PostThreadMessage(a->threadId, win::WM_QUIT, 0, 0);
    a->thread.join();
  }
}

void SessionDialog::ConnectToId(const std::string& given) {
  if (hwnd_ == nullptr) return;
  // An ID handed over in groups ("123 456 789") is one ID, not three words.
  const std::string text = NormalisePartnerText(given);
  // The text is read over the viewer application's options: what it does not name stays. The result
  // is this connection's only (a handed-over password must not answer later partners), but for its
  // quality preset, which later connections keep.
  VNCviewerApp32* app = app_ != nullptr ? app_ : dynamic_cast<VNCviewerApp32*>(VNCviewerApp::Instance());
  VNCOptions options = app != nullptr ? app->OptionsForSession() : VNCOptions{};
  options.ParseCommandString(text);
  if (app != nullptr) app->KeepCommandPreset(options);
  std::string partner = options.host;
  // Port 0 (none given) and the default port are left out of the field. Port 5901 on "host" shows
  // as "host::5901".
  if (options.port != 0 && options.port != kDefaultPort) partner += "::" + std::to_string(options.port);
  {
    // This scope has to end before the WM_COMMAND below. That message runs Connect on this same
    // thread, and Connect locks the same mutex, which is not recursive.
    std::lock_guard g(attemptsLock_);
    handOver_ = std::make_unique<VNCOptions>(options);
  }
  win::SetDlgItemText(hwnd_, IDC_MAIN_PARTNER, partner.c_str());
  const int setting = options.sessionKind == kKindFileTransferOnly ? 3
                      : options.sessionKind == kKindPresentation   ? 1
                                                                   : 2;
  kind_ = setting;
  // Changed before Connect runs, because Connect takes the kind from the settings when there are
  // any.
  if (vncProperties* settings = Settings()) settings->EditUser().connectionMode = setting;
  CheckKind(setting);
  win::SetForegroundWindow(hwnd_);
  // Sent, not posted: when it returns, Connect has either moved the options into its thread or
  // refused, so what is left over can be dropped below.
  win::SendMessage(hwnd_, win::WM_COMMAND, win::MAKEWPARAM(win::IDOK, win::BN_CLICKED), 0);
  std::lock_guard g(attemptsLock_);
  handOver_.reset();  // a Connect refused before its thread took them
}

void SessionDialog::InvitePartner(const std::string& subject, const std::string& text) {
  const StrovinClient* client = StrovinClient::Existing();
  // An invitation without an ID would be of no use to the partner, so the person is told that the
  // gateway connection is needed first.
  if (client == nullptr || client->GetNumericID() == 0) {
    win::MessageBox(hwnd_, LoadUiString(IDS_MAIN_INVITE_NEEDS_GATEWAY).c_str(), kInviteCaption,
                    win::MB_OK | win::MB_ICONWARNING | win::MB_TOPMOST);
    return;
  }
  std::string invitationSubject = subject, invitationText = text;
  // A text from the caller wins, then the one in the settings. If both are empty, the built-in
  // template is used as a complete address, with its own subject.
  if (invitationText.empty()) {
    if (const vncProperties* settings = Settings()) {
      invitationSubject = settings->User().invitationSubject;
      invitationText = settings->User().invitationText;
    }
  }
  const std::string address = invitationText.empty()
                                  ? LoadUiString(IDS_INVITATION_TEMPLATE)
                                  : "mailto:?subject=" + invitationSubject + "&body=" + invitationText;
  const std::string mail = WithId(address, client->OwnId());
  vnclog.Print(LL_ERROR, VNCLOG("invitation: %s"), mail.c_str());
  OpenWithShell(mail);
}

void SessionDialog::OnCommand(int id, int notification) {
  switch (id) {
    case win::IDOK:
      Connect();
      return;
    case win::IDCANCEL:
      // Closing is asked of the tray's window, which receives the same WM_CLOSE as from the
      // window's close button. Without a tray menu the command does nothing.
      if (vncMenu* tray = vncMenu::Instance()) win::PostMessage(tray->GetTrayWindow(), win::WM_CLOSE, 0, 0);
      return;
    case ID_MAIN_CLOSE:
      win::SendMessage(hwnd_, win::WM_COMMAND, win::IDCANCEL, 0);
      return;
    case IDC_MAIN_KIND_PRESENTATION:
    case IDC_MAIN_KIND_CONTROL:
    case IDC_MAIN_KIND_FILETRANSFER: {
      // The choice is kept both in kind_ and in the settings; Connect prefers the settings and
      // falls back to kind_.
      kind_ = id == IDC_MAIN_KIND_PRESENTATION ? 1 : id == IDC_MAIN_KIND_CONTROL ? 2 : 3;
      if (vncProperties* settings = Settings()) settings->EditUser().connectionMode = kind_;
      return;
    }
    case IDC_MAIN_ABORT:
      if (VNCviewerApp* app = app_ != nullptr ? app_ : VNCviewerApp::Instance()) app->CancelAllConnections();
      // Called directly after the cancel, so the controls come back without waiting for the
      // connection's thread to report.
      OnConnectFailed();
      return;
    case 2048:
      HideMainWindow();
      return;
    case IDC_MAIN_COPY_ID:
      CopyField(IDC_MAIN_ID, true);
      return;
    case IDC_MAIN_COPY_PASSWORD:
      CopyField(IDC_MAIN_PASSWORD, false);
      return;
    case IDC_MAIN_UNATTENDED:
      win::SendMessage(hwnd_, win::WM_COMMAND, ID_MAIN_HOST_MODE, 0);
      return;
    case ID_MAIN_HOST_MODE:
      if (vncProperties* settings = Settings()) settings->Show(5);
      return;
    case ID_MAIN_OPTIONS:
      if (vncProperties* settings = Settings()) settings->Show(0);
      return;
    case ID_MAIN_INVITE:
      InvitePartner();
      return;
    case ID_MAIN_ABOUT: {
      // Created on first use and kept until the program ends, so repeated commands use the same
      // box.
      static AboutBox about;
      about.Show();
      return;
    }
    case ID_MAIN_WEBSITE:
      OpenWithShell(LoadUiString(kWebsiteString));
      return;
    case 41065:
    case 1208:
      OpenWithShell(LoadUiString(kHomeString));
      return;
    case ID_MAIN_WEB_HELP:
      OpenWithShell(LoadUiString(kHelpString));
      return;
    case ID_MAIN_TELL_A_FRIEND:
      OpenWithShell(LoadUiString(kTellAFriendString));
      return;
    case IDC_LUMARO_LINK:
      // The product's fixed address, never the control's text.
      if (notification == win::STN_CLICKED) OpenWithShell(LoadUiString(kWebsiteString));
      return;
    case 41086:
      if (const StrovinClient* client = StrovinClient::Existing()) client->ShowGatewayOptions();
      return;
    case 41088:
      if (const StrovinClient* client = StrovinClient::Existing()) client->ShowGatewayStatus();
      return;
    default:
      return;
  }
}

win::LONG_PTR SessionDialog::DialogProc(HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<SessionDialog*>(lParam);
    // The object's address comes with WM_INITDIALOG and is kept in the window. Messages that
    // arrive earlier find null there and get the default handling.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    if (dialog != nullptr) dialog->OnInitDialog(hwnd);
    return win::FALSE;  // the focus stays where the dialog put it
  }
  auto* dialog = reinterpret_cast<SessionDialog*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (dialog == nullptr) return win::FALSE;
  switch (message) {
    case win::WM_ERASEBKGND:
      PaintBackground(hwnd, reinterpret_cast<win::HDC>(wParam), dialog->lumaro_);
      // For most messages a dialog procedure's return value only says whether the message was
      // handled; the real result goes through DWLP_MSGRESULT. The WM_CTLCOLOR group below is an
      // exception, where the brush is returned directly.
      win::SetWindowLongPtr(hwnd, win::DWLP_MSGRESULT, win::TRUE);
      return win::TRUE;
    case win::WM_SETCURSOR:
      // The link shows the hand.
      if (reinterpret_cast<HWND>(wParam) != win::GetDlgItem(hwnd, IDC_LUMARO_LINK)) return win::FALSE;
      win::SetCursor(win::LoadCursor(nullptr, win::IDC_HAND));
      win::SetWindowLongPtr(hwnd, win::DWLP_MSGRESULT, win::TRUE);
      return win::TRUE;
    case win::WM_CTLCOLOREDIT:
    case win::WM_CTLCOLORLISTBOX:
    case win::WM_CTLCOLORBTN:
    case win::WM_CTLCOLORSTATIC:
      return reinterpret_cast<win::LONG_PTR>(ControlColour(reinterpret_cast<HWND>(lParam),
                                                           reinterpret_cast<win::HDC>(wParam), message, dialog->lumaro_));
    case win::WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const win::DRAWITEMSTRUCT*>(lParam);
      if (item == nullptr || item->CtlType != win::ODT_BUTTON) return win::FALSE;
      DrawButton(hwnd, *item, dialog->lumaro_);
      return win::TRUE;
    }
    case win::WM_COMMAND:
      dialog->OnCommand(win::LOWORD(wParam), win::HIWORD(wParam));
      return win::TRUE;
    case win::WM_TIMER:
      dialog->OnTimer(wParam);
      return win::TRUE;
    case win::WM_CLOSE:
      // In host or RC mode the close button just hides the window and the program goes on running;
      // otherwise the request goes to the tray's window.
      if (dialog->HostOrRcMode()) {
        dialog->HideMainWindow();
      } else if (vncMenu* tray = vncMenu::Instance()) {
        win::PostMessage(tray->GetTrayWindow(), win::WM_CLOSE, 0, 0);
      }
      return win::TRUE;
    case win::WM_SYSCOMMAND:
      // Windows uses the low four bits of the command internally, so they are masked out before
      // the comparison.
      if ((wParam & 0xFFF0) == win::SC_MINIMIZE && dialog->HostOrRcMode()) {
        dialog->HideMainWindow();
        return win::TRUE;
      }
      return win::FALSE;
    case kMsgHideSelf:
      dialog->HideMainWindow();
      return win::TRUE;
    case kMsgConnectFailed:
      dialog->EnableConnectControls(true);
      win::SetDlgItemText(hwnd, IDC_MAIN_STATUS, "");
      if (IsRcMode()) dialog->HideMainWindow();
      return win::TRUE;
    case kMsgViewerConnected:
      dialog->EnableConnectControls(true);
      win::SetDlgItemText(hwnd, IDC_MAIN_STATUS, "");
      dialog->MinimizeMainWindow();
      return win::TRUE;
    case kMsgSessionEnded:
      dialog->RestoreMainWindowIfIdle();
      return win::TRUE;
    case kMsgMinimizeSelf:
      dialog->MinimizeMainWindow();
      return win::TRUE;
    case kMsgStatusText: {
      std::string text;
      {
        std::lock_guard g(dialog->statusLock_);
        text = dialog->pendingStatus_;
      }
      // Checked again here, because the attempt may have ended between the post and this message,
      // and a late text would then stay in the status line.
      if (dialog->connecting_) win::SetDlgItemText(hwnd, IDC_MAIN_STATUS, text.c_str());
      return win::TRUE;
    }
    case win::WM_DESTROY:
      win::KillTimer(hwnd, kTimerStatus);
      win::KillTimer(hwnd, kTimerGateway);
      win::KillTimer(hwnd, kTimerBalloon);
      // DeleteHandle leaves each handle null, so painting after this point selects no deleted
      // font, and a later dialog starts from empty handles.
      for (win::HFONT* font : {&g_look.heading, &g_look.caption, &g_look.idBig, &g_look.idStatus, &g_look.password,
                               &g_look.partner, &g_look.button})
        DeleteHandle(*font);
      for (win::HBRUSH* brush : {&g_look.blue, &g_look.paleBlueGrey, &g_look.white, &g_look.light}) DeleteHandle(*brush);
      DeleteHandle(g_look.logo);
      if (win::HMENU menu = win::GetMenu(hwnd)) {
        // The menu is taken off the window before it is destroyed; otherwise the window would
        // destroy the same menu again with itself.
        win::SetMenu(hwnd, nullptr);
        win::DestroyMenu(menu);
      }
      // The server's window and g_currentWindow are cleared only if they still name this window,
      // so a newer dialog that has registered itself keeps its entry.
      if (dialog->server_->MainWindow() == hwnd) dialog->server_->SetMainWindow(nullptr);
      // From here on the methods that test hwnd_ return without doing anything, and the destructor
      // does not destroy the window a second time.
      dialog->hwnd_ = nullptr;
      {
        win::HWND self = hwnd;
        g_currentWindow.compare_exchange_strong(self, nullptr);
      }
      win::EndDialog(hwnd, 0);
      return win::FALSE;
    default:
      return win::FALSE;
  }
}
