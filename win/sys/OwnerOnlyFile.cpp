/*
 * Opens or creates a file through one helper that takes away the rights of group and others, then
 * hands it out as an append stream or leaves it empty.
 */
#include "win/sys/OwnerOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace win {
namespace {

int OpenOwnerOnly(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The mode passed to open counts only for a new file; an old 0644 becomes 0600 here.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 07700);
  return fd;
}

}  // namespace

std::FILE* OpenOwnerOnlyForAppend(const std::string& path) {
  const int fd = OpenOwnerOnly(path, O_APPEND);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // close may overwrite the errno that the caller reads.
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool WriteOwnerOnlyEmptyFile(const std::string& path) {
  const int fd = OpenOwnerOnly(path, O_TRUNC);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

}  // namespace win
