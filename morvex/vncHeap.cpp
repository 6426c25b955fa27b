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
}

void GiveFreeMemoryBack() {
  std::lock_guard g(Lock());
  malloc_trim(0);
}

}  // namespace heap
