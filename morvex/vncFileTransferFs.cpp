// File-system calls of the served side's file transfer, through POSIX descriptors so that every
// access is checked against the calling thread's file-system identity.
#include "morvex/vncFileTransferFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace ftfs {
namespace {

constexpr std::uint32_t kFileAttribute = 0x20;  // "archive": a plain file
constexpr std::uint32_t kReadOnlyAttribute = 0x01;
constexpr int kTempAttempts = 16;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

std::uint64_t FileTime(const timespec& t) {
  return rfb::ft::FileTimeFromUnix(t.tv_sec) + std::uint64_t(t.tv_nsec / 100);
}

rfb::ft::DirEntry EntryOf(const std::string& name, const struct stat& st) {
  rfb::ft::DirEntry e;
  e.name = name;
  e.attributes = S_ISDIR(st.st_mode) ? rfb::ft::kDirectoryAttribute : kFileAttribute;
  if ((st.st_mode & 0222) == 0) e.attributes |= kReadOnlyAttribute;
  e.size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
  e.creationTime = FileTime(st.st_mtim);
  e.accessTime = FileTime(st.st_atim);
  e.writeTime = FileTime(st.st_mtim);
  return e;
}

}  // namespace

std::optional<std::string> NativePath(std::string_view wire) {
  if (wire.size() < 2 || Lower(wire[0]) != 'c' || wire[1] != ':') return std::nullopt;
  std::string out;
  for (std::size_t i = 2; i < wire.size(); ++i) {
    const char c = wire[i];
    if (c == '/' || c == '\0') return std::nullopt;
    out.push_back(c == '\\' ? '/' : c);
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string WirePath(std::string_view native) {
  std::string out = "C:";
  for (const char c : native) out.push_back(c == '/' ? '\\' : c);
  if (out.size() == 2) out.push_back('\\');
  return out;
}

Special SpecialOf(std::string_view request) {
  if (StartsWithNoCase(request, std::string_view("My Documents").substr(0, 11))) return Special::Documents;
  if (StartsWithNoCase(request, "Desktop")) return Special::Desktop;
  if (StartsWithNoCase(request, "Network Favorites")) return Special::NetworkFavorites;
  return Special::None;
}

std::optional<std::vector<rfb::ft::DirEntry>> ListFolder(const std::string& folder, int* skipped) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return std::nullopt;
  }
  std::vector<rfb::ft::DirEntry> entries;
  int bad = 0;
  bool parentSeen = false;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name == ".") continue;
    const bool parent = name == "..";
    if (!parent && !rfb::ft::IsSafeName(name)) {
      ++bad;
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, 0) != 0 && ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone while listing
    parentSeen = parentSeen || parent;
    entries.push_back(EntryOf(name, st));
  }
  ::closedir(dir);
  if (!parentSeen) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) entries.insert(entries.begin(), EntryOf("..", st));
  }
  if (skipped) *skipped = bad;
  return entries;
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
  struct statvfs vs {};
  if (::statvfs(folder.c_str(), &vs) != 0) return std::nullopt;
  return std::uint64_t(vs.f_bavail) * std::uint64_t(vs.f_frsize);
}

bool ReadBlock(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, data + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += std::size_t(r);
  }
  return true;
}

bool WriteBlock(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, data + done, n - done, off_t(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += std::size_t(w);
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> FileChecksums(int fd) {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> block(rfb::ft::kBlockSize);
  for (std::uint64_t offset = 0;; offset += rfb::ft::kBlockSize) {
    std::size_t got = 0;
    if (!ReadBlock(fd, offset, block.data(), block.size(), got)) return std::nullopt;
    if (got == 0) break;
    if (words.size() * 4 >= rfb::ft::kMaxChecksumList) break;  // the rest goes whole
    words.push_back(rfb::ft::BlockChecksum({block.data(), got}));
    if (got < block.size()) break;
  }
  return words;
}

int CreateTempBeside(const std::string& target, unsigned mode, std::string& tempPath) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device random;
  for (int i = 0; i < kTempAttempts; ++i) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", unsigned(random()));
    const std::string path = folder + "." + base.substr(0, 200) + "." + suffix + ".part";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, mode & 07777);
      tempPath = path;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool SetFileDate(int fd, const rfb::ft::Date& date) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(rfb::ft::UnixFromDate(date));
  times[0].tv_nsec = times[1].tv_nsec = 0;
  return ::futimens(fd, times) == 0;
}

}  // namespace ftfs
