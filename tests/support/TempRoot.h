// Gives the test program a temporary HALVEK_ROOT before any static object of the layer is built
// (the registered messages are made before main), and removes it at exit.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {
inline char tempRoot[64] = {};

__attribute__((constructor(101))) inline void UseTemporaryRoot() {
  char pattern[] = "/tmp/halvek-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  std::memcpy(tempRoot, pattern, sizeof pattern);
  setenv("HALVEK_ROOT", pattern, 1);
}

__attribute__((destructor(101))) inline void RemoveTemporaryRoot() {
  std::error_code ec;
  if (tempRoot[0] != '\0') std::filesystem::remove_all(tempRoot, ec);
}
}  // namespace testsupport
