// A display-free App for the shell's unit tests: a context the test fills, windows that record
// what was asked of them, a main queue the test drains, the real worker pool, and a page port
// whose scripts the test reads.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "qv_shell/acl.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/assets.hpp"
#include "qv_shell/context.hpp"
#include "support/test_context.hpp"
#include "worker_pool.hpp"

namespace qv_shell::testing {

// Thrown by FakeApp::exit / restart in place of ending the test process.
struct ProcessEnded {
  bool restart = false;
  int code = 0;
};

class RecordingWindow final : public Window {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> close() override { return record("close"); }
  std::expected<void, std::string> set_size(LogicalSize) override { return record("set_size"); }
  std::expected<void, std::string> unminimize() override { return record("unminimize"); }
  std::expected<void, std::string> set_focus() override { return record("set_focus"); }
  std::expected<void, std::string> start_dragging() override { return record("start_dragging"); }
  std::expected<void, std::string> toggle_maximize() override { return record("toggle_maximize"); }
  std::optional<LogicalSize> work_area() override { return LogicalSize{1920, 1080}; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }

 private:
  std::expected<void, std::string> record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(what));
    if (!error_.empty()) return std::unexpected(error_);
    return {};
  }
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string error_;
};

// The scripts a page port was asked to evaluate, in order.
class ScriptLog {
 public:
  detail::PagePort::Evaluate sink() {
    return [this](std::string script) {
      std::lock_guard lock(mutex_);
      scripts_.push_back(std::move(script));
    };
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(Context context = test_context()) : context_(std::move(context)) {}

  const Context& context() const override { return context_; }
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    main_.push_back(std::move(fn));
  }
  void spawn(std::function<void()> fn) override { pool_.spawn(std::move(fn)); }
  std::expected<std::shared_ptr<Channel>, std::string> channel(
      const Invocation&, const nlohmann::json& value) override {
    auto id = Channel::parse_arg(value);
    if (!id || port == nullptr) return std::unexpected(std::string("not a channel"));
    return detail::PagePort::channel(port, *id);
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::filesystem::path("/tmp/qv-shell-test-data");
  }
  [[noreturn]] void exit(int code) override { throw ProcessEnded{false, code}; }
  [[noreturn]] void restart() override { throw ProcessEnded{true, 0}; }

  // Runs what was handed to the main queue so far; returns how many ran.
  std::size_t drain_main() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(main_);
    }
    for (auto& fn : work) fn();
    return work.size();
  }

  std::shared_ptr<RecordingWindow> add_window(std::string label) {
    auto window = std::make_shared<RecordingWindow>(label);
    windows_[label] = window;
    return window;
  }

  std::shared_ptr<detail::PagePort> port;

 private:
  Context context_;
  std::map<std::string, std::shared_ptr<RecordingWindow>> windows_;
  std::mutex mutex_;
  std::deque<std::function<void()>> main_;
  detail::WorkerPool pool_;
};

}  // namespace qv_shell::testing
