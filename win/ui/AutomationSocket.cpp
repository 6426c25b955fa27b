// The automation folder and bounded line transfer over its sockets.
#include "win/ui/AutomationSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "win/sys/Sessions.h"

namespace win::detail {

namespace {

// Finds or makes the session's automation folder and moves newline-ended messages over a socket.
// ReadLine and WriteLine set one deadline on the steady clock and wait for the socket through
// WaitFor before each transfer, so a peer that trickles single bytes cannot stretch the limit.
// Bytes read past a newline stay in the caller's buffer, which must be passed again for the next
// line of that socket.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    // Also true for a hang-up or an error on the socket; the recv or send that follows reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string AutomationFolder(bool create) {
  std::string session;
  if (create) {
    if (EnsureSessionFolder(CurrentSessionId(), session) != 0) return "";
  } else {
    session = SessionFolderPath(CurrentSessionId());
  }
  const std::string path = session + "/automation";
  if (create && mkdir(path.c_str(), 01777) == 0) chmod(path.c_str(), 01777);  // not narrowed by the umask
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is no directory and gives the
  // empty string.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "";  // planted by another account
  return path;
}

bool ReadLine(int fd, std::string& buffer, std::string& line, std::size_t limit, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      // A line of exactly limit bytes still passes.
      if (end > limit) return false;
      line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return true;
    }
    if (buffer.size() > limit) return false;
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means that the peer has closed; an unfinished line is not handed out.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

bool WriteLine(int fd, const std::string& line, int timeoutMs) {
  const std::string out = line + "\n";
  const std::int64_t deadline = NowMs() + timeoutMs;
  std::size_t sent = 0;
  while (sent < out.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace win::detail
