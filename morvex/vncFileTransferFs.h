// The served machine's file system as file transfer sees it: the one drive C: over the root
// folder "/", listings as directory records, block checksums and the partial files of uploads.
// Every call acts with the calling thread's file-system identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rfb/FileTransferMsg.h"
#include "win/sys/FileAccess.h"

namespace ftfs {

// "C:\a\b" to "/a/b" (also "c:"), "/a\b" and "/a/b" to "/a/b"; none off drive C: or with a zero
// byte, nor for a "C:" path with a '/' in it.
std::optional<std::string> NativePath(std::string_view wire);
// "/a/b" to "C:\a\b".
std::string WirePath(std::string_view native);

// The special names a listing request may begin with (ignoring case).
enum class Special { None, Documents, Desktop, NetworkFavorites };
Special SpecialOf(std::string_view request);

// The entries of a folder, except ".", with ".." (also at the root); names the viewer cannot take
// as one path element, and entries that are neither files nor folders, are left out and counted. None when the folder cannot be opened.
std::optional<std::vector<rfb::ft::DirEntry>> ListFolder(const std::string& folder, int* skipped);

// The Adler-32 word of each 8192-byte block of the open file; none on a read error.
std::optional<std::vector<std::uint32_t>> FileChecksums(const win::sys::File& file);

// Where an upload to target is written until it arrived whole: a hidden name beside it, one per
// target, so that an upload cut short is resumed from what it left.
std::string PartialBeside(const std::string& target);

}  // namespace ftfs
