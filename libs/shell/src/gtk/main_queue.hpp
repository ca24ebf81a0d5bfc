// Hands work from any thread to the GTK main loop, in the order it was posted. The queue
// outlives the shell: work queued after the loop ended (or for a later run in the same process)
// finds the queue closed and does nothing. Thread-safe.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace qv_shell::gtk {

class MainQueue {
 public:
  // The calling thread is taken as the main thread: create the queue on the thread that runs
  // the GTK main loop.
  MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `fn` on the main loop after the work already posted, unless `queue` is closed by then.
  // An exception from `fn` is logged and goes no further. Any thread.
  static void post(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn);
  // Drops the work still waiting and all work posted later. Any thread.
  void close() { open_.store(false, std::memory_order_release); }
  bool open() const { return open_.load(std::memory_order_acquire); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

 private:
  struct Task {
    std::shared_ptr<MainQueue> queue;
    std::function<void()> fn;
  };
  static gboolean run_task(gpointer data);

  std::atomic<bool> open_{true};
  const std::thread::id main_;
};

}  // namespace qv_shell::gtk
