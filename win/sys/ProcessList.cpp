// The process list from /proc, image names and their mapping.
#include "win/sys/ProcessList.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "win/sys/SysErrors.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

constexpr std::size_t kMaxProcFile = 64 * 1024;

// A path ending in '/' gives an empty name, which ImageNameMatches refuses as a wanted name.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view WithoutExe(std::string_view name) {
  // The name must be longer than the suffix, so a bare ".exe" is kept rather than becoming empty.
  if (name.size() > 4 && EqualsIgnoreCaseAscii(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
  return name;
}

bool ParsePid(const std::string& text, DWORD& pid) {
  // Nine digits reach at most 999999999, so the sum cannot overflow a DWORD. Names in /proc such
  // as "self" fail at the first letter.
  if (text.empty() || text.size() > 9) return false;
  pid = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    pid = pid * 10 + static_cast<DWORD>(c - '0');
  }
  return pid != 0;
}

DWORD ReadLink(const std::string& path, std::string& target) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return ErrorFromErrno(errno);
  // readlink cuts a long target without an error, so a full buffer is treated as too long.
  if (static_cast<std::size_t>(n) == sizeof buf) return ERROR_FILENAME_EXCED_RANGE;
  target.assign(buf, static_cast<std::size_t>(n));
  // Linux adds this suffix once a running program's file is removed or replaced; dropping it lets
  // the process still match by name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return ERROR_SUCCESS;
}

// False when the process ended before its stat could be read or the text has no "(comm)";
// EnumProcesses then leaves it out.
bool ReadEntry(DWORD pid, ProcessEntry& entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (sys::ReadFileBounded(dir + "/stat", kMaxProcFile, stat) != ERROR_SUCCESS) return false;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read from the last ')'.
  const std::size_t close = stat.rfind(')');
  const std::size_t open = stat.find('(');
  if (close == std::string::npos || open == std::string::npos || open > close) return false;
  entry = ProcessEntry{};
  entry.pid = pid;
  const std::string rest = stat.substr(close + 1);
  // For "42 (a) b) S 7 42" the rest is " S 7 42"; starting at 2 passes the state letter and finds
  // 7. A parent of 0 makes ParsePid return false but still leaves the correct 0, so its result is
  // not needed.
  const std::size_t ppidStart = rest.find_first_of("0123456789", 2);
  if (ppidStart != std::string::npos) ParsePid(rest.substr(ppidStart, rest.find(' ', ppidStart) - ppidStart), entry.parentPid);
  if (ReadLink(dir + "/exe", entry.imagePath) == ERROR_SUCCESS) {
    entry.exeFile = std::string(BaseName(entry.imagePath));
    return true;
  }
  entry.imagePath.clear();
  // Another account's process: its first argument still names the program.
  std::string cmdline;
  if (sys::ReadFileBounded(dir + "/cmdline", kMaxProcFile, cmdline) == ERROR_SUCCESS && !cmdline.empty()) {
    // Arguments in cmdline are separated by zero bytes, so c_str() ends after the first.
    entry.exeFile = std::string(BaseName(cmdline.c_str()));
  }
  if (entry.exeFile.empty()) entry.exeFile = stat.substr(open + 1, close - open - 1);  // kernel threads
  return true;
}

}  // namespace

// An error while walking /proc ends the loop, and the entries gathered so far are returned.
std::vector<ProcessEntry> EnumProcesses() {
  std::vector<ProcessEntry> list;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    DWORD pid = 0;
    ProcessEntry entry;
    if (ParsePid(it->path().filename().string(), pid) && ReadEntry(pid, entry)) list.push_back(std::move(entry));
  }
  std::sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return list;
}

std::vector<ProcessEntry> FindProcessesByImageName(std::string_view imageName) {
  std::vector<ProcessEntry> found;
  for (ProcessEntry& e : EnumProcesses()) {
    if (ImageNameMatches(imageName, e.imagePath.empty() ? e.exeFile : e.imagePath)) found.push_back(std::move(e));
  }
  return found;
}

bool ImageNameMatches(std::string_view imageName, std::string_view path) {
  // Both sides lose their folder and ".exe", so "STROVIN.EXE" matches "/opt/halvek/Strovin".
  const std::string_view want = WithoutExe(BaseName(imageName));
  return !want.empty() && EqualsIgnoreCaseAscii(want, WithoutExe(BaseName(path)));
}

std::string MapImagePath(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) return path;
  const std::string_view stripped = WithoutExe(path);
  if (stripped.size() != path.size()) {
    // The stripped view has no terminator where it ends, so access needs a copy.
    std::string program(stripped);
    if (access(program.c_str(), F_OK) == 0) return program;
  }
  return path;
}

DWORD QueryFullProcessImageName(DWORD pid, std::string& path) {
  path.clear();
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  const DWORD rc = ReadLink("/proc/" + std::to_string(pid) + "/exe", path);
  // A missing link means the process is gone or, as with kernel threads, has no image; both count
  // as a bad pid.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_PARAMETER;
  return rc;
}

// Empty when the link cannot be read.
std::string CurrentImagePath() {
  std::string path;
  ReadLink("/proc/self/exe", path);
  return path;
}

}  // namespace win
