// The output pipe over pipe2 and poll.
#include "win/sys/OutputPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "win/core/LastError.h"

namespace win {

// Both ends are replaced only once pipe2 has succeeded, so a failed call leaves the earlier
// descriptors as they were.
DWORD OutputPipe::Create() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  return ERROR_SUCCESS;
}

// Must follow the child's start: while this process keeps its own write end, ReadAvailable cannot
// report `ended`.
void OutputPipe::CloseWrite() { write_.reset(); }

DWORD OutputPipe::ReadAvailable(std::size_t max, std::string& out, bool& ended, int waitMs) {
  ended = false;
  if (read_.get() < 0) return ERROR_INVALID_HANDLE;
  // A read of zero bytes returns 0, which would look like the end of the stream below.
  if (max == 0) return ERROR_SUCCESS;
  pollfd p{read_.get(), POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, waitMs < 0 ? 0 : waitMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return ErrorFromErrno(errno);
  if (r == 0) return ERROR_SUCCESS;
  const std::size_t at = out.size();
  // Grows by max, then trims to what came: 10 bytes held, max 100 and 30 read give 110, then 40.
  out.resize(at + max);
  ssize_t n;
  do {
    n = read(read_.get(), out.data() + at, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.resize(at);
    return errno == EAGAIN ? ERROR_SUCCESS : ErrorFromErrno(errno);
  }
  out.resize(at + static_cast<std::size_t>(n));
  ended = n == 0;
  return ERROR_SUCCESS;
}

DWORD OpenNullInput(UniqueFd& fd) {
  const int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (f < 0) return ErrorFromErrno(errno);
  fd.reset(f);
  return ERROR_SUCCESS;
}

}  // namespace win
