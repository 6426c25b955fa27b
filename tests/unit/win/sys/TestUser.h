// An account made for one test process (useradd without a home folder, removed at the end), for tests
// of acting as another user. Only root can make one; Ok() is false otherwise.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace systest {

class TestUser {
 public:
  TestUser() {
    if (geteuid() != 0) return;
    name_ = "hvk" + std::to_string(getpid()) + "x" + std::to_string(std::random_device{}() % 100000);
    // useradd refuses while another process holds the account files: a few tries.
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      if (Run("useradd -M -U -s /bin/sh " + name_) == 0) made_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!made_) return;
    if (passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      home_ = pw->pw_dir;
    } else {
      made_ = false;
    }
  }
  ~TestUser() {
    if (name_.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Run("userdel " + name_) != 1) break;  // 1: the account files were busy
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool Ok() const { return made_; }
  const std::string& Name() const { return name_; }
  std::uint32_t Uid() const { return uid_; }
  std::uint32_t Gid() const { return gid_; }
  const std::string& Home() const { return home_; }

 private:
  static int Run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool made_ = false;
  std::string name_, home_;
  std::uint32_t uid_ = 0, gid_ = 0;
};

}  // namespace systest
