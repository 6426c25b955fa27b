// Files whose contents belong to one account (logs, restart state): made with mode 0600 from the
// start, and an existing one of this account loses any rights of group and others when opened.
#pragma once

#include <cstdio>
#include <string>

namespace win {

// Opens path for appending (created 0600 when missing); null with errno set when it cannot.
std::FILE* OpenOwnerOnlyForAppend(const std::string& path);
// Creates or empties path with mode 0600; false when it cannot.
bool WriteOwnerOnlyEmptyFile(const std::string& path);

}  // namespace win
