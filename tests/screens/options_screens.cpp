// The connection settings dialogs: the full one with its status values and a hover help line, the
// custom display settings it opens, and the session panel's reduced one. The dialogs are modal: a
// helper window's timer, served by their loops, points the mouse, takes the pictures and ends them.
#include <functional>
#include <vector>

#include "res/dialogs.h"
#include "tests/screens/Screens.h"
#include "vncviewer/VNCOptions.h"
#include "win/display/Cursor.h"
#include "win/ui/Controls.h"
#include "win/ui/Dialog.h"
#include "win/ui/Timer.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace {

using Step = std::function<void()>;
std::vector<Step>* g_steps = nullptr;
std::size_t g_next = 0;

void EndAll();

win::LRESULT DirectorProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam) {
  if (message == win::WM_TIMER && g_steps != nullptr) {
    if (g_next < g_steps->size()) {
      (*g_steps)[g_next++]();
    } else {
      EndAll();  // a step that found no dialog: nothing may stay open
    }
    return 0;
  }
  return win::DefWindowProc(hwnd, message, wParam, lParam);
}

win::BOOL Collect(win::HWND hwnd, win::LPARAM list) {
  reinterpret_cast<std::vector<win::HWND>*>(list)->push_back(hwnd);
  return win::TRUE;
}

// The newest visible top-level window that has control id.
win::HWND DialogWith(int id) {
  std::vector<win::HWND> windows;
  win::EnumWindows(Collect, reinterpret_cast<win::LPARAM>(&windows));
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (win::IsLayerWindowVisible(*it) && win::GetDlgItem(*it, id) != nullptr) return *it;
  }
  return nullptr;
}

void PointAt(win::HWND dialog, int id) {
  win::RECT r{};
  if (dialog == nullptr || !win::GetLayerWindowRect(win::GetDlgItem(dialog, id), &r)) return;
  win::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

void End(int id) {
  if (win::HWND d = DialogWith(id)) win::EndDialog(d, win::IDCANCEL);
}

void EndAll() {
  for (int id : {IDC_CUSTOM_WALLPAPER, IDC_OPT_STATUS_PEER, IDC_OPT_PRESET}) End(id);
}

// Runs the dialog with the steps served by its loop, one every 300 ms.
void RunWithSteps(VNCOptions& options, int templateId, std::vector<Step> steps) {
  static const win::ATOM atom = [] {
    win::WNDCLASS c;
    c.lpfnWndProc = &DirectorProc;
    c.lpszClassName = "HalvekScreensDirector";
    return win::RegisterClass(c);
  }();
  (void)atom;
  win::HWND director = win::CreateWindowEx(0, "HalvekScreensDirector", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr);
  if (director == nullptr) return;
  g_steps = &steps;
  g_next = 0;
  win::SetTimer(director, 1, 300);
  options.ShowDialog(nullptr, templateId);
  win::KillTimer(director, 1);
  g_steps = nullptr;
  win::DestroyWindow(director);
}

}  // namespace

HALVEK_SCREEN(viewer_options) {
  // Custom settings with the longest compression text, so a cut text would show.
  VNCOptions o;
  o.preset = kPresetCustom;
  o.compressionChoice = 4;
  o.colourMode = 0;
  o.ApplyQuickOption();
  o.SetConnectionStatus("partner-pc:5901", 1920, 1080, 32, 48213377, 912, 184, 95, 160, 233);
  RunWithSteps(o, kOptionsDialogFull,
               {[] { PointAt(DialogWith(IDC_OPT_STATUS_PEER), IDC_OPT_PRESET); },
                [&ctx] { ctx.Capture(DialogWith(IDC_OPT_STATUS_PEER), "viewer_options"); },
                [] {
                  win::HWND d = DialogWith(IDC_OPT_STATUS_PEER);
                  if (d == nullptr) return;
                  PointAt(d, IDC_OPT_DISABLE_INPUT);
                  win::PostMessage(d, win::WM_COMMAND, win::MAKEWPARAM(IDC_OPT_CUSTOM, win::BN_CLICKED),
                                   reinterpret_cast<win::LPARAM>(win::GetDlgItem(d, IDC_OPT_CUSTOM)));
                },
                [&ctx] { ctx.Capture(DialogWith(IDC_CUSTOM_WALLPAPER), "viewer_options_custom"); },
                [] { End(IDC_CUSTOM_WALLPAPER); },
                [] { End(IDC_OPT_STATUS_PEER); }});
}

HALVEK_SCREEN(viewer_options_reduced) {
  VNCOptions o;
  o.preset = kPresetQuality;
  o.disableRemoteInput = true;
  o.ApplyQuickOption();
  RunWithSteps(o, kOptionsDialogReduced,
               {[] { PointAt(DialogWith(IDC_OPT_PRESET), IDC_OPT_BLACK_SCREEN); },
                [&ctx] { ctx.Capture(DialogWith(IDC_OPT_PRESET), "viewer_options_reduced"); },
                [] { End(IDC_OPT_PRESET); }});
}
