/*
 * Runs a child with its standard output on a pipe, collects the bytes in a poll and read loop,
 * then waits for the child to end. One deadline, set just after the start, covers both the loop
 * and that wait, so time spent on reading is taken from the wait.
 */
#include "win/sys/ChildOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "win/core/UniqueFd.h"
#include "win/sys/SysErrors.h"

namespace win {

bool RunForOutput(ProcessStart start, unsigned timeoutMs, std::size_t maxBytes, std::string& out) {
  out.clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  start.stdoutFd = fds[1];
  Process child;
  const DWORD started = child.Start(start);
  close(fds[1]);  // the child's copy alone keeps the pipe open
  if (started != 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Stops at 0, because poll takes a negative timeout as no limit.
  const auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
  };
  for (;;) {
    pollfd p = {readEnd.get(), POLLIN, 0};
    if (left() == 0 || poll(&p, 1, int(left())) <= 0) break;
    char piece[4096];
    const ssize_t n = read(readEnd.get(), piece, sizeof piece);
    if (n <= 0 || out.size() + std::size_t(n) > maxBytes) break;
    out.append(piece, std::size_t(n));
  }
  if (child.Wait(DWORD(left())) == WAIT_TIMEOUT) {  // its output ended; it has the rest of its time
    child.Terminate(1);
    child.Wait(1000);
    return false;
  }
  return true;
}

}  // namespace win
