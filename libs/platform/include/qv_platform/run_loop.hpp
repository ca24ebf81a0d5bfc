// A thread's event loop, the place where an event tap delivers its callbacks.
//
// A run loop belongs to the thread that obtained it from Desktop::current_run_loop();
// only that thread calls run(). stop() may be called from any thread, any number of
// times. Objects are shared through std::shared_ptr; copying is not offered.
#pragma once

#include <functional>
#include <memory>

namespace qv_platform {

class RunLoop {
 public:
  RunLoop() = default;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  virtual ~RunLoop() = default;

  // Runs on the owning thread, delivering the callbacks of the sources attached to
  // this loop, until stop(). A stop() that arrives before run() makes the next run()
  // return at once, so a stop racing a start can never strand the thread.
  virtual void run() = 0;

  // Ends the current (or next) run(). Thread-safe; never fails.
  virtual void stop() = 0;

  // Queues `task` to run on the loop's thread inside run(). Thread-safe. Tasks still
  // queued when run() returns are dropped without running. Used by the platform
  // implementations to hand events to the tap thread.
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace qv_platform
