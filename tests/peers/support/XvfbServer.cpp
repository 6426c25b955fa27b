// An Xvfb display of its own for one test.
#include "tests/peers/support/XvfbServer.h"

#include <stdexcept>

namespace peers {

XvfbServer::XvfbServer(int width, int height, int depth) : width_(width), height_(height) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // -displayfd 1: Xvfb takes the first free number and writes it on stdout once it accepts clients.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"});
  const std::optional<std::string> line = process_->ReadLine(Millis(10000));
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Xvfb did not start: " + process_->Output(Stream::kErr));
  display_ = ":" + *line;
}

}  // namespace peers
