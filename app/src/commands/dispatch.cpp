#include <fmt/format.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "bodies.hpp"
#include "call.hpp"
#include "quen_lo_app_lib/auth/login_command.hpp"
#include "quen_lo_app_lib/commands.hpp"
#include "quen_lo_app_lib/commands/recording.hpp"
#include "quen_lo_app_lib/commands/status.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::commands {

namespace {

using detail::Call;
using detail::Json;
using detail::Result;

template <typename T>
Result value_of(std::expected<T, std::string> result) {
  QV_TRY(result);
  return Json(std::move(*result));
}

Result null_of(std::expected<void, std::string> result) {
  QV_TRY(result);
  return nullptr;
}

Json to_json(const SessionSummary& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["task"] = s.task;
  out["state"] = s.state;
  out["duration_ms"] = s.duration_ms;
  out["uploaded"] = s.uploaded;
  out["upload_failed"] = s.upload_failed;
  return out;
}

Json to_json(const UploadTotals& t) {
  Json out = Json::object();
  out["sessions_uploaded"] = t.sessions_uploaded;
  out["sessions_pending"] = t.sessions_pending;
  out["sessions_failed"] = t.sessions_failed;
  out["files_pending"] = t.files_pending;
  out["files_failed"] = t.files_failed;
  return out;
}

// ---- the bodies, each taking its parameters in declaration order ----

Result start_recording_command(const Call& call) {
  QV_TRY_ASSIGN(auto name, call.text("name"));
  QV_TRY_ASSIGN(auto state, call.state());
  return value_of(start_recording(*state, name));
}

Result stop_recording_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY(perform_stop_and_submit(*state));
  return nullptr;  // whether a session was submitted is not the page's concern
}

Result submit_session_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  return null_of(perform_submit(*state));
}

Result discard_session_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  return null_of(discard_session(*state));
}

Result recording_state_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  return value_of(recording_state(*state));
}

Result login_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto window, call.window());
  const auto services = detail::resolve_services(call.app());
  QV_TRY_ASSIGN(auto profile, auth::login(*window, *state, services.login_environment()));
  return qv_schema::user::to_value(profile);
}

Result logout_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  return detail::logout(*state, *detail::resolve_services(call.app()).token_store);
}

Result auth_status_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  return detail::auth_status(*state);
}

// The one reader of the session list for the page's polls, kept with the application.
std::shared_ptr<SessionListReader> session_list_reader(qv_shell::App& app, const AppState& state) {
  if (auto reader = app.state<SessionListReader>()) return reader;
  app.manage(std::make_shared<SessionListReader>(state.db_path));  // the first stays on a race
  return app.state<SessionListReader>();
}

// Without `since`: the array of summaries. With `since`, the version of the rows the caller
// holds: {"version": <the current rows' version>, "sessions": <the array, or null when the
// current version is `since`>}, so an unchanged list is neither built nor sent again.
Result list_sessions_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto since, call.optional_text("since"));
  QV_TRY_ASSIGN(auto listing, session_list_reader(call.app(), *state)->read());
  const auto rows = [&] {
    Json out = Json::array();
    for (const auto& s : listing->sessions) out.push_back(to_json(s));
    return out;
  };
  if (!since) return rows();
  Json out = Json::object();
  out["version"] = listing->version;
  out["sessions"] = *since == listing->version ? Json(nullptr) : rows();
  return out;
}

Result upload_status_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto totals, upload_status(*state));
  return to_json(totals);
}

Result retry_failed_uploads_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto session_id, call.text("sessionId"));
  return value_of(retry_failed_uploads(*state, session_id));
}

Result close_window_command(const Call& call) {
  QV_TRY_ASSIGN(auto window, call.window());
  return detail::close_window(*window);
}

Result resize_window_command(const Call& call) {
  QV_TRY_ASSIGN(auto window, call.window());
  QV_TRY_ASSIGN(auto width, call.number("width"));
  QV_TRY_ASSIGN(auto height, call.number("height"));
  return detail::resize_window(*window, width, height);
}

Result get_theme_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto theme, get_theme(*state));
  if (!theme) return nullptr;
  return Json(std::move(*theme));
}

Result set_theme_command(const Call& call) {
  QV_TRY_ASSIGN(auto state, call.state());
  QV_TRY_ASSIGN(auto theme, call.text("theme"));
  return null_of(set_theme(*state, theme));
}

Result open_url_command(const Call& call) {
  QV_TRY_ASSIGN(auto url, call.text("url"));
  return detail::open_url(detail::resolve_services(call.app()), url);
}

Result permission_status_command(const Call& call) {
  return detail::permission_status(detail::resolve_services(call.app()));
}

Result request_permission_command(const Call& call) {
  QV_TRY_ASSIGN(auto kind, call.text("kind"));
  return detail::request_permission(detail::resolve_services(call.app()), kind);
}

Result open_permission_settings_command(const Call& call) {
  QV_TRY_ASSIGN(auto kind, call.text("kind"));
  return detail::open_permission_settings(detail::resolve_services(call.app()), kind);
}

Result app_info_command(const Call&) { return detail::app_info(); }

// ---- the table ----

// Where a body runs.
enum class Runs {
  kMain,  // inside handle(), on the main thread
  kTask,  // a task of its own on the worker pool
  // On the worker pool, one after another in the order the calls came: these open a connection
  // of their own, which may wait out another connection's write lock, and a later call must
  // not overtake an earlier one (two theme choices, a retry and the list that follows it).
  kStoreLane,
};

struct Command {
  std::string_view name;
  Result (*body)(const Call&);
  Runs runs;
  // For the task commands: the start of the text a body that ends by an exception answers with.
  std::string_view task_failure;
};

constexpr Command kCommands[] = {
    {"start_recording", &start_recording_command, Runs::kTask, "recording start task failed: "},
    {"stop_recording", &stop_recording_command, Runs::kTask, "recording stop task failed: "},
    {"submit_session", &submit_session_command, Runs::kMain, {}},
    {"discard_session", &discard_session_command, Runs::kMain, {}},
    {"recording_state", &recording_state_command, Runs::kMain, {}},
    {"login", &login_command, Runs::kTask, "sign-in task failed: "},
    {"logout", &logout_command, Runs::kMain, {}},
    {"auth_status", &auth_status_command, Runs::kMain, {}},
    {"list_sessions", &list_sessions_command, Runs::kStoreLane, {}},
    {"upload_status", &upload_status_command, Runs::kStoreLane, {}},
    {"retry_failed_uploads", &retry_failed_uploads_command, Runs::kStoreLane, {}},
    {"close_window", &close_window_command, Runs::kMain, {}},
    {"resize_window", &resize_window_command, Runs::kMain, {}},
    {"get_theme", &get_theme_command, Runs::kStoreLane, {}},
    {"set_theme", &set_theme_command, Runs::kStoreLane, {}},
    {"open_url", &open_url_command, Runs::kMain, {}},
    {"permission_status", &permission_status_command, Runs::kMain, {}},
    {"request_permission", &request_permission_command, Runs::kMain, {}},
    {"open_permission_settings", &open_permission_settings_command, Runs::kMain, {}},
    {"app_info", &app_info_command, Runs::kMain, {}},
};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::string failure_text(const Command& command, std::string_view what) {
  if (!command.task_failure.empty()) return fmt::format("{}{}", command.task_failure, what);
  return fmt::format("command {} failed: {}", command.name, what);
}

// Runs the body and answers the reply; nothing it throws leaves here (a lock held meanwhile is
// poisoned, as for any holder that fails).
void run(const Command& command, qv_shell::Invocation& call, qv_shell::App& app) {
  try {
    detail::answer(call.reply, command.body(Call(call, app)));
  } catch (const std::exception& e) {
    call.reply.reject(failure_text(command, e.what()));
  } catch (...) {
    call.reply.reject(failure_text(command, "unknown exception"));
  }
}

// Takes the call over for a task: a copy of the call, with the reply moved into it. The shell's
// `call` keeps a moved-from reply, which counts as answered, so whatever the dispatcher does with
// it after handle() returns answers nothing and the page gets its one answer from the task.
// (Reply moves like any value: its move operations are defined out of line only because its
// state is incomplete in the header.)
std::shared_ptr<qv_shell::Invocation> take_over(qv_shell::Invocation& call) {
  std::shared_ptr<qv_shell::Invocation> owned(
      new qv_shell::Invocation{call.command, call.args, call.window_label, call.webview_label,
                               call.origin, qv_shell::Reply(nullptr)});
  owned->reply = std::move(call.reply);
  return owned;
}

// The queue of the kStoreLane commands: at most one pool task drains it at a time.
class StoreLane : public std::enable_shared_from_this<StoreLane> {
 public:
  // Queues `task`; throws what App::spawn throws, leaving nothing queued.
  void post(qv_shell::App& app, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (draining_) return;
      draining_ = true;
    }
    try {
      app.spawn([self = shared_from_this()] { self->drain(); });
    } catch (...) {
      std::lock_guard lock(mutex_);
      queue_.clear();  // only this call's task: the lane was idle
      draining_ = false;
      throw;
    }
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          draining_ = false;
          return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();  // run() lets nothing escape
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
};

std::shared_ptr<StoreLane> store_lane(qv_shell::App& app) {
  if (auto lane = app.state<StoreLane>()) return lane;
  app.manage(std::make_shared<StoreLane>());  // keeps the first if two threads race here
  return app.state<StoreLane>();
}

}  // namespace

bool handle(qv_shell::Invocation& call, qv_shell::App& app) {
  const Command* command = find_command(call.command);
  if (command == nullptr) return false;
  if (command->runs == Runs::kMain) {
    run(*command, call, app);
    return true;
  }
  // The task owns the reply from here; the shell's call keeps one that is already answered.
  auto owned = take_over(call);
  auto task = [command, owned, &app] { run(*command, *owned, app); };
  try {
    if (command->runs == Runs::kTask) {
      app.spawn(std::move(task));
    } else {
      store_lane(app)->post(app, std::move(task));
    }
  } catch (const std::exception& e) {
    owned->reply.reject(failure_text(*command, e.what()));
  }
  return true;
}

}  // namespace quen_lo_app_lib::commands
