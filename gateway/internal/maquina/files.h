// Small, careful file operations shared by the identity files: bounded reads that refuse links,
// folders made with chosen modes, and writes through a private temporary file renamed into place.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/internal/wire/errors.h"

namespace maquina {

// Key files are tiny; anything longer is not one of ours.
inline constexpr std::size_t kMaxKeyFile = 4096;

// Reads a regular file of at most max bytes; a link in the last element, another kind of file or a
// longer file is an error.
wire::Result<std::string> ReadSmallFile(const std::string& path, std::size_t max = kMaxKeyFile);

// Creates the folder and its missing parents: parents with parentMode, the folder itself with mode
// (both less the umask). An existing folder is left as it is.
wire::Error MakeDirs(const std::string& path, unsigned mode = 0700, unsigned parentMode = 0700);

// Writes the bytes to path + ".tmp" (a new file, owner-only 0600, flushed to disk), moves it over
// the path and flushes the folder, so that the new name survives a power cut; on a failure before
// the rename the temporary file is removed.
wire::Error escribir(const std::string& path, std::string_view bytes);

// Tests: told of each folder flushed after a rename (none by default).
void SetFolderSyncObserver(std::function<void(const std::string& folder)> observer);

}  // namespace maquina
