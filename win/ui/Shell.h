// ShellExecute's "open" of an address: web links and mail texts go to the desktop's handler
// (xdg-open), started without a shell with the address as its only argument.
#pragma once

#include <cstdint>
#include <string_view>

#include "win/ui/Messages.h"

namespace win {

// Above 32 on success, as on Windows; else one of these, also the last error.
constexpr std::intptr_t SE_ERR_FNF = 2;           // no handler program
constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;  // the address is refused
constexpr std::intptr_t SE_ERR_NOASSOC = 31;      // a verb other than "open"
constexpr std::intptr_t kShellExecuteDone = 42;

// True for an http, https or mailto address that can be handed on as it stands: no control
// characters, a host for web links, and in a mail text only the header fields of a message
// (to, cc, bcc, subject, body; never an attachment).
bool IsOpenableAddress(std::string_view address);

// verb null or "open"; parameters, folder and show mode are not used for addresses.
std::intptr_t ShellExecute(HWND hwnd, const char* verb, const char* file, const char* parameters,
                           const char* folder, int show);

}  // namespace win
