// Links in the network-places folder: only links are ever removed, and a name is one path element.
#include "morvex/NetworkPlaces.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "rfb/FileTransferMsg.h"

namespace {

// The share's own name (a gvfs mount's entry name, a mount point's last element), with the
// characters a file-transfer name may not hold (gvfs's ':') as '_'.
std::string LinkName(const win::NetworkShare& share) {
  std::string name = share.name;
  if (!name.empty() && name[0] == '/') name = std::filesystem::path(name).filename().string();
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return name;
}

}  // namespace

bool RefreshNetworkPlaces(const std::string& folder, const std::vector<win::NetworkShare>& shares) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) {
    fs::create_directories(folder, error);
    if (error) return false;
    ::chmod(folder.c_str(), 0700);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (it->is_symlink(error)) fs::remove(it->path(), error);
  std::set<std::string> taken;
  for (const win::NetworkShare& share : shares) {
    const std::string base = LinkName(share);
    if (!rfb::ft::IsSafeName(base)) continue;
    std::string name = base;
    for (int n = 2; taken.count(name) != 0 || fs::exists(fs::symlink_status(folder + "/" + name, error)); ++n) {
      if (n > 99) break;
      name = base + " (" + std::to_string(n) + ")";
    }
    if (taken.count(name) != 0) continue;
    taken.insert(name);
    fs::create_directory_symlink(share.path, folder + "/" + name, error);
  }
  return true;
}
