// Named mutexes over open-file-description locks: byte 0 shared by every handle (existence), byte 1
// exclusive for the owner. OFD locks convert atomically between exclusive and shared, which lets the
// creator tell "created" from "already existed" without a window where a second creator could slip in.
#include "win/sys/NamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

constexpr std::size_t kMaxNameLength = 260;
constexpr int kMaxAttempts = 200;  // each waits at most a millisecond for a creator half-way through
constexpr off_t kExistsByte = 0;
constexpr off_t kOwnerByte = 1;

int SetLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool Busy(int err) { return err == EAGAIN || err == EACCES; }

// Whether another handle (anywhere) holds a lock on the existence byte.
bool OthersHold(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kExistsByte;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// The last handle unlinks the file; a handle that locked such an unlinked file must start again.
bool StillNamed(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

DWORD MutexPath(const std::string& name, std::string& path, DWORD* sessionOut = nullptr) {
  std::string_view rest = name;
  bool global = false;
  if (rest.substr(0, 7) == "Global\\") {
    global = true;
    rest.remove_prefix(7);
  } else if (rest.substr(0, 6) == "Local\\") {
    rest.remove_prefix(6);
  }
  if (rest.empty() || rest.size() > kMaxNameLength || rest.find('\\') != std::string_view::npos) {
    return ERROR_INVALID_NAME;
  }
  const DWORD session = CurrentSessionId();
  std::string folder;
  if (global || session == 0) {
    folder = sys::RootPath() + "/sessions/Global";
    if (DWORD rc = sys::EnsureSharedFolder(sys::RootPath() + "/sessions"); rc != ERROR_SUCCESS) return rc;
    if (DWORD rc = sys::EnsureSharedFolder(folder); rc != ERROR_SUCCESS) return rc;
  } else if (DWORD rc = EnsureSessionFolder(session, folder); rc != ERROR_SUCCESS) {
    return rc;
  }
  if (sessionOut != nullptr) *sessionOut = global ? 0 : session;
  path = folder + "/mutex." + sys::ShortFileName(sys::EncodeFileName(rest, false), 200);
  return ERROR_SUCCESS;
}

// A mutex root makes in a session belongs to the session's user, as the session's objects do: the
// user's own processes can open it (and find it held, or take it once root's holder is gone, also
// when that one was killed and left the file).
void GiveToSessionUser(int fd, DWORD session) {
  struct stat st {};
  if (session == 0 || sys::FsUid() != 0 || fstat(fd, &st) != 0 || st.st_uid != 0) return;
  SessionEntry user;
  if (QuerySessionUser(session, user) && user.uid != 0 && fchown(fd, user.uid, static_cast<gid_t>(-1)) != 0) return;
}

void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool initialOwner, DWORD& error) {
  std::string path;
  DWORD session = 0;
  if (error = MutexPath(name, path, &session); error != ERROR_SUCCESS) return nullptr;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = ErrorFromErrno(errno);
      return nullptr;
    }
    GiveToSessionUser(fd, session);
    bool creator = SetLock(fd, F_WRLCK, kExistsByte, false) == 0;
    if (!creator) {
      if (!Busy(errno) || SetLock(fd, F_RDLCK, kExistsByte, false) != 0) {
        close(fd);  // a creator holds it exclusively for a moment
        Pause();
        continue;
      }
      // Every other holder may have gone between our two attempts: then this handle creates it.
      if (!OthersHold(fd)) creator = SetLock(fd, F_WRLCK, kExistsByte, false) == 0;
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    if (creator && SetLock(fd, F_RDLCK, kExistsByte, false) != 0) {
      error = ErrorFromErrno(errno);
      close(fd);
      return nullptr;
    }
    std::unique_ptr<NamedMutex> mutex(new NamedMutex(fd, path));
    if (creator && initialOwner) mutex->Wait(0);
    error = creator ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
    return mutex;
  }
  error = ERROR_BUSY;
  return nullptr;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, DWORD& error) {
  std::string path;
  if (error = MutexPath(name, path); error != ERROR_SUCCESS) return nullptr;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      error = ErrorFromErrno(errno);
      return nullptr;
    }
    if (SetLock(fd, F_RDLCK, kExistsByte, false) != 0) {
      close(fd);
      Pause();
      continue;
    }
    if (!StillNamed(fd, path)) {
      close(fd);
      continue;
    }
    if (!OthersHold(fd)) {
      // A file left by a killed process: nobody holds the mutex, so it does not exist.
      if (SetLock(fd, F_WRLCK, kExistsByte, false) == 0 && StillNamed(fd, path)) unlink(path.c_str());
      close(fd);
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    error = ERROR_SUCCESS;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, path));
  }
  error = ERROR_BUSY;
  return nullptr;
}

NamedMutex::~NamedMutex() {
  if (owned_ > 0) SetLock(fd_, F_UNLCK, kOwnerByte, false);
  if (SetLock(fd_, F_WRLCK, kExistsByte, false) == 0 && StillNamed(fd_, path_)) unlink(path_.c_str());
  close(fd_);
}

DWORD NamedMutex::Wait(DWORD timeoutMs) {
  if (owned_ > 0) {
    ++owned_;
    return WAIT_OBJECT_0;
  }
  if (timeoutMs == INFINITE) {
    if (SetLock(fd_, F_WRLCK, kOwnerByte, true) != 0) return WAIT_FAILED;
    owned_ = 1;
    return WAIT_OBJECT_0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (SetLock(fd_, F_WRLCK, kOwnerByte, false) == 0) {
      owned_ = 1;
      return WAIT_OBJECT_0;
    }
    if (!Busy(errno)) return WAIT_FAILED;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

bool NamedMutex::Release() {
  if (owned_ == 0) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  if (--owned_ == 0) SetLock(fd_, F_UNLCK, kOwnerByte, false);
  return true;
}

std::unique_ptr<NamedMutex> CreateMutex(bool initialOwner, const char* name) {
  DWORD error = ERROR_INVALID_PARAMETER;  // unnamed mutexes are not offered: threads use omnithread's
  std::unique_ptr<NamedMutex> mutex = name ? NamedMutex::Create(name, initialOwner, error) : nullptr;
  SetLastError(error);
  return mutex;
}

std::unique_ptr<NamedMutex> OpenMutex(DWORD /*access: every handle may wait and release*/, const char* name) {
  DWORD error = ERROR_INVALID_PARAMETER;
  std::unique_ptr<NamedMutex> mutex = name ? NamedMutex::Open(name, error) : nullptr;
  SetLastError(error);
  return mutex;
}

BOOL ReleaseMutex(NamedMutex* mutex) {
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return mutex->Release() ? TRUE : FALSE;
}

DWORD WaitForSingleObject(NamedMutex& mutex, DWORD timeoutMs) { return mutex.Wait(timeoutMs); }

}  // namespace win
