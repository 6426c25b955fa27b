// Log lines, the log file and its rotation.
#include "gateway/cmd/strovin/Logger.h"

#include <cstdio>
#include <system_error>

#include "win/sys/OwnerOnlyFile.h"

namespace strovin {

// Writes log lines to a file, to stderr or into memory, and keeps one older log beside the current
// one. Log builds its line before taking the mutex, which then guards the file handle and the
// collected text, so lines from several threads do not mix.
std::string FormatLogLine(const win::LocalTime& t, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void RotateLog(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and ends here; a size equal to the limit is still left alone.
  if (ec || size <= limit) return;
  std::filesystem::path old = path;
  old += ".1";
  std::filesystem::remove(old, ec);
  std::filesystem::rename(path, old, ec);
}

Logger::~Logger() { CloseFile(); }

bool Logger::OpenFile(const std::filesystem::path& path) {
  // Opened before the old file is closed, so a failure leaves the present log in use.
  std::FILE* f = win::OpenOwnerOnlyForAppend(path.string());
  if (f == nullptr) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

void Logger::CloseFile() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  // Cleared so that the destructor does not close it again after an explicit CloseFile.
  file_ = nullptr;
}

void Logger::Log(std::string_view message) {
  std::string line;
  if (dated_) {
    line = FormatLogLine(win::GetLocalTime(), message);
  } else {
    line = message;
    if (line.empty() || line.back() != '\n') line += '\n';
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    // Flushed line by line, so that lines survive an abrupt end of the process.
    std::fflush(file_);
  }
  if (toStderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  } else if (file_ == nullptr) {
    // Lines are kept in memory only while neither stderr nor a file takes them.
    collected_ += line;
  }
}

void Logger::Flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (file_ != nullptr) std::fflush(file_);
  std::fflush(stderr);
}

std::string Logger::Collected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return collected_;
}

}  // namespace strovin
