// A temporary folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace peers {

class TempDir {
 public:
  TempDir();  // throws std::runtime_error when no folder can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace peers
