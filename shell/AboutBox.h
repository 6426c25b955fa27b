// The About box (dialog 137): version (or "portable"), build and licence over the program's look.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "win/types.h"
#include "win/ui/Messages.h"

class AboutBox {
 public:
  // Opens the address of a link with the shell; none on this platform yet.
  using OpenAddress = std::function<void(const std::string& address)>;

  AboutBox() = default;
  AboutBox(const AboutBox&) = delete;
  AboutBox& operator=(const AboutBox&) = delete;

  // Runs the dialog modally without owner and returns when it closes. One About box at a time in
  // the process, whichever object asks: while one is open (also when asked again from within its
  // own loop) it comes to the front instead.
  void Show();
  bool IsShown() const { return shown_.load(); }
  void SetOpenAddress(OpenAddress open) { open_ = std::move(open); }

  static win::LONG_PTR DialogProc(win::HWND hwnd, win::UINT message, win::WPARAM wParam, win::LPARAM lParam);

 private:
  void OnInitDialog(win::HWND hwnd);
  void OnCommand(win::HWND hwnd, int id);

  std::atomic<bool> shown_{false};
  OpenAddress open_;
};
