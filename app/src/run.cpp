#include "quen_lo_app_lib/run.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quen_lo_app_assets/embedded_assets.hpp"
#include "quen_lo_app_lib/commands.hpp"
#include "quen_lo_app_lib/commands/status.hpp"
#include "quen_lo_app_lib/instance.hpp"
#include "quen_lo_app_lib/manifest.hpp"
#include "quen_lo_app_lib/setup.hpp"
#include "quen_lo_app_lib/shutdown.hpp"
#include "qv_shell/app_dirs.hpp"
#include "qv_shell/plugins.hpp"
#include "qv_shell/shell.hpp"
#include "qv_shell/updater.hpp"
#include "qv_support/log.hpp"
#include "qv_support/thread_name.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::run {

namespace {

constexpr int kFailureStatus = 101;

// One line on standard error, then the end of the process without clean-up.
[[noreturn]] void fail(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(kFailureStatus);
}

// A start-up failure the user has to act on (its text names the cause and the path): shown in
// a window of its own as well, since nobody reads standard error of a desktop application.
[[noreturn]] void fail_shown(const std::string& text, std::string line) {
  qv_support::log::get("quen_lo_app_lib")->error("start-up failed error={}", text);
  (void)qv_shell::show_startup_failure(fmt::format("{} cannot start", manifest::kProductName),
                                       text);
  fail(std::move(line));
}

struct ContextJob {
  std::function<qv_shell::Context()> build;
  std::optional<qv_shell::Context> context;
  std::optional<std::string> failure;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  qv_support::set_thread_name("qv-make-context");
  try {
    job->context = job->build();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

void show_stored_theme(qv_shell::Context& context) {
  auto theme = [&]() -> std::expected<std::optional<std::string>, std::string> {
    QV_TRY_ASSIGN(auto dir, qv_shell::app_data_dir(context.config.identifier));
    return stored_theme(dir / kDatabaseFileName);
  }();
  if (!theme) {
    qv_support::log::get("quen_lo_app_lib")->warn("stored theme not read error={}", theme.error());
  }
  for (auto& window : context.config.windows) {
    if (window.label == manifest::kWindowLabel) {
      window.background = theme_surface(theme.value_or(std::nullopt));
      // The page draws its first frame in the theme too, not in its default until it asks.
      if (auto script = initial_theme_script(theme.value_or(std::nullopt))) {
        window.page_scripts.push_back(std::move(*script));
      }
    }
  }
}

qv_shell::Builder application_shell() {
  qv_shell::Builder builder;
  builder.plugin(std::make_unique<qv_shell::updater::UpdaterPlugin>())
      .plugin(qv_shell::process_plugin())
      .setup([](qv_shell::App& app) {
        auto done = setup(app);
        if (done) listen_for_handover(app);
        return done;
      })
      .on_window_event(on_window_event)
      .invoke_handler(commands::handle);
  return builder;
}

std::expected<qv_shell::Context, ContextFailure> create_context(
    std::function<qv_shell::Context()> build, std::size_t stack_bytes) {
  ContextJob job{std::move(build), std::nullopt, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int error = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    return std::unexpected(ContextFailure{ContextFailure::Kind::kThread, std::strerror(error)});
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return std::unexpected(
        ContextFailure{ContextFailure::Kind::kBuild, job.failure.value_or("no context")});
  }
  return std::move(*job.context);
}

void run() {
  qv_support::log::init_from_env();
  std::signal(SIGPIPE, SIG_IGN);
  auto shell = application_shell();
  auto context = create_context([] { return inner(quen_lo_app_assets::embedded_assets()); });
  if (!context) {
    if (context.error().kind == ContextFailure::Kind::kThread) {
      fail("unable to create thread with 8MiB stack: " + context.error().text);
    }
    fail("the generated application context failed during creation: " + context.error().text);
  }
  show_stored_theme(*context);
  // Before anything in the data directory is opened: a second start must not settle (or
  // otherwise touch) the recording of the instance already running there.
  if (auto data_dir = qv_shell::app_data_dir(context->config.identifier)) {
    auto claim = claim_data_dir(*data_dir);
    if (!claim) fail_shown(claim.error(), claim.error());
    if (*claim == InstanceClaim::kHandedOver) {
      qv_support::log::get("quen_lo_app_lib")->info("handed over to the running instance");
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  auto ran = std::move(shell).run(std::move(*context));
  if (!ran) fail_shown(ran.error(), "error while running QuenLo: " + ran.error());
  // The shared state and the threads it feeds are never torn down: the process just ends.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quen_lo_app_lib::run
