// The system's URL handler: opens a web address in the user's default browser (or a
// settings pane, where the desktop has such addresses).
//
// On Linux it runs `xdg-open <address>` as a child process with an argument vector (never
// through a shell), so nothing in the address is interpreted by anyone but the handler.
//
// Thread-safety: implementations may be called from any thread at the same time. `open`
// returns once the handler has accepted the address; it does not wait for the browser.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv_platform {

class UrlHandler {
 public:
  UrlHandler() = default;
  UrlHandler(const UrlHandler&) = delete;
  UrlHandler& operator=(const UrlHandler&) = delete;
  virtual ~UrlHandler() = default;

  // Success once the handler took the address; otherwise the operating system's (or the
  // handler's) description of the failure, e.g. "No such file or directory (os error 2)".
  [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

// Runs `program` (looked up on PATH when it has no "/") with the address as its only
// argument. Waits up to `exit_wait_ms` for the program to finish and reports a non-zero
// exit; a program still running then is taken as having accepted the address and is
// reaped by a thread of the handler as soon as it ends. Addresses that are empty or start with "-"
// are refused, since the program would read them as options.
std::shared_ptr<UrlHandler> make_spawn_url_handler(std::string program = "xdg-open",
                                                   int exit_wait_ms = 3000);

// The process-wide handler the application uses (xdg-open on Linux).
std::shared_ptr<UrlHandler> system_url_handler();

}  // namespace qv_platform
