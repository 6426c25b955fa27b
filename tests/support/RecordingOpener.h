// A recording program ("xdg-open" unless named) first on PATH while it lives: each call appends its
// argument count, its arguments one a line, and "end", and exits 0. Restores PATH and removes its
// folder at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class RecordingOpener {
 public:
  struct Call {
    std::vector<std::string> args;
  };

  explicit RecordingOpener(const std::string& program = "xdg-open") : program_(program) {
    char folder[] = "/tmp/halvek-opener-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    record_ = folder_ + "/record";
    const std::string script = folder_ + "/" + program_;
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo end; } >> '" << record_
          << "'\n";
    }
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    setenv("PATH", (folder_ + ":" + oldPath_).c_str(), 1);
  }
  ~RecordingOpener() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::remove(record_.c_str());
    std::remove((folder_ + "/" + program_).c_str());
    rmdir(folder_.c_str());
  }
  RecordingOpener(const RecordingOpener&) = delete;
  RecordingOpener& operator=(const RecordingOpener&) = delete;

  bool Ready() const { return !folder_.empty(); }

  // The complete calls recorded so far.
  std::vector<Call> Calls() const {
    std::ifstream in(record_);
    std::vector<Call> calls;
    std::string line;
    while (std::getline(in, line)) {
      Call call;
      const int count = std::atoi(line.c_str());
      for (int i = 0; i < count && std::getline(in, line); ++i) call.args.push_back(line);
      if (!std::getline(in, line) || line != "end") break;  // still being written
      calls.push_back(std::move(call));
    }
    return calls;
  }

  // Waits (bounded) until at least `count` calls are recorded.
  std::vector<Call> WaitForCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<Call> calls = Calls();
    while (calls.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      calls = Calls();
    }
    return calls;
  }

 private:
  std::string program_, folder_, record_, oldPath_;
};

}  // namespace testsupport
