/*
 * Stores and fetches data in a folder closed to other accounts. Reading and writing begin with
 * CheckPrivateFolder and stop with its error, so a folder loosened after EnsurePrivateFolder made
 * it is refused at the next such call. No state is kept between calls; results travel as error
 * codes, and a read hands its bytes back through an out parameter.
 */
#include "win/sys/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win/core/LastError.h"
#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win {
namespace {

bool OwnAndClosed(const struct stat& st) {
  // Any group or other bit fails: mode 0640 & 077 leaves 040.
  return st.st_uid == sys::FsUid() && (st.st_mode & 077) == 0;
}

}  // namespace

DWORD CheckPrivateFolder(const std::string& path) {
  struct stat st {};
  // lstat judges a link itself, so a link to a good folder fails S_ISDIR.
  if (lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || !OwnAndClosed(st)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD EnsurePrivateFolder(const std::string& path) {
  if (DWORD rc = sys::EnsureFolder(path, 0700); rc != ERROR_SUCCESS) return rc;
  return CheckPrivateFolder(path);
}

DWORD WritePrivateFile(const std::string& folder, const std::string& name, std::string_view data) {
  if (DWORD rc = CheckPrivateFolder(folder); rc != ERROR_SUCCESS) return rc;
  return sys::WriteFileAtomic(folder, name, data, 0600);
}

DWORD ReadPrivateFile(const std::string& folder, const std::string& name, std::size_t max, std::string& out) {
  out.clear();
  if (DWORD rc = CheckPrivateFolder(folder); rc != ERROR_SUCCESS) return rc;
  const std::string path = folder + "/" + name;
  // O_NONBLOCK keeps a FIFO under this name from hanging the open before fstat can reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  struct stat st {};
  DWORD rc = ERROR_SUCCESS;
  if (fstat(fd, &st) != 0) {
    rc = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !OwnAndClosed(st)) {
    rc = ERROR_ACCESS_DENIED;
  } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max) {
    rc = ERROR_REGISTRY_CORRUPT;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = ErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;
      // The file may grow after fstat, so the limit is applied again to what arrives.
      if (out.size() + static_cast<std::size_t>(n) > max) {
        rc = ERROR_REGISTRY_CORRUPT;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (rc != ERROR_SUCCESS) out.clear();
  return rc;
}

DWORD DeletePrivateFile(const std::string& folder, const std::string& name) {
  if (unlink((folder + "/" + name).c_str()) != 0 && errno != ENOENT) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace win
