// The account name of the calling thread's identity (the signed-in user while a service thread acts
// for one).
#pragma once

#include <string>

#include "win/types.h"

namespace win {

// The name with its terminating zero into buffer; *size is the buffer's size in, the characters
// written with the zero out. FALSE with 122 (and the size needed) when it does not fit, or with
// 1332 when the account has no name.
BOOL GetUserName(char* buffer, DWORD* size);
// The account's display name: the full-name part of its user-database entry (up to its first ','),
// empty when the entry has none; empty too when the account is not found.
std::string GetUserFullName();

}  // namespace win
