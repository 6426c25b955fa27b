// Internal to win/ui: the files that publish this session's top-level windows. Each window has
// <pid>-<handle>.win (who made it, when) and <pid>-<handle>.sock (its socket) in the windows folder.
#pragma once

#include <cstdint>
#include <string>

#include "win/types.h"

namespace win::detail {

struct WindowRecord {
  DWORD pid = 0;
  std::uint64_t start = 0;   // the process's start time, as /proc/<pid>/stat gives it
  std::uint64_t stamp = 0;   // creation time of the window, boot clock in nanoseconds
  std::uint64_t handle = 0;  // the window's handle in its process
};

// root/sessions/<session>/windows; made when missing (shared, like the session folder).
DWORD EnsureWindowsFolder(std::string& path);
std::string WindowsFolderPath();

std::string RecordBaseName(DWORD pid, std::uint64_t handle);
std::string FormatRecord(const WindowRecord& record);
bool ParseRecord(const std::string& text, WindowRecord& record);
// Reads a record file that is a regular file (no link, FIFO or device) of bounded size.
bool ReadRecordFile(const std::string& path, WindowRecord& record);

bool ProcessStartTime(DWORD pid, std::uint64_t& start);
std::uint64_t OwnStartTime();
std::uint64_t BootClockNs();

}  // namespace win::detail
