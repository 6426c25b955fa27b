// The privacy blank window as the person at the served machine sees it, on a virtual desktop whose
// compositor can keep it out of the captured picture.
#include <memory>

#include "shell/Privacy.h"
#include "tests/screens/Screens.h"
#include "win/display/Screen.h"
#include "win/display/VirtualDesktop.h"

HALVEK_SCREEN(privacy_blank) {
  win::UseScreen(std::make_shared<win::VirtualDesktop>(960, 540));
  {
    Privacy privacy(nullptr);
    privacy.RequestPrivacy(Privacy::kBlanked, nullptr, true);
    const std::vector<win::HWND> windows = privacy.BlankWindows();
    if (!windows.empty()) ctx.Capture(windows.front(), "privacy_blank");
  }
  win::UseScreen(nullptr);
}
