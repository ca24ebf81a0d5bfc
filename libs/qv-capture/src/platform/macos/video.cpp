#include "qv_capture/platform/macos/video.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <system_error>

#include "../../text.hpp"
#include "qv_capture/sync.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/guarded.hpp"
#include "qv_support/log.hpp"
#include "qv_support/private_files.hpp"
#include "qv_support/utf8.hpp"

namespace qv_capture::platform::macos::video {

using qv_platform::ChildProcess;
using qv_platform::read_all;
using qv_platform::run_collect;
using qv_platform::Stdio;
using qv_schema::metadata::ResolutionMode;
using qv_support::UniqueFd;

struct MacosVideoSource::Shared {
  qv_support::Guarded<std::string> stderr_tail;
  // Set by the progress thread when ffmpeg's progress output has closed.
  std::atomic<bool> progress_closed{false};
};

namespace {

auto logger() { return qv_support::log::get("qv_capture::video"); }

std::string tail_text(MacosVideoSource::Shared* shared) {
  auto guard = shared->stderr_tail.lock();
  if (!guard) return {};
  return qv_support::utf8::sanitize(**guard);
}

// Keeps the last kStderrTailBytes of ffmpeg's stderr; ends at end of file or an error.
void run_tail(UniqueFd fd, std::shared_ptr<MacosVideoSource::Shared> shared) noexcept {
  try {
    char chunk[4096];
    for (;;) {
      const auto n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto guard = shared->stderr_tail.lock();
      if (!guard) continue;  // poisoned: the chunk is dropped
      std::string& tail = **guard;
      tail.append(chunk, static_cast<std::size_t>(n));
      if (tail.size() > kStderrTailBytes) tail.erase(0, tail.size() - kStderrTailBytes);
    }
  } catch (const std::exception& e) {
    logger()->error("stderr tail thread failed error={}", e.what());
  } catch (...) {
    logger()->error("stderr tail thread failed error={}", "unknown");
  }
}

void run_progress(UniqueFd fd, SharedClock clock, std::filesystem::path log_path,
                  std::shared_ptr<MacosVideoSource::Shared> shared) noexcept {
  try {
    sync::run_progress_reader(fd.release(), std::move(clock), std::move(log_path));
  } catch (const std::exception& e) {
    logger()->error("progress thread failed error={}", e.what());
  } catch (...) {
    logger()->error("progress thread failed error={}", "unknown");
  }
  shared->progress_closed.store(true, std::memory_order_release);
}

void join(std::optional<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

// Whether a decimal that from_chars found out of range is too large (rather than too
// small): the power of ten of its first significant digit, plus its exponent, is above 0.
bool overflows(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (char c : digits) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  const auto dot = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long order =
      first < dot ? static_cast<long long>(dot - first) - 1 : -static_cast<long long>(first - dot);
  return order + exponent > 0;
}

std::optional<double> parse_double(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range; the text says infinity or zero.
    if (!overflows(text)) return 0.0;
    return text.front() == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (!(ms > 0)) return 0;  // negative and NaN
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---------------------------------------------------------------- pure pieces

std::optional<std::uint32_t> parse_screen_device_index(std::string_view listing) {
  const std::string text = qv_support::utf8::sanitize(listing);
  for (const auto line : detail::split_lines(text)) {
    if (line.find("Capture screen") == std::string_view::npos) continue;
    std::optional<std::uint32_t> index;
    for (const auto token : detail::split_whitespace(line)) {
      if (token.size() >= 2 && token.front() == '[' && token.back() == ']') {
        if (auto n = detail::parse_u32(token.substr(1, token.size() - 2))) index = n;
      } else if (token == "Capture" && index) {
        return index;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> discovery_args() {
  return {"-f", "avfoundation", "-list_devices", "true", "-i", ""};
}

std::vector<std::string> record_args(std::uint32_t fps, ResolutionMode mode,
                                     std::uint32_t device_index,
                                     const std::filesystem::path& output_path) {
  std::vector<std::string> args = {"-y",
                                   "-progress",
                                   "pipe:1",
                                   "-f",
                                   "avfoundation",
                                   "-capture_cursor",
                                   "1",
                                   "-framerate",
                                   std::to_string(fps),
                                   "-i",
                                   fmt::format("{}:none", device_index)};
  if (mode == ResolutionMode::P1080) {
    args.insert(args.end(), {"-vf", "scale=min(1920\\,iw):-2"});
  } else if (mode == ResolutionMode::P1440) {
    args.insert(args.end(), {"-vf", "scale=min(2560\\,iw):-2"});
  }
  // A keyframe, a fragment and a flush every 2 s keep all but the last ~2 s on disk, still
  // screen included, should ffmpeg be killed; -nostats keeps the stderr tail for messages.
  args.insert(args.end(),
              {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-force_key_frames",
               "expr:gte(t,n_forced*2)", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
               "-frag_duration", "2000000", "-flush_packets", "1", "-nostats",
               qv_support::utf8::sanitize(output_path.string())});
  return args;
}

std::vector<std::string> probe_args(const std::filesystem::path& output_path) {
  return {"-v",
          "error",
          "-select_streams",
          "v:0",
          "-show_entries",
          "stream=width,height",
          "-show_entries",
          "format=duration",
          "-of",
          "default=noprint_wrappers=1",
          output_path.string()};
}

std::optional<ProbeResult> parse_probe_output(std::string_view output) {
  const std::string text = qv_support::utf8::sanitize(output);
  std::optional<std::uint32_t> width, height;
  std::optional<std::uint64_t> duration_ms;
  for (const auto line : detail::split_lines(text)) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto key = detail::trim(line.substr(0, eq));
    const auto value = detail::trim(line.substr(eq + 1));
    if (key == "width") {
      width = detail::parse_u32(value);
    } else if (key == "height") {
      height = detail::parse_u32(value);
    } else if (key == "duration") {
      const auto seconds = parse_double(value);
      duration_ms = seconds ? std::optional(seconds_to_ms(*seconds)) : std::nullopt;
    }
  }
  if (!width || !height || !duration_ms) return std::nullopt;
  return ProbeResult{*width, *height, *duration_ms};
}

std::string last_nonempty_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (const auto line : detail::split_lines(text)) {
    const auto trimmed = detail::trim(line);
    if (!trimmed.empty()) kept.push_back(trimmed);
  }
  const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += "; ";
    out += kept[i];
  }
  return out;
}

CaptureError classify_ffmpeg_failure(std::string_view diagnostics) {
  // ASCII lower-casing finds the same needles as full Unicode lower-casing: no other
  // character lower-cases to a letter that occurs in them.
  std::string lower(diagnostics);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* needle : {"not authorized", "not permitted", "permission", "abort() called",
                             "failed to create device"}) {
    if (lower.find(needle) != std::string::npos) {
      return CaptureError::PermissionDenied(kScreenRecordingLabel);
    }
  }
  const auto lines = last_nonempty_lines(diagnostics);
  if (lines.empty()) return CaptureError::Unavailable("ffmpeg exited immediately after start");
  return CaptureError::Unavailable(fmt::format("ffmpeg exited immediately after start: {}", lines));
}

std::string last_error_line(std::string_view diagnostics) {
  const std::string text = qv_support::utf8::sanitize(diagnostics);
  std::string_view found;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const auto end = std::min(text.find_first_of("\r\n", begin), text.size());
    const auto line = detail::trim(std::string_view(text).substr(begin, end - begin));
    std::string lower(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("error") != std::string::npos) found = line;
    begin = end + 1;
  }
  if (found.size() <= kReasonBytes) return std::string(found);
  std::size_t cut = kReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(found[cut]) & 0xC0) == 0x80) --cut;
  return std::string(found.substr(0, cut)) + "\u2026";
}

std::string describe_exit(std::optional<int> wait_status) {
  if (!wait_status) return "ffmpeg ended";
  if (WIFSIGNALED(*wait_status)) {
    return fmt::format("ffmpeg was killed (signal {})", WTERMSIG(*wait_status));
  }
  if (WIFEXITED(*wait_status)) {
    return fmt::format("ffmpeg exited with status {}", WEXITSTATUS(*wait_status));
  }
  return "ffmpeg ended";
}

void finalize_ffmpeg(ChildProcess child, std::chrono::milliseconds deadline) {
  if (child.stdin_pipe().valid()) {
    (void)qv_support::write_all(child.stdin_pipe().get(), "q");
    child.stdin_pipe().reset();
  }
  (void)child.signal(SIGINT);
  (void)child.wait_for(deadline, kFinalizePoll);
  child.kill_and_reap();  // nothing to do when it ended; otherwise past the deadline or unwaitable
  child.close_pipes();
}

// ---------------------------------------------------------------- the source

MacosVideoSource::MacosVideoSource(std::uint32_t fps, ResolutionMode mode)
    : ffmpeg_path_("ffmpeg"),
      ffprobe_path_("ffprobe"),
      shared_(std::make_shared<Shared>()),
      fps_(fps),
      mode_(mode) {}

MacosVideoSource MacosVideoSource::with_binaries(std::filesystem::path ffmpeg_path,
                                                 std::filesystem::path ffprobe_path) && {
  ffmpeg_path_ = std::move(ffmpeg_path);
  ffprobe_path_ = std::move(ffprobe_path);
  return std::move(*this);
}

MacosVideoSource::MacosVideoSource(MacosVideoSource&& other) noexcept
    : ffmpeg_path_(std::move(other.ffmpeg_path_)),
      ffprobe_path_(std::move(other.ffprobe_path_)),
      output_path_(std::exchange(other.output_path_, std::nullopt)),
      child_(std::exchange(other.child_, std::nullopt)),
      started_at_(std::exchange(other.started_at_, std::nullopt)),
      ended_at_(std::exchange(other.ended_at_, std::nullopt)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      shared_(std::exchange(other.shared_, std::make_shared<Shared>())),
      progress_thread_(std::exchange(other.progress_thread_, std::nullopt)),
      tail_thread_(std::exchange(other.tail_thread_, std::nullopt)),
      fps_(other.fps_),
      mode_(other.mode_) {}

MacosVideoSource::~MacosVideoSource() {
  if (child_) {
    finalize_ffmpeg(std::move(*child_));
    child_.reset();
  }
  join(progress_thread_);
  join(tail_thread_);
}

std::expected<void, CaptureError> MacosVideoSource::start(const std::filesystem::path& output_path,
                                                          SharedClock clock) {
  if (child_) {
    // A second start would orphan the running ffmpeg and wait forever for its progress
    // thread; end that recording first (its statistics are dropped).
    finalize_ffmpeg(std::move(*child_));
    child_.reset();
  }
  auto listing = run_collect(ffmpeg_path_, discovery_args(), kHelperRunLimit);
  if (!listing) return std::unexpected(CaptureError::Io(listing.error()));
  const auto index = parse_screen_device_index(listing->err);
  if (!index)
    return std::unexpected(CaptureError::Unavailable("no avfoundation screen device found"));

  // ffmpeg would create the file with the process's mask; made private here first, it keeps
  // its mode when ffmpeg truncates it ("-y").
  if (auto file = qv_support::open_private_file(output_path); !file) {
    return std::unexpected(CaptureError::Io(file.error()));
  }
  auto spawned = ChildProcess::spawn(ffmpeg_path_, record_args(fps_, mode_, *index, output_path),
                                     Stdio::kPipe, Stdio::kPipe, Stdio::kPipe);
  if (!spawned) return std::unexpected(CaptureError::Io(spawned.error()));
  ChildProcess child = std::move(*spawned);
  const auto spawned_at = std::chrono::steady_clock::now();

  std::this_thread::sleep_for(kStartCheckDelay);
  if (auto ended = child.try_wait(); ended && *ended) {
    std::string err = read_all(child.stderr_pipe().get());
    if (!qv_support::utf8::is_valid(err)) err.clear();
    child.close_pipes();
    return std::unexpected(classify_ffmpeg_failure(err));
  }

  if (auto guard = shared_->stderr_tail.lock()) (*guard)->clear();
  shared_->progress_closed.store(false, std::memory_order_release);
  ended_at_.reset();
  ended_.reset();
  std::filesystem::path sync_path =
      output_path.has_parent_path()
          ? output_path.parent_path() / qv_schema::session_files::kVideoSync
          : std::filesystem::path(qv_schema::session_files::kVideoSync);
  // Threads are joined before a new pair starts, so handles are never overwritten live.
  join(progress_thread_);
  join(tail_thread_);
  try {
    tail_thread_.emplace(run_tail, UniqueFd(child.stderr_pipe().release()), shared_);
    progress_thread_.emplace(run_progress, UniqueFd(child.stdout_pipe().release()),
                             std::move(clock), std::move(sync_path), shared_);
  } catch (const std::system_error& e) {
    // No thread may outlive a failed start: ending ffmpeg closes the pipes they read.
    finalize_ffmpeg(std::move(child));
    join(progress_thread_);
    join(tail_thread_);
    return std::unexpected(CaptureError::Io(e.code().value()));
  }

  child_.emplace(std::move(child));
  started_at_ = spawned_at;
  output_path_ = output_path;
  return {};
}

std::optional<CaptureError> MacosVideoSource::ended() {
  if (ended_) return ended_;
  if (!child_) return std::nullopt;
  const bool closed = shared_->progress_closed.load(std::memory_order_acquire);
  const auto exited = child_->try_wait();
  if (!closed && !(exited && *exited)) return std::nullopt;
  ended_at_ = std::chrono::steady_clock::now();
  std::string reason = last_error_line(tail_text(shared_.get()));
  if (reason.empty()) {
    reason = exited && *exited ? describe_exit(child_->exit_status())
                               : std::string("ffmpeg closed its progress output");
  }
  logger()->warn("ffmpeg ended by itself reason={}", reason);
  ended_ = CaptureError::Unavailable(std::move(reason));
  return ended_;
}

std::expected<VideoStats, CaptureError> MacosVideoSource::stop() {
  std::optional<ChildProcess> child = std::exchange(child_, std::nullopt);
  if (child) {
    if (auto ended = child->try_wait(); ended && *ended) {
      // ffmpeg ended by itself: what it wrote up to then is probed like any recording (its
      // fragments are whole). The video ended then, not now.
      if (!ended_at_) ended_at_ = std::chrono::steady_clock::now();
      child->close_pipes();
    } else {
      finalize_ffmpeg(std::move(*child));
    }
  }
  join(progress_thread_);
  join(tail_thread_);

  const auto started = std::exchange(started_at_, std::nullopt);
  const auto until = std::exchange(ended_at_, std::nullopt);
  ended_.reset();
  std::uint64_t elapsed = 0;
  if (started) {
    elapsed =
        until
            ? static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*until - *started).count())
            : sync::MonotonicClock(*started).now_ms();
  }
  const auto output = std::exchange(output_path_, std::nullopt);
  if (!output) {
    return std::unexpected(
        CaptureError::Unavailable("video stop() called without a prior start()"));
  }

  std::optional<ProbeResult> probe;
  if (auto run = run_collect(ffprobe_path_, probe_args(*output), kHelperRunLimit)) {
    if (!run->timed_out) probe = parse_probe_output(run->out);
  }
  if (probe) {
    return VideoStats{probe->duration_ms,
                      elapsed > probe->duration_ms ? elapsed - probe->duration_ms : 0, probe->width,
                      probe->height};
  }
  const auto lines = last_nonempty_lines(tail_text(shared_.get()));
  if (!lines.empty()) {
    return std::unexpected(CaptureError::Unavailable(
        fmt::format("no readable video at {} \u2014 ffmpeg: {}",
                    qv_support::utf8::sanitize(output->string()), lines)));
  }
  return std::unexpected(CaptureError::Unavailable(
      fmt::format("ffprobe could not read the finalized video at {} (missing or truncated capture)",
                  qv_support::utf8::sanitize(output->string()))));
}

}  // namespace qv_capture::platform::macos::video
