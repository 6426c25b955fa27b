// Orvane: every mode of the program starts here (the interactive program, the helper modes, the
// service's children). The arguments are the words of the command line, taken as they arrive.
#include <cstring>
#include <string>
#include <vector>

#include "shell/ProgramEntry.h"
#include "res/Resources.h"

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // The arguments may hold a password: other users must not read it in the process list.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  return WinMain(&res::Module(), words);
}
