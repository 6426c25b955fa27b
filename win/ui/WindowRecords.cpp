// Publication records of windows: names, the text format, process identity from /proc.
#include "win/ui/WindowRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include "win/core/LastError.h"
#include "win/sys/Sessions.h"

namespace win::detail {

namespace {

// Names, writes and reads the small text records that publish windows, and finds the folder they
// live in. A record ties a window handle to a process by pid and start time, since a pid alone can
// be reused. Reading goes through one bounded file reader, which serves both record files and
// /proc, and a record's text is then checked before it is accepted.
constexpr std::size_t kMaxRecordFile = 256;
constexpr std::size_t kMaxStatFile = 4096;

bool ReadSmallFile(const std::string& path, std::size_t max, bool regularOnly, std::string& out) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (regularOnly && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return false;
  }
  // The extra byte reveals a file that is too long: with max 256, a 257th byte fills the buffer
  // and the file is refused instead of being cut short.
  std::vector<char> buffer(max + 1);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == buffer.size()) break;
  }
  close(fd);
  if (got > max) return false;
  out.assign(buffer.data(), got);
  return true;
}

}  // namespace

std::string WindowsFolderPath() { return SessionFolderPath(CurrentSessionId()) + "/windows"; }

DWORD EnsureWindowsFolder(std::string& path) {
  std::string session;
  if (DWORD rc = EnsureSessionFolder(CurrentSessionId(), session); rc != ERROR_SUCCESS) return rc;
  path = session + "/windows";
  // The sticky bit lets every account add files while only the owner of a file or of the folder,
  // or root, can remove them.
  if (mkdir(path.c_str(), 01777) == 0) {
    chmod(path.c_str(), 01777);  // not narrowed by the umask
    return ERROR_SUCCESS;
  }
  struct stat st {};
  // Reached when mkdir failed, usually because the folder exists. lstat does not follow links, so
  // a link to a directory is refused.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  // Another account must not have planted a folder of its own here.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The handle is in hexadecimal here, though FormatRecord writes it in decimal: pid 1234 with
// handle 255 gives "1234-ff".
std::string RecordBaseName(DWORD pid, std::uint64_t handle) {
  char name[64];
  std::snprintf(name, sizeof name, "%u-%llx", static_cast<unsigned>(pid), static_cast<unsigned long long>(handle));
  return name;
}

std::string FormatRecord(const WindowRecord& record) {
  std::ostringstream out;
  out << "window " << record.pid << ' ' << record.start << ' ' << record.stamp << ' ' << record.handle << '\n';
  return out.str();
}

// Use record only when this returns true, because the fields are read straight into it before the
// checks.
bool ParseRecord(const std::string& text, WindowRecord& record) {
  std::istringstream in(text);
  std::string word;
  unsigned long long pid = 0;
  if (!(in >> word) || word != "window") return false;
  if (!(in >> pid >> record.start >> record.stamp >> record.handle)) return false;
  if (pid == 0 || pid > 0x7FFFFFFF || record.handle == 0) return false;
  record.pid = static_cast<DWORD>(pid);
  return true;
}

bool ReadRecordFile(const std::string& path, WindowRecord& record) {
  std::string text;
  return ReadSmallFile(path, kMaxRecordFile, true, text) && ParseRecord(text, record);
}

bool ProcessStartTime(DWORD pid, std::uint64_t& start) {
  std::string stat;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", kMaxStatFile, false, stat)) return false;
  // Searching from the end copes with a name such as "a) b", where the first parenthesis would cut
  // too early.
  const std::size_t paren = stat.rfind(')');  // the command name may hold anything
  if (paren == std::string::npos) return false;
  std::istringstream in(stat.substr(paren + 1));
  std::string field;
  // The text after the parenthesis begins with field 3, so the loop reads 20 words and field holds
  // the last one.
  for (int i = 3; i <= 22; ++i) {  // the start time is field 22
    if (!(in >> field)) return false;
  }
  char* end = nullptr;
  start = std::strtoull(field.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

// Gives 0 when the process's stat file cannot be read.
std::uint64_t OwnStartTime() {
  std::uint64_t start = 0;
  ProcessStartTime(static_cast<DWORD>(getpid()), start);
  return start;
}

// This clock also counts time spent suspended. 3 s and 5 ns give 3000000005.
std::uint64_t BootClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace win::detail
