// File access over POSIX descriptors; every call runs with the thread's file-system uid and gid.
#include "win/sys/FileAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "win/core/LastError.h"

namespace win::sys {
namespace {

// Turns errno into the last error, so it must run before another call can change errno. The false
// result lets callers end with "|| Fail()".
bool Fail() {
  SetLastError(ErrorFromErrno(errno));
  return false;
}

// The bytes of the hole that starts at `at`; 0 where data starts, at the end, or where the file
// system cannot tell. A sparse file's holes read as zeros without the kernel filling its page
// cache with them first (a copy of a large disk image is mostly holes).
std::uint64_t HoleAt(int fd, std::uint64_t at) {
  // With data starting at 4096, a call at 1000 gives 3096, and one at 5000, inside the data, gets
  // 5000 back and gives 0. The seek moves the descriptor's own position, which ReadAt and WriteAt
  // do not use.
  const off_t data = ::lseek(fd, off_t(at), SEEK_DATA);
  if (data >= 0) return std::uint64_t(data) > at ? std::uint64_t(data) - at : 0;
  if (errno != ENXIO) return 0;
  struct stat st {};  // no data at or after `at`: a hole up to the end, or the end itself
  if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) <= at) return 0;
  // In a file of 10000 bytes whose data ends at 4096, a call at 6000 gives 4000.
  return std::uint64_t(st.st_size) - at;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo i;
  i.isDirectory = S_ISDIR(st.st_mode);
  i.isRegular = S_ISREG(st.st_mode);
  // Folders and special files report 0, whatever the file system gives as their size.
  i.size = i.isRegular ? std::uint64_t(st.st_size) : 0;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  i.mode = unsigned(st.st_mode & 07777);
  i.accessTime = st.st_atim.tv_sec;
  i.accessNanos = std::uint32_t(st.st_atim.tv_nsec);
  i.writeTime = st.st_mtim.tv_sec;
  i.writeNanos = std::uint32_t(st.st_mtim.tv_nsec);
  return i;
}

int OpenFd(const std::string& path, int flags, unsigned mode = 0) {
  // Close-on-exec keeps the descriptor out of programs that this process starts. On failure the -1
  // goes back with the last error set, and a File made from it is not open.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) Fail();
  return fd;
}

// Opens without blocking (a FIFO with no writer or a device could hang the caller) and keeps the
// descriptor only when it names a regular file; then blocking again for the reads and writes.
int OpenRegularFd(const std::string& path, int flags) {
  const int fd = OpenFd(path, flags | O_NONBLOCK);
  if (fd < 0) return fd;
  struct stat st {};
  // The open descriptor is examined and not the path, so the object tested is the one kept, even
  // if the path is renamed in between.
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    // The error is recorded before the close, which could change errno.
    if (known) SetLastError(ERROR_ACCESS_DENIED);
    else Fail();
    ::close(fd);
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

File::~File() { Close(); }

File& File::operator=(File&& other) noexcept {
  // Moving a File onto itself would otherwise close its descriptor. The source is emptied so that
  // two objects never close the same number.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::OpenRead(const std::string& path) { return File(OpenRegularFd(path, O_RDONLY)); }
File File::OpenReadWrite(const std::string& path) { return File(OpenRegularFd(path, O_RDWR)); }
File File::OpenReadWriteNoFollow(const std::string& path) { return File(OpenRegularFd(path, O_RDWR | O_NOFOLLOW)); }
File File::CreateNew(const std::string& path, unsigned mode) { return File(OpenFd(path, O_RDWR | O_CREAT | O_EXCL, mode)); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, or the destructor after a Close, do nothing; the number may belong to
  // another file by then.
  fd_ = -1;
}

bool File::Info(FileInfo& info) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail();
  info = InfoOf(st);
  return true;
}

bool File::ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t n, std::size_t& got) const {
  got = 0;
  while (got < n) {
    // Reading 8192 bytes from 0 where the first 4096 are a hole takes two turns or more: the first
    // fills in zeros, the later ones read data. The min keeps a longer hole inside the caller's
    // buffer.
    if (const std::uint64_t hole = HoleAt(fd_, offset + got); hole > 0) {
      const std::size_t zeros = std::size_t(std::min<std::uint64_t>(hole, n - got));
      std::memset(data + got, 0, zeros);
      got += zeros;
      continue;
    }
    const ssize_t r = ::pread(fd_, data + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail();
    // The end of the file is a success: the caller sees it as got being less than n.
    if (r == 0) break;
    got += std::size_t(r);
  }
  return true;
}

bool File::WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd_, data + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail();
    // A write that makes no progress would repeat this loop without end, so it is reported as a
    // full disk.
    if (w == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    done += std::size_t(w);
  }
  return true;
}

bool File::Truncate(std::uint64_t size) { return ::ftruncate(fd_, off_t(size)) == 0 || Fail(); }
bool File::Sync() { return ::fsync(fd_) == 0 || Fail(); }
// The mask lets a caller pass a whole st_mode, file type included.
bool File::SetMode(unsigned mode) { return ::fchmod(fd_, mode & 07777) == 0 || Fail(); }
// Does not wait: a lock held elsewhere fails at once.
bool File::TryLockExclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0 || Fail(); }

bool File::SetTimes(std::int64_t unixSeconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(unixSeconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return ::futimens(fd_, times) == 0 || Fail();
}

std::optional<FileInfo> PathInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Fail();
    return std::nullopt;
  }
  return InfoOf(st);
}

bool IsDirectoryNoFollow(const std::string& path) {
  struct stat st {};
  // Unlike PathInfo, a failure here leaves the last error as it was.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<FolderEntry>> ReadFolder(const std::string& path) {
  const int dfd = OpenFd(path, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return std::nullopt;
  // On success the stream owns dfd and closedir closes it; only the failure branch closes it
  // directly.
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    Fail();
    ::close(dfd);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  bool parentSeen = false;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == ".") continue;
    struct stat st {};
    // The first call follows links. For a link whose target is missing, the second describes the
    // link itself, so it is still listed; an entry is dropped only when both fail.
    if (::fstatat(dfd, name.c_str(), &st, 0) != 0 && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    parentSeen = parentSeen || name == "..";
    entries.push_back({name, InfoOf(st)});
  }
  ::closedir(dir);
  // If the listing gave no "..", one is put in front with the details of the folder itself.
  if (!parentSeen) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) entries.insert(entries.begin(), {"..", InfoOf(st)});
  }
  return entries;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || Fail(); }
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 || Fail(); }
bool RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests for `to` and renames in one step, so no other process can create it in
  // between.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 || Fail();
}
bool ReplaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || Fail();
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
  struct statvfs vs {};
  if (::statvfs(folder.c_str(), &vs) != 0) {
    Fail();
    return std::nullopt;
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000. Both are widened first, so the product is formed in 64 bits.
  return std::uint64_t(vs.f_bavail) * std::uint64_t(vs.f_frsize);
}

}  // namespace win::sys
