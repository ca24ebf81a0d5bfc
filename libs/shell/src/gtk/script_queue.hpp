// The scripts a window sends its page (replies and channel messages): they wait in order and run
// in one main-loop turn, so they reach the page in the order they were answered, whatever thread
// answered them.
//
// Thread-safety: push() from any thread; the scripts run on the main thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gtk/main_queue.hpp"

namespace qv_shell::gtk {

class ScriptQueue final : public std::enable_shared_from_this<ScriptQueue> {
 public:
  // `run` evaluates one script in the page; it is called on the main thread only.
  ScriptQueue(std::shared_ptr<MainQueue> queue, std::function<void(const std::string&)> run)
      : queue_(std::move(queue)), run_(std::move(run)) {}
  ScriptQueue(const ScriptQueue&) = delete;
  ScriptQueue& operator=(const ScriptQueue&) = delete;

  // Runs `script` after those already waiting; nothing runs once the main queue is closed.
  // Any thread. The queue must be owned by a shared_ptr.
  void push(std::string script);

 private:
  void run_waiting();

  const std::shared_ptr<MainQueue> queue_;
  const std::function<void(const std::string&)> run_;
  std::mutex mutex_;
  std::deque<std::string> waiting_;
};

}  // namespace qv_shell::gtk
