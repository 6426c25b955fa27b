// The shared log and folders of files through the clipboard.
#include "morvex/ClipFilesFolders.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "win/sys/FolderTree.h"

namespace clipfiles {
namespace {

// Writes time-stamped lines to a log in the temp folder, and creates and clears out the time-named
// folders used for pasting. Log and MakeTimeNamedFolder both take their local time and
// milliseconds from LocalOf. Failures come back as an empty path or a lower count, and logging
// gives up silently. FormatCounts stands apart and fills numbers into a message pattern.
std::tm LocalOf(std::chrono::system_clock::time_point t, int& ms) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
  // A time 1 ms before the epoch gives the remainder -1, which becomes 999, so the field stays
  // within 0 to 999.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string LogPath() {
  const std::string temp = win::GetTempPath();
  // The name is joined without a separator, so the temp path must end in one. An empty result
  // turns logging off.
  return temp.empty() || temp.size() > 228 ? std::string() : temp + "halvek-copiar.log";
}

void Log(const char* tag, const char* format, ...) {
  const std::string path = LogPath();
  if (path.empty()) return;
  int ms = 0;
  const std::tm tm = LocalOf(std::chrono::system_clock::now(), ms);
  char line[kMaxLogLine + 3];
  int n = std::snprintf(line, kMaxLogLine + 1, "%02d:%02d:%02d.%03d [%s] ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tag);
  if (n < 0) return;
  if (std::size_t(n) < kMaxLogLine) {
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, kMaxLogLine + 1 - std::size_t(n), format, args);
    va_end(args);
    if (m > 0) n += m;
  }
  // snprintf and vsnprintf return the length they wanted, not what they stored, so n can lie
  // beyond the buffer until this cut. The line end then fits in the extra bytes of line.
  if (std::size_t(n) > kMaxLogLine) n = int(kMaxLogLine);
  line[n++] = '\r';
  line[n++] = '\n';
  win::AppendOwnFile(path, std::string(line, std::size_t(n)), kMaxLogBytes);  // never through a link
}

int RemoveOldPasteFolders(const std::string& folder, std::chrono::system_clock::time_point now) {
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
                             kOldFolderSeconds;
  int removed = 0;
  for (const win::SubFolder& f : win::ListSubFolders(folder)) {
    // Dot folders are left alone, and one modified exactly at the limit stays.
    if (f.name.empty() || f.name[0] == '.' || f.modified >= limit) continue;
    // A folder that cannot be removed is not counted and does not stop the others.
    if (win::RemoveFolderTree(folder, f.name) == 0) ++removed;
  }
  return removed;
}

std::string MakeTimeNamedFolder(const std::string& folder, std::chrono::system_clock::time_point now) {
  int ms = 0;
  const std::tm tm = LocalOf(now, ms);
  char name[40];
  // Gives names such as "20240305-140709-042", which sort by local time.
  std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  // A name already taken is a failure, not a reason to try another, so a second call within the
  // same millisecond gives an empty path.
  if (win::InspectPath(path, false).kind != win::NodeInfo::Kind::None || !win::MakePrivateFolder(path, 0700)) return {};
  return path;
}

std::string FormatCounts(const std::string& pattern, int first, int second, int third) {
  const int numbers[] = {first, second, third};
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // "%d de %d (100%%)" with 2, 5 and 9 gives "2 de 5 (100%)"; a fourth "%d" would stay as text.
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd' && next < 3) {
      out += std::to_string(numbers[next++]);
      ++i;
    } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace clipfiles
