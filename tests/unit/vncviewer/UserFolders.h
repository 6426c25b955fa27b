// A registry root and a home folder of a test's own, so recent hosts, the bell's keys and the
// connection log never touch the machine's.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace viewertest {

class UserFolders {
 public:
  UserFolders() {
    char tmpl[] = "/tmp/halvek-viewer-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(path_ + "/root");
    std::filesystem::create_directories(path_ + "/home");
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_[Index(name)] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("HALVEK_ROOT", (path_ + "/root").c_str(), 1);
    ::setenv("HOME", (path_ + "/home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~UserFolders() {
    for (const char* name : kNames) {
      const std::optional<std::string>& value = saved_[Index(name)];
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;

  std::string Home() const { return path_ + "/home"; }
  // Where the application-data folder lies for this home.
  std::string AppData() const { return Home() + "/.config"; }

 private:
  static constexpr const char* kNames[] = {"HALVEK_ROOT", "HOME", "XDG_CONFIG_HOME"};
  static std::size_t Index(const char* name) {
    for (std::size_t i = 0; i < 3; ++i)
      if (std::string(kNames[i]) == name) return i;
    return 0;
  }
  std::string path_;
  std::optional<std::string> saved_[3];
};

}  // namespace viewertest
