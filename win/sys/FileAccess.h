// Files and folders for code that reads and writes them on a user's behalf: an owning handle with
// positioned reads and writes, and the folder operations, all checked against the calling
// thread's file-system identity. Failures set the per-thread last error (Windows numbers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win::sys {

struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  std::int64_t accessTime = 0, writeTime = 0;  // seconds since 1970 (UTC)
  std::uint32_t accessNanos = 0, writeNanos = 0;
};

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Regular files only: anything else (FIFO, device, folder) fails with 5 and never blocks.
  static File OpenRead(const std::string& path);
  static File OpenReadWrite(const std::string& path);
  // The same, failing on a final link instead of following it.
  static File OpenReadWriteNoFollow(const std::string& path);
  // A file that must not exist yet, with mode (less the process's umask for 0666).
  static File CreateNew(const std::string& path, unsigned mode);

  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  bool Info(FileInfo& info) const;
  // Up to n bytes at offset, fewer only at the end of the file.
  bool ReadAt(std::uint64_t offset, std::uint8_t* data, std::size_t n, std::size_t& got) const;
  bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t n);  // all of it
  bool Truncate(std::uint64_t size);
  bool Sync();
  bool SetMode(unsigned mode);
  bool SetTimes(std::int64_t unixSeconds);  // last access and last write
  // An advisory lock of this open file, held until it closes; false when another holds one.
  bool TryLockExclusive();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Following a final link; none when the path does not name anything.
std::optional<FileInfo> PathInfo(const std::string& path);
bool IsDirectoryNoFollow(const std::string& path);

struct FolderEntry {
  std::string name;
  FileInfo info;
};
// Every entry but "." (".." included, also at the root); entries gone while listing are left out.
std::optional<std::vector<FolderEntry>> ReadFolder(const std::string& path);

bool RemoveFile(const std::string& path);
bool MakeFolder(const std::string& path);
// Fails when `to` exists already.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Replaces `to` by `from` in one step (same file system).
bool ReplaceFile(const std::string& from, const std::string& to);
// The bytes the calling user may still write in the folder's file system.
std::optional<std::uint64_t> FreeBytes(const std::string& folder);

}  // namespace win::sys
