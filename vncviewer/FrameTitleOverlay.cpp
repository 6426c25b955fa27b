/*
 * Swaps a window's title for a progress text and back: Show and Restore only record a request, and
 * Apply carries it out on the window.
 */
#include "vncviewer/FrameTitleOverlay.h"

#include <utility>

#include "win/ui/Window.h"

bool FrameTitleOverlay::Show(const std::string& text) {
  const bool wasPending = pending_.has_value();
  pending_ = text;
  return !wasPending;
}

void FrameTitleOverlay::Restore() {
  pending_.reset();
  restorePending_ = true;
}

void FrameTitleOverlay::Apply(win::HWND frame) {
  if (frame == nullptr) return;
  // Restoring comes before the pending text, so a Show that follows a Restore saves the frame's
  // own title again.
  if (std::exchange(restorePending_, false) && saved_) {
    win::SetWindowText(frame, savedTitle_.c_str());
    saved_ = false;
  }
  if (!pending_) return;
  // Saved once per overlay, or a second progress text would store the first as the title.
  if (!saved_) {
    char title[512] = {};
    win::GetWindowText(frame, title, sizeof title);
    savedTitle_ = title;
    saved_ = true;
  }
  win::SetWindowText(frame, pending_->c_str());
  pending_.reset();
}
