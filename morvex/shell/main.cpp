// Orvane: the application main with the mode the command line gives: none (an empty command line),
// "rc", or "1" with the whole command line as the hand-over text (a partner or a viewer command).
#include <string>

#include "morvex/ProcessMode.h"
#include "morvex/shell/AppMain.h"
#include "morvex/shell/CommandLine.h"
#include "morvex/vsocket.h"

int main(int argc, char** argv) {
  const SocketsInit sockets;
  std::string text;
  for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string mode = argc < 2 ? "" : std::string(argv[1]) == "rc" ? "rc" : "1";
  if (mode == "rc") SetRcMode(true);
  const OptionMap options;
  return AppMain(&mode, &options, mode.empty() ? nullptr : &text);
}
