// Files of one account alone (secrets of the machine's services): a folder of mode 0700 and files
// of mode 0600, both owned by the caller's file-system uid, checked before anything is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "win/core/LastError.h"
#include "win/types.h"

namespace win {

// Creates the folder (0700) when missing. An existing one must be a real folder (not a link) of
// this account with no rights for group or others, else ERROR_ACCESS_DENIED.
DWORD EnsurePrivateFolder(const std::string& path);
// The folder as EnsurePrivateFolder wants it, without making it.
DWORD CheckPrivateFolder(const std::string& path);
// Writes folder/name (0600) through a renamed temporary; the folder must pass CheckPrivateFolder.
DWORD WritePrivateFile(const std::string& folder, const std::string& name, std::string_view data);
// Reads folder/name of at most `max` bytes when the folder passes CheckPrivateFolder and the file is
// a regular file (not a link, one name) of this account with no rights for group or others.
// ERROR_FILE_NOT_FOUND when absent, ERROR_ACCESS_DENIED when planted or loosened.
DWORD ReadPrivateFile(const std::string& folder, const std::string& name, std::size_t max, std::string& out);
DWORD DeletePrivateFile(const std::string& folder, const std::string& name);

}  // namespace win
