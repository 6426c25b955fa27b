// Pipe connections over connected Unix stream sockets, and the client's connect.
#include "win/sys/PipeConnection.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include "win/sys/PipeAddress.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

bool PeerGone(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

// Sets the last error on success as well, so a stale code from an earlier call does not survive.
BOOL Report(DWORD rc) {
  SetLastError(rc);
  return rc == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace

PipeConnection::PipeConnection(int fd, bool serverSide, PipeCredentials peer)
    : fd_(fd), serverSide_(serverSide), peer_(peer) {}

PipeConnection::~PipeConnection() { close(fd_); }

void PipeConnection::Close() {
  // The descriptor stays until destruction, so a thread blocked on it never meets a reused number;
  // shutting the socket down wakes it and tells the peer.
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

// Waits without a time limit. A hang-up or socket error also ends the poll and counts as success
// here; the caller's next recv or send then finds out what happened. The closed_ test tells a
// wake-up by Close from real readiness.
DWORD PipeConnection::Await(short events) {
  pollfd p{fd_, events, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  return closed_ ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS;
}

DWORD PipeConnection::Read(void* buf, DWORD size, DWORD* got) {
  if (got) *got = 0;
  if (closed_) return ERROR_INVALID_HANDLE;
  // recv with size 0 would return 0, which the loop takes for a vanished peer.
  if (size == 0) return ERROR_SUCCESS;
  for (;;) {
    const ssize_t n = recv(fd_, buf, size, MSG_DONTWAIT);
    // Tested before n, because the shutdown in Close makes recv return 0, and that would otherwise
    // be reported as a broken pipe.
    if (closed_) return ERROR_OPERATION_ABORTED;
    if (n > 0) {
      if (got) *got = static_cast<DWORD>(n);
      return ERROR_SUCCESS;
    }
    if (n == 0 || PeerGone(errno)) return ERROR_BROKEN_PIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ErrorFromErrno(errno);
    if (DWORD rc = Await(POLLIN); rc != ERROR_SUCCESS) return rc;
  }
}

// Loops over partial sends: of 100 bytes the socket may take 60, then the next send starts at p +
// 60 with 40 left. *written follows each step, so it is right on every early return.
DWORD PipeConnection::Write(const void* buf, DWORD size, DWORD* written) {
  if (written) *written = 0;
  if (closed_) return ERROR_INVALID_HANDLE;
  const char* p = static_cast<const char*>(buf);
  DWORD done = 0;
  while (done < size) {
    // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, which by default ends the process,
    // instead of giving EPIPE.
    const ssize_t n = send(fd_, p + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (closed_) return ERROR_OPERATION_ABORTED;
    if (n > 0) {
      done += static_cast<DWORD>(n);
      if (written) *written = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && PeerGone(errno)) return ERROR_BROKEN_PIPE;
    if (n < 0 && errno != EAGAIN) return ErrorFromErrno(errno);
    if (DWORD rc = Await(POLLOUT); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

DWORD PipeConnection::Peek(DWORD* available) {
  if (!available) return ERROR_INVALID_PARAMETER;
  *available = 0;
  if (closed_) return ERROR_INVALID_HANDLE;
  int count = 0;
  if (ioctl(fd_, FIONREAD, &count) != 0) return ErrorFromErrno(errno);
  if (count > 0) {
    *available = static_cast<DWORD>(count);
    return ERROR_SUCCESS;
  }
  // A count of 0 fits both an idle peer and one that has gone. Peeking at one byte tells them
  // apart without consuming it: 0 means gone, EAGAIN means idle. A byte that arrives between the
  // two calls gives success with 0 available, and the next Peek counts it.
  char byte;
  const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && PeerGone(errno))) return ERROR_BROKEN_PIPE;
  return ERROR_SUCCESS;
}

// Each end knows its own process directly and the other only from the credentials taken at connect
// time.
DWORD PipeConnection::ServerProcessId() const { return serverSide_ ? static_cast<DWORD>(getpid()) : peer_.pid; }

DWORD PipeConnection::ClientProcessId() const { return serverSide_ ? peer_.pid : static_cast<DWORD>(getpid()); }

DWORD ConnectPipe(const std::string& name, std::unique_ptr<PipeConnection>& connection) {
  connection.reset();
  sys::PipeAddress address;
  if (DWORD rc = sys::ParsePipeName(name, address); rc != ERROR_SUCCESS) return rc;
  sys::SocketPath path;
  // Make opens the folder only when the path is too long for sun_path. On the short route a
  // missing folder shows up as ENOENT from connect, and both routes should give the same answer.
  if (DWORD rc = path.Make(address.folder, address.file); rc != ERROR_SUCCESS) {
    return rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc;
  }
  // Non-blocking, so connect does not wait for room in the server's queue but fails with EAGAIN,
  // which becomes ERROR_PIPE_BUSY below.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrorFromErrno(errno);
  if (connect(fd, path.Addr(), path.Length()) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    close(fd);
    switch (err) {
      case ENOENT:
      case ENOTDIR:
      case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;  // no socket, or one left by a dead server
      case EAGAIN: return ERROR_PIPE_BUSY;
      case EACCES:
      case EPERM: return ERROR_ACCESS_DENIED;
      default: return ErrorFromErrno(err);
    }
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a connecting client the kernel reports the credentials that the server had when it called
  // listen.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    const int err = errno;
    close(fd);
    return ErrorFromErrno(err);
  }
  // From here the connection owns fd and closes it in its destructor; the failure paths above
  // close it themselves.
  connection = std::make_unique<PipeConnection>(
      fd, false, PipeCredentials{static_cast<DWORD>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                                 static_cast<std::uint32_t>(cred.gid)});
  return ERROR_SUCCESS;
}

BOOL WaitNamedPipe(const char* name, DWORD /*timeoutMs*/) {
  sys::PipeAddress address;
  if (!name) return Report(ERROR_INVALID_PARAMETER);
  if (DWORD rc = sys::ParsePipeName(name, address); rc != ERROR_SUCCESS) return Report(rc);
  if (access((address.folder + "/" + address.file).c_str(), F_OK) != 0) return Report(ERROR_FILE_NOT_FOUND);
  // A live server holds its lock file; a socket without one is left over from a dead server.
  const int fd = open(address.lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // The lock file has mode 0600, so a server of another account cannot be tested from here; the
  // name then counts as served.
  if (fd < 0) return Report(errno == EACCES ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  // A shared lock conflicts with the server's exclusive one, so getting it means that no server is
  // alive. Closing fd gives it up at once.
  const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
  close(fd);
  return Report(free ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
}

// FALSE with 109 comes only after the last byte was read; data still queued from a departed peer
// gives TRUE.
BOOL PeekNamedPipe(PipeConnection& connection, DWORD* available) { return Report(connection.Peek(available)); }

BOOL GetNamedPipeServerProcessId(PipeConnection& connection, DWORD* pid) {
  if (!pid) return Report(ERROR_INVALID_PARAMETER);
  *pid = connection.ServerProcessId();
  return Report(ERROR_SUCCESS);
}

BOOL GetNamedPipeClientProcessId(PipeConnection& connection, DWORD* pid) {
  if (!pid) return Report(ERROR_INVALID_PARAMETER);
  *pid = connection.ClientProcessId();
  return Report(ERROR_SUCCESS);
}

}  // namespace win
