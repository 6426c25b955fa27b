// A temporary folder for one test, removed with everything in it.
#include "tests/peers/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace peers {

TempDir::TempDir() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  // mkdtemp writes the name it picks over the six X's, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> pattern(base.begin(), base.end());
  const std::string tail = "/halvek-peers-XXXXXX";
  pattern.insert(pattern.end(), tail.begin(), tail.end());
  pattern.push_back('\0');
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code, remove_all reports a failed removal there instead of throwing, which in a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace peers
