// The process-wide diagnostic log: levelled printf-style lines with a time stamp and the
// thread's last system error, written to the log file or else to the debugger output.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Appends the source location to a message text: VNCLOG("text") is "text (file, line)".
#define VNCLOG_STR2(x) #x
#define VNCLOG_STR(x) VNCLOG_STR2(x)
#define VNCLOG(text) text " (" __FILE__ ", " VNCLOG_STR(__LINE__) ")"

// Levels the modules log at; a message is written when its level is at most the log's level.
constexpr int LL_ALWAYS = -1;  // written whenever an output is on
constexpr int LL_ERROR = 0;    // errors and major events
constexpr int LL_DETAIL = 9;   // most detail messages
constexpr int LL_ALL = 10;     // the level of switched-on logging

class VNCLog {
 public:
  constexpr VNCLog() = default;
  virtual ~VNCLog();
  VNCLog(const VNCLog&) = delete;
  VNCLog& operator=(const VNCLog&) = delete;

  // The level test is the whole cost of a dropped message: nothing is formatted and the
  // thread's last error is left alone.
  void Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void FormatAndWrite(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void WriteLine(const char* line);

  // Stores a copy of path; reopens the file at once when file output is on.
  void SetLogFile(const char* path);
  // Debugger output off, file output on (opening the file when it is not open yet).
  void EnableFileOutput();
  void SetLogLevel(int level) { level_.store(level, std::memory_order_relaxed); }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const;
  };

  void OpenLogFile();
  void CloseLogFile();  // caller holds mutex_

  std::atomic<int> level_{0};
  // Leaf lock: guards the outputs and the file, so that no write reaches a file being reopened.
  std::mutex mutex_;
  bool toFile_ = false;
  bool toDebugger_ = false;
  std::unique_ptr<std::FILE, FileCloser> file_;
  std::optional<std::string> path_;
};

// The one log of the process; it lives until the process ends.
extern VNCLog& vnclog;

// The build number and the build's date and time ("Dec 16 2026 01:02:03"), as the log's header has them.
const char* GetBuildNumber();
const char* GetBuildTime();
