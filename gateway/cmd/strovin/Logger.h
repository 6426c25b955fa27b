// Strovin's log: dated lines to the error stream and, once opened, to strovin.log; one lock
// serialises the lines of every task.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "win/core/LocalTime.h"

namespace strovin {

constexpr std::uint64_t kLogLimit = 2 * 1024 * 1024;  // bytes before the log moves to ".1"

// "2026/12/15 10:23:49 message\n": the line end is added only when the message has none.
std::string FormatLogLine(const win::LocalTime& t, std::string_view message);

// Moves path to path + ".1" (replacing it) when the file is larger than limit; errors ignored.
void RotateLog(const std::filesystem::path& path, std::uint64_t limit);

class Logger {
 public:
  // dated: with date and time; toStderr: also to the error stream. Lines are kept in memory
  // when neither a file nor the error stream takes them.
  explicit Logger(bool dated = true, bool toStderr = true) : dated_(dated), toStderr_(toStderr) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends to the file (owner-only: created 0600, an own looser one tightened); false when it cannot be opened.
  bool OpenFile(const std::filesystem::path& path);
  void CloseFile();
  void Log(std::string_view message);
  void Flush();
  // What was kept in memory (a logger without a file or error stream).
  std::string Collected() const;

 private:
  mutable std::mutex mutex_;
  bool dated_;
  bool toStderr_;
  std::FILE* file_ = nullptr;
  std::string collected_;
};

}  // namespace strovin
