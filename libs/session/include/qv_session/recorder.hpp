// The recording state machine. A Recorder owns the capture sources, the store connection
// through which it writes the sessions table and, while a session runs, the session's
// event writer, poll threads and flush timer. `start` checks the free disk space, creates
// root/<session id>/ with its files, starts the sources and records the session;
// `stop` ends the sources in reverse order and writes the final metadata.json; `submit`
// and `discard` record the final state and return the recorder to Idle.
//
// Thread-safety: none of its own. The owner calls one operation at a time (the desktop
// shell holds its `recorder` mutex around every call and every read of state, active and
// store). start and stop block for seconds while sources start and stop. Every thread the
// recorder starts is joined by it; destroying a recorder mid-recording stops and joins
// its threads, and its sources stop as they are destroyed with it.
//
// Nothing here throws or logs; failures are SessionError values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qv_capture/contracts.hpp"
#include "qv_schema/metadata.hpp"
#include "qv_schema/uuid.hpp"
#include "qv_session/error.hpp"
#include "qv_session/writers.hpp"
#include "qv_store/store.hpp"

namespace qv_session {

// The value's name is the text stored in the sessions table's `state` column.
enum class SessionState : std::uint8_t {
  Idle = 0,
  Recording = 1,
  Stopped = 2,
  Reviewing = 3,  // accepted by submit and discard like Stopped; nothing enters it
  Submitted = 4,
  Discarded = 5,
};

// "Idle", "Recording", "Stopped", "Reviewing", "Submitted", "Discarded".
const char* to_string(SessionState state);

// Free space that start requires on the sessions volume (2 GiB).
inline constexpr std::uint64_t kRequiredFreeBytes = 2147483648;

// What start records, built by the caller.
struct SessionConfig {
  std::string name;
  std::optional<std::string> target_app;
  qv_schema::metadata::VideoInfo video;
  qv_schema::metadata::ScreenResolution screen;
  bool with_audio = false;  // which optional captures to run
  bool with_a11y = false;
  bool with_html = false;
  qv_schema::metadata::Os os = qv_schema::metadata::Os::Macos;
};

// The periods of the recorder's threads. The defaults are the product's; tests shorten them.
struct Timings {
  std::chrono::milliseconds a11y_period{1000};
  std::chrono::milliseconds html_period{2000};
  std::chrono::milliseconds flush_period{2000};
  std::chrono::milliseconds step = kWaitStep;
};

// The running session, from a successful start until submit or discard.
struct Active {
  std::filesystem::path dir;  // root/<session id>
  std::string name;
  std::optional<std::string> target_app;
  qv_schema::metadata::VideoInfo video;
  qv_schema::metadata::ScreenResolution screen;
  bool with_audio = false;
  bool with_a11y = false;
  bool with_html = false;
  qv_schema::metadata::Os os = qv_schema::metadata::Os::Macos;
  SharedEventWriter writer;  // events.jsonl, open until the session is released
  DroppedCounter dropped;
  qv_schema::Uuid session_id;
  std::uint64_t started_ms = 0;   // wall clock, ms since the Unix epoch
  std::uint64_t duration_ms = 0;  // the video's duration once stopped
  // Raised by the flush timer when the sessions volume runs below kLowDiskBytes.
  std::shared_ptr<std::atomic<bool>> low_disk;
  qv_capture::SharedClock clock;  // the session clock
  std::optional<PollRun<std::monostate>> flush_timer;

  // Stops and joins the flush timer (which flushes once more as it ends); harmless when
  // there is none or it was stopped already.
  void stop_flush_timer();
};

// Why a recording has to end without anyone pressing Stop.
struct CaptureEnd {
  enum class Kind {
    kVideoEnded,  // the screen capture ended by itself
    kLowDisk,     // the sessions volume ran below kLowDiskBytes
  };
  Kind kind = Kind::kVideoEnded;
  std::uint64_t after_ms = 0;    // session time when it was seen
  std::string detail;            // kVideoEnded: the source's reason
  std::uint64_t free_bytes = 0;  // kLowDisk: free bytes measured then
  friend bool operator==(const CaptureEnd&, const CaptureEnd&) = default;

  // One line for the user: "Screen capture stopped after 0:22: {detail}", or "Recording
  // stopped after 0:22: only 312 MiB left on the disk; free up space to record again".
  std::string to_string() const;
};

class Recorder {
 public:
  // An idle recorder over the sessions directory `root` (created when a recording starts)
  // with no accessibility, page or audio source. `video` and `input` must not be null.
  // Creates nothing on disk; cannot fail.
  Recorder(std::filesystem::path root, qv_store::Store store,
           std::unique_ptr<qv_capture::VideoSource> video,
           std::unique_ptr<qv_capture::InputSource> input);

  // Install a source of that kind, destroying the one installed before.
  Recorder with_a11y(std::unique_ptr<qv_capture::A11ySource> source) &&;
  Recorder with_html(std::unique_ptr<qv_capture::HtmlSource> source) &&;
  Recorder with_audio(std::unique_ptr<qv_capture::AudioSource> source) &&;
  // Replace the thread periods (tests) and the free-space query of start (tests; the
  // default is disk::available_bytes).
  Recorder with_timings(Timings timings) &&;
  Recorder with_free_space_probe(FreeSpaceProbe probe) &&;

  Recorder(Recorder&&) noexcept = default;
  // Construct in place instead (std::optional::emplace): assigning over a recorder that
  // may be recording has no sound meaning.
  Recorder& operator=(Recorder&&) = delete;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Stops and joins the poll threads, the audio and the flush timer; the video and input
  // sources stop as they are destroyed. The session's row and metadata stay as they were.
  ~Recorder();

  // Idle → Recording. Returns the new session's id. Fails with InvalidState (not Idle), Io
  // (directories, events.jsonl, a thread that cannot be created), InsufficientDisk (fewer
  // than kRequiredFreeBytes free; a volume that cannot be measured passes), Capture (video
  // or input source), Io/Serialization (metadata.json) or Store (the new row; its
  // directory is removed as after a metadata failure) — each leaving the recorder Idle with
  // nothing running.
  [[nodiscard]] std::expected<qv_schema::Uuid, SessionError> start(SessionConfig config);

  // Recording → Stopped: stops the polls, audio, input and video, flushes events.jsonl,
  // rewrites metadata.json with the measured values and then records the state. A failing
  // video stop still reaches Stopped (with the video's figures unknown: 0, configured size)
  // and its error is returned. When metadata.json or the row cannot be written (Io,
  // Serialization, Store), the error is returned and the session is let go (Idle) with its
  // row still saying Recording, for the next run's settle to finish from the files.
  [[nodiscard]] std::expected<void, SessionError> stop();

  // Without blocking, while Recording: whether the session has to end by itself — its video
  // capture ended (ffmpeg died) or the sessions volume ran below kLowDiskBytes — and why; the
  // owner then stops it as usual. An audio capture that ended is stopped here and the session
  // goes on without more audio. nullopt when nothing ended or not Recording. The owner calls
  // it every fraction of a second, under its lock.
  [[nodiscard]] std::optional<CaptureEnd> check_capture();

  // Stopped/Reviewing → Idle, the row recorded as "Submitted" ("Discarded"), the session
  // released (events.jsonl closed). On a store failure the error is returned and the
  // recorder keeps its previous state and session, so the call can be retried. Neither
  // deletes any file.
  [[nodiscard]] std::expected<void, SessionError> submit();
  [[nodiscard]] std::expected<void, SessionError> discard();

  SessionState state() const { return state_; }
  // The running session, or nullptr.
  const Active* active() const { return active_ ? &*active_ : nullptr; }
  // The recorder's database connection, for the owner's own statements.
  const qv_store::Store& store() const { return store_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  [[nodiscard]] std::expected<void, SessionError> persist();
  [[nodiscard]] std::expected<void, SessionError> finish(SessionState to, const char* refusal);
  void start_a11y(const std::filesystem::path& path, const qv_capture::SharedClock& clock);
  void start_html(const std::filesystem::path& path, const qv_capture::SharedClock& clock);
  void start_audio(const std::filesystem::path& path, const qv_capture::SharedClock& clock);
  std::optional<qv_capture::AudioStats> stop_aux_capture();
  // Stops everything a start set going and removes the session directory.
  void abandon_start(const std::filesystem::path& dir);

  std::filesystem::path root_;
  std::unique_ptr<qv_capture::VideoSource> video_;
  std::unique_ptr<qv_capture::InputSource> input_;
  std::unique_ptr<qv_capture::A11ySource> a11y_;  // empty while lent to its poll thread
  std::unique_ptr<qv_capture::HtmlSource> html_;
  std::unique_ptr<qv_capture::AudioSource> audio_;
  std::optional<PollRun<std::unique_ptr<qv_capture::A11ySource>>> a11y_poll_;
  std::optional<PollRun<std::unique_ptr<qv_capture::HtmlSource>>> html_poll_;
  qv_store::Store store_;
  std::optional<Active> active_;
  bool audio_running_ = false;
  // Statistics of an audio capture that ended by itself mid-session, for the final metadata.
  std::optional<qv_capture::AudioStats> audio_stats_;
  SessionState state_ = SessionState::Idle;
  Timings timings_;
  FreeSpaceProbe free_space_;
};

// ---- Pieces of the recorder, exposed for tests ------------------------------------------

// The provisional metadata of `active` with `video`: schema version 1, durations and
// dropped events 0, has_* as requested.
qv_schema::metadata::SessionMetadata metadata_for(const Active& active,
                                                  const qv_schema::metadata::VideoInfo& video);

// Writes `metadata` in its indented form to `path`, replacing the file atomically: the text
// goes to a hidden file beside it (never one of a session's uploaded names), is synced and
// renamed over `path`, so a crash leaves either the old record or the new one. Fails with
// Io when the file cannot be created or renamed, Serialization when writing fails; nothing
// is left beside `path` on failure.
[[nodiscard]] std::expected<void, SessionError> write_metadata(
    const std::filesystem::path& path, const qv_schema::metadata::SessionMetadata& metadata);

// The name of the file write_metadata writes before the rename.
std::filesystem::path metadata_staging_path(const std::filesystem::path& path);

// True when the file's metadata (following symbolic links) can be read and its length is
// not 0.
bool file_has_bytes(const std::filesystem::path& path);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

}  // namespace qv_session
