// Private helpers of the system layer: the root folder, shared folders, atomic files, file locks and
// file names made from the platform's object names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "win/core/AsciiCase.h"
#include "win/types.h"

namespace win::sys {

// The root folder (win/core/RootFolder), read at each call; not created here. The layer makes its own
// areas with the modes they need (shared ones 1777) rather than through GetRootArea.
std::string RootPath();

// The calling thread's file-system uid: the identity the kernel checks files against (it differs from
// the effective uid while a thread of root acts for a user).
std::uint32_t FsUid();
// Whether the path exists, and whether this process may write it (access(2) with the real ids).
bool PathExists(const std::string& path);
bool PathWritable(const std::string& path);
// This machine's host name; false when it cannot be read.
bool HostName(std::string& name);

// Creates the folder and missing parents (parents 0755); a folder created here gets exactly `mode`.
// An existing path must be a real folder, not a link.
DWORD EnsureFolder(const std::string& path, unsigned mode);

// A folder every account may create entries in (1777, like /tmp). It must belong to root or the caller,
// so that another account cannot plant a folder of its own there; root takes over one that another
// account made.
DWORD EnsureSharedFolder(const std::string& path);

// Writes `data` to folder/name through a temporary file that is synced and renamed into place, then
// syncs the folder: a crash leaves either the old or the new content.
DWORD WriteFileAtomic(const std::string& folder, const std::string& name, std::string_view data, unsigned mode);

// Reads a whole file of at most `max` bytes; a longer one is refused as corrupt (ERROR_REGISTRY_CORRUPT).
DWORD ReadFileBounded(const std::string& path, std::size_t max, std::string& out);

DWORD SyncFolder(const std::string& path);

// A file name for an object name: bytes other than [A-Za-z0-9_-] become %XX, so no name can be "." or
// start with a dot (dot names are the layer's own temporaries); optionally lower-cased first (ASCII).
std::string EncodeFileName(std::string_view name, bool foldCase);
bool DecodeFileName(std::string_view encoded, std::string& out);

// Keeps a file name within `max` bytes: a longer one is cut and ends in '~' and a 64-bit hash of the whole.
std::string ShortFileName(const std::string& name, std::size_t max);

std::uint32_t Crc32(std::string_view data);

// An flock on a lock file, released when this object goes (or the process dies).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it with `mode` when `create`) and locks the file, waiting for other holders.
  DWORD Lock(const std::string& path, bool exclusive, bool create, unsigned mode);
  void Unlock();

 private:
  int fd_ = -1;
};

}  // namespace win::sys
