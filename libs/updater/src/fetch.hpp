// HTTP GETs of the updater over libcurl: the release manifest into memory, the archive into a
// file with progress. https only (plain http only to a loopback host when allowed, and then
// never redirected); https redirects stay on https. Every transfer has a connect time-out and a
// low-speed limit, so a stalled server ends as an error; bodies are capped.
//
// Error texts never hold the address: a download address may carry credentials.
// Safe from any thread; each call uses its own handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qv_shell/updater.hpp"

namespace qv_shell::updater::fetch {

struct Limits {
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds total_timeout{0};  // 0: none (a large download may take long)
  std::int64_t low_speed_limit = 1;
  std::chrono::seconds low_speed_time{30};
  std::uint64_t max_bytes = 0;
};

struct Request {
  std::string_view url;
  std::string_view url_what;   // names the address in errors: "update endpoint"
  std::string_view body_what;  // names the body in errors: "release manifest"
};

// The whole 2xx body.
std::expected<std::string, UpdaterError> get_text(const Request& request, const Limits& limits);

// Writes the 2xx body to `fd` (at its current offset) and reports Started, one Progress per
// chunk and, once the whole body arrived, Finished to `sink` (which may be empty). Returns the
// number of bytes written.
std::expected<std::uint64_t, UpdaterError> get_to_fd(const Request& request, int fd,
                                                     const Limits& limits,
                                                     const ProgressSink& sink);

}  // namespace qv_shell::updater::fetch
