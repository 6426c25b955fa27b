// The connection log's record format and its appending under one process-wide lock.
#include "vncviewer/ConnectionLog.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "morvex/uiHelpers.h"
#include "morvex/vncLog.h"
#include "win/sys/UserName.h"

namespace {

// Appends one fixed-width line per finished session to a text file below the user's
// application-data folder. Write does the whole job under m_lock: it begins impersonation, looks
// up the user name and folder, builds the text through Record, appends it and ends impersonation.
// The setters take the same lock, so neither setting can change in the middle of a write.
constexpr char kFolderName[] = "/Orvane";
constexpr char kFileName[] = "/Connections.txt";
constexpr char kSeparator[] = "  ";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string FolderPath() {
  std::string folder;
  // An empty result stands for an unknown folder; Write then skips the file and FilePath returns
  // an empty string.
  if (!GetUserFolder(CSIDL_APPDATA, folder, false) || folder.empty()) return {};
  return folder + kFolderName;
}

}  // namespace

std::string FormatLogTime(const std::tm& t) {
  // tm_mon counts from 0 and tm_year from 1900, so 0 and 124 print as 01 and 2024.
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%02d-%d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour,
                t.tm_min, t.tm_sec);
  return text;
}

std::string PadRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

ConnectionLog& ConnectionLog::Instance() {
  static ConnectionLog* log = new ConnectionLog;  // session ends may come until the process ends
  return *log;
}

void ConnectionLog::SetImpersonation(Impersonation impersonation) {
  std::lock_guard g(m_lock);
  m_impersonation = std::move(impersonation);
}

void ConnectionLog::SetServiceMode(bool on) {
  std::lock_guard g(m_lock);
  m_serviceMode = on;
}

std::string ConnectionLog::FilePath() {
  const std::string folder = FolderPath();
  return folder.empty() ? folder : folder + kFileName;
}

std::string ConnectionLog::Record(const std::string& partner, const std::tm& start, const std::tm& end,
                                  const std::string& user) {
  // The line feed leads, so the file ends without one and the next record starts its own line.
  // With no field over 30 characters a record is 4 * 30 + 3 * 2 = 126 characters after it.
  return "\n" + PadRight(partner, kFieldWidth) + kSeparator + PadRight(FormatLogTime(start), kFieldWidth) +
         kSeparator + PadRight(FormatLogTime(end), kFieldWidth) + kSeparator + PadRight(user, kFieldWidth);
}

void ConnectionLog::Write(const std::string& partner, const std::tm& start, const std::tm& end) {
  std::lock_guard g(m_lock);
  // Comes before the name and folder lookups so that both run as the impersonated user. If begin
  // is unset or fails, the record is still written under the current identity.
  const bool acting = m_impersonation.begin && m_impersonation.begin();
  if (!acting) vnclog.Print(0, "ConnectionLog Write: impersonating actual user failed!\n");
  char name[256] = {};
  win::DWORD size = sizeof name;
  std::string user = win::GetUserName(name, &size) ? name : "";
  if (user.empty() && !m_serviceMode) user = "Default";

  const std::string folder = FolderPath();
  std::error_code error;
  // create_directories returns false for a folder that already exists, hence the second test.
  if (!folder.empty() && (std::filesystem::create_directories(folder, error) || std::filesystem::is_directory(folder, error))) {
    const std::string path = folder + kFileName;
    // Must be decided before fopen, because mode "a" creates the file and the header would never
    // be written.
    std::string text = FileExists(path) ? std::string() : LoadConnectionLogHeader();
    text += Record(partner, start, end, user);
    // Closed at the end of this block, before impersonation ends below.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "a"));
    if (file) {
      std::fwrite(text.data(), 1, text.size(), file.get());
      std::fflush(file.get());
    }
  }
  if (acting && m_impersonation.end) m_impersonation.end();
}
