// Internal to controls with tooltips: the tip's popup (class "tooltips_class32") and the timing
// of a person's pointer resting over the control's tools, driven by the control's own messages.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

namespace win::detail {

constexpr UINT kTipInitialMs = 500;    // the pointer rests this long on a tool before its tip shows
constexpr UINT kTipAutoPopMs = 5000;   // a shown tip goes after this long
// The control's timers of its tip; it hands WM_TIMER with them to Timer.
constexpr UINT_PTR kTipShowTimer = 0xF7A0, kTipPopTimer = 0xF7A1;
// The tip's top left below and right of the pointer's point, clear of the arrow's picture.
constexpr int kTipBelowPointer = 20, kTipRightOfPointer = 4;

class HoverTip {
 public:
  // owner: the control whose timers run the tip; text gives a tool's tip when it is to show.
  HoverTip(HWND owner, std::function<std::string(int tool)> text);
  ~HoverTip();  // destroys the popup
  HoverTip(const HoverTip&) = delete;
  HoverTip& operator=(const HoverTip&) = delete;

  // WM_MOUSEMOVE: the tool under the pointer (none between tools) at a point on the screen.
  // Asks the owner's WM_MOUSELEAVE for when the pointer leaves it.
  void Move(std::optional<int> tool, POINT screen);
  void Leave();  // WM_MOUSELEAVE: the tip goes
  void Press();  // a click: the tip goes, and shows again only over another tool
  bool Timer(UINT_PTR id);  // true for the tip's own timers
  // The shown tip's window and text; null and empty while none shows.
  HWND Shown() const;
  std::string ShownText() const;

 private:
  void Show();
  void Hide();

  HWND owner_;
  std::function<std::string(int)> text_;
  HWND popup_ = nullptr;
  std::optional<int> tool_;  // under the pointer
  bool done_ = false;        // the tool's tip went (its time, a click): none again over it
  bool warm_ = false;        // a tip showed since the pointer came, and no click ended it
  POINT at_{0, 0};           // the pointer, on the screen
};

// Places the popup (made when null) with text near the pointer at `at`, kept inside its monitor,
// and shows it without activating it. Gives the popup.
HWND ShowTipPopup(HWND popup, const std::string& text, POINT at);

}  // namespace win::detail
