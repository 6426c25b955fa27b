// Folders that the programs make and clean up for themselves: the instance's working folder, the
// sub-folders of a folder with their times, and the removal of a tree that never follows a
// symbolic link out of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

// Where the calling user's working folder of this instance lies; empty texts count as unset.
struct WorkFolderInputs {
  std::string root;        // the instance's root folder (win/core/RootFolder), absolute
  const char* cacheHome;   // XDG_CACHE_HOME; used only when absolute
  const char* home;        // HOME; its .cache when XDG_CACHE_HOME is not usable
  const char* runtimeDir;  // XDG_RUNTIME_DIR; used only when absolute
  std::uint32_t uid;
};
// The candidates in order: <cache>/halvek-<instance>, <runtime>/halvek-<instance>, <root>/temp/<uid>;
// <instance> names the root, so instances with different roots never share a folder.
std::vector<std::string> ChooseWorkFolder(const WorkFolderInputs& inputs);

// The calling user's working folder of this instance (ChooseWorkFolder), ending in '/': made 0700
// (the cache folder too when missing) and used only while it is a real folder of that user with no
// rights for others. Empty (with the last error set) when none can be had.
std::string GetTempPath();

struct SubFolder {
  std::string name;
  std::int64_t modified = 0;  // seconds since 1970 (UTC) of its last change
};
// The real folders directly in folder; links and other entries are not listed.
std::vector<SubFolder> ListSubFolders(const std::string& folder);

// What a path names, with or without following a final link.
struct NodeInfo {
  enum class Kind { None, File, Folder, Other } kind = Kind::None;  // Other: a link, device, pipe...
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970, UTC
};
NodeInfo InspectPath(const std::string& path, bool followLink);
// The names in a folder but "." and ".."; at most max + 1 (so that "more than max" shows).
std::vector<std::string> FolderNames(const std::string& folder, std::size_t max);
// Makes the folder with mode (or finds it); true when it is then a real folder of this account.
bool MakePrivateFolder(const std::string& path, unsigned mode);
// Appends text to a file of this account, never through a link; a file longer than startAnewAbove
// is deleted first. False when it could not be written.
bool AppendOwnFile(const std::string& path, const std::string& text, std::uint64_t startAnewAbove);
// This process acts as the superuser; gives a path to an account (chown).
bool IsSuperuser();
bool GiveToAccount(const std::string& path, std::uint32_t uid, std::uint32_t gid);

// Deletes folder/name with everything in it. Links inside are removed as links, their targets
// stay; name itself must be a real folder (a link there is left alone: ERROR_ACCESS_DENIED). Trees
// deeper than 128 levels are left in place below that. 0, or the first error met.
DWORD RemoveFolderTree(const std::string& folder, const std::string& name);

}  // namespace win
