// A progress text shown as the session frame's title in place of its own, and the frame's title
// given back after. Show and Restore may come from the session's threads; Apply runs on the
// frame's thread (its timer), under the owner's lock.
#pragma once

#include <optional>
#include <string>

#include "win/ui/Messages.h"

class FrameTitleOverlay {
 public:
  bool Show(const std::string& text);  // true when the frame must be woken (nothing was pending)
  void Restore();                      // the frame's own title at the next Apply
  void Apply(win::HWND frame);

 private:
  std::optional<std::string> pending_;
  bool restorePending_ = false, saved_ = false;
  std::string savedTitle_;
};
