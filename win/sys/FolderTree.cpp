// Tree removal through directory descriptors (openat, unlinkat with O_NOFOLLOW), so that a folder
// swapped for a link between two steps is never entered.
#include "win/sys/FolderTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "win/core/LastError.h"
#include "win/core/RootFolder.h"
#include "win/core/UniqueFd.h"
#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win {
namespace {

// EmptyFolder keeps one directory open per level, so this bounds both the recursion and the
// descriptors in use.
constexpr int kMaxDepth = 128;
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kPathNotFound = 3;

DWORD FromErrno(int e) { return e == ENOENT ? kPathNotFound : kAccessDenied; }

bool UsableTemp(const std::string& path, bool mustOwn) {
  struct stat st{};
  // lstat does not follow a final link, so a link to a folder is refused here.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // No bit for group or others may be set: 0755 leaves 055 and is refused, 0700 leaves 0.
  if (mustOwn && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) return false;
  return access(path.c_str(), W_OK | X_OK) == 0;
}

// Empties the folder open as fd (which it closes), depth levels below the starting one.
DWORD EmptyFolder(int fd, int depth) {
  // From here the stream owns fd, and closedir releases it.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return kAccessDenied;
  }
  DWORD result = 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // An entry that is already gone needs no removal. One that is still there makes the later
    // removal of this folder fail, so the caller learns of it.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The starting folder has depth 1, so a folder at depth 128 can lose its files but not its
      // subfolders. The loop goes on after an error, to remove as much as it can.
      if (depth >= kMaxDepth) {
        result = kAccessDenied;
        continue;
      }
      // If the name became a link after the check above, O_NOFOLLOW makes this open fail.
      const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = FromErrno(errno);
        continue;
      }
      fchmod(sub, 0700);  // a read-only folder of ours still goes
      const DWORD r = EmptyFolder(sub, depth + 1);
      if (r != 0) result = r;
      // Tried even when the subfolder was not emptied. The "not empty" error that follows then
      // does not replace the earlier result, which tells the cause.
      if (unlinkat(dirfd(dir), name.c_str(), AT_REMOVEDIR) != 0 && result == 0) result = FromErrno(errno);
    } else if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && result == 0) {
      result = FromErrno(errno);  // links go as links
    }
  }
  closedir(dir);
  return result;
}

}  // namespace

std::vector<std::string> ChooseWorkFolder(const WorkFolderInputs& inputs) {
  // Unset, empty and relative values are all passed over, so no candidate depends on the current
  // folder.
  auto absolute = [](const char* text) { return text != nullptr && text[0] == '/'; };
  std::vector<std::string> out;
  if (inputs.root.empty() || inputs.root[0] != '/') return out;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the root's path
  // The cast matters for bytes above 127: a signed char would widen to a negative number and
  // change the upper bits of the hash.
  for (const char c : inputs.root) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "halvek-%016llx", static_cast<unsigned long long>(hash));
  // The home folder counts only when no cache folder is given: "/home/u" leads to a folder under
  // "/home/u/.cache". The hash in the name keeps programs with different roots apart.
  if (absolute(inputs.cacheHome)) {
    out.push_back(std::string(inputs.cacheHome) + "/" + name);
  } else if (absolute(inputs.home) && std::string_view(inputs.home) != "/") {
    out.push_back(std::string(inputs.home) + "/.cache/" + name);
  }
  if (absolute(inputs.runtimeDir)) out.push_back(std::string(inputs.runtimeDir) + "/" + name);
  // This entry comes last and is present for every absolute root; GetTempPath treats the last
  // candidate as the shared one.
  out.push_back(inputs.root + "/temp/" + std::to_string(inputs.uid));
  return out;
}

std::string GetTempPath() {
  const std::filesystem::path root = GetRootFolder();
  const std::vector<std::string> candidates = ChooseWorkFolder(
      {root.string(), std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"), std::getenv("XDG_RUNTIME_DIR"), geteuid()});
  // Stays the answer when there are no candidates, as with a relative root.
  DWORD error = kPathNotFound;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& path = candidates[i];
    // Cuts the last component: "/home/u/.cache/x" gives "/home/u/.cache". Only this parent and the
    // folder itself are made, so anything missing higher up rules the candidate out.
    const std::string parent = path.substr(0, path.rfind('/'));
    // The cache folder may still be missing; the root's temp area is shared by its accounts.
    if (i + 1 == candidates.size()) {
      if (sys::EnsureSharedFolder(parent) != 0) continue;
    } else if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      error = FromErrno(errno);
      continue;
    }
    // A folder that exists already is accepted at this point and judged by UsableTemp, since mkdir
    // does not change its owner or mode.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = FromErrno(errno);
      continue;
    }
    if (UsableTemp(path, true)) return path + "/";
    error = kAccessDenied;  // another account's, open to others, or a link: not ours to use
  }
  SetLastError(error);
  return {};
}

std::vector<SubFolder> ListSubFolders(const std::string& folder) {
  std::vector<SubFolder> out;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return out;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Links are not followed, so a link to a folder is left out, as are files and entries that
    // vanish during the listing.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({name, std::int64_t(st.st_mtim.tv_sec)});
  }
  closedir(dir);
  return out;
}

NodeInfo InspectPath(const std::string& path, bool followLink) {
  NodeInfo info;
  struct stat st{};
  // A failed lookup returns info as it was constructed, with no error set.
  if ((followLink ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return info;
  info.kind = S_ISDIR(st.st_mode) ? NodeInfo::Kind::Folder
              : S_ISREG(st.st_mode) ? NodeInfo::Kind::File
                                    : NodeInfo::Kind::Other;
  info.size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
  info.modified = std::int64_t(st.st_mtim.tv_sec);
  return info;
}

std::vector<std::string> FolderNames(const std::string& folder, std::size_t max) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
    // Stops one name past max: with max 2, a folder of five entries gives three names, so a result
    // longer than max shows that there were more.
    if (names.size() > max) break;
  }
  closedir(dir);
  return names;
}

bool MakePrivateFolder(const std::string& path, unsigned mode) {
  // An existing folder passes if this account owns it, but its mode stays as it is; mode applies
  // only to a new one, less the umask.
  if (mkdir(path.c_str(), mode_t(mode)) != 0 && errno != EEXIST) return false;
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool AppendOwnFile(const std::string& path, const std::string& text, std::uint64_t startAnewAbove) {
  struct stat st{};
  // With a limit of 1000, a file of 1000 bytes is kept and one of 1001 is removed, so the text
  // starts a new file. The size before this write counts, so the file can end up above the limit.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > startAnewAbove)
    unlink(path.c_str());
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Checked again on the open descriptor, because the path may name something else since the
  // lstat.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  // A partial write counts as a failure, though the part written stays in the file.
  return write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
}

bool IsSuperuser() { return geteuid() == 0; }

bool GiveToAccount(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  return chown(path.c_str(), uid_t(uid), gid_t(gid)) == 0;
}

DWORD RemoveFolderTree(const std::string& folder, const std::string& name) {
  // The name must be a single component, because a slash or ".." would lead the removal out of
  // folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return ERROR_INVALID_NAME;
  UniqueFd parent(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return FromErrno(errno);
  const int fd = openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  fchmod(fd, 0700);
  const DWORD r = EmptyFolder(fd, 1);
  // If the folder stays because something in it could not be removed, r names that cause; errno is
  // used only when emptying went well.
  if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return r != 0 ? r : FromErrno(errno);
  return r;
}

}  // namespace win
