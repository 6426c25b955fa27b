// Pictures of the program's windows and dialogs for people to look at: each scene makes its
// windows in the current interface language and hands them to Capture, which writes a PNG.
#pragma once

#include <string>
#include <vector>

#include "win/ui/Messages.h"

namespace screens {

class Context {
 public:
  explicit Context(std::string folder, std::string language) : folder_(std::move(folder)), language_(std::move(language)) {}
  // Runs the window's pending paints on the calling thread (the window's own) and writes
  // <folder>/<name>.<language>.png; false when nothing could be written.
  bool Capture(win::HWND hwnd, const std::string& name);
  // The same for windows that show together (a window and its popup): each one's picture at its
  // place on the screen, on the smallest rectangle that holds them all.
  bool CaptureTogether(const std::vector<win::HWND>& windows, const std::string& name);
  const std::string& Language() const { return language_; }
  int Captured() const { return captured_; }
  int Failed() const { return failed_; }

 private:
  bool Report(bool ok, const std::string& path);  // counts and names the picture
  std::string folder_;
  std::string language_;
  int captured_ = 0;
  int failed_ = 0;
};

// The open list of a combo box (the one window of its class), null when none is open.
win::HWND OpenComboList();

using Scene = void (*)(Context&);
// Adds a scene; scenes run in name order.
int Register(const char* name, Scene scene);

}  // namespace screens

// HALVEK_SCREEN(name) { ... ctx.Capture(hwnd, "name"); ... }
#define HALVEK_SCREEN(name)                                                    \
  static void halvek_screen_##name(screens::Context& ctx);                     \
  static const int halvek_screen_reg_##name = screens::Register(#name, halvek_screen_##name); \
  static void halvek_screen_##name(screens::Context& ctx)
