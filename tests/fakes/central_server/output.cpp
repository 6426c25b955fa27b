// Serialises event lines from every connection thread onto stdout.
#include "output.h"

#include <cstdio>
#include <mutex>

namespace central {

void Emit(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace central
