// A child's output collected through an anonymous pipe: the write end goes to the child (as its
// standard output and error), the read end stays here and is read without blocking.
#pragma once

#include <cstddef>
#include <string>

#include "win/core/UniqueFd.h"
#include "win/types.h"

namespace win {

class OutputPipe {
 public:
  // Both ends close on exec; a started child gets the write end as a standard descriptor only.
  DWORD Create();
  int WriteFd() const { return write_.get(); }
  int ReadFd() const { return read_.get(); }
  void CloseWrite();
  // Appends what waits now, at most max bytes; `ended` once every writer has closed its end.
  // Waits for data at most waitMs of real time (0: does not wait).
  DWORD ReadAvailable(std::size_t max, std::string& out, bool& ended, int waitMs = 0);

 private:
  UniqueFd read_, write_;
};

// The null device for reading, closing on exec ("NUL" of the platform).
DWORD OpenNullInput(UniqueFd& fd);

}  // namespace win
