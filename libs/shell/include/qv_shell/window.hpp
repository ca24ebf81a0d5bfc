// A window of the shell as commands and plug-ins see it. The GTK implementation hands every
// request to the main loop, so all of it may be called from any thread; a request that cannot be
// handed over (the window is gone, the loop has ended) fails with the shell's error text.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace qv_shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
};

class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // The same as the user closing the window; returns once the request is queued.
  [[nodiscard]] virtual std::expected<void, std::string> close() = 0;
  // Sets the window's size in logical points; returns once the request is queued.
  [[nodiscard]] virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unminimize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_focus() = 0;
  // A move by the user with the pointer button held down (from a press on the page).
  [[nodiscard]] virtual std::expected<void, std::string> start_dragging() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> toggle_maximize() = 0;
  // The work area of the monitor that shows the window, in logical points; nullopt when unknown.
  virtual std::optional<LogicalSize> work_area() = 0;
};

}  // namespace qv_shell
