#include "worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "qv_support/log.hpp"
#include "qv_support/thread_name.hpp"

namespace qv_shell::detail {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
    return;
  } catch (const std::system_error& e) {
    qv_support::log::get("qv_shell::pool")
        ->error("cannot start a worker thread error={} threads={}", e.what(), threads_.size());
  }
  if (!threads_.empty()) return;  // a busy thread takes it when it is free
  auto orphan = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  try {
    orphan();
  } catch (...) {
  }
}

bool WorkerPool::idle() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::work() {
  qv_support::set_thread_name("qv-shell-worker");
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) return;  // stopping with nothing left to run
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      qv_support::log::get("qv_shell::pool")->error("task failed error={}", e.what());
    } catch (...) {
      qv_support::log::get("qv_shell::pool")->error("task failed");
    }
    task = nullptr;  // release what it captured before counting it done
    lock.lock();
    --running_;
  }
}

}  // namespace qv_shell::detail
