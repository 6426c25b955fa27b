// The agent's tasks: std::jthreads that all watch one stop token, kept so that the agent can wait
// for every one of them to end after it was stopped.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace agent {

class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token stop) : stop_(std::move(stop)) {}
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs body on a new task; false (and nothing runs) once the token is stopped.
  bool Spawn(std::function<void(std::stop_token)> body);
  // Waits for every task, also those started meanwhile. Call after stopping.
  void JoinAll();
  std::size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  std::stop_token stop_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

// Waits on the layer's clock until deadlineMs or until one of the tokens is stopped; true when
// the deadline was reached.
bool WaitUntil(std::uint64_t deadlineMs, const std::stop_token& a, const std::stop_token& b = {});

}  // namespace agent
