// The served machine's file system as file transfer sees it: the one drive C: over the root
// folder "/", listings as directory records, free space, block checksums, temporary files beside
// a target and file dates. Every call acts with the calling thread's file-system identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfb/FileTransferMsg.h"

namespace ftfs {

// "C:\a\b" to "/a/b" (also "c:"); none off drive C:, or with a '/' or a zero byte in it.
std::optional<std::string> NativePath(std::string_view wire);
// "/a/b" to "C:\a\b".
std::string WirePath(std::string_view native);

// The special names a listing request may begin with (ignoring case).
enum class Special { None, Documents, Desktop, NetworkFavorites };
Special SpecialOf(std::string_view request);

// The entries of a folder, except ".", with ".." (also at the root); names the viewer cannot take
// as one path element are left out and counted. None when the folder cannot be opened.
std::optional<std::vector<rfb::ft::DirEntry>> ListFolder(const std::string& folder, int* skipped);

// The free bytes the calling user may use in folder; none when it cannot be read.
std::optional<std::uint64_t> FreeBytes(const std::string& folder);

// Reads up to n bytes at offset, fewer only at the end of the file; false on a read error.
bool ReadBlock(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t n, std::size_t& got);
bool WriteBlock(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t n);
// The Adler-32 word of each 8192-byte block of the open file; none on a read error.
std::optional<std::vector<std::uint32_t>> FileChecksums(int fd);

// A new empty file beside target (same folder, a hidden name of its own), open for reading and
// writing, with target's permission bits; -1 when none could be made.
int CreateTempBeside(const std::string& target, unsigned mode, std::string& tempPath);
// The file's creation, access and write times to that minute (UTC); false when it failed.
bool SetFileDate(int fd, const rfb::ft::Date& date);

}  // namespace ftfs
