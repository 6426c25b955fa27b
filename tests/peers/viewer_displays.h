// What the viewer tests against standard servers do to the X displays those serve.
#pragma once

#include <string>
#include <vector>

namespace viewertest {

// True when every program is on the PATH.
bool HavePrograms(const std::vector<const char*>& programs);
// Runs the paint tool with `picture` (its option, e.g. "-photo") on the display of `env`.
void Paint(const std::vector<std::string>& env, const char* picture);
// Moves an area of the root window, as a window move does, so a server that tracks copies can
// send CopyRect.
void CopyArea(const std::string& display, int x, int y, int w, int h, int dx, int dy);

}  // namespace viewertest
