// A one-time read of an X display's clipboard file list, for a program that holds no clipboard of
// its own (the reader child that runs in the user's session).
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace win {

constexpr DWORD kClipReadOk = 0;
constexpr DWORD kClipReadFailed = 0x80004005;    // no display, no owner, or no file list offered
constexpr DWORD kClipReadTimedOut = 0x80004004;  // the owner did not answer in time

// The CLIPBOARD selection's files (text/uri-list) on display (empty: $DISPLAY), waiting at most
// timeoutMs for the owner. The result code; files are set only with kClipReadOk.
DWORD ReadDisplayClipboardFiles(const std::string& display, unsigned timeoutMs, std::vector<std::string>& files);

}  // namespace win
