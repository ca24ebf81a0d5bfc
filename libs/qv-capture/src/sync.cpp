#include "qv_capture/sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv_schema/json.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/private_files.hpp"
#include "qv_support/utf8.hpp"
#include "text.hpp"

namespace qv_capture::sync {

MonotonicClock MonotonicClock::started_now() {
  return MonotonicClock(std::chrono::steady_clock::now());
}

std::uint64_t MonotonicClock::now_ms() const {
  return to_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - started_));
}

std::uint64_t MonotonicClock::to_ms(std::chrono::nanoseconds elapsed) {
  const auto ns = elapsed.count();
  if (ns <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(ns);
  return (total / 1'000'000'000u) * 1000u + (total % 1'000'000'000u) / 1'000'000u;
}

std::optional<std::uint64_t> parse_progress_out_time_ms(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto value = detail::trim(line.substr(eq + 1));
  if (value.empty() || value == "N/A") return std::nullopt;
  const auto key = detail::trim(line.substr(0, eq));

  if (key == "out_time_us" || key == "out_time_ms") {  // both carry microseconds
    auto us = detail::parse_u64(value);
    if (!us) return std::nullopt;
    return *us / 1000;
  }
  if (key != "out_time") return std::nullopt;

  std::string_view parts[3];
  std::string_view rest = value;
  for (int i = 0; i < 3; ++i) {
    const auto colon = rest.find(':');
    if (i < 2) {
      if (colon == std::string_view::npos) return std::nullopt;
      parts[i] = detail::trim(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    } else {
      if (colon != std::string_view::npos) return std::nullopt;
      parts[i] = detail::trim(rest);
    }
  }
  const auto hours = detail::parse_u64(parts[0]);
  const auto minutes = detail::parse_u64(parts[1]);
  if (!hours || !minutes) return std::nullopt;
  const auto dot = parts[2].find('.');
  const auto seconds = detail::parse_u64(parts[2].substr(0, dot));
  if (!seconds) return std::nullopt;
  std::uint64_t fraction_ms = 0;
  if (dot != std::string_view::npos) {
    const auto fraction = parts[2].substr(dot + 1);
    static constexpr std::uint64_t kWeights[3] = {100, 10, 1};
    for (std::size_t i = 0; i < 3 && i < fraction.size(); ++i) {
      const char c = fraction[i];
      if (c < '0' || c > '9') return std::nullopt;
      fraction_ms += static_cast<std::uint64_t>(c - '0') * kWeights[i];
    }
  }
  // Unsigned arithmetic wraps on absurd inputs rather than failing, as ffmpeg's own
  // counters would.
  return ((*hours * 60 + *minutes) * 60 + *seconds) * 1000 + fraction_ms;
}

namespace {

constexpr std::size_t kBufferSize = 8192;

class ProgressLog {
 public:
  explicit ProgressLog(const std::filesystem::path& path)
      : fd_(qv_support::open_private_file(path).value_or(qv_support::UniqueFd())) {}

  // Write failures are ignored: the log is a best-effort companion of the video.
  void write_line(std::uint64_t video_ms, std::uint64_t t_ms) {
    if (!fd_.valid()) return;
    line_.clear();
    line_ += "{\"video_ms\":";
    qv_schema::json::append_uint(line_, video_ms);
    line_ += ",\"t_ms\":";
    qv_schema::json::append_uint(line_, t_ms);
    line_ += "}\n";
    (void)qv_support::write_all(fd_.get(), line_);
  }

 private:
  qv_support::UniqueFd fd_;
  std::string line_;
};

struct ReaderState {
  const Clock* clock;
  ProgressLog* log;
  // A plain flag and value: g++ 12 at -O2 misreads an optional here as maybe-uninitialised.
  bool has_pending = false;
  std::uint64_t pending = 0;

  void on_line(std::string_view raw) {
    const auto line = detail::trim(raw);
    if (auto ms = parse_progress_out_time_ms(line)) {
      has_pending = true;
      pending = *ms;
    } else if (line.starts_with("progress=")) {
      if (has_pending) log->write_line(pending, clock->now_ms());
      has_pending = false;
    }
  }
};

}  // namespace

void run_progress_reader(int pipe_fd, SharedClock clock, std::filesystem::path log_path) {
  const qv_support::UniqueFd pipe(pipe_fd);
  ProgressLog log(log_path);
  ReaderState state{clock.get(), &log};
  std::string buffer;
  buffer.reserve(kBufferSize);
  char chunk[kBufferSize];
  bool logging = true;
  for (;;) {
    const auto n = ::read(pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!logging) continue;  // keep draining so ffmpeg never writes into a closed pipe
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = buffer.find('\n', start);
      if (nl == std::string::npos) break;
      // A "\r" ending the line goes with the blanks that on_line trims.
      const std::string_view line(buffer.data() + start, nl - start);
      start = nl + 1;
      if (!qv_support::utf8::is_valid(line)) {
        logging = false;
        break;
      }
      state.on_line(line);
    }
    buffer.erase(0, start);
    if (!logging) buffer.clear();
  }
  if (logging && !buffer.empty() && qv_support::utf8::is_valid(buffer)) {
    state.on_line(buffer);  // a last line without "\n"
  }
}

}  // namespace qv_capture::sync
