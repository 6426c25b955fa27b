// Bounded reads, folders with modes and atomic private writes, on POSIX descriptors.
#include "gateway/internal/maquina/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "win/core/UniqueFd.h"

namespace maquina {

namespace {

// write may take fewer bytes than asked, so the view shrinks by what went out and the loop ends
// when it is empty: of 10 bytes with 4 written, 6 remain for the next call. An interrupted call is
// simply repeated.
wire::Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return wire::Error::Sys("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::function<void(const std::string&)>& FolderSynced() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

// The rename is durable only once the folder that holds the name is on disk too.
wire::Error SyncFolder(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  win::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return wire::Error::Sys("open " + folder, errno);
  if (::fsync(fd.get()) != 0) return wire::Error::Sys("sync " + folder, errno);
  if (FolderSynced()) FolderSynced()(folder);
  return {};
}

}  // namespace

void SetFolderSyncObserver(std::function<void(const std::string& folder)> observer) {
  FolderSynced() = std::move(observer);
}

wire::Result<std::string> ReadSmallFile(const std::string& path, std::size_t max) {
  // Non-blocking so that a planted FIFO cannot hold the reader.
  win::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return wire::Error::Sys("open " + path, errno);
  struct stat st {};
  // Kind and size are asked of the open descriptor, so they belong to the file that is read even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return wire::Error::Sys("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return wire::Error::New("open " + path + ": no es un archivo normal");
  if (static_cast<std::uint64_t>(st.st_size) > max) return wire::Error::New("read " + path + ": archivo demasiado grande");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wire::Error::Sys("read " + path, errno);
    }
    if (n == 0) break;
    // The file may have grown since fstat.
    if (text.size() + static_cast<std::size_t>(n) > max) return wire::Error::New("read " + path + ": archivo demasiado grande");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

wire::Error MakeDirs(const std::string& path, unsigned mode, unsigned parentMode) {
  namespace fs = std::filesystem;
  // For "/a/b/c" these are "/a", "/a/b" and "/a/b/c"; only the last gets mode, the others
  // parentMode. The root and the empty part after a trailing slash are skipped.
  std::vector<std::string> steps;  // every prefix of the path that names a folder
  fs::path current;
  for (const fs::path& part : fs::path(path).lexically_normal()) {
    current /= part;
    if (part.empty() || part == "." || part == current.root_path()) continue;
    steps.push_back(current.string());
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string& folder = steps[i];
    if (::mkdir(folder.c_str(), i + 1 == steps.size() ? mode : parentMode) == 0) continue;
    // Kept aside because stat may overwrite errno. mkdir is tried without looking first, so a
    // folder another process makes in between counts as existing; a link to a folder passes too,
    // since stat follows it.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return wire::Error::Sys("mkdir " + folder, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

wire::Error escribir(const std::string& path, std::string_view bytes) {
  // Next to the target, so the rename stays within one file system and replaces the old file in
  // one step.
  const std::string tmp = path + ".tmp";
  // A stale temporary file (a crash, or a link someone left) is never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return wire::Error::Sys("remove " + tmp, errno);
  win::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return wire::Error::Sys("open " + tmp, errno);
  wire::Error err = WriteAll(fd.get(), bytes, tmp);
  if (!err && ::fsync(fd.get()) != 0) err = wire::Error::Sys("sync " + tmp, errno);
  // The descriptor is released first so that UniqueFd does not close it again. The data is flushed
  // and closed before the rename, so the path never names a half-written file.
  if (!err && ::close(fd.release()) != 0) err = wire::Error::Sys("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = wire::Error::Sys("rename " + tmp + " " + path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // An error from here comes after the rename: the new content is already in place, only its
  // durability is unconfirmed.
  return SyncFolder(path);
}

}  // namespace maquina
