// XDG user folders and network shares, read from the files the desktop keeps them in.
#include "win/sys/UserFolders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace win {
namespace {

// Turns small text tables into paths. ReadUserDir picks one folder out of a settings file whose
// path UserDirsFile can build, while ListNetworkShares gathers shares from a mounts table and then
// a gvfs folder, both of which DesktopNetworkShares supplies for the running process. No state is
// kept between calls. A file or folder that cannot be opened is no error: it leads to the default
// folder or to fewer shares.
constexpr std::size_t kMaxShares = 256;
constexpr std::size_t kMaxLine = 4096;

// Network file systems as the kernel and FUSE name them.
bool IsNetworkType(const std::string& type) {
  static const char* const kTypes[] = {"nfs",  "nfs4",   "cifs",    "smb3",   "smbfs", "ncpfs",
                                       "afs",  "coda",   "ceph",    "davfs",  "9p",    "glusterfs",
                                       "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "fuse.rclone", "fuse.smbnetfs"};
  // The whole type must match, so gvfs's own mount (fuse.gvfsd-fuse) stays out although it is a
  // FUSE type too.
  for (const char* t : kTypes)
    if (type == t) return true;
  return false;
}

// A mounts-table field with its octal escapes (\040 for a space) decoded.
std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // The first digit ends at 3 so that the value fits one byte (\377 is 255). For \040 the sum is
    // 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits after it is copied
    // as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The quoted value of a user-dirs.dirs line, its backslash escapes taken; false when not quoted.
bool QuotedValue(std::string_view text, std::string& out) {
  if (text.size() < 2 || text.front() != '"') return false;
  out.clear();
  for (std::size_t i = 1; i < text.size(); ++i) {
    // Text after the closing quote is ignored. Without a closing quote the result is false and out
    // holds a partial value.
    if (text[i] == '"') return true;
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return false;
}

}  // namespace

std::string UserDirsFile(const std::string& home, const char* configHome) {
  if (configHome != nullptr && configHome[0] == '/') return std::string(configHome) + "/user-dirs.dirs";
  return home.empty() || home[0] != '/' ? std::string() : home + "/.config/user-dirs.dirs";
}

std::string ReadUserDir(const std::string& dirsFile, const std::string& home, std::string_view name) {
  if (home.empty() || home[0] != '/') return {};
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::string found;
  std::ifstream in(dirsFile);
  std::string line;
  for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
    if (line.size() > kMaxLine) continue;
    std::size_t at = line.find_first_not_of(" \t");
    // The key ends in "=", so a longer variable name that begins alike does not match.
    if (at == std::string::npos || line[at] == '#' || line.compare(at, key.size(), key) != 0) continue;
    std::string value;
    if (!QuotedValue(std::string_view(line).substr(at + key.size()), value)) continue;
    if (value.compare(0, 6, "$HOME/") == 0) {
      // Dropping five characters keeps the slash: with home /home/u, "$HOME/Docs" becomes
      // /home/u/Docs.
      found = home + value.substr(5);
    } else if (value == "$HOME") {
      found = home;
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }  // the last valid entry counts, as the shell's sourcing of the file has it
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  if (!found.empty()) return found;
  return name == "DESKTOP" ? home + "/Desktop" : home;
}

// Both sources share one limit and the mounts come first, so a long table can leave no room for
// gvfs entries.
std::vector<NetworkShare> ListNetworkShares(const std::string& mountsFile, const std::string& gvfsFolder) {
  std::vector<NetworkShare> out;
  std::ifstream in(mountsFile);
  std::string line;
  for (int lines = 0; lines < 100000 && out.size() < kMaxShares && std::getline(in, line); ++lines) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (!(fields >> device >> point >> type) || !IsNetworkType(type)) continue;
    // Decoded only after the split: an escaped space inside a mount point would otherwise break
    // the field in two.
    const std::string path = Unescape(point);
    if (path.empty() || path[0] != '/') continue;
    bool seen = false;
    // A folder mounted over more than once has several lines in the table but is one share.
    for (const NetworkShare& s : out) seen = seen || s.path == path;
    if (!seen) out.push_back({path, path});
  }
  if (gvfsFolder.empty()) return out;
  DIR* dir = opendir(gvfsFolder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || out.size() >= kMaxShares) continue;
    const std::string path = gvfsFolder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is not listed.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back({name, path});
  }
  closedir(dir);
  return out;
}

std::vector<NetworkShare> DesktopNetworkShares() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string gvfs = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/gvfs" : std::string();
  return ListNetworkShares("/proc/self/mounts", gvfs);
}

}  // namespace win
