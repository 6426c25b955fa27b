// Starting a downloaded installer: only from a folder that no other account can write, and only
// while the file still has the hash that was verified when it was downloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "gateway/internal/wire/errors.h"

namespace actualiza {

// The lower-case hex SHA-256 of an open file's content from its start, reading at most limit bytes;
// an error when it holds more or cannot be read.
wire::Result<std::string> Sha256Fd(int fd, std::int64_t limit);

// The elevation program (polkit), looked up in PATH; it gets the installer as /dev/fd/3.
inline constexpr const char* kPkexec = "pkexec";
inline constexpr const char* kInstaladorFd = "/dev/fd/3";

// Checks the installer's folder (a real directory of this process's user, mode 0700) and the file
// (a regular file of that user, not a link), hashes it again and starts it with these arguments and
// its folder as working folder, without waiting: the very descriptor that was hashed is run, so a
// file whose hash is no longer sha never runs, nor one put under its name after the check. elevado:
// through pkexec ("pkexec /dev/fd/3 args..."), for a gateway that is not root. afterCheck (tests)
// runs between the hash and the start.
wire::Error IniciarInstalador(const std::string& path, const std::string& sha, const std::vector<std::string>& args,
                              bool elevado = false, const std::function<void()>& afterCheck = {});

}  // namespace actualiza
