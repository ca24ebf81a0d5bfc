// The shell's worker pool (App::spawn): a task goes to an idle thread, or to a new one when all
// are busy, so a task that blocks for minutes never holds up another. Threads stay for reuse.
//
// Thread-safe. The destructor waits for the running tasks and joins every thread; an owner
// that must not wait checks idle() first.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace qv_shell::detail {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `task` on a pool thread. When no thread can be created and none exists, runs it on
  // the caller's thread rather than lose it. An exception from `task` is logged and dropped.
  void spawn(std::function<void()> task);

  // No task queued or running.
  bool idle() const;
  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // threads waiting for a task
  std::size_t running_ = 0;  // tasks being run
  bool stopping_ = false;
};

}  // namespace qv_shell::detail
