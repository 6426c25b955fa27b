// The heap tuning called from many threads at once as the process's first use of glibc's heap (as
// when sessions end together under the sanitizers' allocator): glibc's set-up of its heap is not
// safe from two threads, and without the calls going one at a time this crashed most runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "morvex/vncHeap.h"

namespace {

TEST(HeapTuning, ManyThreadsAtOnceAsTheHeapsFirstUse) {
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ++waiting;
      for (int spins = 0; waiting < 8 && spins < 100000000; ++spins) std::this_thread::yield();
      if (i % 4 == 0) heap::SetOwnMappingThreshold(1 << 20);
      else heap::GiveFreeMemoryBack();
    });
  for (std::thread& t : threads) t.join();
  SUCCEED();
}

}  // namespace
