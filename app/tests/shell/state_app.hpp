// A display-free App for the start-up and shutdown tests: managed state, a data directory the
// test chooses, and nothing else.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "qv_shell/app.hpp"
#include "qv_shell/context.hpp"

namespace quen_lo_app_lib::testing {

class StateApp final : public qv_shell::App {
 public:
  explicit StateApp(std::expected<std::filesystem::path, std::string> data_dir)
      : data_dir_(std::move(data_dir)) {}
  const qv_shell::Context& context() const override { return context_; }
  std::shared_ptr<qv_shell::Window> window(std::string_view) override { return nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override { fn(); }
  std::expected<std::shared_ptr<qv_shell::Channel>, std::string> channel(
      const qv_shell::Invocation&, const nlohmann::json&) override {
    return std::unexpected(std::string("no channels here"));
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return data_dir_;
  }
  [[noreturn]] void exit(int) override { throw std::logic_error("exit"); }
  [[noreturn]] void restart() override { throw std::logic_error("restart"); }

 private:
  qv_shell::Context context_;
  std::expected<std::filesystem::path, std::string> data_dir_;
};

// A window for the handler's argument; the handler never uses it.
class NoWindow final : public qv_shell::Window {
 public:
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> close() override { return {}; }
  std::expected<void, std::string> set_size(qv_shell::LogicalSize) override { return {}; }
  std::expected<void, std::string> unminimize() override { return {}; }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<void, std::string> start_dragging() override { return {}; }
  std::expected<void, std::string> toggle_maximize() override { return {}; }
  std::optional<qv_shell::LogicalSize> work_area() override { return std::nullopt; }

 private:
  std::string label_ = "main";
};

}  // namespace quen_lo_app_lib::testing
