// A child process of the registered-message tests: registers each name given on the command line
// and prints its number, one line per name, in decimal.
#include <cstdio>

#include "win/ui/RegisteredMessages.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%u\n", win::RegisterWindowMessage(argv[i]));
  return 0;
}
