// The per-thread last-error code with Windows numbers, and the system's text for a code.
#pragma once

#include <string>

#include "win/types.h"

namespace win {

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD WSAETIMEDOUT = 10060;

DWORD GetLastError();
void SetLastError(DWORD code);

// Maps an errno value to the nearest Windows code and makes it the last error.
void SetLastErrorFromErrno(int err);

// The system's text for a code, ending in "\r\n" as the system's message table does;
// empty when the code has no text.
std::string FormatMessageText(DWORD code);

}  // namespace win
