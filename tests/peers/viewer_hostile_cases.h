// The hostile-server table: updates and messages no server may send, each of which must end the
// viewer's session with its message while everything else goes on.
#pragma once

#include <functional>
#include <vector>

#include "tests/peers/viewer_session.h"

namespace viewertest {

struct HostileCase {
  const char* name;
  std::function<Bytes()> bytes;
};

// For a framebuffer `width` pixels wide (at least 16 x 16), announced in True32().
std::vector<HostileCase> HostileServerCases(int width);

}  // namespace viewertest
