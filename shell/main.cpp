// Orvane: every mode of the program starts here (the interactive program, the helper modes, the
// service's children). The arguments are the words of the command line, taken as they arrive.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "shell/ProgramEntry.h"
#include "res/Resources.h"

namespace {
void NoSignal(int) {}
}  // namespace

int main(int argc, char** argv) {
  // A write to a connection whose far end has gone (the X server at a log-out, a pipe's reader)
  // fails with EPIPE instead of ending the program before its orderly close. A handler, not
  // SIG_IGN, so the programs it starts get the default back at exec.
  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = NoSignal;
  sigemptyset(&brokenPipe.sa_mask);
  sigaction(SIGPIPE, &brokenPipe, nullptr);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // The arguments may hold a password: other users must not read it in the process list.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  return WinMain(&res::Module(), words);
}
