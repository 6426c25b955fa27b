// The connection log: "Connections.txt" in the user's application-data folder, one fixed-width
// record per ended session, written by both the viewer and the served side.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class ConnectionLog {
 public:
  static constexpr std::size_t kFieldWidth = 30;

  ConnectionLog() = default;
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  // The one log of the process.
  static ConnectionLog& Instance();

  // Appends the record of a session with partner that ran from start to end (UTC). A file that
  // cannot be opened is skipped without a word.
  void Write(const std::string& partner, const std::tm& start, const std::tm& end);

  // Acting as the console user around the file access (the service sets it): begin gives true
  // when it now acts as that user.
  struct Impersonation {
    std::function<bool()> begin;
    std::function<void()> end;
  };
  void SetImpersonation(Impersonation impersonation);
  // Running as the service: an empty user name stays empty.
  void SetServiceMode(bool on);

  // The file's path, empty when the application-data folder is unknown (for tests).
  static std::string FilePath();
  // The record's text: a line feed and the four padded fields.
  static std::string Record(const std::string& partner, const std::tm& start, const std::tm& end,
                            const std::string& user);

 private:
  std::mutex m_lock;
  Impersonation m_impersonation;
  bool m_serviceMode = false;
};

// DD-MM-YYYY hh:mm:ss; the year is not padded.
std::string FormatLogTime(const std::tm& utc);
// The text with blanks added up to width; a longer text stays whole.
std::string PadRight(const std::string& text, std::size_t width);
