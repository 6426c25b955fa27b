// Pipe servers: the name's lock file, a socket bound in a private folder with its rights set and then
// renamed into place (so no client ever sees it with the wrong rights), and the accept loop.
#include "win/sys/PipeServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "win/core/UniqueFd.h"
#include "win/sys/PipeAddress.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

std::atomic<unsigned> g_bindCounter{0};

// Binds and listens in a private folder, sets the socket's rights and moves it to its public name.
DWORD BindSocket(const sys::PipeAddress& address, const PipeServerOptions& options, int fd) {
  const std::string temp = address.folder + "/.bind-" + std::to_string(getpid()) + "-" + std::to_string(++g_bindCounter);
  if (mkdir(temp.c_str(), 0700) != 0) return ErrorFromErrno(errno);
  const std::string bound = temp + "/" + address.file;
  DWORD rc = ERROR_SUCCESS;
  sys::SocketPath path;
  if (rc = path.Make(temp, address.file); rc == ERROR_SUCCESS) {
    if (bind(fd, path.Addr(), path.Length()) != 0 || listen(fd, options.backlog) != 0) rc = ErrorFromErrno(errno);
  }
  if (rc == ERROR_SUCCESS && options.alsoUser && chown(bound.c_str(), *options.alsoUser, static_cast<gid_t>(-1)) != 0) {
    rc = ERROR_ACCESS_DENIED;  // only root can hand the socket to another account
  }
  const mode_t mode = options.access == PipeAccess::Everyone ? 0666 : 0600;
  if (rc == ERROR_SUCCESS && chmod(bound.c_str(), mode) != 0) rc = ErrorFromErrno(errno);
  // Replaces a socket left by a dead server: the name's lock says none is alive.
  if (rc == ERROR_SUCCESS && rename(bound.c_str(), (address.folder + "/" + address.file).c_str()) != 0) {
    rc = ErrorFromErrno(errno);
  }
  unlink(bound.c_str());
  rmdir(temp.c_str());
  return rc;
}

}  // namespace

PipeServer::PipeServer(int listenFd, int wakeFd, int lockFd, std::string socketPath, std::string lockPath)
    : listenFd_(listenFd),
      wakeFd_(wakeFd),
      lockFd_(lockFd),
      socketPath_(std::move(socketPath)),
      lockPath_(std::move(lockPath)) {}

DWORD PipeServer::Create(const std::string& name, const PipeServerOptions& options, std::unique_ptr<PipeServer>& server) {
  server.reset();
  sys::PipeAddress address;
  if (DWORD rc = sys::ParsePipeName(name, address); rc != ERROR_SUCCESS) return rc;
  if (options.backlog < 0) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = sys::EnsureSharedFolder(address.folder); rc != ERROR_SUCCESS) return rc;

  UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    lock.reset(open(address.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return ErrorFromErrno(errno);  // another account's name: access denied
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);  // a live server has it
    }
    // A server that closed removes its lock file: a lock on a file no longer named is no lock.
    struct stat held {}, named {};
    if (fstat(lock.get(), &held) == 0 && stat(address.lockPath.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      break;
    }
    if (attempt >= 8) return ERROR_BUSY;
  }
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return ErrorFromErrno(errno);
  if (DWORD rc = BindSocket(address, options, listener.get()); rc != ERROR_SUCCESS) return rc;
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    const int err = errno;
    unlink((address.folder + "/" + address.file).c_str());
    return ErrorFromErrno(err);
  }
  server.reset(new PipeServer(listener.release(), wake.release(), lock.release(), address.folder + "/" + address.file,
                              address.lockPath));
  return ERROR_SUCCESS;
}

PipeServer::~PipeServer() {
  Close();
  close(listenFd_);
  close(wakeFd_);
}

void PipeServer::Close() {
  std::call_once(closeOnce_, [this] {
    closed_ = true;
    unlink(socketPath_.c_str());  // under our lock the name is ours
    unlink(lockPath_.c_str());
    close(lockFd_);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
  });
}

DWORD PipeServer::Accept(std::unique_ptr<PipeConnection>& connection) {
  connection.reset();
  for (;;) {
    if (closed_) return ERROR_OPERATION_ABORTED;
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    if (closed_ || (fds[1].revents & POLLIN)) return ERROR_OPERATION_ABORTED;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return ErrorFromErrno(errno);
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(fd);
      continue;  // a client that cannot be identified is not served
    }
    connection = std::make_unique<PipeConnection>(
        fd, true, PipeCredentials{static_cast<DWORD>(cred.pid), static_cast<std::uint32_t>(cred.uid),
                                  static_cast<std::uint32_t>(cred.gid)});
    return ERROR_SUCCESS;
  }
}

}  // namespace win
