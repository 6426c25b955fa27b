// Cryptographic random bytes from getrandom(2), with a failure switch for tests.
#include "win/core/Random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "win/core/LastError.h"

namespace win {

namespace {

std::atomic<bool> g_failForTesting{false};

}  // namespace

bool CryptGenRandom(void* buf, std::size_t len) {
  if (g_failForTesting.load(std::memory_order_relaxed)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  if (len == 0) return true;
  // Drawn into a scratch buffer first so that a failure part-way leaves the caller's buffer untouched.
  std::vector<unsigned char> scratch(len);
  std::size_t filled = 0;
  while (filled < len) {
    ssize_t n = ::getrandom(scratch.data() + filled, len - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  std::memcpy(buf, scratch.data(), len);
  // Random material must not linger in freed memory.
  explicit_bzero(scratch.data(), len);
  return true;
}

void SetRandomFailureForTesting(bool fail) { g_failForTesting.store(fail, std::memory_order_relaxed); }

}  // namespace win
