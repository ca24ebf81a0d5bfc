// Builder: what the program configures before run(), and run() itself, which opens the display,
// starts a GtkApp and serves it until its last window is gone.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <exception>

#include "gtk/gtk_app.hpp"
#include "launch.hpp"
#include "qv_shell/shell.hpp"
#include "qv_support/log.hpp"

namespace qv_shell {

struct Builder::Config {
  detail::Launch launch;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  WindowEventHandler on_window_event;
  CommandHandler handler;
};

Builder::Builder() : config_(std::make_unique<Config>()) {
  config_->launch = detail::record_launch();
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin != nullptr) {
    std::erase_if(config_->plugins, [&](const auto& p) { return p->name() == plugin->name(); });
    config_->plugins.push_back(std::move(plugin));
  }
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  config_->on_window_event = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  config_->handler = std::move(handler);
  return *this;
}

std::expected<void, std::string> Builder::run(Context context) && {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  SetupHook setup = std::move(config_->setup);
  auto app = std::make_unique<gtk::GtkApp>(
      std::move(context), std::move(config_->launch), std::move(config_->plugins),
      std::move(config_->on_window_event), std::move(config_->handler));
  if (auto started = app->start(); !started) return started;
  if (setup) {
    std::expected<void, std::string> result;
    try {
      result = setup(*app);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("set-up failed: {}", e.what()));
    } catch (...) {
      result = std::unexpected(std::string("set-up failed"));
    }
    if (!result) {
      qv_support::log::get("qv_shell")->error("set-up failed error={}", result.error());
      return result;
    }
  }
  if (app->has_windows()) app->run_loop();
  // Tasks still running on the pool use the app; the process is about to end, so leave them
  // (and it) rather than wait for a sign-in that may take minutes.
  if (!app->pool_idle()) (void)app.release();
  return {};
}

}  // namespace qv_shell
