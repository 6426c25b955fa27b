// Shared helpers of the maquina tests: a temporary layer root, files with chosen ages, modes and owners.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace maquinatest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary area that is HALVEK_ROOT while it lives.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "maquina-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    const char* old = std::getenv("HALVEK_ROOT");
    if (old) saved_ = old;
    hadRoot_ = old != nullptr;
    ::setenv("HALVEK_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (hadRoot_) {
      ::setenv("HALVEK_ROOT", saved_.c_str(), 1);
    } else {
      ::unsetenv("HALVEK_ROOT");
    }
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::string saved_;
  bool hadRoot_ = false;
};

inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void SetAgeDays(const fs::path& path, int days) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

inline unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

inline long OwnerOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// 64 hex digits made from one letter, so each test key is recognisable.
inline std::string Key(char digit) { return std::string(64, digit); }

}  // namespace maquinatest
