// The desktop's own settings of its background and screen locker, as the desktop in use keeps
// them: GSettings for GNOME, Cinnamon and MATE (dconf on a real desktop), xfconf for Xfce, Plasma's
// desktop scripts and the locker's file for KDE.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "win/gdi/GdiTypes.h"

namespace win {

enum class DesktopKind { kGnome, kCinnamon, kMate, kXfce, kKde, kOther };

// From XDG_CURRENT_DESKTOP (its first known name).
DesktopKind CurrentDesktopKind();

// Whether the desktop's screen saver locks the session, where the desktop has that setting.
std::optional<bool> DesktopScreenSaverLocks();

namespace detail {

// The desktop's background set to a plain colour, and put back as it was: keys the user had set
// get their values again, keys at their defaults are reset.
class DesktopBackground {
 public:
  // Null when the desktop in use keeps no background setting here (or its schema is missing).
  static std::unique_ptr<DesktopBackground> ShowSolid(COLORREF colour);
  // A background that Saved described, to be put back by a later process; null when the text is
  // not one or its desktop service is not there.
  static std::unique_ptr<DesktopBackground> FromSaved(const std::string& saved);
  virtual ~DesktopBackground() = default;
  virtual bool PutBack() = 0;
  // What PutBack needs, as text (kept on disk while the background is hidden).
  virtual std::string Saved() const = 0;
};

}  // namespace detail
}  // namespace win
