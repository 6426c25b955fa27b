// The connection settings dialogs: the full one (278, with the status page), the session panel's
// reduced one (1097) and the custom display settings (281). One procedure serves 278 and 1097;
// controls a template lacks are skipped.
#include <algorithm>
#include <cstdio>
#include <string>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "vncviewer/VNCOptions.h"
#include "win/display/Cursor.h"
#include "win/display/Monitors.h"
#include "win/ui/Attention.h"
#include "win/ui/CommonControls.h"
#include "win/ui/Dialog.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace {

// WM_TIMER compares its wParam with this id and WM_DESTROY stops the timer by it.
constexpr win::UINT_PTR kHelpTimer = 11;
// The help line follows the mouse by polling, five times a second.
constexpr win::UINT kHelpPeriodMs = 200;
constexpr std::size_t kHelpLineMax = 511;

struct HelpEntry {
  int control;
  win::UINT text;
};
// The server scale field and its label share one text, so hovering over either shows the same
// help. Entries whose control the template lacks are passed over in InitSettings.
constexpr HelpEntry kHelpTexts[] = {
    {IDC_OPT_PRESET, IDS_HELP_PRESET},
    {IDC_OPT_SERVER_SCALE, IDS_HELP_SERVER_SCALE},
    {IDC_OPT_SERVER_SCALE_LABEL, IDS_HELP_SERVER_SCALE},
    {IDC_OPT_VIEWONLY, IDS_HELP_VIEW_ONLY},
    {IDC_OPT_DISABLE_INPUT, IDS_HELP_DISABLE_INPUT},
    {IDC_OPT_BLACK_SCREEN, IDS_HELP_BLACK_SCREEN},
    {IDC_OPT_CLIENT_SCALING, IDS_HELP_CLIENT_SCALING},
    {IDC_OPT_AUTOSCALING, IDS_HELP_AUTOSCALING},
    {IDC_OPT_REMOTE_CURSOR, IDS_HELP_REMOTE_CURSOR},
    {IDC_OPT_CONSTANT_SCALING, IDS_HELP_CONSTANT_SCALING},
};

// The order is that of the kPreset constants, because the list index is stored as the preset
// without translation: index 2 is kPresetSpeed.
constexpr win::UINT kPresetTexts[] = {IDS_PRESET_AUTOMATIC, IDS_PRESET_QUALITY, IDS_PRESET_SPEED, IDS_PRESET_CUSTOM};
// The list index is the compression choice itself, so the order must match the cases 0 to 4 of
// Compression2Encoding.
constexpr win::UINT kCompressionTexts[] = {IDS_COMPRESSION_MAXIMUM, IDS_COMPRESSION_HIGH, IDS_COMPRESSION_MEDIUM,
                                           IDS_COMPRESSION_LOW, IDS_COMPRESSION_NONE};
// Labels drawn as headings: the section titles and the hover help line.
constexpr int kHeadingLabels[] = {IDC_OPT_HEADING_QUALITY, IDC_OPT_HEADING_PARTNER, IDC_OPT_HEADING_SCALING,
                                  IDC_OPT_HEADING_STATUS, IDC_OPT_HELP};
// The slider runs against the colour mode: mode = 3 - position. Position 3 is mode 0 (full
// colour), position 2 is mode 1 (256 colours) and position 0 is mode 3 (8 colours).
constexpr int kColourPositions = 3;  // slider positions 0..3: 8, 64, 256 colours, full colour

// The state of one running settings dialog.
struct SettingsDialog {
  // The object refers to the caller's options and does not own them; they must outlive the dialog.
  explicit SettingsDialog(VNCOptions& o) : options(o), custom(o) {}
  VNCOptions& options;
  VNCOptions custom;  // what the custom settings dialog confirmed, stored on OK
  // While this is false, StoreSettings ignores the custom copy and the custom dialog starts from
  // the options themselves.
  bool customConfirmed = false;
  // The help line as last written, so that ShowHelp can tell whether anything changed.
  std::string shownHelp;
};

// Templates 278 and 1097 do not hold the same controls, so code shared by both asks this before it
// touches or reads one.
bool Has(win::HWND dialog, int id) { return win::GetDlgItem(dialog, id) != nullptr; }

void Enable(win::HWND dialog, int id, bool on) {
  if (win::HWND control = win::GetDlgItem(dialog, id)) win::EnableWindow(control, on ? win::TRUE : win::FALSE);
}

void Check(win::HWND dialog, int id, bool on) {
  if (Has(dialog, id)) win::CheckDlgButton(dialog, id, on ? win::BST_CHECKED : win::BST_UNCHECKED);
}

bool Checked(win::HWND dialog, int id) { return win::IsDlgButtonChecked(dialog, id) == win::BST_CHECKED; }

void SetText(win::HWND dialog, int id, const std::string& text) {
  if (Has(dialog, id)) win::SetDlgItemText(dialog, id, text.c_str());
}

std::string EncodingText(int encoding) {
  switch (encoding) {
    case rfb::RawEncoding: return LoadUiString(IDS_ENCODING_RAW);
    case rfb::HextileEncoding: return LoadUiString(IDS_ENCODING_HEXTILE);
    case rfb::TightEncoding: return LoadUiString(IDS_ENCODING_TIGHT);
    case rfb::ZRLEEncoding: return LoadUiString(IDS_ENCODING_ZRLE);
    default: return LoadUiString(IDS_STATUS_UNKNOWN);
  }
}

// Names only the modes the colour slider can give; modes 4 to 6 show as unknown.
std::string ColoursText(int colourMode) {
  switch (colourMode) {
    case 0: return LoadUiString(IDS_STATUS_MAXIMUM_COLOURS);
    case 1: return "256";
    case 2: return "64";
    case 3: return "8";
    default: return LoadUiString(IDS_STATUS_UNKNOWN);
  }
}

std::string BytesText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " " + LoadUiString(IDS_STATUS_BYTES);
  // Whole units, rounded down: 1023 is still shown in bytes, 1024 and 2047 both as "1 K".
  return std::to_string(bytes / 1024) + " K";
}

void FillStatus(win::HWND dialog, const VNCOptions& o) {
  SetText(dialog, IDC_OPT_STATUS_PEER, o.statusPeer);
  SetText(dialog, IDC_OPT_STATUS_ENCODING, EncodingText(o.preferredEncoding));
  char line[96];
  // A width or height of 0 means that no size was stored yet, as both start at 0.
  if (o.statusWidth == 0 || o.statusHeight == 0) {
    SetText(dialog, IDC_OPT_STATUS_GEOMETRY, LoadUiString(IDS_STATUS_UNKNOWN));
  } else {
    std::snprintf(line, sizeof line, "%d x %d x %d", o.statusWidth, o.statusHeight, o.statusDepth);
    SetText(dialog, IDC_OPT_STATUS_GEOMETRY, line);
  }
  SetText(dialog, IDC_OPT_STATUS_COLOURS, ColoursText(o.colourMode));
  SetText(dialog, IDC_OPT_STATUS_READ, BytesText(o.statusBytesRead));
  SetText(dialog, IDC_OPT_STATUS_SENT, BytesText(o.statusBytesWritten));
  // The buffer may still hold the geometry; emptied, it leaves the rate blank when none is shown.
  line[0] = '\0';
  // The highest rate decides: while it is 0 nothing has been measured. Rates of 120, 40, 90 and
  // 200 give "120 (40/90/200)".
  if (o.statusRates[3] != 0) {
    std::snprintf(line, sizeof line, "%d (%d/%d/%d)", o.statusRates[0], o.statusRates[1], o.statusRates[2],
                  o.statusRates[3]);
  }
  SetText(dialog, IDC_OPT_STATUS_RATE, line);
}

// The scaling controls follow their switches: 2102 enables the radio pair, 2104 the percentage.
void EnableScaling(win::HWND dialog) {
  // The state is read from the check boxes and not from the options, so the boxes must be set
  // before this is called.
  const bool client = Checked(dialog, IDC_OPT_CLIENT_SCALING);
  Enable(dialog, IDC_OPT_AUTOSCALING, client);
  Enable(dialog, IDC_OPT_CONSTANT_SCALING, client);
  // The percentage needs both switches: with client scaling off it is disabled even while constant
  // scaling is still marked.
  const bool constant = client && Checked(dialog, IDC_OPT_CONSTANT_SCALING);
  Enable(dialog, IDC_OPT_SCALE_PERCENT, constant);
  Enable(dialog, IDC_OPT_PERCENT_SIGN, constant);
}

void EnableCustomButton(win::HWND dialog) {
  // Reads the list's current selection, so it must run after the selection is set. With nothing
  // selected the result is no preset and the button is disabled.
  const win::LRESULT preset = win::SendDlgItemMessage(dialog, IDC_OPT_PRESET, win::CB_GETCURSEL, 0, 0);
  Enable(dialog, IDC_OPT_CUSTOM, preset == kPresetCustom);
}

void ShowHelp(win::HWND dialog, SettingsDialog& d) {
  win::POINT at{};
  // The cursor comes in screen coordinates and the child lookup needs the dialog's own; if either
  // step fails, the line keeps its text until the next tick.
  if (!win::GetCursorPos(&at) || !win::ScreenToClient(dialog, &at)) return;
  const win::HWND under = win::ChildWindowFromPointDeep(dialog, at);
  const auto found = under != nullptr ? d.options.helpTexts.find(under) : d.options.helpTexts.end();
  // Over a control without help, or over none, the text is empty, which clears the line.
  const std::string text = found != d.options.helpTexts.end() ? found->second.substr(0, kHelpLineMax) : "";
  // Most ticks find the mouse where it was; leaving here spares the label a needless redraw.
  if (text == d.shownHelp) return;
  d.shownHelp = text;
  SetText(dialog, IDC_OPT_HELP, text);
}

win::LONG_PTR CustomDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    // Later messages do not carry the pointer, so it is kept with the window. Both callers pass a
    // copy of their own, which makes it harmless to write to on OK.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    const auto* o = reinterpret_cast<const VNCOptions*>(lParam);
    for (win::UINT text : kCompressionTexts) {
      // The loaded string is a temporary that lives until this call returns, long enough because
      // the message is sent and not posted.
      win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COMPRESSION, win::CB_ADDSTRING, 0,
                              reinterpret_cast<win::LPARAM>(LoadUiString(text).c_str()));
    }
    // A choice outside 0 to 4 is shown as the nearest entry, so the list has a selection.
    win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COMPRESSION, win::CB_SETCURSEL,
                            static_cast<win::WPARAM>(std::clamp(o->compressionChoice, 0, 4)), 0);
    win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COLOURS, win::TBM_SETRANGE, win::TRUE,
                            win::MAKELPARAM(0, kColourPositions));
    // Colour modes above 3 have no position of their own: mode 5 gives -2, which the clamp brings
    // to 0.
    win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COLOURS, win::TBM_SETPOS, win::TRUE,
                            std::clamp(kColourPositions - o->colourMode, 0, kColourPositions));
    Check(hwnd, IDC_CUSTOM_WALLPAPER, o->removeWallpaper);
    CentreWindowOnWorkArea(hwnd);
    return win::TRUE;
  }
  auto* o = reinterpret_cast<VNCOptions*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  // Messages can arrive before WM_INITDIALOG has stored the pointer; they get the default
  // handling.
  if (o == nullptr) return 0;
  // The shared dialog look sees each message first, and what it handles goes no further.
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      if (win::LOWORD(wParam) == win::IDOK) {
        const win::LRESULT choice = win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COMPRESSION, win::CB_GETCURSEL, 0, 0);
        // Without a selection the old choice stays, so CB_ERR cannot end up in the options.
        if (choice != win::CB_ERR) o->compressionChoice = static_cast<int>(choice);
        o->colourMode =
            kColourPositions - static_cast<int>(win::SendDlgItemMessage(hwnd, IDC_CUSTOM_COLOURS, win::TBM_GETPOS, 0, 0));
        o->removeWallpaper = Checked(hwnd, IDC_CUSTOM_WALLPAPER);
        win::EndDialog(hwnd, win::IDOK);
        return win::TRUE;
      }
      if (win::LOWORD(wParam) == win::IDCANCEL) {
        win::EndDialog(hwnd, win::IDCANCEL);
        return win::TRUE;
      }
      return 0;
    case win::WM_CLOSE:
      win::EndDialog(hwnd, win::IDCANCEL);
      return win::TRUE;
    default:
      return 0;
  }
}

void InitSettings(win::HWND hwnd, SettingsDialog& d) {
  const VNCOptions& o = d.options;
  if (Has(hwnd, IDC_OPT_PRESET)) {
    for (win::UINT text : kPresetTexts) {
      win::SendDlgItemMessage(hwnd, IDC_OPT_PRESET, win::CB_ADDSTRING, 0,
                              reinterpret_cast<win::LPARAM>(LoadUiString(text).c_str()));
    }
    win::SendDlgItemMessage(hwnd, IDC_OPT_PRESET, win::CB_SETCURSEL,
                            static_cast<win::WPARAM>(std::clamp(o.preset, kPresetAutomatic, kPresetCustom)), 0);
    // Must follow the selection above, which it reads back.
    EnableCustomButton(hwnd);
  }
  Check(hwnd, IDC_OPT_VIEWONLY, o.viewOnly);
  Check(hwnd, IDC_OPT_DISABLE_INPUT, o.disableRemoteInput);
  Check(hwnd, IDC_OPT_BLACK_SCREEN, o.blackScreen);
  // Blanking the partner's screen is offered only while its input is locked; the click on
  // IDC_OPT_DISABLE_INPUT keeps to the same rule. A template without that box leaves this control
  // as it is.
  if (Has(hwnd, IDC_OPT_DISABLE_INPUT)) Enable(hwnd, IDC_OPT_BLACK_SCREEN, o.disableRemoteInput);
  if (Has(hwnd, IDC_OPT_SERVER_SCALE)) win::SetDlgItemInt(hwnd, IDC_OPT_SERVER_SCALE, o.serverScale, win::FALSE);
  Check(hwnd, IDC_OPT_CLIENT_SCALING, o.clientScaling);
  Check(hwnd, IDC_OPT_AUTOSCALING, o.autoScale);
  // The two radio buttons show one flag, so StoreSettings reads back only the autoscaling one.
  Check(hwnd, IDC_OPT_CONSTANT_SCALING, !o.autoScale);
  if (Has(hwnd, IDC_OPT_SCALE_PERCENT)) win::SetDlgItemInt(hwnd, IDC_OPT_SCALE_PERCENT, o.scalePercent, win::FALSE);
  // Comes after the three scaling checks, because it takes the state from the controls.
  if (Has(hwnd, IDC_OPT_CLIENT_SCALING)) EnableScaling(hwnd);
  Check(hwnd, IDC_OPT_REMOTE_CURSOR, !o.remoteCursorShapes);
  FillStatus(hwnd, o);

  // The map is keyed by window handle, and handles from an earlier dialog mean nothing in this
  // one.
  d.options.helpTexts.clear();
  for (const HelpEntry& h : kHelpTexts) {
    if (win::HWND control = win::GetDlgItem(hwnd, h.control)) d.options.helpTexts[control] = LoadUiString(h.text);
  }
  for (int id : kHeadingLabels) {
    if (win::HWND label = win::GetDlgItem(hwnd, id)) {
      // The label's own procedure is saved in its user data before HeadingLabelProc replaces it,
      // so it can be found from the first message the new procedure gets.
      win::SetWindowLongPtr(label, win::GWLP_USERDATA, win::GetWindowLongPtr(label, win::GWLP_WNDPROC));
      win::SetWindowLongPtr(label, win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&HeadingLabelProc));
    }
  }
  win::SetTimer(hwnd, kHelpTimer, kHelpPeriodMs);
  CentreWindowOnWorkArea(hwnd);
  win::SetWindowLongPtr(hwnd, win::GWL_EXSTYLE, win::GetWindowLongPtr(hwnd, win::GWL_EXSTYLE) | win::WS_EX_TOPMOST);
  win::SetForegroundWindow(hwnd);
}

// OK: the choices into the options, then the scale and the preset's derived values.
void StoreSettings(win::HWND hwnd, SettingsDialog& d) {
  VNCOptions& o = d.options;
  // Each option is read only if its control exists; one that the reduced template does not show
  // keeps its value instead of being taken as switched off.
  if (Has(hwnd, IDC_OPT_PRESET)) {
    const win::LRESULT preset = win::SendDlgItemMessage(hwnd, IDC_OPT_PRESET, win::CB_GETCURSEL, 0, 0);
    if (preset != win::CB_ERR) o.preset = static_cast<int>(preset);
  }
  if (Has(hwnd, IDC_OPT_VIEWONLY)) o.viewOnly = Checked(hwnd, IDC_OPT_VIEWONLY);
  if (Has(hwnd, IDC_OPT_DISABLE_INPUT)) o.disableRemoteInput = Checked(hwnd, IDC_OPT_DISABLE_INPUT);
  if (Has(hwnd, IDC_OPT_BLACK_SCREEN)) o.blackScreen = Checked(hwnd, IDC_OPT_BLACK_SCREEN);
  win::BOOL translated = win::FALSE;
  if (Has(hwnd, IDC_OPT_SERVER_SCALE)) {
    const win::UINT scale = win::GetDlgItemInt(hwnd, IDC_OPT_SERVER_SCALE, &translated, win::FALSE);
    // Text that is no number leaves the old scale. The cap keeps the conversion to int in range,
    // and NormaliseScale then decides: 3 stays 3, while 12 becomes 1.
    if (translated) o.serverScale = static_cast<int>(std::min<win::UINT>(scale, 1000));
  }
  if (Has(hwnd, IDC_OPT_CLIENT_SCALING)) o.clientScaling = Checked(hwnd, IDC_OPT_CLIENT_SCALING);
  if (Has(hwnd, IDC_OPT_AUTOSCALING)) o.autoScale = Checked(hwnd, IDC_OPT_AUTOSCALING);
  if (Has(hwnd, IDC_OPT_SCALE_PERCENT)) {
    // A percentage of 0 is taken as 100 %.
    const win::UINT percent = win::GetDlgItemInt(hwnd, IDC_OPT_SCALE_PERCENT, &translated, win::FALSE);
    // Capped at 10000, which NormaliseScale turns into 100/1 when constant scaling is on.
    if (translated) o.scalePercent = percent == 0 ? 100 : static_cast<int>(std::min<win::UINT>(percent, 10000));
  }
  if (Has(hwnd, IDC_OPT_REMOTE_CURSOR)) o.SetCursorOption(Checked(hwnd, IDC_OPT_REMOTE_CURSOR));
  // Must precede ApplyQuickOption. If the user confirmed custom values but then chose the quality
  // preset, that call replaces them with choice 2, colour mode 0 and the wallpaper kept; only the
  // custom preset lets them stand.
  if (d.customConfirmed) {
    o.compressionChoice = d.custom.compressionChoice;
    o.colourMode = d.custom.colourMode;
    o.removeWallpaper = d.custom.removeWallpaper;
  }
  o.NormaliseScale();
  o.ApplyQuickOption();
}

win::LONG_PTR SettingsDialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    // The pointer is stored first, so messages that the setup itself causes already find the
    // state.
    InitSettings(hwnd, *reinterpret_cast<SettingsDialog*>(lParam));
    return win::TRUE;
  }
  auto* d = reinterpret_cast<SettingsDialog*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  if (d == nullptr) return 0;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND: {
      const int id = win::LOWORD(wParam);
      const win::WORD code = win::HIWORD(wParam);
      switch (id) {
        case IDC_OPT_PRESET:
          if (code == win::CBN_SELCHANGE) EnableCustomButton(hwnd);
          return win::TRUE;
        case IDC_OPT_CUSTOM: {
          if (code != win::BN_CLICKED) return 0;
          // Works on a copy, so cancelling changes nothing. Opened a second time, the dialog
          // starts from what was last confirmed and not from the stored options.
          VNCOptions custom = d->customConfirmed ? d->custom : d->options;
          if (win::DialogBoxParam(&res::Module(), kOptionsDialogCustom, hwnd, &CustomDialogProc,
                                  reinterpret_cast<win::LPARAM>(&custom)) == win::IDOK) {
            // The copy keeps its colour mode and wallpaper; the preset gives the encoding.
            custom.preset = kPresetCustom;
            // With the custom preset this only turns the chosen compression into encoding and
            // levels. The result waits in the dialog's state until OK stores it.
            custom.ApplyQuickOption();
            d->custom = custom;
            d->customConfirmed = true;
          }
          return win::TRUE;
        }
        case IDC_OPT_DISABLE_INPUT:
          // Only the availability changes here; the mark in the black screen box stays.
          Enable(hwnd, IDC_OPT_BLACK_SCREEN, Checked(hwnd, IDC_OPT_DISABLE_INPUT));
          return win::TRUE;
        case IDC_OPT_CLIENT_SCALING:
        case IDC_OPT_AUTOSCALING:
        case IDC_OPT_CONSTANT_SCALING:
          EnableScaling(hwnd);
          return win::TRUE;
        case win::IDOK:
          // The choices are read from the controls, so this must happen while the dialog still
          // exists.
          StoreSettings(hwnd, *d);
          win::EndDialog(hwnd, win::IDOK);
          return win::TRUE;
        case win::IDCANCEL:
          win::EndDialog(hwnd, win::IDCANCEL);
          return win::TRUE;
        default:
          return 0;
      }
    }
    case win::WM_CLOSE:
      win::EndDialog(hwnd, win::IDCANCEL);
      return win::TRUE;
    case win::WM_TIMER:
      if (wParam == kHelpTimer) ShowHelp(hwnd, *d);
      return win::TRUE;
    case win::WM_DESTROY:
      win::KillTimer(hwnd, kHelpTimer);
      // The handles used as keys end with the window. The state itself is still there, as it lives
      // in ShowDialog until the modal call returns.
      d->options.helpTexts.clear();
      return 0;
    default:
      return 0;
  }
}

win::BOOL FindPrimaryWork(win::HMONITOR monitor, win::HDC, win::RECT*, win::LPARAM data) {
  win::MONITORINFOEX info;
  // A monitor that gives no information is passed over and the enumeration goes on.
  if (!win::GetMonitorInfo(monitor, &info)) return win::TRUE;
  auto* work = reinterpret_cast<win::RECT*>(data);
  // The first monitor found serves as a stand-by while the area is still empty; the primary one
  // replaces it whenever it comes.
  if ((info.dwFlags & win::MONITORINFOF_PRIMARY) != 0 || work->right <= work->left) *work = info.rcWork;
  // FALSE ends the enumeration once the primary monitor is found.
  return (info.dwFlags & win::MONITORINFOF_PRIMARY) != 0 ? win::FALSE : win::TRUE;
}

}  // namespace

int VNCOptions::ShowDialog(win::HWND owner, int templateId) {
  // Any other template is refused before a window is made and counts as not confirmed.
  if (templateId != kOptionsDialogFull && templateId != kOptionsDialogReduced) return 0;
  dialogTemplate = templateId;
  // The state lives on this stack frame, which is enough because the dialog is modal and has ended
  // when the call below returns.
  SettingsDialog dialog(*this);
  const win::INT_PTR result = win::DialogBoxParam(&res::Module(), static_cast<win::UINT>(templateId), owner,
                                                  &SettingsDialogProc, reinterpret_cast<win::LPARAM>(&dialog));
  dialogTemplate = 0;
  helpTexts.clear();
  // Cancel, closing and a dialog that could not be made all give 0, with the user's choices
  // unchanged.
  return result == win::IDOK ? 1 : 0;
}

bool ShowCustomDisplaySettings(win::HWND owner, int& compressionChoice, int& colourMode, bool& removeWallpaper) {
  // A local set of options carries the three values in and out. No encoding is derived here: a
  // caller that needs one passes the new choice to Compression2Encoding or ApplyQuickOption.
  VNCOptions custom;
  custom.compressionChoice = compressionChoice;
  custom.colourMode = colourMode;
  custom.removeWallpaper = removeWallpaper;
  if (win::DialogBoxParam(&res::Module(), kOptionsDialogCustom, owner, &CustomDialogProc,
                          reinterpret_cast<win::LPARAM>(&custom)) != win::IDOK) {
    return false;
  }
  compressionChoice = custom.compressionChoice;
  colourMode = custom.colourMode;
  removeWallpaper = custom.removeWallpaper;
  return true;
}

void CentreWindowOnWorkArea(win::HWND window) {
  win::RECT work{};
  win::EnumDisplayMonitors(nullptr, nullptr, &FindPrimaryWork, reinterpret_cast<win::LPARAM>(&work));
  // If no monitor gave a usable area, the whole screen stands in for it.
  if (work.right <= work.left || work.bottom <= work.top) {
    work = {0, 0, win::GetSystemMetrics(win::SM_CXSCREEN), win::GetSystemMetrics(win::SM_CYSCREEN)};
  }
  win::RECT r{};
  win::GetLayerWindowRect(window, &r);
  // The size is cut to the work area first, so the centring below cannot give a position left of
  // it or above it.
  const int width = std::min(r.right - r.left, work.right - work.left);
  const int height = std::min(r.bottom - r.top, work.bottom - work.top);
  // In a work area of 1920 x 1040 at 0,0 a window of 500 x 400 goes to x = (1920 - 500) / 2 = 710
  // and y = (1040 - 400) / 2 = 320.
  win::MoveWindow(window, work.left + (work.right - work.left - width) / 2,
                  work.top + (work.bottom - work.top - height) / 2, width, height, win::TRUE);
  win::ShowWindow(window, win::SW_SHOW);
  win::SetForegroundWindow(window);
}
