// The settings sheet: each page fills its controls from the settings when it is made, keeps the
// rules between them, validates when it is left and copies its controls back on apply; the sheet
// then saves and applies the settings.
#include "shell/vncPropertiesSheet.h"


#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "shell/ServiceControl.h"
#include "shell/SessionDialog.h"
#include "shell/StrovinClient.h"
#include "shell/vncProperties.h"
#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "vncviewer/VNCOptions.h"
#include "win/sys/SysFiles.h"
#include "win/core/Utf8Cut.h"
#include "win/display/Cursor.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"
#include "win/ui/PropertySheet.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace {

// One timer id serves all pages: a page starts the timer when it becomes active and stops it when
// it is left or destroyed.
constexpr win::UINT_PTR kHelpTimer = 2077;
constexpr win::UINT kHelpPeriodMs = 200;
constexpr char kProductCaption[] = "Halvek Remote";
constexpr int kMaxUserIdentity = 49;
constexpr int kMaxWindowName = 254;
constexpr int kMaxSubject = 128;
constexpr int kMaxMessage = 512;
constexpr int kMaxPassword = 8;
constexpr int kWeakPasswordLength = 4;
// The position of the custom entry in the list FillQuality builds, and also the stored number for
// it. Changing the order of that list means changing this too.
constexpr int kQualityCustom = 3;

// ---- the system's answers ----

bool RootIsAdmin() { return IsUserAdmin(); }

// The user's autostart folder, or the nearest folder above it that exists, can be written.
bool AutostartWritable() {
  std::string folder;
  // A relative path is passed over, as the XDG base directory rules ask, and HOME is tried next.
  // An absolute start also guarantees that find_last_of below finds a slash.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    folder = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.config";
  } else {
    return false;
  }
  folder += "/autostart";
  while (!folder.empty()) {
    if (win::sys::PathExists(folder)) return win::sys::PathWritable(folder);
    const std::size_t slash = folder.find_last_of('/');
    // A slash at position 0 would leave an empty string, so the root is named outright. It is
    // tested at once, which ends the climb.
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    if (folder == "/") return win::sys::PathWritable("/");
  }
  return false;
}

const vncSheetSystem kDefaultSystem{&RootIsAdmin, &CanInstallService, &AutostartWritable};
// Replaces the system's answers while it is set; null means the defaults. Just the pointer is
// kept, so the table behind it must outlive its use here.
const vncSheetSystem* installedSystem = nullptr;
const vncSheetSystem& System() { return installedSystem != nullptr ? *installedSystem : kDefaultSystem; }

}  // namespace

// A table without this function counts as not being an administrator.
bool SheetUserIsAdmin() { return System().isUserAdmin != nullptr && System().isUserAdmin(); }

namespace {

// ---- small helpers ----

void Wipe(char* buffer, std::size_t size) {
  // Volatile writes survive optimisation even when the buffer is not read again, which is the
  // usual case for a password about to go out of scope.
  volatile char* p = buffer;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

bool Checked(win::HWND page, int id) { return win::IsDlgButtonChecked(page, id) == win::BST_CHECKED; }
void Check(win::HWND page, int id, bool on) {
  win::CheckDlgButton(page, id, on ? win::BST_CHECKED : win::BST_UNCHECKED);
}
// A control that the page does not have is passed over, as in Show below.
void Enable(win::HWND page, int id, bool on) {
  if (win::HWND control = win::GetDlgItem(page, id)) win::EnableWindow(control, on ? win::TRUE : win::FALSE);
}
void Show(win::HWND page, int id, bool on) {
  if (win::HWND control = win::GetDlgItem(page, id)) win::ShowWindow(control, on ? win::SW_SHOW : win::SW_HIDE);
}
std::string Text(win::HWND page, int id) {
  char buffer[8192] = {};  // the longest field, 1023 characters of up to 4 bytes each
  win::GetDlgItemText(page, id, buffer, sizeof buffer);
  return buffer;
}
// The fields' limits count characters, never bytes of one.
std::string Cut(const std::string& text, int characters) {
  return std::string(win::Utf8PrefixChars(text, std::size_t(characters)));
}
void Limit(win::HWND page, int id, int characters) {
  win::SendDlgItemMessage(page, id, win::EM_LIMITTEXT, static_cast<win::WPARAM>(characters), 0);
}
// The order of the strings fixes each entry's index, and these indexes are what the settings
// store. New entries belong at the end, or stored numbers change their meaning.
void AddItems(win::HWND page, int id, std::initializer_list<win::UINT> strings) {
  for (win::UINT s : strings) {
    const std::string text = LoadUiString(s);
    win::SendDlgItemMessage(page, id, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
  }
}
void Select(win::HWND page, int id, int index) {
  win::SendDlgItemMessage(page, id, win::CB_SETCURSEL, static_cast<win::WPARAM>(index), 0);
}
// Gives a negative number when nothing is selected, so the callers clamp the result or test it
// before use.
int Selected(win::HWND page, int id) {
  return static_cast<int>(win::SendDlgItemMessage(page, id, win::CB_GETCURSEL, 0, 0));
}
int Box(win::HWND owner, win::UINT text, const char* caption, win::UINT type) {
  return win::MessageBox(owner, LoadUiString(text).c_str(), caption, type);
}

// Stored line breaks ("%0D%0A") as the edit shows them, and back.
std::string DecodeBreaks(const std::string& stored) {
  std::string out;
  for (std::size_t i = 0; i < stored.size();) {
    if (stored.compare(i, 3, "%0D") == 0) {
      out += "\r\n";
      i += 3;
    } else if (stored.compare(i, 3, "%0A") == 0) {
      i += 3;
    } else {
      out += stored[i++];
    }
  }
  return out;
}
// Works character by character, so the CR and LF of a break become %0D%0A, which DecodeBreaks
// turns back into the same pair.
std::string EncodeBreaks(const std::string& shown) {
  std::string out;
  for (char c : shown) {
    if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

// The invitation template's subject (between "subject=" and "&body=") and body (after "body=").
void TemplateInvitation(std::string& subject, std::string& body) {
  const std::string t = LoadUiString(IDS_INVITATION_TEMPLATE);
  const std::size_t s = t.find("subject=");
  const std::size_t b = t.find("&body=");
  // A missing marker, or markers in the wrong order, gives an empty subject and not a wrong piece
  // of the template.
  subject = s != std::string::npos && b != std::string::npos && b > s ? t.substr(s + 8, b - s - 8) : "";
  const std::size_t body0 = t.find("body=");
  body = body0 != std::string::npos ? t.substr(body0 + 5) : "";
}

// ---- the sheet's state ----

enum class PageKind { General, RemoteControl, Presentation, Invitation, Security, HostMode };

struct Custom {  // what a custom display settings dialog confirmed
  int compression = 2;
  int colours = 0;
  bool wallpaper = false;
};

struct SheetState;

// One page of the sheet. SheetState owns it, and the page's window holds its bare address, so it
// must stay where it is for as long as that window exists.
struct PageState {
  SheetState* sheet = nullptr;
  PageKind kind = PageKind::General;
  // Null until the page gets its window and again after that window is destroyed. SheetState::Page
  // relies on this to skip pages without controls.
  win::HWND hwnd = nullptr;
  int quiet = 0;  // filling controls: no change marking
  // Keyed by the control's window, so the window found under the pointer leads straight to its
  // text.
  std::map<win::HWND, std::string> help;
  // The text now in the help box, kept so that an unchanged one is not written again.
  std::string shownHelp;
  // The page has no controls for these values, so they wait here between the custom dialog and the
  // apply.
  Custom custom;
};

struct SheetState {
  vncProperties* properties = nullptr;
  bool admin = false;
  std::string languageShown;  // "", "es" or "en" as the sheet found it
  // Held by pointer because the vector may move its elements as it grows, while the windows keep
  // the addresses of the pages.
  std::vector<std::unique_ptr<PageState>> pages;
  PageState* Page(PageKind kind) {
    for (auto& p : pages)
      if (p->kind == kind && p->hwnd != nullptr) return p.get();
    return nullptr;
  }
};

// Silences change marking for a scope. It counts and does not just set a flag, since scopes nest:
// InitPage raises it to 1, FillInvitation inside it to 2, and marking resumes when both have
// ended.
struct Quiet {
  explicit Quiet(PageState& p) : page(p) { ++page.quiet; }
  ~Quiet() { --page.quiet; }
  PageState& page;
};

void MarkChanged(PageState& p) {
  // The page's parent is the sheet, which is told which page changed.
  if (p.quiet == 0) win::SendMessage(win::GetParent(p.hwnd), win::PSM_CHANGED, reinterpret_cast<win::WPARAM>(p.hwnd), 0);
}

// Needs p.hwnd to be set already. Identifiers without a control are left out, and several controls
// can share one text, such as a field and its label.
void AddHelp(PageState& p, std::initializer_list<int> controls, win::UINT text) {
  const std::string t = LoadUiString(text);
  for (int id : controls)
    if (win::HWND c = win::GetDlgItem(p.hwnd, id)) p.help[c] = t;
}

int HelpBox(PageKind kind) {
  switch (kind) {
    case PageKind::General: return IDC_GEN_HELP;
    case PageKind::RemoteControl: return IDC_RC_HELP;
    case PageKind::Presentation: return IDC_PR_HELP;
    case PageKind::Security: return IDC_SEC_HELP;
    case PageKind::HostMode: return IDC_HM_HELP;
    // The invitation page has no help box, and 0 makes ShowHoverHelp return at once.
    default: return 0;
  }
}

// Called from the timer: it looks up the control under the pointer and shows its text. Over
// anything without help the box is emptied.
void ShowHoverHelp(PageState& p) {
  const int box = HelpBox(p.kind);
  if (box == 0) return;
  win::POINT at{};
  if (!win::GetCursorPos(&at) || !win::ScreenToClient(p.hwnd, &at)) return;
  const win::HWND under = win::ChildWindowFromPointDeep(p.hwnd, at);
  const auto found = under != nullptr ? p.help.find(under) : p.help.end();
  const std::string text = found != p.help.end() ? found->second : "";
  // The timer fires five times a second, so an unchanged text ends here and the box is not redrawn
  // for nothing.
  if (text == p.shownHelp) return;
  p.shownHelp = text;
  win::SetDlgItemText(p.hwnd, box, text.c_str());
}

// ---- General ----

std::string StoredLanguage() {
  win::RegKey key;
  if (key.Open(win::HKEY_CURRENT_USER, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS) return "";
  // The size 3 leaves room for a two-letter code and the byte held back for the zero.
  return ReadSettingText(key.Get(), "Language", 3);
}

// The index is the position in the language list that InitGeneral fills, so the two orders must
// match.
constexpr const char* kLanguages[] = {"", "es", "en"};

void InitGeneral(PageState& p) {
  const vncUserSettings& u = p.sheet->properties->User();
  const vncMachineSettings& m = p.sheet->properties->Machine();
  Check(p.hwnd, IDC_GEN_USE_GATE, u.useGate);
  Enable(p.hwnd, IDC_GEN_GATE_OPTIONS, u.useGate);
  Limit(p.hwnd, IDC_GEN_NAME, kMaxUserIdentity);
  // An unset name shows a placeholder as ordinary text, which ApplyGeneral has to recognise and
  // turn back into an empty name.
  const std::string name = u.userIdentity.empty() ? LoadUiString(IDS_SHEET_NAME_PLACEHOLDER) : u.userIdentity;
  win::SetDlgItemText(p.hwnd, IDC_GEN_NAME, name.c_str());
  Check(p.hwnd, IDC_GEN_CONNECTION_LOG, u.connectionLogging);
  Check(p.hwnd, IDC_GEN_ERROR_LOG, m.logging);
  std::string automatic = LoadUiString(IDS_SHEET_LANGUAGE_AUTOMATIC);
  if (automatic.empty()) automatic = "Automatic";
  for (const char* item : {automatic.c_str(), "Español", "English"})
    win::SendDlgItemMessage(p.hwnd, IDC_GEN_LANGUAGE, win::CB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(item));
  p.sheet->languageShown = StoredLanguage();
  // Any stored code other than es or en selects the automatic entry. languageShown is then set to
  // the matching code, so such a value does not look like a change made by the user.
  const int index = p.sheet->languageShown == "es" ? 1 : p.sheet->languageShown == "en" ? 2 : 0;
  p.sheet->languageShown = kLanguages[index];
  Select(p.hwnd, IDC_GEN_LANGUAGE, index);
  AddHelp(p, {IDC_GEN_USE_GATE}, IDS_HELP_USE_GATE);
  AddHelp(p, {IDC_GEN_CONNECTION_LOG}, IDS_HELP_CONNECTION_LOG);
  AddHelp(p, {IDC_GEN_ERROR_LOG}, IDS_HELP_ERROR_LOG);
  AddHelp(p, {IDC_GEN_NAME}, IDS_HELP_USER_NAME);
  AddHelp(p, {IDC_GEN_LANGUAGE, IDC_GEN_LANGUAGE_LABEL}, IDS_HELP_LANGUAGE);
}

void CommandGeneral(PageState& p, int id) {
  // The options button follows the tick at once, before anything is applied.
  if (id == IDC_GEN_USE_GATE) Enable(p.hwnd, IDC_GEN_GATE_OPTIONS, Checked(p.hwnd, IDC_GEN_USE_GATE));
  if (id == IDC_GEN_GATE_OPTIONS) StrovinClient::Instance()->ShowGatewayOptions();
}

void ApplyGeneral(PageState& p) {
  vncUserSettings& u = p.sheet->properties->EditUser();
  u.useGate = Checked(p.hwnd, IDC_GEN_USE_GATE);
  std::string name = Text(p.hwnd, IDC_GEN_NAME);
  // Without this the placeholder would be stored as the user's name. Typing exactly that text
  // therefore also counts as no name.
  if (name == LoadUiString(IDS_SHEET_NAME_PLACEHOLDER)) name.clear();
  u.userIdentity = Cut(name, kMaxUserIdentity);
  u.connectionLogging = Checked(p.hwnd, IDC_GEN_CONNECTION_LOG);
  p.sheet->properties->EditMachine().logging = Checked(p.hwnd, IDC_GEN_ERROR_LOG);
  // With nothing selected the index is negative and becomes 0, the automatic choice.
  const int index = std::clamp(Selected(p.hwnd, IDC_GEN_LANGUAGE), 0, 2);
  // The language is not part of the user settings and is written straight away. Updating
  // languageShown keeps a second apply from writing it and showing the message again.
  if (kLanguages[index] != p.sheet->languageShown) {
    p.sheet->properties->SaveLanguage(kLanguages[index]);
    p.sheet->languageShown = kLanguages[index];
    Box(p.hwnd, IDS_SHEET_LANGUAGE_LATER, kProductCaption, win::MB_OK | win::MB_ICONINFORMATION);
  }
}

// ---- Remote control and Presentation ----

void FillQuality(win::HWND page, int id, int quality) {
  AddItems(page, id, {IDS_PRESET_AUTOMATIC, IDS_PRESET_QUALITY, IDS_PRESET_SPEED, IDS_PRESET_CUSTOM});
  // A stored number outside the list is drawn to its nearest end, so 7 selects the custom entry
  // and -1 the automatic one.
  Select(page, id, std::clamp(quality, 0, kQualityCustom));
}

// Derives the enabled state from the ticks and the selection alone, so it can run after any
// change. With scaling ticked and autoscaling not, the percentage opens; without scaling, all the
// scaling controls below it are grey.
void EnableRemoteControl(win::HWND page) {
  Enable(page, IDC_RC_CUSTOM, Selected(page, IDC_RC_QUALITY) == kQualityCustom);
  Enable(page, IDC_RC_BLACK_SCREEN, Checked(page, IDC_RC_DISABLE_INPUT));
  const bool scaling = Checked(page, IDC_RC_SCALING);
  Enable(page, IDC_RC_AUTOSCALING, scaling);
  Enable(page, IDC_RC_CONSTANT, scaling);
  const bool constant = scaling && !Checked(page, IDC_RC_AUTOSCALING);
  Enable(page, IDC_RC_SCALE_BY, constant);
  Enable(page, IDC_RC_PERCENT, constant);
}

void InitRemoteControl(PageState& p) {
  const vncUserSettings& u = p.sheet->properties->User();
  FillQuality(p.hwnd, IDC_RC_QUALITY, u.remoteControlQuality);
  // Taken along whatever the preset is, so that custom values survive a change to another preset
  // and back.
  p.custom = {u.remoteControlCompression, u.remoteControlColors, u.remoteControlWallpaper};
  Limit(p.hwnd, IDC_RC_SERVER_SCALE, 2);
  win::SetDlgItemInt(p.hwnd, IDC_RC_SERVER_SCALE, static_cast<win::UINT>(u.remoteControlServerScale), win::FALSE);
  Check(p.hwnd, IDC_RC_VIEW_ONLY, u.remoteControlViewOnly);
  Check(p.hwnd, IDC_RC_DISABLE_INPUT, u.remoteControlDisableInput);
  Check(p.hwnd, IDC_RC_BLACK_SCREEN, u.remoteControlBlackScreen);
  Check(p.hwnd, IDC_RC_SCALING, u.remoteControlScaling);
  Check(p.hwnd, IDC_RC_AUTOSCALING, u.remoteControlAutoscaling);
  // Stored as one flag but shown as two controls, so the second is set to its opposite.
  Check(p.hwnd, IDC_RC_CONSTANT, !u.remoteControlAutoscaling);
  FillScaleCombo(win::GetDlgItem(p.hwnd, IDC_RC_SCALE_BY));
  const std::string percent = std::to_string(u.remoteControlScaleBy);
  // The search covers the whole list and wants an exact match, so that 10 does not find 100.
  win::LRESULT at = win::SendDlgItemMessage(p.hwnd, IDC_RC_SCALE_BY, win::CB_FINDSTRINGEXACT, static_cast<win::WPARAM>(-1),
                                            reinterpret_cast<win::LPARAM>(percent.c_str()));
  // A stored percentage that the list lacks shows as 100, or as the first entry if that is missing
  // too. Applying the page then stores what is shown.
  if (at == win::CB_ERR) {
    at = win::SendDlgItemMessage(p.hwnd, IDC_RC_SCALE_BY, win::CB_FINDSTRINGEXACT, static_cast<win::WPARAM>(-1),
                                 reinterpret_cast<win::LPARAM>("100"));
  }
  Select(p.hwnd, IDC_RC_SCALE_BY, static_cast<int>(std::max<win::LRESULT>(at, 0)));
  Check(p.hwnd, IDC_RC_REMOTE_CURSOR, u.remoteControlShowRemoteCursor);
  EnableRemoteControl(p.hwnd);
  AddHelp(p, {IDC_RC_QUALITY, IDC_RC_QUALITY_LABEL}, IDS_HELP_PRESET);
  AddHelp(p, {IDC_RC_SERVER_SCALE, IDC_RC_SCALE_LABEL}, IDS_HELP_SERVER_SCALE);
  AddHelp(p, {IDC_RC_VIEW_ONLY}, IDS_HELP_VIEW_ONLY);
  AddHelp(p, {IDC_RC_DISABLE_INPUT}, IDS_HELP_DISABLE_INPUT);
  AddHelp(p, {IDC_RC_BLACK_SCREEN}, IDS_HELP_BLACK_SCREEN);
  AddHelp(p, {IDC_RC_SCALING}, IDS_HELP_CLIENT_SCALING);
  AddHelp(p, {IDC_RC_AUTOSCALING}, IDS_HELP_AUTOSCALING);
  AddHelp(p, {IDC_RC_CONSTANT, IDC_RC_SCALE_BY}, IDS_HELP_CONSTANT_SCALING);
  AddHelp(p, {IDC_RC_REMOTE_CURSOR}, IDS_HELP_REMOTE_CURSOR);
}

void EditCustom(PageState& p) {
  // The dialog works on a copy, so cancelling leaves the page's values alone and marks no change.
  Custom c = p.custom;
  if (ShowCustomDisplaySettings(p.hwnd, c.compression, c.colours, c.wallpaper)) {
    p.custom = c;
    MarkChanged(p);
  }
}

// The server scale box holds 1..9; else the box and the page stays.
bool ValidScale(win::HWND page, int id) {
  // The flag tells an empty or unreadable box apart from a number, because the returned value
  // alone cannot.
  win::BOOL translated = win::FALSE;
  const win::UINT scale = win::GetDlgItemInt(page, id, &translated, win::FALSE);
  if (translated && scale >= 1 && scale <= 9) return true;
  Box(page, IDS_SHEET_SCALE_RANGE, nullptr, win::MB_OK | win::MB_ICONWARNING);
  return false;
}

// Applying does not depend on ValidScale having run, so the range is enforced here again: 40 gives
// 9, 0 gives 1, and an empty box gives 1.
int ScaleOf(win::HWND page, int id) {
  win::BOOL translated = win::FALSE;
  const win::UINT scale = win::GetDlgItemInt(page, id, &translated, win::FALSE);
  return translated ? static_cast<int>(std::clamp<win::UINT>(scale, 1, 9)) : 1;
}

void ApplyRemoteControl(PageState& p) {
  vncUserSettings& u = p.sheet->properties->EditUser();
  u.remoteControlQuality = std::clamp(Selected(p.hwnd, IDC_RC_QUALITY), 0, kQualityCustom);
  u.remoteControlCompression = p.custom.compression;
  u.remoteControlColors = p.custom.colours;
  u.remoteControlWallpaper = p.custom.wallpaper;
  u.remoteControlServerScale = ScaleOf(p.hwnd, IDC_RC_SERVER_SCALE);
  u.remoteControlViewOnly = Checked(p.hwnd, IDC_RC_VIEW_ONLY);
  u.remoteControlDisableInput = Checked(p.hwnd, IDC_RC_DISABLE_INPUT);
  // A greyed box can still be ticked, so the black screen is stored only together with disabled
  // input.
  u.remoteControlBlackScreen = u.remoteControlDisableInput && Checked(p.hwnd, IDC_RC_BLACK_SCREEN);
  u.remoteControlScaling = Checked(p.hwnd, IDC_RC_SCALING);
  u.remoteControlAutoscaling = Checked(p.hwnd, IDC_RC_AUTOSCALING);
  const int index = Selected(p.hwnd, IDC_RC_SCALE_BY);
  // Without a selection, or when the entry does not start with a positive number, the percentage
  // held before stays.
  if (index >= 0) {
    char text[16] = {};
    win::SendDlgItemMessage(p.hwnd, IDC_RC_SCALE_BY, win::CB_GETLBTEXT, static_cast<win::WPARAM>(index),
                            reinterpret_cast<win::LPARAM>(text));
    const int percent = std::atoi(text);
    if (percent > 0) u.remoteControlScaleBy = percent;
  }
  u.remoteControlShowRemoteCursor = Checked(p.hwnd, IDC_RC_REMOTE_CURSOR);
}

void EnablePresentation(win::HWND page) {
  Enable(page, IDC_PR_CUSTOM, Selected(page, IDC_PR_QUALITY) == kQualityCustom);
  Enable(page, IDC_PR_WINDOW_NAME, Checked(page, IDC_PR_SINGLE_WINDOW));
}

void InitPresentation(PageState& p) {
  const vncUserSettings& u = p.sheet->properties->User();
  FillQuality(p.hwnd, IDC_PR_QUALITY, u.presentationQuality);
  // The wallpaper choice for presentations has no entry in the stored table, so it lasts just
  // until the settings are next reset to their defaults.
  p.custom = {u.presentationCompression, u.presentationColors, u.presentationWallpaper};
  Limit(p.hwnd, IDC_PR_SERVER_SCALE, 2);
  win::SetDlgItemInt(p.hwnd, IDC_PR_SERVER_SCALE, static_cast<win::UINT>(u.presentationServerScale), win::FALSE);
  Check(p.hwnd, IDC_PR_SINGLE_WINDOW, u.presentationSingleWindow);
  Limit(p.hwnd, IDC_PR_WINDOW_NAME, kMaxWindowName);
  win::SetDlgItemText(p.hwnd, IDC_PR_WINDOW_NAME, u.presentationSWName.c_str());
  // Has to follow the filling, since it reads the selected preset and the tick.
  EnablePresentation(p.hwnd);
  AddHelp(p, {IDC_PR_QUALITY, IDC_PR_QUALITY_LABEL}, IDS_HELP_PRESENTATION_QUALITY);
  AddHelp(p, {IDC_PR_SERVER_SCALE, IDC_PR_SCALE_LABEL}, IDS_HELP_PRESENTATION_SCALE);
  AddHelp(p, {IDC_PR_SINGLE_WINDOW, IDC_PR_WINDOW_NAME}, IDS_HELP_SINGLE_WINDOW);
}

void ApplyPresentation(PageState& p) {
  vncUserSettings& u = p.sheet->properties->EditUser();
  u.presentationQuality = std::clamp(Selected(p.hwnd, IDC_PR_QUALITY), 0, kQualityCustom);
  u.presentationCompression = p.custom.compression;
  u.presentationColors = p.custom.colours;
  u.presentationWallpaper = p.custom.wallpaper;
  u.presentationServerScale = ScaleOf(p.hwnd, IDC_PR_SERVER_SCALE);
  u.presentationSingleWindow = Checked(p.hwnd, IDC_PR_SINGLE_WINDOW);
  u.presentationSWName = Cut(Text(p.hwnd, IDC_PR_WINDOW_NAME), kMaxWindowName);
}

// ---- Custom Invitation ----

// Empty fields take the template's texts.
void FillInvitation(PageState& p) {
  // Filling a field raises the same notification as typing, and this keeps it from marking the
  // page as changed.
  Quiet quiet(p);
  std::string subject, body;
  TemplateInvitation(subject, body);
  if (Text(p.hwnd, IDC_INV_SUBJECT).empty()) win::SetDlgItemText(p.hwnd, IDC_INV_SUBJECT, subject.c_str());
  if (Text(p.hwnd, IDC_INV_TEXT).empty()) win::SetDlgItemText(p.hwnd, IDC_INV_TEXT, DecodeBreaks(body).c_str());
}

void InitInvitation(PageState& p) {
  const vncUserSettings& u = p.sheet->properties->User();
  Limit(p.hwnd, IDC_INV_SUBJECT, kMaxSubject);
  Limit(p.hwnd, IDC_INV_TEXT, kMaxMessage);
  win::SetDlgItemText(p.hwnd, IDC_INV_SUBJECT, u.invitationSubject.c_str());
  // The edit wants real line breaks, while the settings hold them as escapes; StoredInvitation
  // does the reverse.
  win::SetDlgItemText(p.hwnd, IDC_INV_TEXT, DecodeBreaks(u.invitationText).c_str());
  FillInvitation(p);
}

// The page's texts as stored: line breaks encoded, cut as a load would.
void StoredInvitation(PageState& p, std::string& subject, std::string& body) {
  // Goes through the same normalising as a load, so what is tested or stored now matches what a
  // later load makes of it.
  subject = Text(p.hwnd, IDC_INV_SUBJECT);
  body = EncodeBreaks(Text(p.hwnd, IDC_INV_TEXT));
  NormaliseInvitation(subject, body);
}

void ApplyInvitation(PageState& p) {
  // Empty fields are filled before they are read, so the page and the settings end up with the
  // same texts.
  FillInvitation(p);
  vncUserSettings& u = p.sheet->properties->EditUser();
  StoredInvitation(p, u.invitationSubject, u.invitationText);
}

void CommandInvitation(PageState& p, int id) {
  const std::string caption = LoadUiString(IDS_SHEET_CONFIRM_CAPTION);
  if (id == IDC_INV_TEST) {
    if (Box(p.hwnd, IDS_SHEET_ASK_TEST, caption.c_str(), win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
    // Uses the texts on the page, applied or not. The invitation goes out through the main window
    // and is left out when there is none.
    std::string subject, body;
    StoredInvitation(p, subject, body);
    if (SessionDialog* main = SessionDialog::Current()) main->InvitePartner(subject, body);
  } else if (id == IDC_INV_RESET) {
    if (Box(p.hwnd, IDS_SHEET_ASK_RESET, caption.c_str(), win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
    {
      // The scope ends before MarkChanged below, which would otherwise stay silent.
      Quiet quiet(p);
      win::SetDlgItemText(p.hwnd, IDC_INV_SUBJECT, "");
      win::SetDlgItemText(p.hwnd, IDC_INV_TEXT, "");
    }
    // Both fields are empty now, which is what makes this take the template's texts.
    FillInvitation(p);
    MarkChanged(p);
  } else {
    // Other buttons must not reach the end of the method, where the sheet is told to apply.
    return;
  }
  // A confirmed test or reset presses the sheet's Apply button, so the changes of the other open
  // pages are applied along with it.
  win::SendMessage(win::GetParent(p.hwnd), win::PSM_PRESSBUTTON, win::PSBTN_APPLYNOW, 0);
}

// ---- Security ----

void EnableFileTransfer(win::HWND page) {
  const bool on = Checked(page, IDC_SEC_FILE_TRANSFER);
  Enable(page, IDC_SEC_FT_ALWAYS, on);
  Enable(page, IDC_SEC_FT_CONFIRM, on);
}

void InitSecurity(PageState& p) {
  const vncMachineSettings& m = p.sheet->properties->Machine();
  Check(p.hwnd, IDC_SEC_ADMIN_ONLY, m.allowProperties);
  // The tick is shown to everybody, but only an administrator can change who may reach these
  // pages.
  Enable(p.hwnd, IDC_SEC_ADMIN_ONLY, p.sheet->admin);
  Check(p.hwnd, IDC_SEC_INCOMING, m.incomingConnections);
  Check(p.hwnd, IDC_SEC_LOCAL_INPUTS, m.localInputsDisabled);
  Check(p.hwnd, IDC_SEC_INPUTS, m.inputsEnabled);
  Check(p.hwnd, IDC_SEC_VNC_COMPAT, m.vncCompat);
  Check(p.hwnd, IDC_SEC_FILE_TRANSFER, m.fileTransferEnabled != 0);
  // Ticked for both 0 and 1, so that one of the two choices stands ready while file transfer is
  // off.
  Check(p.hwnd, IDC_SEC_FT_ALWAYS, m.fileTransferEnabled != 2);
  Check(p.hwnd, IDC_SEC_FT_CONFIRM, m.fileTransferEnabled == 2);
  EnableFileTransfer(p.hwnd);
  // The positions are the stored lock settings: 0 no action, 1 lock, 2 log off.
  AddItems(p.hwnd, IDC_SEC_LOCK, {IDS_SHEET_NO_ACTION, IDS_SHEET_LOCK, IDS_SHEET_LOG_OFF});
  Select(p.hwnd, IDC_SEC_LOCK, std::clamp(m.lockSetting, 0, 2));
  AddItems(p.hwnd, IDC_SEC_PRIORITY, {IDS_SHEET_STOP_RUNNING, IDS_SHEET_KEEP_RUNNING, IDS_SHEET_REJECT_NEW});
  Select(p.hwnd, IDC_SEC_PRIORITY, std::clamp(m.connectPriority, 0, 2));
  Check(p.hwnd, IDC_SEC_SINGLE_WINDOW, m.singleWindow);
  win::SetDlgItemText(p.hwnd, IDC_SEC_WINDOW_NAME, m.singleWindowName.c_str());
  AddHelp(p, {IDC_SEC_ADMIN_ONLY}, IDS_HELP_ADMIN_ONLY);
  AddHelp(p, {IDC_SEC_INCOMING}, IDS_HELP_INCOMING);
  AddHelp(p, {IDC_SEC_LOCAL_INPUTS}, IDS_HELP_LOCAL_INPUTS);
  AddHelp(p, {IDC_SEC_INPUTS}, IDS_HELP_INPUTS);
  AddHelp(p, {IDC_SEC_FILE_TRANSFER, IDC_SEC_FT_ALWAYS, IDC_SEC_FT_CONFIRM}, IDS_HELP_FILE_TRANSFER);
  AddHelp(p, {IDC_SEC_LOCK}, IDS_HELP_LOCK);
  AddHelp(p, {IDC_SEC_PRIORITY}, IDS_HELP_PRIORITY);
  AddHelp(p, {IDC_SEC_SINGLE_WINDOW, IDC_SEC_WINDOW_NAME}, IDS_HELP_SHARE_WINDOW);
  AddHelp(p, {IDC_SEC_VNC_COMPAT}, IDS_HELP_VNC_COMPAT);
}

void CommandSecurity(PageState& p, int id) {
  if (id != IDC_SEC_FILE_TRANSFER) return;
  // Switching file transfer on starts from the choice without confirmation, whatever was selected
  // before it was switched off.
  if (Checked(p.hwnd, IDC_SEC_FILE_TRANSFER)) win::CheckRadioButton(p.hwnd, IDC_SEC_FT_ALWAYS, IDC_SEC_FT_CONFIRM, IDC_SEC_FT_ALWAYS);
  EnableFileTransfer(p.hwnd);
}

void ApplySecurity(PageState& p) {
  vncMachineSettings& m = p.sheet->properties->EditMachine();
  m.allowProperties = Checked(p.hwnd, IDC_SEC_ADMIN_ONLY);
  m.incomingConnections = Checked(p.hwnd, IDC_SEC_INCOMING);
  m.localInputsDisabled = Checked(p.hwnd, IDC_SEC_LOCAL_INPUTS);
  m.inputsEnabled = Checked(p.hwnd, IDC_SEC_INPUTS);
  m.vncCompat = Checked(p.hwnd, IDC_SEC_VNC_COMPAT);
  // The main tick decides first, so a confirmation choice left in a greyed control still gives 0.
  // With it on, the result is 2 with confirmation and 1 without.
  m.fileTransferEnabled = !Checked(p.hwnd, IDC_SEC_FILE_TRANSFER) ? 0 : Checked(p.hwnd, IDC_SEC_FT_CONFIRM) ? 2 : 1;
  m.lockSetting = std::clamp(Selected(p.hwnd, IDC_SEC_LOCK), 0, 2);
  m.connectPriority = std::clamp(Selected(p.hwnd, IDC_SEC_PRIORITY), 0, 2);
  // The window choice is not saved to the registry; it reaches the server through
  // vncProperties::Apply.
  m.singleWindow = Checked(p.hwnd, IDC_SEC_SINGLE_WINDOW);
  m.singleWindowName = Cut(Text(p.hwnd, IDC_SEC_WINDOW_NAME), kMaxWindowName);
}

// ---- Host Mode ----

// Incoming connections as the Security page now shows them, else as stored.
bool IncomingAllowed(PageState& p) {
  if (PageState* security = p.sheet->Page(PageKind::Security)) return Checked(security->hwnd, IDC_SEC_INCOMING);
  return p.sheet->properties->Machine().incomingConnections;
}

// The host-mode controls follow 2052; 1203 and 1204 exclude each other; what the system cannot
// do stays disabled with its note.
void EnableHostMode(win::HWND page) {
  const bool on = Checked(page, IDC_HM_USE);
  const bool service = System().serviceInstallable();
  const bool startup = System().startupFolderWritable();
  Show(page, IDC_HM_SERVICE_NOTE, service);
  Show(page, IDC_HM_NO_SERVICE, !service);
  Show(page, IDC_HM_NO_STARTUP, !startup);
  // Ticking one way of starting greys the other, so to change over the user first unticks the
  // current one. With neither ticked, both are open as far as the system allows.
  Enable(page, IDC_HM_AUTOSTART, on && startup && !Checked(page, IDC_HM_SERVICE));
  Enable(page, IDC_HM_SERVICE, on && service && !Checked(page, IDC_HM_AUTOSTART));
  for (int id : {IDC_HM_NO_SHUTDOWN, IDC_HM_PASSWORD, IDC_HM_CONFIRM, IDC_HM_PASSWORD_LABEL}) Enable(page, id, on);
}

void InitHostMode(PageState& p) {
  const vncMachineSettings& m = p.sheet->properties->Machine();
  // Mode 3 shows as host mode ticked with neither way of starting, and ApplyHostMode turns that
  // picture back into 3.
  Check(p.hwnd, IDC_HM_USE, m.startMode > 0);
  Check(p.hwnd, IDC_HM_AUTOSTART, m.startMode == 1);
  Check(p.hwnd, IDC_HM_SERVICE, m.startMode == 2);
  // The control asks the opposite of what the setting stores, so it is inverted here and again on
  // apply.
  Check(p.hwnd, IDC_HM_NO_SHUTDOWN, !m.allowShutdown);
  Limit(p.hwnd, IDC_HM_PASSWORD, kMaxPassword);
  Limit(p.hwnd, IDC_HM_CONFIRM, kMaxPassword);
  std::unique_ptr<char[]> plain = rfb::DecryptStoredPassword(m.password.data());
  win::SetDlgItemText(p.hwnd, IDC_HM_PASSWORD, plain.get());
  win::SetDlgItemText(p.hwnd, IDC_HM_CONFIRM, plain.get());
  // The controls have their own copies by now, so the decrypted text is wiped before the pointer
  // frees it. The length includes the terminating zero.
  Wipe(plain.get(), rfb::StoredPasswordSize + 1);
  EnableHostMode(p.hwnd);
  AddHelp(p, {IDC_HM_USE}, IDS_HELP_HOST_MODE);
  AddHelp(p, {IDC_HM_AUTOSTART}, IDS_HELP_AUTOSTART);
  AddHelp(p, {IDC_HM_SERVICE}, IDS_HELP_SERVICE);
  AddHelp(p, {IDC_HM_NO_SHUTDOWN}, IDS_HELP_NO_SHUTDOWN);
  AddHelp(p, {IDC_HM_PASSWORD, IDC_HM_PASSWORD_LABEL}, IDS_HELP_PASSWORD);
  AddHelp(p, {IDC_HM_CONFIRM}, IDS_HELP_CONFIRM_PASSWORD);
}

void CommandHostMode(PageState& p, int id) {
  if (id == IDC_HM_USE && Checked(p.hwnd, IDC_HM_USE)) {
    // Host mode waits for partners to connect, so it is refused while incoming connections are
    // off. The tick is taken back before the message appears.
    if (!IncomingAllowed(p)) {
      Check(p.hwnd, IDC_HM_USE, false);
      const std::string caption = LoadUiString(IDS_SHEET_HOST_REFUSED_CAPTION);
      Box(p.hwnd, IDS_SHEET_HOST_REFUSED, caption.c_str(), win::MB_OK | win::MB_ICONWARNING);
    } else if (!Checked(p.hwnd, IDC_HM_AUTOSTART) && !Checked(p.hwnd, IDC_HM_SERVICE) &&
               System().startupFolderWritable()) {
      // Switching host mode on proposes the start-up entry when no way of starting is chosen and
      // the folder can be written.
      Check(p.hwnd, IDC_HM_AUTOSTART, true);
    }
  }
  // Runs after the ticks above have been corrected, so the controls match the final state.
  if (id == IDC_HM_USE || id == IDC_HM_AUTOSTART || id == IDC_HM_SERVICE) EnableHostMode(p.hwnd);
}

// Both fields equal; host mode needs a password; a short one is taken with a warning. The texts
// are wiped after the check.
bool ValidHostMode(PageState& p) {
  char first[kMaxPassword + 2] = {}, second[kMaxPassword + 2] = {};
  win::GetDlgItemText(p.hwnd, IDC_HM_PASSWORD, first, sizeof first);
  win::GetDlgItemText(p.hwnd, IDC_HM_CONFIRM, second, sizeof second);
  const bool on = Checked(p.hwnd, IDC_HM_USE);
  const std::size_t length = std::strlen(first);
  const std::string caption = LoadUiString(IDS_SHEET_NO_PASSWORD_CAPTION);
  bool valid = true;
  // The comparison also runs with host mode off, because ApplyHostMode stores the password in that
  // case too.
  if (length != std::strlen(second) || std::strcmp(first, second) != 0) {
    Box(p.hwnd, IDS_SHEET_VERIFY_ERROR, caption.c_str(), win::MB_OK | win::MB_ICONERROR);
    valid = false;
  } else if (on && length == 0) {
    Box(p.hwnd, IDS_SHEET_SET_PASSWORD, caption.c_str(), win::MB_OK | win::MB_ICONERROR);
    valid = false;
  } else if (on && length < kWeakPasswordLength) {
    Box(p.hwnd, IDS_SHEET_WEAK_PASSWORD, kProductCaption, win::MB_OK | win::MB_ICONWARNING);
  }
  // The earlier branches set a flag and do not return, so that every outcome comes through this
  // wipe.
  Wipe(first, sizeof first);
  Wipe(second, sizeof second);
  return valid;
}

void ApplyHostMode(PageState& p) {
  vncMachineSettings& m = p.sheet->properties->EditMachine();
  char text[kMaxPassword + 2] = {};
  win::GetDlgItemText(p.hwnd, IDC_HM_PASSWORD, text, sizeof text);
  // The password is stored whether host mode is on or not, so it is still there when the mode is
  // switched on again.
  rfb::EncryptStoredPassword(text, m.password.data());
  Wipe(text, sizeof text);
  const bool on = Checked(p.hwnd, IDC_HM_USE);
  // Off gives 0 whatever the greyed ticks say. Otherwise the service gives 2, the start-up entry
  // 1, and neither of them 3.
  m.startMode = !on ? 0 : Checked(p.hwnd, IDC_HM_SERVICE) ? 2 : Checked(p.hwnd, IDC_HM_AUTOSTART) ? 1 : 3;
  m.allowShutdown = !Checked(p.hwnd, IDC_HM_NO_SHUTDOWN);
}

// ---- the page procedure ----

void InitPage(PageState& p) {
  // Filling controls can send the same notifications as the user's input. They arrive in Command
  // while this scope holds, so MarkChanged ignores them.
  Quiet quiet(p);
  switch (p.kind) {
    case PageKind::General: InitGeneral(p); break;
    case PageKind::RemoteControl: InitRemoteControl(p); break;
    case PageKind::Presentation: InitPresentation(p); break;
    case PageKind::Invitation: InitInvitation(p); break;
    case PageKind::Security: InitSecurity(p); break;
    case PageKind::HostMode: InitHostMode(p); break;
  }
}

void Command(PageState& p, int id, win::WORD code) {
  // The change is marked before the page's own reaction, and a page being filled is passed over
  // inside MarkChanged.
  if (code == win::BN_CLICKED || code == win::CBN_SELCHANGE || code == win::EN_CHANGE) MarkChanged(p);
  switch (p.kind) {
    case PageKind::General:
      if (code == win::BN_CLICKED) CommandGeneral(p, id);
      break;
    case PageKind::RemoteControl:
      if (id == IDC_RC_CUSTOM && code == win::BN_CLICKED) EditCustom(p);
      else if (code == win::BN_CLICKED || code == win::CBN_SELCHANGE) EnableRemoteControl(p.hwnd);
      break;
    case PageKind::Presentation:
      if (id == IDC_PR_CUSTOM && code == win::BN_CLICKED) EditCustom(p);
      else if (code == win::BN_CLICKED || code == win::CBN_SELCHANGE) EnablePresentation(p.hwnd);
      break;
    case PageKind::Invitation:
      if (code == win::BN_CLICKED) CommandInvitation(p, id);
      break;
    case PageKind::Security:
      if (code == win::BN_CLICKED) CommandSecurity(p, id);
      break;
    case PageKind::HostMode:
      if (code == win::BN_CLICKED) CommandHostMode(p, id);
      break;
  }
}

// Answers whether the page may be left; pages without rules of their own agree.
bool Validate(PageState& p) {
  switch (p.kind) {
    case PageKind::RemoteControl: return ValidScale(p.hwnd, IDC_RC_SERVER_SCALE);
    case PageKind::Presentation: return ValidScale(p.hwnd, IDC_PR_SERVER_SCALE);
    case PageKind::HostMode: return ValidHostMode(p);
    default: return true;
  }
}

// Copies the controls into the settings in memory. Storing them and telling the server is left to
// onApplied, once for the whole sheet.
void ApplyPage(PageState& p) {
  switch (p.kind) {
    case PageKind::General: ApplyGeneral(p); break;
    case PageKind::RemoteControl: ApplyRemoteControl(p); break;
    case PageKind::Presentation: ApplyPresentation(p); break;
    case PageKind::Invitation: ApplyInvitation(p); break;
    case PageKind::Security: ApplySecurity(p); break;
    case PageKind::HostMode: ApplyHostMode(p); break;
  }
}

win::LONG_PTR PageProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_INITDIALOG) {
    // The page's address arrives with this message alone, so it is kept in the window for those
    // that follow.
    win::SetWindowLongPtr(hwnd, win::DWLP_USER, lParam);
    auto* p = reinterpret_cast<PageState*>(lParam);
    p->hwnd = hwnd;
    InitPage(*p);
    return win::TRUE;
  }
  auto* p = reinterpret_cast<PageState*>(win::GetWindowLongPtr(hwnd, win::DWLP_USER));
  // Messages that come before WM_INITDIALOG find no page state and are left to the default
  // handling.
  if (p == nullptr) return win::FALSE;
  if (win::LONG_PTR look = 0; DialogLookMessage(hwnd, message, wParam, lParam, look)) return look;
  switch (message) {
    case win::WM_COMMAND:
      Command(*p, win::LOWORD(wParam), win::HIWORD(wParam));
      return win::TRUE;
    case win::WM_NOTIFY: {
      const auto* note = reinterpret_cast<const win::NMHDR*>(lParam);
      if (note == nullptr) return win::FALSE;
      switch (note->code) {
        case win::PSN_SETACTIVE:
          win::SetTimer(hwnd, kHelpTimer, kHelpPeriodMs);
          return win::TRUE;
        case win::PSN_KILLACTIVE: {
          const bool valid = Validate(*p);
          // An invalid page stays in front, so its hover help must keep running.
          if (valid) win::KillTimer(hwnd, kHelpTimer);
          // The answer travels in the window's message result and not in the return value: true
          // there keeps the page from being left.
          win::SetWindowLongPtr(hwnd, win::DWLP_MSGRESULT, valid ? win::FALSE : win::TRUE);
          return win::TRUE;
        }
        case win::PSN_APPLY:
          ApplyPage(*p);
          win::SetWindowLongPtr(hwnd, win::DWLP_MSGRESULT, win::PSNRET_NOERROR);
          return win::TRUE;
        default:
          return win::FALSE;
      }
    }
    case win::WM_TIMER:
      if (wParam == kHelpTimer) ShowHoverHelp(*p);
      return win::TRUE;
    case win::WM_DESTROY:
      win::KillTimer(hwnd, kHelpTimer);
      // From here on SheetState::Page no longer offers this page, so IncomingAllowed goes back to
      // the stored value.
      p->hwnd = nullptr;
      return win::FALSE;
    default:
      return win::FALSE;
  }
}

// ---- the sheet ----

struct PageSpec {
  PageKind kind;
  win::UINT dialog;
  win::UINT title;
};
// The order gives the page numbers that Show takes. The two pages that can be left out stand last,
// so the numbers of the others do not shift.
constexpr PageSpec kPages[] = {
    {PageKind::General, IDD_SHEET_GENERAL, IDS_SHEET_GENERAL},
    {PageKind::RemoteControl, IDD_SHEET_REMOTE, IDS_SHEET_REMOTE_CONTROL},
    {PageKind::Presentation, IDD_SHEET_PRESENTATION, IDS_SHEET_PRESENTATION},
    {PageKind::Invitation, IDD_SHEET_INVITATION, IDS_SHEET_INVITATION},
    {PageKind::Security, IDD_SHEET_SECURITY, IDS_SHEET_SECURITY},
    {PageKind::HostMode, IDD_SHEET_HOST_MODE, IDS_SHEET_HOST_MODE},
};

// The sheet's header over state: the last two pages only where the user may change them.
win::PROPSHEETHEADER MakeSheet(SheetState& state, int firstPage, bool modeless) {
  vncProperties& properties = *state.properties;
  state.admin = System().isUserAdmin();
  // Example: with allowProperties set, an ordinary user gets four pages and an administrator six,
  // while no-save mode gives four to both.
  const bool restricted = IsNoSaveMode() || (properties.Machine().allowProperties && !state.admin);
  win::PROPSHEETHEADER header;
  header.owner = SessionDialog::Current() != nullptr ? SessionDialog::Current()->GetMainWindow() : nullptr;
  header.module = &res::Module();
  header.caption = LoadUiString(IDS_SHEET_CAPTION);
  header.modeless = modeless;
  header.look = &DialogLookMessage;
  header.startPage = static_cast<win::UINT>(std::max(firstPage, 0));
  for (const PageSpec& spec : kPages) {
    if (restricted && (spec.kind == PageKind::Security || spec.kind == PageKind::HostMode)) continue;
    auto page = std::make_unique<PageState>();
    page->sheet = &state;
    page->kind = spec.kind;
    // The bare address is taken before the pointer is moved into the state; the move changes the
    // owner, not the place of the object.
    header.pages.push_back({spec.dialog, LoadUiString(spec.title), &PageProc, reinterpret_cast<win::LPARAM>(page.get())});
    state.pages.push_back(std::move(page));
  }
  // Runs for the sheet as a whole and uses the same order as SetHostModeFromCommandLine, first the
  // registry and then the server.
  header.onApplied = [&properties] {
    properties.Save();
    properties.Apply();
  };
  return header;
}

}  // namespace

const vncSheetSystem& DefaultSheetSystem() { return kDefaultSystem; }
void SetSheetSystem(const vncSheetSystem* system) { installedSystem = system; }

void vncProperties::Show(int firstPage) {
  // A second call while the sheet is open does nothing, so two sheets cannot edit the same
  // settings.
  if (sheetShown_) return;
  // The state can live on the stack because the sheet is modal: PropertySheet returns after the
  // pages are done with it.
  SheetState state;
  state.properties = this;
  const win::PROPSHEETHEADER header = MakeSheet(state, firstPage, false);
  // Holds for the whole run of the sheet, during which Load also refuses to replace the settings.
  sheetShown_ = true;
  if (win::PropertySheet(header) < 0) vnclog.Print(LL_ERROR, VNCLOG("Option dialog did not start"));
  sheetShown_ = false;
}

win::HWND CreateSettingsSheetWindow(vncProperties& properties, int firstPage) {
  // The modeless sheet outlives this call, so its state is static. The next call frees the earlier
  // state, so the window of the earlier sheet must be gone by then.
  static std::unique_ptr<SheetState> state;  // the pictures' sheet: one at a time
  state = std::make_unique<SheetState>();
  state->properties = &properties;
  const win::PROPSHEETHEADER header = MakeSheet(*state, firstPage, true);
  // For a modeless sheet the result is the window itself, handed over as a number and turned back
  // here.
  return reinterpret_cast<win::HWND>(win::PropertySheet(header));
}
