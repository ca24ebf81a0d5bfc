// The running application as commands and plug-ins see it: managed state, windows, the main
// loop, the worker pool, channels, resources, the application context and the process.
//
// The GTK shell implements it; tests implement it without a display. Every member may be called
// from any thread unless it says otherwise.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "qv_shell/channel.hpp"
#include "qv_shell/invoke.hpp"
#include "qv_shell/resources.hpp"
#include "qv_shell/window.hpp"

namespace qv_shell {

struct Context;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  virtual ~App() = default;

  // Managed state: at most one value per type, registered once (the set-up hook's AppState).
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The managed value of type T, or nullptr when none is registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  ResourceTable& resources() { return resources_; }

  // The application context the shell was started with; lives as long as the App.
  virtual const Context& context() const = 0;
  // The window with that label (compared exactly), or nullptr.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Runs `fn` on the main thread, after the current main-loop work.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs `fn` on the shell's worker pool, which grows as needed, so a body that blocks for
  // minutes (a sign-in waiting for the browser) never holds up the others. `fn` must not throw.
  virtual void spawn(std::function<void()> fn) = 0;
  // The channel passed as argument `value` of `call` (a "__qv_channel__:<id>" text), bound to
  // the calling web view; an error text when the value is not a channel.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Channel>, std::string> channel(
      const Invocation& call, const nlohmann::json& value) = 0;
  // The per-user application data directory: $XDG_DATA_HOME (else ~/.local/share) joined with
  // the bundle identifier. Not created here.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  // Ends the process at once with `code`, without the window's shutdown sequence.
  [[noreturn]] virtual void exit(int code) = 0;
  // Replaces the process with a new run of the executable it was started from (same arguments
  // and environment); ends the process when that cannot be done.
  [[noreturn]] virtual void restart() = 0;

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  ResourceTable resources_;
};

// The per-user application data directory for `identifier`, as App::app_data_dir gives it to a
// running application: for the program's steps before the shell runs. Not created here.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir_for(
    std::string_view identifier);

// The program's own command handler. Returns true when it took the call and will answer its
// reply exactly once (now or later, from any thread); false when the name is not one of its
// commands, leaving the reply untouched (the shell then answers "Command {} not found").
// Called on the main thread.
using CommandHandler = std::function<bool(Invocation& call, App& app)>;

// A plug-in of the shell: the commands "plugin:<name>|<command>".
class Plugin {
 public:
  Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;
  // As CommandHandler, with `command` the text after "|". Called on the main thread.
  virtual bool handle(std::string_view command, Invocation& call, App& app) = 0;
  // A script installed in every page at start (the plug-in's page interface); empty for none.
  virtual std::string_view page_script() const { return {}; }
};

}  // namespace qv_shell
