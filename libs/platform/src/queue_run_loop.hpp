// A run loop over a task queue: the backing of the Linux and the fake desktops' run
// loops. Thread-safe as RunLoop promises.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "qv_platform/run_loop.hpp"

namespace qv_platform::detail {

class QueueRunLoop final : public RunLoop {
 public:
  void run() override;
  void stop() override;
  void post(std::function<void()> task) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool stop_requested_ = false;
};

}  // namespace qv_platform::detail
