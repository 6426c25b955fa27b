// Writes a picture of every registered window in English and in Spanish: screens <folder> [scene...]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/screens/Screens.h"
#include "tests/support/TempRoot.h"
#include "win/display/X11Presenter.h"
#include "win/gdi/Blit.h"
#include "win/gdi/Gdi.h"
#include "win/gdi/PenBrush.h"
#include "win/gdi/WindowPicture.h"
#include "win/res/Strings.h"
#include "win/ui/ComboList.h"
#include "win/ui/Paint.h"
#include "win/ui/Window.h"
#include "win/ui/WindowGeometry.h"

namespace screens {

namespace {
// The map is built on the first call, so a Register call made during another file's static
// initialization finds it ready. Its ordering by name also sets the order in which main runs the
// scenes.
std::map<std::string, Scene>& Scenes() {
  static std::map<std::string, Scene> scenes;
  return scenes;
}
}  // namespace

// A second scene under the same name replaces the first. The constant result lets a registration
// serve as the initializer of a variable.
int Register(const char* name, Scene scene) {
  Scenes()[name] = scene;
  return 0;
}

// Paints what is still pending before the picture is saved. With folder "out", name "about_box"
// and language "es" the path is out/about_box.es.png. A null window counts as a failed picture.
bool Context::Capture(win::HWND hwnd, const std::string& name) {
  win::UpdateWindow(hwnd);
  const std::string path = folder_ + "/" + name + "." + language_ + ".png";
  return Report(hwnd != nullptr && win::SaveWindowPicture(hwnd, path), path);
}

// Each outcome is counted here, and main turns the sums into the exit code. Paths of written
// pictures go to stdout and failures to stderr, so the two can be separated.
bool Context::Report(bool ok, const std::string& path) {
  if (ok) {
    ++captured_;
    std::printf("%s\n", path.c_str());
  } else {
    ++failed_;
    std::fprintf(stderr, "screens: no picture of %s\n", path.c_str());
  }
  return ok;
}

// Works in two passes: first it takes each window's picture and grows the rectangle enclosing them
// all, then it copies the pictures onto one canvas. For windows at (100,100)-(620,400) and
// (300,380)-(450,500) the canvas is 520 by 400 and the second picture lands at (200,280). Later
// windows cover earlier ones where they overlap.
bool Context::CaptureTogether(const std::vector<win::HWND>& windows, const std::string& name) {
  win::RECT all{0, 0, 0, 0};
  std::vector<std::pair<win::HBITMAP, win::RECT>> pictures;
  for (win::HWND hwnd : windows) {
    win::UpdateWindow(hwnd);
    win::RECT r;
    const win::HBITMAP picture = win::GetLayerWindowRect(hwnd, &r) ? win::CreateWindowPicture(hwnd) : nullptr;
    if (picture == nullptr) continue;
    // The first picture replaces the zero rectangle instead of being merged with it; otherwise the
    // canvas would stretch to the screen's origin.
    all = pictures.empty() ? r
                           : win::RECT{std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
                                       std::max(all.bottom, r.bottom)};
    pictures.emplace_back(picture, r);
  }
  const std::string path = folder_ + "/" + name + "." + language_ + ".png";
  // One window without a picture fails the whole capture, so a partial composition is not saved.
  bool ok = pictures.size() == windows.size() && !pictures.empty();
  if (ok) {
    win::BITMAPINFO info;
    info.bmiHeader.biWidth = all.right - all.left;
    // A negative height makes the rows run from top to bottom.
    info.bmiHeader.biHeight = -(all.bottom - all.top);
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const win::HBITMAP canvas = win::CreateDIBSection(nullptr, info, win::DIB_RGB_COLORS, &bits);
    const win::HDC to = win::CreateCompatibleDC(nullptr), from = win::CreateCompatibleDC(nullptr);
    const win::HGDIOBJ oldTo = win::SelectObject(to, canvas);
    // Parts of the canvas that no window covers keep the desktop colour.
    win::FillRect(to, win::RECT{0, 0, all.right - all.left, all.bottom - all.top},
                  win::GetSysColorBrush(win::COLOR_BACKGROUND));
    for (const auto& [picture, r] : pictures) {
      const win::HGDIOBJ oldFrom = win::SelectObject(from, picture);
      win::BitBlt(to, r.left - all.left, r.top - all.top, r.right - r.left, r.bottom - r.top, from, 0, 0, win::SRCCOPY);
      win::SelectObject(from, oldFrom);
    }
    // The canvas must leave its device context before it is saved and deleted below.
    win::SelectObject(to, oldTo);
    win::DeleteDC(to);
    win::DeleteDC(from);
    ok = canvas != nullptr && win::SaveBitmapPng(canvas, path);
    if (canvas != nullptr) win::DeleteObject(canvas);
  }
  // The window pictures belong to this function and are freed on the failure path too.
  for (const auto& [picture, r] : pictures) win::DeleteObject(picture);
  return Report(ok, path);
}

win::HWND OpenComboList() {
  win::HWND found = nullptr;
  win::EnumWindows(
      [](win::HWND h, win::LPARAM out) {
        char name[16];
        win::GetClassName(h, name, sizeof name);
        // The enumeration goes on after a match, so with several lists open the last one visited
        // is returned; with none the result stays null.
        if (std::string(name) == win::detail::kComboListClass) *reinterpret_cast<win::HWND*>(out) = h;
        return win::TRUE;
      },
      reinterpret_cast<win::LPARAM>(&found));
  return found;
}

}  // namespace screens

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: screens <folder> [scene...]\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // With no scene named the two pointers are equal and the list is empty, which the loop below
  // takes as all scenes.
  std::vector<std::string> wanted(argv + 2, argv + argc);
  win::StartPresenter();  // real X windows when a display is there; the pictures are the layer's own
  int captured = 0, failed = 0;
  const std::pair<win::UiLanguage, const char*> languages[] = {{win::UiLanguage::English, "en"},
                                                               {win::UiLanguage::Spanish, "es"}};
  for (const auto& [language, code] : languages) {
    win::SetUiLanguage(language);
    for (const auto& [name, scene] : screens::Scenes()) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
      screens::Context ctx(folder, code);
      scene(ctx);
      captured += ctx.Captured();
      failed += ctx.Failed();
    }
  }
  win::StopPresenter();
  std::printf("%d pictures in %s\n", captured, folder.c_str());
  // A run without a single picture also returns 1, for example when the named scene does not
  // exist.
  return failed == 0 && captured > 0 ? 0 : 1;
}
