// Display affinity through the current screen's compositor, with the window's painted picture.
#include "win/gdi/DisplayAffinity.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "win/core/LastError.h"
#include "win/display/Screen.h"
#include "win/gdi/Bitmap.h"
#include "win/ui/Errors.h"
#include "win/ui/Window.h"
#include "win/ui/WindowFrame.h"
#include "win/ui/WindowGeometry.h"

namespace win {

// Hands the compositor a one-time copy of the window's painted picture, or takes that copy away.
// The handle is checked first, then the affinity value, and only then is the picture composed,
// measured against the window's rectangle and converted. Each failure sets the last error before
// returning FALSE.
BOOL SetWindowDisplayAffinity(HWND hwnd, DWORD affinity) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The handle's numeric value identifies the window to the screen, so removal names the same
  // entry that composing used.
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(hwnd));
  std::shared_ptr<Screen> screen = CurrentScreen();
  if (affinity == WDA_NONE) {
    screen->RemoveComposedWindow(id);
    return TRUE;
  }
  if (affinity != WDA_EXCLUDEFROMCAPTURE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  RECT rect;
  std::shared_ptr<Bitmap> picture = detail::ComposeWindow(hwnd, nullptr);
  // The pixel vector carries no dimensions of its own, so the picture must match the rectangle
  // passed along with it exactly.
  if (!GetLayerWindowRect(hwnd, &rect) || !picture || picture->Width() != rect.right - rect.left ||
      picture->Height() != rect.bottom - rect.top) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::vector<DWORD> rgb(static_cast<std::size_t>(picture->Width()) * static_cast<std::size_t>(picture->Height()));
  for (LONG y = 0; y < picture->Height(); ++y)
    for (LONG x = 0; x < picture->Width(); ++x) {
      const COLORREF c = picture->GetPixel(x, y);
      // A COLORREF has red in its low byte, while the compositor's pixels have it in bits 16 to
      // 23: 0x0000FF becomes 0xFF0000.
      rgb[static_cast<std::size_t>(y) * picture->Width() + x] =
          DWORD{GetRValue(c)} << 16 | DWORD{GetGValue(c)} << 8 | GetBValue(c);
    }
  if (!screen->ComposeWindow(id, rect, std::move(rgb), true)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
