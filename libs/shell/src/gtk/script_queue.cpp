#include "gtk/script_queue.hpp"

#include <utility>

namespace qv_shell::gtk {

void ScriptQueue::push(std::string script) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    // On the main thread with nothing waiting, the script can run now without reordering.
    if (waiting_.empty() && queue_->on_main_thread() && queue_->open()) {
      run_(script);
      return;
    }
    schedule = waiting_.empty();
    waiting_.push_back(std::move(script));
  }
  if (schedule) {
    MainQueue::post(queue_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->run_waiting();
    });
  }
}

void ScriptQueue::run_waiting() {
  std::deque<std::string> scripts;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(waiting_);
  }
  for (const auto& script : scripts) run_(script);
}

}  // namespace qv_shell::gtk
