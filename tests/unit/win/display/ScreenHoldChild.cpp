// A child process of the local-screen tests: blocks the local input ("block") or darkens the
// monitors ("blank") of the display given, prints "1" (done) or "0" (refused), then waits until it
// is killed or its input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win/display/Screen.h"
#include "win/display/X11Screen.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string what = argv[1];
  std::shared_ptr<win::Screen> screen = win::OpenX11Screen(argv[2]);
  const bool done = screen && (what == "block" ? screen->BlockPhysicalInput(true) : screen->BlankOutputs(true));
  std::printf("%d\n", done ? 1 : 0);
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return done ? 0 : 1;
}
