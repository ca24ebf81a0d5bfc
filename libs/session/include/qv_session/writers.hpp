// The writers that fill a recording session's line files while it records: the event
// sink (events.jsonl), the accessibility and page poll threads (a11y.jsonl, html.jsonl)
// and the flush timer that pushes buffered events to disk; plus PollRun, the handle
// through which the recorder stops and joins those threads, and the free-space query.
//
// Threads: the event writer is shared between the event sink (input source's thread),
// the flush timer and the recorder; its mutex is the innermost lock of the system. A
// poll thread is the only user of its source and file while it runs; the source returns
// to its owner only through PollRun::stop_and_join. Nothing here logs or throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "qv_capture/contracts.hpp"

namespace qv_session {

// ---- Buffered file ---------------------------------------------------------------------

// A file open for writing behind an in-process buffer: a write system call happens only
// when the buffer cannot take the next piece, or on flush. Not thread-safe (the event
// writer puts it behind a mutex). Failures are errno values; bytes already handed to the
// file stay there, and bytes a failed flush could not write stay buffered for the next.
class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // Creates `path` for writing (truncated when present, mode 0666 before the umask).
  [[nodiscard]] static std::expected<BufferedFile, int> create(const std::filesystem::path& path);
  // Takes over an open descriptor.
  explicit BufferedFile(int fd);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Flushes (errors ignored) and closes.
  ~BufferedFile();

  // Appends `bytes`. When they do not fit beside what is buffered, the buffer is flushed
  // first (a failure returns before any of `bytes` is taken); a piece of kCapacity or more
  // then goes straight to the file.
  [[nodiscard]] std::expected<void, int> write(std::string_view bytes);
  // Writes everything buffered to the file.
  [[nodiscard]] std::expected<void, int> flush();
  // Bytes waiting in the buffer.
  std::size_t buffered() const { return len_; }

 private:
  void close_now();

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
};

// ---- Event writer and sink -------------------------------------------------------------

// events.jsonl behind its mutex. Held by the active session, the event sink and the flush
// timer; the file is flushed and closed when the last holder lets go.
class EventWriter {
 public:
  explicit EventWriter(BufferedFile file) : file_(std::move(file)) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Runs `f(BufferedFile&)` under the writer's mutex and returns its result. `f` must not
  // take any other lock.
  template <typename F>
  decltype(auto) with_file(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(file_);
  }

 private:
  std::mutex mutex_;
  BufferedFile file_;
};
using SharedEventWriter = std::shared_ptr<EventWriter>;
// Events that could not be written.
using DroppedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Lines a sink writes between its own flushes.
inline constexpr std::uint64_t kFlushEveryLines = 50;

// The sink handed to InputSource::start: writes each event as one line of events.jsonl.
// The line is formatted before the writer's lock is taken; under the lock it goes into
// the buffer, and every kFlushEveryLines written lines this sink flushes the file (a flush
// error is ignored). An event whose line cannot be written adds 1 to `dropped` and does
// not count towards the flush. Call it one event at a time; it may move between threads.
qv_capture::EventSink make_event_sink(SharedEventWriter writer, DroppedCounter dropped);

// ---- Poll threads and flush timer ------------------------------------------------------

// Every wait of these threads is a sleep of this step, which bounds how long a stop
// request waits.
inline constexpr std::chrono::milliseconds kWaitStep{50};

struct PollTiming {
  std::chrono::milliseconds period;  // sleep between the end of a snapshot and the next
  std::chrono::milliseconds step = kWaitStep;
};

// Handle of a recorder thread: its stop flag and the thread, which hands back a `T` when
// it ends normally. Destroying or replacing a running PollRun stops and joins its thread.
// Used by the recorder's thread only.
template <typename T>
class PollRun {
 public:
  struct Shared {
    std::atomic<bool> stop{false};
    std::optional<T> result;  // written by the thread just before it ends normally
  };

  // Starts an unnamed thread running `body(stop)`; what it returns is handed back unless it
  // throws. Fails with errno when the thread cannot be created (`body` is then destroyed).
  template <typename Body>
  [[nodiscard]] static std::expected<PollRun, int> spawn(Body body) {
    auto shared = std::make_shared<Shared>();
    try {
      std::thread thread([shared, body = std::move(body)]() mutable noexcept {
        try {
          shared->result.emplace(body(shared->stop));
        } catch (...) {
          // An abnormal end hands nothing back.
        }
      });
      return PollRun(std::move(shared), std::move(thread));
    } catch (const std::system_error& e) {
      return std::unexpected(e.code().value());
    }
  }

  PollRun(PollRun&&) noexcept = default;
  PollRun& operator=(PollRun&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      shared_ = std::move(other.shared_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  PollRun(const PollRun&) = delete;
  PollRun& operator=(const PollRun&) = delete;
  ~PollRun() { stop_and_join(); }

  // Sets the stop flag, waits for the thread and returns what it handed back: nullopt
  // when it ended abnormally or was already joined. Calling it again is harmless.
  std::optional<T> stop_and_join() {
    if (!thread_.joinable()) return std::nullopt;
    shared_->stop.store(true, std::memory_order_release);
    thread_.join();
    return std::exchange(shared_->result, std::nullopt);
  }

 private:
  PollRun(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The poll loop, on the calling thread, until `stop` is set: `snapshot()`; a JSON value is
// written to `file` as one compact line (keys sorted) and flushed at once; errors, empty
// results and write failures are skipped. Between snapshots it sleeps `timing.step` until
// the sleeps add up to `timing.period` (the snapshot's own time is not subtracted). The
// first snapshot is taken at once unless `stop` is already set; the file is flushed at the
// end.
void run_poll_loop(const std::atomic<bool>& stop, BufferedFile& file, PollTiming timing,
                   const std::function<qv_capture::SnapshotResult()>& snapshot);

// A poll thread that could not be started: the errno and the source, handed back.
template <typename Source>
struct PollSpawnError {
  int os_error = 0;
  std::unique_ptr<Source> source;
};

// Starts an unnamed thread running run_poll_loop with `snapshot(*source)` and `file`, and
// returns its PollRun; stop_and_join gives the source back (none when the thread ended
// abnormally). When the thread cannot be created the source comes back in the error.
template <typename Source>
[[nodiscard]] std::expected<PollRun<std::unique_ptr<Source>>, PollSpawnError<Source>> spawn_poll(
    std::unique_ptr<Source> source, BufferedFile file, PollTiming timing,
    std::function<qv_capture::SnapshotResult(Source&)> snapshot) {
  // The source waits here until the thread takes it, so a failed spawn can hand it back.
  auto box = std::make_shared<std::unique_ptr<Source>>(std::move(source));
  auto run = PollRun<std::unique_ptr<Source>>::spawn(
      [box, file = std::move(file), timing,
       snapshot = std::move(snapshot)](const std::atomic<bool>& stop) mutable {
        // Taken by the thread, so an abnormal end destroys the source with it.
        std::unique_ptr<Source> owned = std::move(*box);
        run_poll_loop(stop, file, timing, [&] { return snapshot(*owned); });
        return owned;
      });
  if (!run) return std::unexpected(PollSpawnError<Source>{run.error(), std::move(*box)});
  return std::move(*run);
}

// Free bytes on the volume holding a path, or nullopt when it cannot be measured.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// Below this free space the flush timer raises the session's low-disk flag.
inline constexpr std::uint64_t kLowDiskBytes = 536870912;

struct FlushTiming {
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds step = kWaitStep;
};

// The flush loop, on the calling thread: sleeps `timing.step` at a time and flushes the
// event writer whenever `timing.period` has passed since the last flush, then asks
// `probe` about `sessions_dir` and sets `low_disk` when fewer than kLowDiskBytes are free
// (never clearing it). Flushes once more when `stop` is set, and returns. Flush errors are
// ignored.
void run_flush_loop(const std::atomic<bool>& stop, EventWriter& writer,
                    const std::filesystem::path& sessions_dir, FlushTiming timing,
                    std::atomic<bool>& low_disk, const FreeSpaceProbe& probe);

// Starts an unnamed thread running run_flush_loop; fails with errno when the thread cannot
// be created.
[[nodiscard]] std::expected<PollRun<std::monostate>, int> spawn_flush_timer(
    SharedEventWriter writer, std::filesystem::path sessions_dir, FlushTiming timing,
    std::shared_ptr<std::atomic<bool>> low_disk, FreeSpaceProbe probe);

// ---- Free space --------------------------------------------------------------------------

namespace disk {

// Bytes that unprivileged users may still write on the volume holding `path`, or nullopt
// when the path holds a NUL byte or statvfs fails. Thread-safe.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);

// `blocks_available` × `fragment_size` (× `block_size` when the fragment size is 0),
// saturating at the largest 64-bit value.
std::uint64_t bytes_from_blocks(std::uint64_t blocks_available, std::uint64_t fragment_size,
                                std::uint64_t block_size);

}  // namespace disk

}  // namespace qv_session
