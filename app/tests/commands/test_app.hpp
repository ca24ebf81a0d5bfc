// The shell as the commands see it, without a display: a window that records its requests, an
// application whose worker pool is a thread per task, and calls whose replies are captured. The
// fixture builds the shared state over a real store in a temporary directory, a recorder whose
// sources the test chooses, the fake desktop and a recording URL handler.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quen_lo_app_lib/app_state.hpp"
#include "quen_lo_app_lib/commands.hpp"
#include "qv_capture/contracts.hpp"
#include "qv_platform/testing/fake_desktop.hpp"
#include "qv_platform/testing/fake_secret_store.hpp"
#include "qv_shell/app.hpp"
#include "qv_shell/context.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace quen_lo_app_lib::commands::testing {

class TestWindow final : public qv_shell::Window {
 public:
  explicit TestWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> set_size(qv_shell::LogicalSize size) override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> start_dragging() override;
  std::expected<void, std::string> toggle_maximize() override;
  std::optional<qv_shell::LogicalSize> work_area() override;

  // Every request fails with `error` from now on (nullopt: none fails).
  void fail_requests(std::optional<std::string> error);
  void set_work_area(std::optional<qv_shell::LogicalSize> area);
  // The requests so far: "close", "set_size 800x600", "unminimize", "set_focus", ...
  std::vector<std::string> requests() const;

 private:
  std::expected<void, std::string> request(std::string what);

  const std::string label_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::optional<qv_shell::LogicalSize> work_area_;
  std::vector<std::string> requests_;
};

class TestApp final : public qv_shell::App {
 public:
  TestApp();
  // Waits for every spawned task.
  ~TestApp() override;

  const qv_shell::Context& context() const override { return context_; }
  std::shared_ptr<qv_shell::Window> window(std::string_view label) override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override;
  std::expected<std::shared_ptr<qv_shell::Channel>, std::string> channel(
      const qv_shell::Invocation&, const nlohmann::json&) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  [[noreturn]] void exit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }

  const std::shared_ptr<TestWindow>& main_window() const { return main_; }
  // Ids of the threads spawn() started, in order.
  std::vector<std::thread::id> task_threads() const;

 private:
  qv_shell::Context context_;
  std::shared_ptr<TestWindow> main_ = std::make_shared<TestWindow>("main");
  mutable std::mutex mutex_;
  std::vector<std::thread> tasks_;
};

// A UrlHandler that records each address and answers as told.
class RecordingUrlHandler final : public qv_platform::UrlHandler {
 public:
  std::expected<void, std::string> open(std::string_view url) override;
  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
};

// One answered call.
struct Answer {
  bool ok = false;
  std::string json;  // the value, or the error as a JSON string
  std::thread::id answered_on;

  // The error text of a rejected call ("" for a resolved one).
  std::string error() const;
  nlohmann::ordered_json value() const;
};

// Delivers `command` with `args` from the window `window` to handle() and waits for the answer.
// Fails the test when the call is not taken or not answered within `limit`.
Answer invoke(qv_shell::App& app, std::string command,
              nlohmann::json args = nlohmann::json::object(),
              std::chrono::milliseconds limit = std::chrono::seconds(20),
              std::string window = "main");

struct AnswerBox;

// A call delivered to handle() whose answer is awaited later.
class Sent {
 public:
  Sent(std::string command, std::shared_ptr<AnswerBox> box)
      : command_(std::move(command)), box_(std::move(box)) {}
  bool answered() const;
  // Fails the test when the call is not answered within `limit`.
  Answer wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::string command_;
  std::shared_ptr<AnswerBox> box_;
};

// Delivers the call as invoke() does, without waiting for the answer.
Sent send(qv_shell::App& app, std::string command, nlohmann::json args = nlohmann::json::object());

// Whether handle() takes the call; checks that an untaken call's reply is left alone.
bool taken(qv_shell::App& app, std::string command);

// A video source that writes `bytes` to its file and fails when told to; an input source that
// does nothing. Shared scripts let the test change them after the recorder owns them.
struct SourceScript {
  std::mutex mutex;
  std::optional<qv_capture::CaptureError> video_start_error;
  std::optional<std::string> video_start_throws;  // the text of a std::runtime_error
  std::string video_bytes = "video";
  int video_starts = 0;
  int video_stops = 0;
};
std::unique_ptr<qv_capture::VideoSource> scripted_video(std::shared_ptr<SourceScript> script);
std::unique_ptr<qv_capture::InputSource> idle_input();

// Runs statements the store has no operation for (planting failures, playing the worker).
void exec_sql(const std::filesystem::path& db, const std::string& sql);

// Poisons a Guarded the way a failing holder does.
template <typename T>
void poison(qv_support::Guarded<T>& guarded) {
  try {
    auto guard = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest();

  // Registers the shared state with a recorder over `video` and `input` (scripted ones when
  // null), signed out, an empty token cell and a 1440x900@2 display.
  // `extend` may install further sources.
  AppState& manage_state(
      std::unique_ptr<qv_capture::VideoSource> video = nullptr,
      std::unique_ptr<qv_capture::InputSource> input = nullptr,
      std::function<qv_session::Recorder(qv_session::Recorder)> extend = nullptr);
  // Registers the services: the fake desktop, the recording URL handler and the token store on
  // the fake secret store.
  void manage_services();

  // A second connection to the database, as the status commands and the worker have.
  qv_store::Store open_store() const;

  qv_support::testing::TempDir tmp_;
  std::filesystem::path db_path_;
  std::filesystem::path sessions_dir_;
  std::shared_ptr<SourceScript> script_ = std::make_shared<SourceScript>();
  std::shared_ptr<qv_platform::testing::FakeDesktop> desktop_ =
      std::make_shared<qv_platform::testing::FakeDesktop>();
  std::shared_ptr<RecordingUrlHandler> url_handler_ = std::make_shared<RecordingUrlHandler>();
  std::shared_ptr<qv_platform::testing::FakeSecretStore> secrets_ =
      std::make_shared<qv_platform::testing::FakeSecretStore>();
  std::unique_ptr<auth::TokenStore> token_store_ = std::make_unique<auth::TokenStore>(secrets_);
  // Declared after what its tasks use, so it joins them first.
  TestApp app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace quen_lo_app_lib::commands::testing
