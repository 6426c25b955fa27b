// The process-wide log: builds each line in the caller's buffers and writes it with one call per output,
// under a leaf lock that also keeps writers off the file while it is reopened.
#include "morvex/vncLog.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "win/core/DebugOutput.h"
#include "win/core/LastError.h"
#include "win/core/LocalTime.h"
#include "win/sys/OwnerOnlyFile.h"

namespace {

// Never destroyed: session threads that are still ending when the process exits may log until it is
// gone, and must not reach a destroyed log. Lines are unbuffered; the system closes the file.
union ProcessLog {
  constexpr ProcessLog() : log() {}
  ~ProcessLog() {}
  VNCLog log;
};
constinit ProcessLog processLog;

}  // namespace

constinit VNCLog& vnclog = processLog.log;

namespace {

constexpr char kDebugPrefix[] = "Orvane: ";
constexpr char kVersion[] = "2.43b";
constexpr char kBuildNumber[] = "749";
constexpr char kBuildTime[] = __DATE__ " " __TIME__;

constexpr std::size_t kMessageSize = 1024;    // a longer message is cut to 1023 characters
constexpr std::size_t kLineSize = 2148;       // stamp, message, error code and the system's text
constexpr std::size_t kErrorTextSize = 1024;  // at most this much of the system's text, with its end
constexpr std::size_t kDebugLineMax = kLineSize - 1;

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mmm dd hh:mm:ss", 15 characters.
void FormatStamp(char (&stamp)[32]) {
  win::LocalTime t = win::GetLocalTime();
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[t.month - 1] : "???";
  std::snprintf(stamp, sizeof stamp, "%s %02d %02d:%02d:%02d", month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

void VNCLog::FileCloser::operator()(std::FILE* f) const { std::fclose(f); }

VNCLog::~VNCLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLogFile();
  toFile_ = false;
  toDebugger_ = false;
  path_.reset();
  // Lines from exit-time destructors that run after this one are dropped at the level test.
  level_.store(INT_MIN, std::memory_order_relaxed);
}

void VNCLog::Print(int level, const char* format, ...) {
  if (level > level_.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  FormatAndWrite(format, args);
  va_end(args);
}

void VNCLog::FormatAndWrite(const char* format, va_list args) {
  char stamp[32];
  FormatStamp(stamp);

  // Taken and cleared so that the next line does not report the same failure again.
  win::DWORD code = win::GetLastError();
  win::SetLastError(win::ERROR_SUCCESS);

  char message[kMessageSize];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  std::size_t len = std::strlen(message);
  if (len > 0 && message[len - 1] == '\n') {
    message[--len] = '\0';
    if (len > 0 && message[len - 1] == '\r') message[--len] = '\0';
  }

  char line[kLineSize];
  if (code == win::ERROR_SUCCESS) {
    std::snprintf(line, sizeof line, "%s: %s\r\n", stamp, message);
  } else {
    std::string text = win::FormatMessageText(code);
    if (text.size() >= kErrorTextSize) text.resize(kErrorTextSize - 1);
    if (!text.empty()) {
      // The system's text brings its own line end.
      std::snprintf(line, sizeof line, "%s: %s -- Error %d: %s", stamp, message, static_cast<int>(code),
                    text.c_str());
    } else {
      std::snprintf(line, sizeof line, "%s: %s -- Error %d\r\n", stamp, message, static_cast<int>(code));
    }
  }
  WriteLine(line);
}

void VNCLog::WriteLine(const char* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (toDebugger_) {
    std::string out = kDebugPrefix;
    out += line;
    if (out.size() > kDebugLineMax) out.resize(kDebugLineMax);
    win::OutputDebugString(out.c_str());
    win::SetLastError(win::ERROR_SUCCESS);
  }
  if (toFile_ && file_) {
    // The stream is unbuffered: one write call per line. A failing write is ignored.
    std::size_t len = std::strlen(line);
    if (std::fwrite(line, 1, len, file_.get()) != len) std::clearerr(file_.get());
  }
}

void VNCLog::SetLogFile(const char* path) {
  bool reopen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path != nullptr) {
      path_ = std::string(path);
    } else {
      path_.reset();
    }
    reopen = toFile_;
  }
  if (reopen) OpenLogFile();
}

void VNCLog::EnableFileOutput() {
  bool open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    toDebugger_ = false;
    open = !toFile_;
  }
  if (open) OpenLogFile();
}

void VNCLog::OpenLogFile() {
  enum class Outcome { NoPath, Failed, Opened } outcome;
  std::string failedPath;
  int openErrno = 0;
  // The lock is held only while the file changes; the lines below are logged after it is released.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!path_) {
      toFile_ = false;
      toDebugger_ = true;
      outcome = Outcome::NoPath;
    } else {
      toFile_ = true;
      CloseLogFile();
      // Appending: the contents are kept and every write goes to the end. Its lines are this
      // account's: the file is its owner's alone.
      errno = 0;
      std::FILE* f = win::OpenOwnerOnlyForAppend(*path_);
      if (f == nullptr) {
        openErrno = errno != 0 ? errno : EIO;
        toFile_ = false;
        toDebugger_ = true;
        failedPath = *path_;
        outcome = Outcome::Failed;
      } else {
        std::setvbuf(f, nullptr, _IONBF, 0);
        file_.reset(f);
        outcome = Outcome::Opened;
      }
    }
  }

  switch (outcome) {
    case Outcome::NoPath:
      Print(LL_ERROR, "Error opening log file\n");
      return;
    case Outcome::Failed:
      // The line carries the reason of the failed open.
      win::SetLastErrorFromErrno(openErrno);
      Print(LL_ERROR, VNCLOG("Error opening log file %s"), failedPath.c_str());
      return;
    case Outcome::Opened:
      break;
  }
  win::SetLastError(win::ERROR_SUCCESS);
  // Logging is switched on at level 0 and raised afterwards, so every switch-on appends a header.
  if (level_.load(std::memory_order_relaxed) == 0) {
    WriteLine("\r\n\r\n");
    Print(LL_ERROR, VNCLOG("LOGGING STARTED"));
    Print(LL_ERROR, VNCLOG("Version=%s, Buildnumber=%s, Buildtime=%s"), kVersion, kBuildNumber, kBuildTime);
  }
}

void VNCLog::CloseLogFile() { file_.reset(); }

const char* GetBuildNumber() { return kBuildNumber; }
const char* GetBuildTime() { return kBuildTime; }
