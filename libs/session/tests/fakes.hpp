// Scripted capture sources for the recorder's tests. Every fake reports to one shared
// Script, which the test keeps after handing the sources to the recorder: it records each
// call in order, holds the failures and results to give, and lets the test emit events
// through the sink the input source was given. Also the file and waiting helpers the
// session tests share.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_capture/contracts.hpp"
#include "qv_store/store.hpp"

namespace qv_session::testing {

using qv_capture::CaptureError;

struct Script {
  mutable std::mutex mutex;
  std::vector<std::string> calls;

  std::optional<CaptureError> video_start_error;
  std::optional<CaptureError> video_stop_error;
  std::optional<CaptureError> input_start_error;
  std::optional<CaptureError> audio_start_error;
  // What ended() answers: a capture that ended by itself.
  std::optional<CaptureError> video_ended;
  std::optional<CaptureError> audio_ended;
  qv_capture::VideoStats video_stats{4200, 120, 1920, 1200};
  qv_capture::AudioStats audio_stats{4100, 40, 48000, 1};
  std::function<void(const std::filesystem::path&)> on_video_start;
  // Answers of the snapshot sources; nothing by default.
  std::function<qv_capture::SnapshotResult()> a11y_snapshot;
  std::function<qv_capture::SnapshotResult()> html_snapshot;

  qv_capture::EventSink sink;  // the input source's sink while it runs
  qv_capture::SharedClock clock;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  void clear_log() {
    std::lock_guard lock(mutex);
    calls.clear();
  }
  // Delivers an event the way an input source does: under its own lock, one at a time.
  bool emit(qv_schema::event::Event event) {
    std::lock_guard lock(mutex);
    if (!sink) return false;
    sink(std::move(event));
    return true;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }
};

class FakeVideo final : public qv_capture::VideoSource {
 public:
  explicit FakeVideo(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeVideo() override { script_->record("video.destroyed"); }
  std::expected<void, CaptureError> start(const std::filesystem::path& output_path,
                                          qv_capture::SharedClock clock) override {
    script_->record("video.start");
    if (script_->video_start_error) return std::unexpected(*script_->video_start_error);
    std::ofstream(output_path) << "video";
    {
      std::lock_guard lock(script_->mutex);
      script_->clock = std::move(clock);
    }
    if (script_->on_video_start) script_->on_video_start(output_path);
    return {};
  }
  std::expected<qv_capture::VideoStats, CaptureError> stop() override {
    script_->record("video.stop");
    if (script_->video_stop_error) return std::unexpected(*script_->video_stop_error);
    return script_->video_stats;
  }
  std::optional<CaptureError> ended() override {
    std::lock_guard lock(script_->mutex);
    return script_->video_ended;
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeInput final : public qv_capture::InputSource {
 public:
  explicit FakeInput(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeInput() override {
    release();
    script_->record("input.destroyed");
  }
  std::expected<void, CaptureError> start(qv_capture::SharedClock,
                                          qv_capture::EventSink sink) override {
    script_->record("input.start");
    if (script_->input_start_error) return std::unexpected(*script_->input_start_error);
    std::lock_guard lock(script_->mutex);
    script_->sink = std::move(sink);
    return {};
  }
  std::expected<void, CaptureError> stop() override {
    script_->record("input.stop");
    release();
    return {};
  }

 private:
  void release() {
    qv_capture::EventSink gone;
    std::lock_guard lock(script_->mutex);
    gone.swap(script_->sink);
  }
  std::shared_ptr<Script> script_;
};

class FakeA11y final : public qv_capture::A11ySource {
 public:
  explicit FakeA11y(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeA11y() override { script_->record("a11y.destroyed"); }
  void set_clock(qv_capture::SharedClock) override { script_->record("a11y.set_clock"); }
  qv_capture::SnapshotResult snapshot() override {
    script_->record("a11y.snapshot");
    if (script_->a11y_snapshot) return script_->a11y_snapshot();
    return std::optional<nlohmann::json>();
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeHtml final : public qv_capture::HtmlSource {
 public:
  explicit FakeHtml(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeHtml() override { script_->record("html.destroyed"); }
  void set_clock(qv_capture::SharedClock) override { script_->record("html.set_clock"); }
  qv_capture::SnapshotResult snapshot() override {
    script_->record("html.snapshot");
    if (script_->html_snapshot) return script_->html_snapshot();
    return std::optional<nlohmann::json>();
  }

 private:
  std::shared_ptr<Script> script_;
};

class FakeAudio final : public qv_capture::AudioSource {
 public:
  explicit FakeAudio(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~FakeAudio() override { script_->record("audio.destroyed"); }
  std::expected<void, CaptureError> start(qv_capture::SharedClock,
                                          const std::filesystem::path& output_path) override {
    script_->record("audio.start");
    if (script_->audio_start_error) return std::unexpected(*script_->audio_start_error);
    std::ofstream(output_path) << "flac";
    return {};
  }
  std::expected<qv_capture::AudioStats, CaptureError> stop() override {
    script_->record("audio.stop");
    return script_->audio_stats;
  }
  std::optional<CaptureError> ended() override {
    std::lock_guard lock(script_->mutex);
    return script_->audio_ended;
  }

 private:
  std::shared_ptr<Script> script_;
};

// The names in `dir`, sorted.
inline std::vector<std::string> dir_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for `done` up to `limit`; tests only ever wait on things that must happen.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline qv_schema::event::Event key_down(std::uint64_t t_ms, std::string key) {
  qv_schema::event::Event e;
  e.t_ms = t_ms;
  e.kind = qv_schema::event::KeyDown{std::move(key), std::nullopt};
  return e;
}

}  // namespace qv_session::testing
