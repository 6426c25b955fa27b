// An Xvfb display of its own for one test: the server picks a free display number, -noreset
// keeps a painted root when the last client leaves; stopped with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/peers/support/Process.h"

namespace peers {

class XvfbServer {
 public:
  // Throws std::runtime_error when Xvfb does not come up within a few seconds. With an authority
  // file, the server admits only clients with the cookie written there for its display.
  XvfbServer(int width, int height, int depth = 24, const std::string& authority = "");

  const std::string& display() const { return display_; }  // ":N"
  std::vector<std::string> Env() const { return {"DISPLAY=" + display_}; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::unique_ptr<Process> process_;
  std::string display_;
  int width_, height_;
};

}  // namespace peers
