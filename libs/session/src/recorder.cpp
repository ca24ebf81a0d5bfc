#include "qv_session/recorder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "qv_capture/sync.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_support/log.hpp"
#include "qv_support/private_files.hpp"
#include "qv_support/try.hpp"

namespace qv_session {

namespace {

namespace files = qv_schema::session_files;

auto logger() { return qv_support::log::get("qv_session"); }

// "0:22", "12:05", "75:03": whole minutes and seconds.
std::string minutes_seconds(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::expected<void, SessionError> create_dirs(const std::filesystem::path& dir) {
  if (auto ok = qv_support::create_private_directories(dir); !ok) {
    return std::unexpected(SessionError::Io(ok.error()));
  }
  return {};
}

void remove_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

template <typename Source>
using OptionalPoll = std::optional<PollRun<std::unique_ptr<Source>>>;

// Lends `source` to a new poll thread writing `path`. Without a file or a thread the source
// stays where it was and the capture is simply absent.
template <typename Source>
void lend_to_poll_thread(std::unique_ptr<Source>& source, OptionalPoll<Source>& poll,
                         const std::filesystem::path& path, const qv_capture::SharedClock& clock,
                         PollTiming timing) {
  if (!source) return;
  source->set_clock(clock);
  auto file = BufferedFile::create(path);
  if (!file) return;
  auto run = spawn_poll<Source>(std::move(source), std::move(*file), timing,
                                [](Source& lent) { return lent.snapshot(); });
  if (!run) {
    source = std::move(run.error().source);
    return;
  }
  poll.emplace(std::move(*run));
}

// Stops and joins the poll thread, if any, and takes back the source it was lent.
template <typename Source>
void take_back_from_poll_thread(OptionalPoll<Source>& poll, std::unique_ptr<Source>& source) {
  if (!poll) return;
  if (auto back = poll->stop_and_join()) source = std::move(*back);
  poll.reset();
}

}  // namespace

const char* to_string(SessionState state) {
  switch (state) {
    case SessionState::Idle:
      return "Idle";
    case SessionState::Recording:
      return "Recording";
    case SessionState::Stopped:
      return "Stopped";
    case SessionState::Reviewing:
      return "Reviewing";
    case SessionState::Submitted:
      return "Submitted";
    case SessionState::Discarded:
      return "Discarded";
  }
  return "Idle";
}

std::string CaptureEnd::to_string() const {
  if (kind == Kind::kLowDisk) {
    return fmt::format(
        "Recording stopped after {}: only {} MiB left on the disk; free up space to record again",
        minutes_seconds(after_ms), free_bytes / (1024 * 1024));
  }
  return fmt::format("Screen capture stopped after {}: {}", minutes_seconds(after_ms), detail);
}

void Active::stop_flush_timer() {
  flush_timer.reset();  // destroying the run sets its stop flag and joins the thread
}

Recorder::Recorder(std::filesystem::path root, qv_store::Store store,
                   std::unique_ptr<qv_capture::VideoSource> video,
                   std::unique_ptr<qv_capture::InputSource> input)
    : root_(std::move(root)),
      video_(std::move(video)),
      input_(std::move(input)),
      store_(std::move(store)),
      free_space_(disk::available_bytes) {}

Recorder Recorder::with_a11y(std::unique_ptr<qv_capture::A11ySource> source) && {
  a11y_ = std::move(source);
  return std::move(*this);
}

Recorder Recorder::with_html(std::unique_ptr<qv_capture::HtmlSource> source) && {
  html_ = std::move(source);
  return std::move(*this);
}

Recorder Recorder::with_audio(std::unique_ptr<qv_capture::AudioSource> source) && {
  audio_ = std::move(source);
  return std::move(*this);
}

Recorder Recorder::with_timings(Timings timings) && {
  timings_ = timings;
  return std::move(*this);
}

Recorder Recorder::with_free_space_probe(FreeSpaceProbe probe) && {
  free_space_ = std::move(probe);
  return std::move(*this);
}

Recorder::~Recorder() {
  (void)stop_aux_capture();
  if (active_) active_->stop_flush_timer();
}

std::expected<qv_schema::Uuid, SessionError> Recorder::start(SessionConfig config) {
  if (state_ != SessionState::Idle) {
    return std::unexpected(SessionError::InvalidState(kStartRequiresIdle));
  }
  QV_TRY(create_dirs(root_));

  if (free_space_) {
    if (const auto free = free_space_(root_); free && *free < kRequiredFreeBytes) {
      return std::unexpected(SessionError::InsufficientDisk(*free, kRequiredFreeBytes));
    }
  }

  const qv_schema::Uuid id = qv_schema::Uuid::new_v4();
  const std::filesystem::path dir = root_ / id.to_string();
  QV_TRY(create_dirs(dir));

  auto events = BufferedFile::create(dir / files::kEvents);
  if (!events) return std::unexpected(SessionError::Io(events.error()));
  auto writer = std::make_shared<EventWriter>(std::move(*events));
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  const qv_capture::SharedClock clock = std::make_shared<qv_capture::sync::MonotonicClock>(
      qv_capture::sync::MonotonicClock::started_now());

  if (auto ok = video_->start(dir / files::kVideo, clock); !ok) {
    return std::unexpected(SessionError::Capture(ok.error()));
  }
  if (auto ok = input_->start(clock, make_event_sink(writer, dropped)); !ok) {
    (void)video_->stop();
    remove_dir(dir);
    return std::unexpected(SessionError::Capture(ok.error()));
  }

  audio_stats_.reset();
  if (config.with_a11y) start_a11y(dir / files::kA11y, clock);
  if (config.with_html) start_html(dir / files::kHtml, clock);
  if (config.with_audio) start_audio(dir / files::kAudio, clock);

  auto low_disk = std::make_shared<std::atomic<bool>>(false);
  auto timer = spawn_flush_timer(writer, root_, FlushTiming{timings_.flush_period, timings_.step},
                                 low_disk, free_space_);
  if (!timer) {
    writer.reset();
    abandon_start(dir);
    return std::unexpected(SessionError::Io(timer.error()));
  }

  Active active;
  active.dir = dir;
  active.name = std::move(config.name);
  active.target_app = std::move(config.target_app);
  active.video = config.video;
  active.screen = config.screen;
  active.with_audio = config.with_audio;
  active.with_a11y = config.with_a11y;
  active.with_html = config.with_html;
  active.os = config.os;
  active.writer = std::move(writer);
  active.dropped = std::move(dropped);
  active.session_id = id;
  active.started_ms = now_ms();
  active.duration_ms = 0;
  active.low_disk = std::move(low_disk);
  active.clock = clock;
  active.flush_timer.emplace(std::move(*timer));

  if (auto written = write_metadata(dir / files::kMetadata, metadata_for(active, active.video));
      !written) {
    active.stop_flush_timer();
    {
      // Released before the sources stop; the file closes once the input lets go of its sink.
      Active released = std::move(active);
    }
    abandon_start(dir);
    return std::unexpected(written.error());
  }

  active_.emplace(std::move(active));
  state_ = SessionState::Recording;

  if (auto stored = persist(); !stored) {
    // A recording the store does not know would run unseen and never be settled or sent:
    // undo the whole start instead.
    active_->stop_flush_timer();
    active_.reset();
    state_ = SessionState::Idle;
    abandon_start(dir);
    return std::unexpected(stored.error());
  }
  return id;
}

void Recorder::abandon_start(const std::filesystem::path& dir) {
  (void)stop_aux_capture();
  (void)video_->stop();
  (void)input_->stop();
  remove_dir(dir);
}

std::expected<void, SessionError> Recorder::stop() {
  if (state_ != SessionState::Recording) {
    return std::unexpected(SessionError::InvalidState(kStopRequiresRecording));
  }
  const std::optional<qv_capture::AudioStats> audio = stop_aux_capture();
  (void)input_->stop();

  // A failed video stop is reported, but the session still ends: a recorder left in
  // Recording could never be stopped again, since the source has already let go.
  qv_capture::VideoStats video{};
  std::optional<SessionError> video_error;
  if (auto stats = video_->stop(); stats) {
    video = *stats;
  } else {
    video_error = SessionError::Capture(stats.error());
  }
  auto fail = [&](SessionError e) { return std::unexpected(video_error.value_or(std::move(e))); };

  if (!active_) return fail(SessionError::InvalidState(kNoActiveSession));
  Active& active = *active_;
  active.stop_flush_timer();
  active.writer->with_file([&](BufferedFile& file) {
    if (!file.flush()) active.dropped->fetch_add(1, std::memory_order_relaxed);
  });

  active.duration_ms = video.duration_ms;
  state_ = SessionState::Stopped;

  auto metadata = metadata_for(active, active.video);
  if (video.width != 0 && video.height != 0) {
    metadata.video.width = video.width;
    metadata.video.height = video.height;
  }
  metadata.duration_ms = video.duration_ms;
  metadata.video_start_offset_ms = video.start_offset_ms;
  metadata.dropped_events = active.dropped->load(std::memory_order_relaxed);
  metadata.has_a11y = active.with_a11y && file_has_bytes(active.dir / files::kA11y);
  metadata.has_html = active.with_html && file_has_bytes(active.dir / files::kHtml);
  metadata.has_audio = audio.has_value() && audio->duration_ms != 0;
  // metadata.json before the row: a stop that cannot write one of them (a full disk) leaves
  // the row saying Recording, and the next run settles it from the files like an interrupted
  // recording, so row and metadata never disagree on the duration. The session is let go
  // either way, as nothing of it runs any more and a recorder kept Stopped refuses to start.
  auto written = write_metadata(active.dir / files::kMetadata, metadata);
  std::expected<void, SessionError> stored =
      written ? persist() : std::expected<void, SessionError>(std::unexpected(written.error()));
  if (!stored) {
    active_.reset();
    state_ = SessionState::Idle;
    return fail(stored.error());
  }
  if (video_error) return std::unexpected(*video_error);
  return {};
}

std::expected<void, SessionError> Recorder::submit() {
  return finish(SessionState::Submitted, kSubmitRequiresStopped);
}

std::expected<void, SessionError> Recorder::discard() {
  return finish(SessionState::Discarded, kDiscardRequiresStopped);
}

std::expected<void, SessionError> Recorder::finish(SessionState to, const char* refusal) {
  if (state_ != SessionState::Stopped && state_ != SessionState::Reviewing) {
    return std::unexpected(SessionError::InvalidState(refusal));
  }
  const SessionState previous = state_;
  state_ = to;
  if (auto stored = persist(); !stored) {
    // Back to where it was, so the owner can retry instead of being stuck.
    state_ = previous;
    return std::unexpected(stored.error());
  }
  state_ = SessionState::Idle;
  active_.reset();
  return {};
}

std::expected<void, SessionError> Recorder::persist() {
  if (!active_) return std::unexpected(SessionError::InvalidState(kNoActiveSession));
  qv_store::SessionRecord record;
  record.id = active_->session_id.to_string();
  record.task_instruction = active_->name;
  record.target_app = active_->target_app;
  record.os = active_->os;
  record.created_at_ms = static_cast<std::int64_t>(active_->started_ms);
  record.state = to_string(state_);
  record.duration_ms = static_cast<std::int64_t>(active_->duration_ms);
  record.uploaded = false;
  if (auto ok = store_.upsert_session(record); !ok) {
    return std::unexpected(SessionError::Store(ok.error()));
  }
  return {};
}

std::optional<CaptureEnd> Recorder::check_capture() {
  if (state_ != SessionState::Recording || !active_) return std::nullopt;
  const std::uint64_t at = active_->clock ? active_->clock->now_ms() : 0;
  if (audio_running_ && audio_) {
    if (auto gone = audio_->ended()) {
      // As when the audio cannot start: the session goes on without (more) audio.
      logger()->warn("audio capture ended by itself session={} error={}",
                     active_->session_id.to_string(), gone->to_string());
      if (auto stats = audio_->stop()) audio_stats_ = *stats;
      audio_running_ = false;
    }
  }
  if (auto gone = video_->ended()) {
    return CaptureEnd{CaptureEnd::Kind::kVideoEnded, at,
                      gone->kind() == qv_capture::CaptureError::Kind::kUnavailable
                          ? gone->detail()
                          : gone->to_string(),
                      0};
  }
  if (active_->low_disk && active_->low_disk->load(std::memory_order_relaxed)) {
    const auto free = free_space_ ? free_space_(root_) : std::nullopt;
    return CaptureEnd{CaptureEnd::Kind::kLowDisk, at, {}, free.value_or(0)};
  }
  return std::nullopt;
}

void Recorder::start_a11y(const std::filesystem::path& path, const qv_capture::SharedClock& clock) {
  if (a11y_) a11y_->recording_started();
  lend_to_poll_thread(a11y_, a11y_poll_, path, clock,
                      PollTiming{timings_.a11y_period, timings_.step});
}

void Recorder::start_html(const std::filesystem::path& path, const qv_capture::SharedClock& clock) {
  lend_to_poll_thread(html_, html_poll_, path, clock,
                      PollTiming{timings_.html_period, timings_.step});
}

void Recorder::start_audio(const std::filesystem::path& path,
                           const qv_capture::SharedClock& clock) {
  if (!audio_) return;
  audio_running_ = audio_->start(clock, path).has_value();
}

std::optional<qv_capture::AudioStats> Recorder::stop_aux_capture() {
  take_back_from_poll_thread(a11y_poll_, a11y_);
  if (a11y_) a11y_->recording_stopped();
  take_back_from_poll_thread(html_poll_, html_);
  std::optional<qv_capture::AudioStats> stats = std::exchange(audio_stats_, std::nullopt);
  if (audio_running_ && audio_) {
    if (auto stopped = audio_->stop(); stopped) stats = *stopped;
  }
  audio_running_ = false;
  return stats;
}

}  // namespace qv_session
