// Helpers that the windows of all program halves share: interface strings, DPI factors, the painted
// look (dialog background, label colours, owner-drawn menus, heading labels), scale texts, folders.
#pragma once

#include <string>

#include "win/gdi/DrawTypes.h"
#include "win/types.h"
#include "win/ui/Controls.h"
#include "win/ui/Menu.h"
#include "win/ui/Messages.h"

// Entry id of the interface language, as loaded into a zeroed 256-byte buffer: at most 255
// characters. Empty when the table has no such entry.
std::string LoadUiString(win::UINT id);

// The connection log's header (entry 147), with room for 2047 characters.
std::string LoadConnectionLogHeader();

// The screen's logical pixels per inch / 96, horizontally and vertically; 1.0 until InitDpiScale.
void InitDpiScale();
void SetDpiScale(double x, double y);  // start-up overrides and tests
double DpiScaleX();
double DpiScaleY();

// WM_MEASUREITEM of an owner-drawn item of menu (text looked up by command).
void MeasureMenuItem(win::HWND hwnd, win::HMENU menu, win::MEASUREITEMSTRUCT* measure);
// WM_DRAWITEM of an owner-drawn menu item; hwndItem carries the menu handle.
void DrawMenuItem(const win::DRAWITEMSTRUCT* draw);
// Window procedure of a label drawn as a heading; the label's old procedure is in its user data.
win::LRESULT HeadingLabelProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);
// WM_ERASEBKGND of the program's dialogs: the background bitmap stretched over the client area.
win::BOOL PaintDialogBackground(win::HWND hwnd, win::HDC hdc);
// Button colouring: transparent text background, the hollow stock brush.
win::HBRUSH TransparentCtlColor(win::HDC hdc);
// Label colouring: the background pixel behind the middle of the control, as an opaque text
// background and a cached solid brush (the cache's brushes live until exit).
win::HBRUSH BackgroundCtlColor(win::HWND dialog, win::HDC hdc, win::HWND control);
// The program's dialog look: WM_ERASEBKGND, WM_CTLCOLORBTN and WM_CTLCOLORSTATIC answered with the
// three functions above into result; false for any other message.
bool DialogLookMessage(win::HWND dialog, win::UINT message, win::WPARAM wParam, win::LPARAM lParam,
                       win::LONG_PTR& result);
// The scale percentages 25 ... 400 at positions 0 to 12.
void FillScaleCombo(win::HWND combo);

int Gcd(int a, int b);  // gcd(a, 0) = a
std::string IntToString(int value);

// The folder of the program's own file, ending in a separator.
std::string GetProgramFolder();
// The folder part of a program path, up to and with the last separator ("/" for "/prog").
std::string ProgramFolderOf(const std::string& programPath);
// Special-folder identifiers that GetSpecialFolderPath resolves.
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_NETHOOD = 0x0013;  // the network places (Network Favorites)
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_PROFILE = 0x0028;
// Acting as the logged-on user around look-ups (the service installs it; none by default).
struct UserImpersonation {
  bool (*begin)() = nullptr;       // BeginUserImpersonation: true when it now impersonates
  void (*end)() = nullptr;         // EndImpersonation
  bool (*impersonating)() = nullptr;  // already acting as a user
};
void SetUserImpersonation(const UserImpersonation& impersonation);
// Empties out first; with impersonate (and not impersonating already) looks up as the logged-on user.
bool GetUserFolder(int csidl, std::string& out, bool impersonate);
// The folder's path into buffer (260 characters with the terminating zero); false when unknown.
bool GetSpecialFolderPath(int csidl, char* buffer);
// The file can be opened for reading.
bool FileExists(const std::string& path);
// Deletes a file or a whole folder tree without asking; false when nothing was deleted.
bool DeletePath(const std::string& path);
