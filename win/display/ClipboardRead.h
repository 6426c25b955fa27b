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

// Who holds the CLIPBOARD selection and what it offers: the owner's process (its _NET_WM_PID, 0 when
// it does not tell) and the format names of its TARGETS (at most kMaxDescribedFormats).
struct ClipboardDescription {
  DWORD ownerPid = 0;
  std::vector<std::string> formats;
};
constexpr std::size_t kMaxDescribedFormats = 64;
// False when the display cannot be reached or nobody owns the clipboard (it "cannot be opened");
// an owner that does not answer in timeoutMs leaves the formats empty.
bool DescribeDisplayClipboard(const std::string& display, unsigned timeoutMs, ClipboardDescription& out);
// The same of the current screen's display; false on the virtual desktop, whose clipboard is this
// process's own.
bool DescribeScreenClipboard(unsigned timeoutMs, ClipboardDescription& out);

}  // namespace win
