// The boxes of the service, the installation and the unattended-access switch, laid out as the
// platform lays out a message box: caption "Orvane", the icon, the text wrapped, one OK button.
#include <algorithm>
#include <string>
#include <vector>

#include "morvex/uiHelpers.h"
#include "res/resource.h"
#include "tests/screens/Screens.h"
#include "win/gdi/DcAttributes.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/Shapes.h"
#include "win/gdi/Text.h"
#include "win/res/Templates.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

constexpr short kTextWidth = 200;  // dialog units
// An estimate, not a measurement: a dialog unit is a quarter of the average character width, so
// 200 units hold about 50 characters, and 46 leaves some reserve.
constexpr std::size_t kCharsPerLine = 46;
constexpr short kLineHeight = 9;

// One box to draw: the picture's name, the id of its string, which is loaded anew for the current
// language, and the choice of icon.
struct BoxPicture {
  const char* name;
  win::UINT text;
  bool warning;  // else information
};

const BoxPicture kBoxes[] = {
    {"service_box_admin_needed", IDS_SERVICE_ADMIN_NEEDED, true},
    {"service_box_needs_password", IDS_SERVICE_NEEDS_PASSWORD, true},
    {"service_box_takes_over", IDS_SERVICE_TAKES_OVER, false},
    {"service_box_install_failed", IDS_SERVICE_INSTALL_FAILED, true},
    {"service_box_create_failed", IDS_SERVICE_CREATE_FAILED, true},
    {"service_box_start_failed", IDS_SERVICE_START_FAILED, true},
    {"service_box_manager_failed", IDS_SERVICE_MANAGER_FAILED, true},
    {"service_box_registered", IDS_SERVICE_REGISTERED, true},
    {"service_box_installed", IDS_SERVICE_INSTALLED, false},
};

// Lines the text takes at the box's width: its own line breaks, then words wrapped.
short LineCount(const std::string& text) {
  // Each line is wrapped greedily by character count. An empty line still counts as one, so empty
  // text gives 1 and a trailing line break adds a line.
  short lines = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t used = 0;
    short wrapped = 1;
    std::size_t word = 0;
    while (word < line.size()) {
      std::size_t next = line.find(' ', word);
      if (next == std::string::npos) next = line.size();
      // The space after the word is counted with it. With 40 characters used, a six-letter word
      // needs 7, and 47 exceeds 46, so it moves to the next line.
      const std::size_t length = next - word + 1;
      // The check for used > 0 keeps a word longer than the limit from opening a second line when
      // it already stands at the start of one.
      if (used > 0 && used + length > kCharsPerLine) {
        ++wrapped;
        used = 0;
      }
      used += length;
      word = next + 1;
    }
    lines += wrapped;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// BoxProc gets no data of its own, so the scene passes the icon choice here. It must be set before
// the box is created and stay unchanged until the picture is taken.
bool g_warning = true;

// The icon: a yellow triangle with "!" or a blue disc with "i", drawn over the dialog's face.
win::INT_PTR BoxProc(win::HWND hwnd, win::UINT message, win::WPARAM, win::LPARAM) {
  if (message == win::WM_INITDIALOG) return win::TRUE;
  // FALSE leaves the other messages to the dialog's default handling.
  if (message != win::WM_PAINT) return win::FALSE;
  win::PAINTSTRUCT paint;
  win::HDC dc = win::BeginPaint(hwnd, &paint);
  win::RECT face;
  win::GetClientRect(hwnd, &face);
  // This procedure takes over the whole paint, so it has to fill the background before the icon is
  // drawn.
  win::FillRect(dc, face, win::GetSysColorBrush(win::COLOR_BTNFACE));
  const int x = 14, y = 14, size = 32;
  win::HBRUSH brush = win::CreateSolidBrush(g_warning ? win::RGB(0xF2, 0xC0, 0x1E) : win::RGB(0x1E, 0x6F, 0xC8));
  win::HPEN pen = win::CreatePen(0, 1, g_warning ? win::RGB(0x80, 0x60, 0x00) : win::RGB(0x10, 0x3C, 0x70));
  win::HGDIOBJ oldBrush = win::SelectObject(dc, brush);
  win::HGDIOBJ oldPen = win::SelectObject(dc, pen);
  if (g_warning) {
    // With x = y = 14 and size = 32 the tip is at (30,14) and the base runs from (14,44) to
    // (46,44).
    const win::POINT triangle[] = {{x + size / 2, y}, {x + size, y + size - 2}, {x, y + size - 2}};
    win::Polygon(dc, triangle, 3);
  } else {
    win::Ellipse(dc, x, y, x + size, y + size);
  }
  // The previous brush and pen go back first, because an object must not be deleted while it is
  // selected.
  win::SelectObject(dc, oldBrush);
  win::SelectObject(dc, oldPen);
  win::DeleteObject(brush);
  win::DeleteObject(pen);
  // Keeps the letter's background from painting a rectangle over the icon.
  win::SetBkMode(dc, win::TRANSPARENT);
  win::SetTextColor(dc, g_warning ? win::RGB(0, 0, 0) : win::RGB(0xFF, 0xFF, 0xFF));
  // The "!" starts two pixels lower than the "i", where the triangle is wider.
  win::RECT mark{x, y + (g_warning ? 8 : 6), x + size, y + size};
  win::DrawText(dc, g_warning ? "!" : "i", 1, &mark, win::DT_CENTER | win::DT_TOP | win::DT_SINGLELINE);
  win::EndPaint(hwnd, &paint);
  return win::TRUE;
}

}  // namespace

HALVEK_SCREEN(service_boxes) {
  for (const BoxPicture& box : kBoxes) {
    const std::string text = LoadUiString(box.text);
    // Text shorter than two lines still gets the height of two, which leaves room beside the icon.
    // Three lines give 27 units, so the button starts at 10 + 27 + 10 = 47 and the box is 47 + 14
    // + 8 = 69 high.
    const short textHeight = static_cast<short>(std::max<short>(LineCount(text), 2) * kLineHeight);
    const short buttonY = static_cast<short>(10 + textHeight + 10);
    // The 38 units on the left are the icon's column. The sum is 248, which puts the 50-unit
    // button at 188 and leaves a margin of 10 on its right.
    const short width = static_cast<short>(38 + kTextWidth + 10);
    const win::DialogItemTemplate items[] = {
        {"STATIC", -1, win::WS_VISIBLE | win::SS_LEFT, 0, 38, 10, kTextWidth, textHeight, {text, text}},
        {"BUTTON", win::IDOK, win::WS_VISIBLE | win::WS_TABSTOP | win::BS_DEFPUSHBUTTON, 0,
         static_cast<short>(width - 60), buttonY, 50, 14, {"OK", "Aceptar"}},
    };
    const win::DialogTemplate dialog{0,      win::WS_POPUP | win::WS_CAPTION | win::WS_SYSMENU | win::DS_MODALFRAME,
                                     0,      0,
                                     0,      width,
                                     static_cast<short>(buttonY + 14 + 8),
                                     {"Orvane", "Orvane"},
                                     "MS Shell Dlg",
                                     8,
                                     items};
    g_warning = box.warning;
    win::HWND hwnd = win::CreateDialogIndirectParam(dialog, nullptr, &BoxProc, 0);
    if (hwnd == nullptr) continue;
    win::ShowWindow(hwnd, win::SW_SHOW);
    ctx.Capture(hwnd, box.name);
    win::DestroyWindow(hwnd);
  }
}
