// What both halves of files through the clipboard share: the diagnostic log "halvek-copiar.log" in
// the temporary folder, folders named after the local time, and the 48-hour clean-up of the
// folders that pastes and copies leave.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace clipfiles {

constexpr std::int64_t kOldFolderSeconds = 48 * 3600;
constexpr std::size_t kMaxLogBytes = 524288;  // a longer log is started anew
constexpr std::size_t kMaxLogLine = 1021;

// One line "hh:mm:ss.mmm [tag] message\r\n", appended to <temp>/halvek-copiar.log.
void Log(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The log's path; empty without a temporary folder.
std::string LogPath();

// Deletes every sub-folder of folder whose name does not begin with '.' and that was last changed
// more than 48 hours before now; links and other entries stay, and nothing outside folder is
// touched. The number of folders removed.
int RemoveOldPasteFolders(const std::string& folder, std::chrono::system_clock::time_point now);

// Makes folder/"YYYYMMDD-hhmmss-mmm" (local time of now), 0700; its path, or empty when it could
// not be made (it exists already, or the folder is not there).
std::string MakeTimeNamedFolder(const std::string& folder, std::chrono::system_clock::time_point now);

// A progress text of the string tables: each "%d" takes the next number, "%%" is '%'.
std::string FormatCounts(const std::string& pattern, int first, int second, int third);

}  // namespace clipfiles
