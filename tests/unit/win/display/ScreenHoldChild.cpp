// A child process of the local-screen tests: blocks the local input ("block"), darkens the
// monitors ("blank") or hides the wallpaper ("wallpaper") of the display given, prints "1" (done) or
// "0" (refused), then waits until it is killed or its input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win/display/Screen.h"
#include "win/display/SystemParameters.h"
#include "win/display/X11Screen.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string what = argv[1];
  std::shared_ptr<win::Screen> screen = win::OpenX11Screen(argv[2]);
  bool done = false;
  if (screen && what == "wallpaper") {
    win::UseScreen(screen);
    char none[] = "";
    done = win::SystemParametersInfo(win::SPI_SETDESKWALLPAPER, 0, none, win::SPIF_SENDCHANGE) != 0;
  } else if (screen) {
    done = what == "block" ? screen->BlockPhysicalInput(true) : screen->BlankOutputs(true);
  }
  std::printf("%d\n", done ? 1 : 0);
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return done ? 0 : 1;
}
