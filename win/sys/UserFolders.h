// The desktop's folders of a user: the XDG user folders (user-dirs.dirs, as xdg-user-dir reads
// them) and the network shares the desktop has mounted (gvfs, network file systems).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win {

// The folder of XDG_<name>_DIR ("DOCUMENTS", "DESKTOP") in the user-dirs.dirs file at dirsFile: a
// value "$HOME/x" is home + "/x", an absolute one stands as it is; anything else, or no entry, gives
// home + "/Desktop" for DESKTOP and home for the others. Empty when home is not absolute.
std::string ReadUserDir(const std::string& dirsFile, const std::string& home, std::string_view name);
// The file a user's settings keep it in: configHome (when absolute) or home/.config, + "/user-dirs.dirs".
std::string UserDirsFile(const std::string& home, const char* configHome);

struct NetworkShare {
  std::string name;  // what the desktop calls it: the gvfs mount's name or the mount point
  std::string path;  // its folder
};
// The mounts of network file systems in a mounts table (the format of /proc/self/mounts), then the
// gvfs mounts in gvfsFolder (each entry one share); gvfs's own mount is not a share. At most 256.
std::vector<NetworkShare> ListNetworkShares(const std::string& mountsFile, const std::string& gvfsFolder);
// Of this process: /proc/self/mounts and $XDG_RUNTIME_DIR/gvfs.
std::vector<NetworkShare> DesktopNetworkShares();

}  // namespace win
