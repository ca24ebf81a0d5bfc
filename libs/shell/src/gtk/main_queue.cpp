#include "gtk/main_queue.hpp"

#include <exception>

#include "qv_support/log.hpp"

namespace qv_shell::gtk {

MainQueue::MainQueue() : main_(std::this_thread::get_id()) {}

void MainQueue::post(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn) {
  auto* task = new Task{queue, std::move(fn)};
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::run_task, task,
                  [](gpointer data) { delete static_cast<Task*>(data); });
}

gboolean MainQueue::run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->queue->open()) {
    try {
      task->fn();
    } catch (const std::exception& e) {
      qv_support::log::get("qv_shell")->error("main-loop task failed error={}", e.what());
    } catch (...) {
      qv_support::log::get("qv_shell")->error("main-loop task failed");
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace qv_shell::gtk
