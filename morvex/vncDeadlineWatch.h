// A thread that runs a check at the deadlines the check itself names, on the layer's clock (so a
// test's fake clock drives it), until the watch is destroyed.
#pragma once

#include <cstdint>
#include <functional>

class vncDeadlineWatch {
 public:
  // Acts on whatever is due at the layer's present time; returns the next deadline, or
  // kNoDeadline when nothing is pending. Called on the watch's thread without its lock.
  using Check = std::function<std::uint64_t()>;
  static constexpr std::uint64_t kNoDeadline = UINT64_MAX;

  explicit vncDeadlineWatch(Check check);  // starts the thread; throws omni_thread_fatal
  ~vncDeadlineWatch();                     // stops it and waits for its end
  vncDeadlineWatch(const vncDeadlineWatch&) = delete;
  vncDeadlineWatch& operator=(const vncDeadlineWatch&) = delete;

  void Wake();  // the check runs again at once: a new deadline may be nearer

 private:
  class Thread;
  Thread* thread_;  // join() deletes it
};
