#include "queue_run_loop.hpp"

#include <utility>

namespace qv_platform::detail {

void QueueRunLoop::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_requested_ || !tasks_.empty(); });
    if (stop_requested_) {
      stop_requested_ = false;
      auto dropped = std::exchange(tasks_, {});
      lock.unlock();
      return;  // `dropped` is destroyed outside the lock
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void QueueRunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  changed_.notify_all();
}

void QueueRunLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

}  // namespace qv_platform::detail
