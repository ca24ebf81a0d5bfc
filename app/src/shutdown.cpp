#include "quen_lo_app_lib/shutdown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "quen_lo_app_lib/app_state.hpp"
#include "qv_support/log.hpp"
#include "qv_support/thread_name.hpp"

namespace quen_lo_app_lib {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("quen_lo_app_lib"); }

// A one-shot completion signal: set by the thread that finishes, waited on with a deadline.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return done; });
  }
};

// Starts stopping the recorder's running recording on a thread of its own. Returns its
// completion, or nullptr when the thread cannot be started.
std::shared_ptr<Completion> stop_recording_in_background(std::shared_ptr<AppState> state) {
  auto completion = std::make_shared<Completion>();
  try {
    std::thread([state = std::move(state), completion] {
      qv_support::set_thread_name("qv-rec-shutdown");
      try {
        auto guard = state->recorder.lock();
        if (guard && (*guard)->has_value() &&
            (**guard)->state() == qv_session::SessionState::Recording) {
          auto& recorder = **(*guard);
          const std::string session = recorder.active() != nullptr
                                          ? recorder.active()->session_id.to_string()
                                          : std::string();
          if (auto stopped = recorder.stop()) {
            logger()->info("recording stopped on shutdown session={}", session);
          } else {
            logger()->warn("recording stop on shutdown failed session={} error={}", session,
                           stopped.error().to_string());
          }
        }
      } catch (const std::exception& e) {
        logger()->error("recording stop on shutdown failed error={}", e.what());
      } catch (...) {
        logger()->error("recording stop on shutdown failed");
      }
      completion->finish();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->error("cannot stop the recording on shutdown error={}", e.what());
    return nullptr;
  }
  return completion;
}

void warn_worker_left(std::chrono::nanoseconds limit) {
  logger()->warn(
      "upload worker did not wind down within {} on shutdown; leaving it to be reaped (its "
      "in-flight part resumes next launch)",
      duration_text(limit));
}

}  // namespace

void on_window_event(qv_shell::App& app, qv_shell::Window&, const qv_shell::WindowEvent& event) {
  if (event.kind != qv_shell::WindowEventKind::kDestroyed) return;
  auto state = app.state<AppState>();
  if (state == nullptr) return;
  const auto recording_deadline = Clock::now() + kRecordingStopTimeLimit;
  const bool first = !state->shutdown.current();
  state->shutdown.send(true);

  // The recording stops while the worker winds down.
  std::shared_ptr<Completion> recording;
  if (first) recording = stop_recording_in_background(state);

  std::optional<upload::WorkerHandle> worker;
  if (auto guard = state->upload_worker.lock()) {
    if (**guard) {
      worker.emplace(std::move(***guard));
      (*guard)->reset();
    }
  }
  if (worker) (void)join_with_timeout(std::move(*worker), kShutdownTimeLimit);

  if (recording != nullptr && !recording->wait_until(recording_deadline)) {
    logger()->warn("recording did not stop within {} on shutdown",
                   duration_text(kRecordingStopTimeLimit));
  }
}

bool join_with_timeout(upload::WorkerHandle handle, std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Shared so that the handle stays here when the joiner cannot be started.
  auto held = std::make_shared<std::optional<upload::WorkerHandle>>(std::move(handle));
  auto completion = std::make_shared<Completion>();
  try {
    std::thread([held, completion] {
      try {
        held->reset();  // joins; a failure of the worker is discarded
      } catch (...) {
      }
      completion->finish();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->error("cannot start the shutdown joiner error={}", e.what());
    // Wait here instead; join_for leaves the thread detached when it does not end in time.
    if ((*held)->join_for(std::chrono::ceil<std::chrono::milliseconds>(limit))) return true;
    warn_worker_left(limit);
    return false;
  }
  if (completion->wait_until(deadline)) return true;
  warn_worker_left(limit);
  return false;
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // Whole units, then the remainder as a fraction without trailing zeros.
  auto with_fraction = [](std::uint64_t whole, std::uint64_t rest, int digits,
                          std::string_view unit) {
    std::string text = std::to_string(whole);
    if (rest != 0) {
      std::string fraction = fmt::format("{:0{}}", rest, digits);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace quen_lo_app_lib
