// The device key: the text by which the central server knows this machine, kept in a private file.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/internal/wire/errors.h"

namespace agent {

inline constexpr std::size_t kMinDeviceKey = 32;  // characters of a usable key, white space trimmed

// The trimmed content of the file when it holds a usable key; when the file is absent or its content
// is not a usable key, a new key (32 random bytes as 64 lower-case hex digits) written there, its
// folder made first (0700, file 0600). A file that cannot be read (rights, a link, another kind of
// file, too large) is an error and stays as it is.
wire::Result<std::string> loadOrCreateKey(const std::string& path);

}  // namespace agent
