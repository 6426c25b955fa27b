// Root folder, shared folders, atomic files, locks and encoded names for the system layer.
#include "win/sys/SysFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "win/core/RootFolder.h"
#include "win/sys/SysErrors.h"

namespace win::sys {

// Gives the system layer its file primitives: folders with exact modes, whole-file reads and
// writes, encoded names, a checksum and an flock wrapper. EnsureSharedFolder builds on
// EnsureFolder, which creates each missing level through MakeOne, and MakeOne falls back to
// CheckFolder when the path already exists. WriteFileAtomic finishes with SyncFolder, because the
// rename has to reach the disk as well as the data. The DWORD functions return a fixed code or an
// errno mapped by ErrorFromErrno. No state outlives a call except the descriptor inside a
// FileLock.
std::string RootPath() {
  const std::string root = GetRootFolder().string();
  // No root only for an account without a home: a folder it cannot create, so every use fails.
  return root.empty() ? "/nonexistent/halvek" : root;
}

std::uint32_t FsUid() {
  // An invalid id changes nothing and returns the current file-system uid.
  return static_cast<std::uint32_t>(setfsuid(static_cast<uid_t>(-1)));
}

namespace {

DWORD CheckFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused with ERROR_PATH_NOT_FOUND.
  if (lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_SUCCESS;
}

DWORD MakeOne(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) {
    // mkdir honours the umask; the folder must have exactly the mode asked for.
    if (chmod(path.c_str(), mode) != 0) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
  }
  // Another process may create the folder between the caller's check and mkdir; that counts as
  // success if it is a real folder, and its mode is left alone.
  if (errno != EEXIST) return ErrorFromErrno(errno);
  return CheckFolder(path);
}

}  // namespace

DWORD EnsureFolder(const std::string& path, unsigned mode) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (CheckFolder(path) == ERROR_SUCCESS) return ERROR_SUCCESS;
  // Starting at 1 skips the leading slash: "/a/b/c" gives "/a", then "/a/b", and the last part is
  // left to MakeOne below with the caller's mode.
  for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    const std::string parent = path.substr(0, pos);
    struct stat st {};
    // stat follows links, so a parent may be a link to a folder although the last part may not.
    if (stat(parent.c_str(), &st) == 0) continue;
    if (DWORD rc = MakeOne(parent, 0755); rc != ERROR_SUCCESS) return rc;
  }
  return MakeOne(path, mode);
}

DWORD EnsureSharedFolder(const std::string& path) {
  // An existing folder passes here whoever owns it, which is why the owner is checked afterwards.
  if (DWORD rc = EnsureFolder(path, 01777); rc != ERROR_SUCCESS) return rc;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (st.st_uid == 0 || st.st_uid == FsUid()) return ERROR_SUCCESS;
  // Root takes over a shared folder an account made first (the service's copy in a session whose
  // user's own Orvane ran before it): from then on it is root's, and the entries stay their owners'.
  if (FsUid() == 0 && S_ISDIR(st.st_mode) && lchown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), 01777) == 0)
    return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

DWORD SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrorFromErrno(errno);
  const int rc = fsync(fd);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  return rc == 0 ? ERROR_SUCCESS : ErrorFromErrno(err);
}

DWORD WriteFileAtomic(const std::string& folder, const std::string& name, std::string_view data, unsigned mode) {
  const std::string target = folder + "/" + name;
  // In the same folder, so the rename stays within one file system; the leading dot keeps it apart
  // from encoded names.
  const std::string temp = folder + "/." + name + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ErrorFromErrno(errno);
  int err = 0;
  // The umask cuts the mode given to open, and a leftover temporary keeps its old one, so the mode
  // is set explicitly.
  if (fchmod(fd, mode) != 0) err = errno;
  std::size_t done = 0;
  // write may take only part of the data, so it resumes at `done`. EINTR retries; any other error
  // sets err, which ends the loop.
  while (err == 0 && done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    return ErrorFromErrno(err);
  }
  // An error from here means the new content is in place but its folder entry may not be on disk
  // yet.
  return SyncFolder(folder);
}

DWORD ReadFileBounded(const std::string& path, std::size_t max, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return ErrorFromErrno(errno);
  DWORD rc = ERROR_SUCCESS;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = ErrorFromErrno(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so exactly `max` bytes pass. With max 10000, a 12000-byte file is
    // refused at the second read: 8192 + 3808 > 10000.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      rc = ERROR_REGISTRY_CORRUPT;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (rc != ERROR_SUCCESS) out.clear();
  return rc;
}

std::string EncodeFileName(std::string_view name, bool foldCase) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char raw : name) {
    unsigned char c = static_cast<unsigned char>(raw);
    if (foldCase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // '%' is not plain and becomes %25, which keeps decoding unambiguous. "a.b" becomes "a%2Eb":
    // '.' is 0x2E, giving digits 2 and 14 ('E').
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool DecodeFileName(std::string_view encoded, std::string& out) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Only the upper-case digits EncodeFileName writes are accepted, so "%2e" fails.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must be present: "%2" fails since 0 + 2 >= 2, while "%2E" has size 3 and passes.
    if (i + 2 >= encoded.size()) return false;
    const int hi = hex(encoded[i + 1]);
    const int lo = hex(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string ShortFileName(const std::string& name, std::size_t max) {
  // 18 is the least room for one character, '~' and 16 hash digits; with a smaller max the name
  // comes back uncut.
  if (name.size() <= max || max < 18) return name;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  static constexpr char kHex[] = "0123456789abcdef";
  // For max 64 this keeps 47 characters, then '~' and 16 digits make 64. The hash covers the whole
  // name, so long names with a common start still get different endings, barring a collision.
  std::string out = name.substr(0, max - 17) + "~";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 15];
  return out;
}


std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

FileLock::~FileLock() { Unlock(); }

DWORD FileLock::Lock(const std::string& path, bool exclusive, bool create, unsigned mode) {
  // Releases a lock already held, so reuse leaks no descriptor and a failed call leaves the object
  // holding nothing.
  Unlock();
  // flock needs no write access, so without `create` an account that can only read the file can
  // still lock it.
  const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  const int fd = open(path.c_str(), flags, mode);
  if (fd < 0) return ErrorFromErrno(errno);
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close(fd);
    return ErrorFromErrno(err);
  }
  fd_ = fd;
  return ERROR_SUCCESS;
}

void FileLock::Unlock() {
  // Closing the descriptor releases the flock; the lock file itself stays on disk.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool PathWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool HostName(std::string& name) {
  char host[256] = {};
  // One byte less than the zeroed buffer, so even a cut name ends in a null.
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  name = host;
  return true;
}

}  // namespace win::sys
