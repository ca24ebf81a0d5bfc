#include "qv_session/writers.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <string>

#include "qv_schema/event.hpp"
#include "qv_schema/json.hpp"

namespace qv_session {
namespace {

class EventSinkFn {
 public:
  EventSinkFn(SharedEventWriter writer, DroppedCounter dropped)
      : writer_(std::move(writer)), dropped_(std::move(dropped)) {}

  void operator()(qv_schema::event::Event event) {
    // Formatting happens outside the lock so that callers on several threads only
    // serialise on the copy into the buffer.
    line_.clear();
    qv_schema::event::append_json_line(line_, event);
    writer_->with_file([this](BufferedFile& file) {
      if (!file.write(line_)) {
        dropped_->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (++since_flush_ >= kFlushEveryLines) {
        (void)file.flush();
        since_flush_ = 0;
      }
    });
  }

 private:
  SharedEventWriter writer_;
  DroppedCounter dropped_;
  std::uint64_t since_flush_ = 0;
  std::string line_;  // reused between events
};

}  // namespace

qv_capture::EventSink make_event_sink(SharedEventWriter writer, DroppedCounter dropped) {
  return EventSinkFn(std::move(writer), std::move(dropped));
}

void run_poll_loop(const std::atomic<bool>& stop, BufferedFile& file, PollTiming timing,
                   const std::function<qv_capture::SnapshotResult()>& snapshot) {
  std::string line;
  while (!stop.load(std::memory_order_acquire)) {
    {
      auto taken = snapshot();
      if (taken && taken->has_value()) {
        line.clear();
        qv_schema::json::append_compact(line, **taken);
        if (file.write(line) && file.write("\n")) (void)file.flush();
      }
    }
    std::chrono::milliseconds waited{0};
    while (waited < timing.period && !stop.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(timing.step);
      waited += timing.step;
    }
  }
  (void)file.flush();
}

void run_flush_loop(const std::atomic<bool>& stop, EventWriter& writer,
                    const std::filesystem::path& sessions_dir, FlushTiming timing,
                    std::atomic<bool>& low_disk, const FreeSpaceProbe& probe) {
  auto flush = [](BufferedFile& file) { (void)file.flush(); };
  auto last = std::chrono::steady_clock::now();
  while (!stop.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(timing.step);
    if (std::chrono::steady_clock::now() - last < timing.period) continue;
    writer.with_file(flush);
    last = std::chrono::steady_clock::now();
    if (probe) {
      const auto free = probe(sessions_dir);
      if (free && *free < kLowDiskBytes) low_disk.store(true, std::memory_order_relaxed);
    }
  }
  writer.with_file(flush);
}

std::expected<PollRun<std::monostate>, int> spawn_flush_timer(
    SharedEventWriter writer, std::filesystem::path sessions_dir, FlushTiming timing,
    std::shared_ptr<std::atomic<bool>> low_disk, FreeSpaceProbe probe) {
  return PollRun<std::monostate>::spawn([writer = std::move(writer), dir = std::move(sessions_dir),
                                         timing, low_disk = std::move(low_disk),
                                         probe = std::move(probe)](const std::atomic<bool>& stop) {
    run_flush_loop(stop, *writer, dir, timing, *low_disk, probe);
    return std::monostate{};
  });
}

namespace disk {

std::uint64_t bytes_from_blocks(std::uint64_t blocks_available, std::uint64_t fragment_size,
                                std::uint64_t block_size) {
  const std::uint64_t unit = fragment_size != 0 ? fragment_size : block_size;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks_available, unit, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(text.c_str(), &st) != 0) return std::nullopt;
  return bytes_from_blocks(st.f_bavail, st.f_frsize, st.f_bsize);
}

}  // namespace disk

}  // namespace qv_session
