// Task group and the stoppable wait on the layer's clock.
#include "gateway/internal/agent/tasks.h"

#include <atomic>
#include <optional>

#include "win/core/Clock.h"

namespace agent {

bool TaskGroup::Spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_.stop_requested()) return false;
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), stop = stop_, done] {
                          body(stop);
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    // Joined outside the lock: an ending task may still start another one.
    for (Task& t : batch) t.thread.join();
  }
}

std::size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  return tasks_.size();
}

bool WaitUntil(std::uint64_t deadlineMs, const std::stop_token& a, const std::stop_token& b) {
  std::mutex mu;
  win::ClockCondition cond;
  // The waker takes mu, so a stop between the check and the wait below cannot be missed.
  auto wake = [&] {
    std::lock_guard<std::mutex> lock(mu);
    cond.NotifyAll();
  };
  std::stop_callback onA(a, wake);
  std::optional<std::stop_callback<decltype(wake)>> onB;
  if (b.stop_possible()) onB.emplace(b, wake);
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    if (a.stop_requested() || b.stop_requested()) return false;
    if (win::GetClock().NowMs() >= deadlineMs) return true;
    cond.WaitUntil(lock, deadlineMs);
  }
}

}  // namespace agent
