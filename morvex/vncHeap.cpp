#include "morvex/vncHeap.h"

#include <malloc.h>

#include <mutex>

namespace heap {
namespace {
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void SetOwnMappingThreshold(std::size_t bytes) {
  std::lock_guard g(Lock());
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  // A fixed mapping threshold also fixes the trim threshold, at 128 KiB: the heaps would then give
  // back and fault in again the few hundred KiB an update allocates and frees, on every update.
  // Twice the mapping threshold is what glibc's own adjustment would have chosen.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
}

void GiveFreeMemoryBack() {
  std::lock_guard g(Lock());
  malloc_trim(0);
}

}  // namespace heap
