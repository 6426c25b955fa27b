// The deadline watch: one omni_thread waiting on a condition of the layer's clock between checks.
#include "morvex/vncDeadlineWatch.h"

#include <omnithread.h>

#include <mutex>

#include "win/core/Clock.h"

class vncDeadlineWatch::Thread : public omni_thread {
 public:
  explicit Thread(Check check) : check_(std::move(check)) {}

  void Start() { start_undetached(); }
  void Discard() { delete this; }  // only for a thread that never started

  void Stop() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    condition_.NotifyAll();
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      woken_ = true;
    }
    condition_.NotifyAll();
  }

 private:
  ~Thread() override = default;  // join() deletes the object

  void* run_undetached(void*) override {
    for (;;) {
      const std::uint64_t next = check_();
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_ && !woken_ && win::GetTickCount64() < next) condition_.WaitUntil(lock, next);
      if (stop_) break;
      woken_ = false;
    }
    return nullptr;
  }

  Check check_;
  std::mutex mutex_;  // leaf: guards the two flags only
  win::ClockCondition condition_;
  bool stop_ = false;
  bool woken_ = false;
};

vncDeadlineWatch::vncDeadlineWatch(Check check) : thread_(new Thread(std::move(check))) {
  try {
    thread_->Start();
  } catch (...) {
    thread_->Discard();
    throw;
  }
}

vncDeadlineWatch::~vncDeadlineWatch() {
  thread_->Stop();
  thread_->join(nullptr);
}

void vncDeadlineWatch::Wake() { thread_->Wake(); }
