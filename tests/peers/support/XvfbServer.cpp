// An Xvfb display of its own for one test.
#include "tests/peers/support/XvfbServer.h"

#include <unistd.h>

#include <stdexcept>

namespace peers {

namespace {

// A display number that no server holds now (its lock file and socket are absent).
int FreeDisplayNumber() {
  const int first = 300 + static_cast<int>(getpid() % 400);
  for (int i = 0; i < 400; ++i) {
    const int n = 300 + (first - 300 + i) % 400;
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    if (access(lock.c_str(), F_OK) != 0 && access(socket.c_str(), F_OK) != 0) return n;
  }
  throw std::runtime_error("no free X display number");
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth, const std::string& authority)
    : width_(width), height_(height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // -displayfd 1: Xvfb takes the first free number and writes it on stdout once it accepts clients.
  std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
  if (!authority.empty()) {
    // The cookie must be in the file before the server reads it, so the number is chosen here.
    const std::string number = ":" + std::to_string(FreeDisplayNumber());
    const RunResult added = Run({"xauth", "-f", authority, "add", number, ".", "0123456789abcdef0123456789abcdef"});
    if (added.exitCode != 0) throw std::runtime_error("xauth failed: " + added.err);
    argv.insert(argv.begin() + 1, number);
    argv.insert(argv.end(), {"-auth", authority});
  }
  process_ = std::make_unique<Process>(argv);
  // On a loaded machine with many servers starting at once the first free number can take a while.
  const std::optional<std::string> line = process_->ReadLine(Millis(30000));
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Xvfb did not start: " + process_->Output(Stream::kErr));
  display_ = ":" + *line;
}

}  // namespace peers
