// Whole recordings with the real pieces: the store file, session directories, the video
// source through the shipped ffmpeg stand-in (its test-pattern input, so no display is
// needed), and the input, accessibility, page and audio sources over the fake desktop —
// and once over the application's own Linux platform layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes.hpp"
#include "qv_capture/platform/macos/a11y.hpp"
#include "qv_capture/platform/macos/audio.hpp"
#include "qv_capture/platform/macos/html.hpp"
#include "qv_capture/platform/macos/input.hpp"
#include "qv_capture/platform/macos/video.hpp"
#include "qv_platform/child_process.hpp"
#include "qv_platform/testing/fake_desktop.hpp"
#include "qv_schema/json.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_session/recorder.hpp"
#include "qv_session/settle.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_session {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
namespace macos = qv_capture::platform::macos;
namespace tap = qv_platform::tap;
using qv_platform::RunningApplication;
using qv_platform::ax::AxValue;
using qv_platform::testing::FakeAudioDevice;
using qv_platform::testing::FakeAxElement;
using qv_platform::testing::FakeDesktop;
using qv_schema::json::Value;
using qv_schema::metadata::Os;
using qv_schema::metadata::ResolutionMode;
using qv_support::testing::read_file;
using qv_support::testing::TempDir;
using testing::dir_entries;
using testing::eventually;
using testing::read_lines;
using Strings = std::vector<std::string>;

// The member `key` of a parsed object, or nullptr.
const Value* member(const Value& object, std::string_view key) {
  const auto* members = object.as_object();
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

Strings keys(const Value& object) {
  Strings out;
  for (const auto& m : *object.as_object()) out.push_back(m.first);
  return out;
}

// Waits until ffmpeg reports encoded video in the sync log, so that a stop finds a readable
// file however slowly a loaded machine lets the stand-in start.
bool wait_for_encoded_video(const std::filesystem::path& dir) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : read_lines(dir / files::kVideoSync)) {
      auto v = qv_schema::json::parse(line);
      if (v && member(*v, "video_ms") != nullptr && member(*v, "video_ms")->as_u64() > 0u) {
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The shipped stand-in records a real-time test pattern wider than 1920 instead of a screen.
class TestPatternScreen {
 public:
  TestPatternScreen() { ::setenv("QV_FFMPEG_TEST_SOURCE", "testsrc=size=2048x1152", 1); }
  ~TestPatternScreen() { ::unsetenv("QV_FFMPEG_TEST_SOURCE"); }
};

std::unique_ptr<qv_capture::VideoSource> stand_in_video() {
  return std::make_unique<macos::video::MacosVideoSource>(
      macos::video::MacosVideoSource(30, ResolutionMode::P1080)
          .with_binaries(QV_FFMPEG_STANDIN, QV_FFPROBE_STANDIN));
}

SessionConfig config_for(qv_schema::metadata::ScreenResolution screen) {
  SessionConfig c;
  c.name = " Quarterly report ";
  c.video = qv_schema::metadata::VideoInfo::for_target(screen, ResolutionMode::P1080, 30);
  c.screen = screen;
  c.with_audio = true;
  c.with_a11y = true;
  c.with_html = true;
  c.os = Os::Macos;
  return c;
}

struct Row {
  std::string state;
  std::int64_t duration_ms;
};

Row stored_row(const std::filesystem::path& db, const std::string& id) {
  auto store = qv_store::Store::open(db);
  EXPECT_TRUE(store.has_value());
  auto rows = store->list_sessions();
  EXPECT_TRUE(rows.has_value());
  for (const auto& r : rows.value_or(std::vector<qv_store::SessionRecord>{})) {
    if (r.id == id) {
      EXPECT_EQ(r.task_instruction, " Quarterly report ");
      EXPECT_EQ(r.os, Os::Macos);
      EXPECT_FALSE(r.uploaded);
      return {r.state, r.duration_ms};
    }
  }
  ADD_FAILURE() << "no row for " << id;
  return {};
}

TEST(SessionEndToEnd, RecordsEverySourceThroughTheFakeDesktop) {
  TestPatternScreen screen_source;
  TempDir tmp;
  const auto root = tmp.path() / "sessions";
  const auto db = tmp.path() / "quen-lo.db";

  // A text editor in front, its focused window holding a focused Save button.
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->set_accessibility_trusted(true);
  desktop->set_frontmost(RunningApplication{42, "com.apple.TextEdit", "TextEdit"});
  auto app = FakeAxElement::make("AXApplication");
  auto window = FakeAxElement::make("AXWindow");
  window->set_string("AXTitle", "Untitled");
  auto save = FakeAxElement::make("AXButton");
  save->set_string("AXTitle", "Save");
  save->set_attribute("AXPosition", AxValue::point(812.0, 455.5));
  save->set_attribute("AXSize", AxValue::size(64.0, 22.0));
  app->add_child(window);
  window->add_child(save);
  app->set_attribute("AXFocusedWindow", AxValue::of_element(window));
  app->set_attribute("AXFocusedUIElement", AxValue::of_element(save));
  desktop->set_application_element(42, app);
  desktop->system_wide_element()->set_element_at(
      [save](float x, float y) -> qv_platform::ax::AxElementRef {
        return x >= 812.0f && x <= 876.0f && y >= 455.5f && y <= 477.5f ? save : nullptr;
      });
  auto microphone = std::make_shared<FakeAudioDevice>(
      qv_platform::audio::InputConfig{48000, 1, qv_platform::audio::SampleFormat::kI16});
  desktop->set_default_audio_input(microphone);

  auto store = qv_store::Store::open(db);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  auto input = std::make_unique<macos::input::MacosInputSource>(
      macos::input::MacosInputSource(1440, 900, desktop)
          .with_element_probe(std::make_shared<macos::a11y::MacosElementProbe>(desktop)));
  // Product timings: accessibility every 1 s, page every 2 s, flush every 2 s.
  std::optional<Recorder> recorder;
  recorder.emplace(Recorder(root, std::move(*store), stand_in_video(), std::move(input))
                       .with_a11y(std::make_unique<macos::a11y::MacosA11ySource>(desktop))
                       .with_html(std::make_unique<macos::html::MacosHtmlSource>(
                           desktop, tmp.path() / "no-osascript"))
                       .with_audio(std::make_unique<macos::audio::MacosAudioSource>(desktop)));

  const auto screen = qv_schema::metadata::ScreenResolution{1440, 900, 2};
  // The session clock starts inside start; these readings bound it from both sides.
  const auto before_start = std::chrono::steady_clock::now();
  auto started = recorder->start(config_for(screen));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  const auto start_took = std::chrono::steady_clock::now() - before_start;
  const std::string id = started->to_string();
  const auto dir = root / id;
  ASSERT_TRUE(desktop->wait_for_enabled_taps(1, 2s));
  ASSERT_TRUE(microphone->wait_until_playing(2s));

  tap::TapEvent click;
  click.x = 840.25;
  click.y = 466.0;
  click.flags = tap::kFlagCommand;
  tap::TapEvent key;
  key.keycode = 0;
  key.unicode = u"a";
  tap::TapEvent wheel;
  wheel.x = 100;
  wheel.y = 200;
  wheel.scroll_delta_axis1 = -3;
  const std::pair<std::uint32_t, tap::TapEvent> injected[] = {{tap::kLeftMouseDown, click},
                                                              {tap::kLeftMouseUp, click},
                                                              {tap::kKeyDown, key},
                                                              {tap::kKeyUp, key},
                                                              {tap::kScrollWheel, wheel}};
  for (const auto& [type, event] : injected) ASSERT_EQ(desktop->inject_event(type, event), 1u);

  // Two seconds of a 440 Hz tone in 100 ms blocks while the recording runs.
  for (int block = 0; block < 20; ++block) {
    std::vector<std::int16_t> samples(4800);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>(8000 * ((i / 55) % 2 == 0 ? 1 : -1));
    }
    ASSERT_TRUE(microphone->feed(std::span<const std::int16_t>(samples)));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(600ms);

  ASSERT_TRUE(wait_for_encoded_video(dir));
  EXPECT_EQ(stored_row(db, id).state, "Recording");
  const auto recorded_for = std::chrono::steady_clock::now() - before_start;
  auto stopped = recorder->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();
  ASSERT_EQ(recorder->state(), SessionState::Stopped);

  // Every file of the session, and nothing else.
  EXPECT_EQ(dir_entries(dir), (Strings{"a11y.jsonl", "audio.flac", "events.jsonl", "html.jsonl",
                                       "metadata.json", "video.mp4", "video_sync.jsonl"}));
  EXPECT_GT(std::filesystem::file_size(dir / files::kVideo), 0u);
  EXPECT_GT(std::filesystem::file_size(dir / files::kAudio), 0u);
  EXPECT_FALSE(read_lines(dir / files::kVideoSync).empty());
  EXPECT_EQ(std::filesystem::file_size(dir / files::kHtml), 0u);  // no browser in front

  // Input events in order, with their context and the clicked element.
  const auto events = read_lines(dir / files::kEvents);
  ASSERT_EQ(events.size(), 5u);
  Strings types;
  for (const auto& line : events) {
    auto v = qv_schema::json::parse(line);
    ASSERT_TRUE(v.has_value()) << line;
    types.push_back(*member(*v, "type")->as_string());
    EXPECT_EQ(*member(*member(*v, "context"), "app")->as_string(), "com.apple.TextEdit");
  }
  EXPECT_EQ(types, (Strings{"mouse_down", "mouse_up", "key_down", "key_up", "scroll"}));
  EXPECT_NE(events[0].find(R"("target":{"role":"AXButton","name":"Save","bounds":{"x":812.0,)"
                           R"("y":455.5,"w":64.0,"h":22.0}},"modifiers":{"cmd":true},)"
                           R"("type":"mouse_down","x":840.25,"y":466.0,)"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[2].find(R"("type":"key_down","key":"0","text":"a"})"), std::string::npos);

  // Accessibility snapshots once a second from the start, keys sorted. How many fit
  // depends on how long the recording ran, which a loaded machine stretches.
  const auto snapshots = read_lines(dir / files::kA11y);
  const auto ms = [](auto d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  ASSERT_GE(snapshots.size(), 2u);
  ASSERT_LE(snapshots.size(), (ms(recorded_for) + 100) / 1000 + 1);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    auto v = qv_schema::json::parse(snapshots[i]);
    ASSERT_TRUE(v.has_value()) << snapshots[i];
    EXPECT_EQ(keys(*v), (Strings{"elements", "nodes", "t_ms", "window_title"}));
    EXPECT_EQ(*member(*v, "window_title")->as_string(), "Untitled");
    const std::uint64_t t = *member(*v, "t_ms")->as_u64();
    if (i == 0) {
      // Taken as the poll thread starts, not after a first wait of a period.
      EXPECT_LT(t, ms(start_took) + 1000);
    } else {
      EXPECT_GE(t - previous, 1000u);
    }
    previous = t;
  }
  EXPECT_NE(snapshots[0].find(R"("nodes":[{"bounds":{"h":22.0,"w":64.0,"x":812.0,"y":455.5},)"
                              R"("name":"Save","path":"AXApplication/AXWindow/AXButton")"),
            std::string::npos)
      << snapshots[0];

  // The final metadata holds what was measured.
  const std::string metadata_text = read_file(dir / files::kMetadata);
  EXPECT_EQ(metadata_text.back(), '}');
  auto metadata = qv_schema::json::parse(metadata_text);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*member(*metadata, "session_id")->as_string(), id);
  EXPECT_EQ(*member(*metadata, "name")->as_string(), " Quarterly report ");
  const Value& video = *member(*metadata, "video");
  EXPECT_EQ(member(video, "width")->as_u64(), 1920u);
  EXPECT_EQ(member(video, "height")->as_u64(), 1080u);
  EXPECT_EQ(member(video, "fps")->as_u64(), 30u);
  // The stand-in encodes in real time only when the machine keeps up, so the probed
  // length is known to be non-zero, not to match the wall clock.
  const std::uint64_t duration = *member(*metadata, "duration_ms")->as_u64();
  EXPECT_GT(duration, 0u);
  EXPECT_EQ(member(*metadata, "has_audio")->as_bool(), true);
  EXPECT_EQ(member(*metadata, "has_a11y")->as_bool(), true);
  EXPECT_EQ(member(*metadata, "has_html")->as_bool(), false);
  EXPECT_EQ(member(*metadata, "dropped_events")->as_u64(), 0u);

  const Row stopped_row = stored_row(db, id);
  EXPECT_EQ(stopped_row.state, "Stopped");
  EXPECT_EQ(stopped_row.duration_ms, static_cast<std::int64_t>(duration));

  ASSERT_TRUE(recorder->submit().has_value());
  EXPECT_EQ(stored_row(db, id).state, "Submitted");
  EXPECT_EQ(recorder->state(), SessionState::Idle);
}

TEST(SessionEndToEnd, TheLinuxPlatformLayerWithoutAnXDisplayRecordsNothing) {
  // The application's own desktop with no X display, session bus or sound server (a
  // recording on a real desktop is in linux_desktop_recording_test.cpp): the input tap
  // cannot attach, so, as when the other platform refuses its tap, no recording starts and
  // nothing is left behind.
  TempDir runtime;
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}) {
    ::unsetenv(name);
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::setenv("PULSE_SERVER", (runtime.path() / "no-server").c_str(), 1);
  TestPatternScreen screen_source;
  TempDir tmp;
  const auto root = tmp.path() / "sessions";
  const auto db = tmp.path() / "quen-lo.db";
  auto desktop = qv_platform::linux_desktop();

  auto store = qv_store::Store::open(db);
  ASSERT_TRUE(store.has_value());
  std::optional<Recorder> recorder;
  recorder.emplace(Recorder(root, std::move(*store), stand_in_video(),
                            std::make_unique<macos::input::MacosInputSource>(
                                macos::input::MacosInputSource(1440, 900, desktop)
                                    .with_element_probe(
                                        std::make_shared<macos::a11y::MacosElementProbe>(desktop))))
                       .with_a11y(std::make_unique<macos::a11y::MacosA11ySource>(desktop))
                       .with_html(std::make_unique<macos::html::MacosHtmlSource>(desktop))
                       .with_audio(std::make_unique<macos::audio::MacosAudioSource>(desktop))
                       .with_timings(Timings{200ms, 200ms, 200ms}));

  auto started = recorder->start(config_for({1440, 900, 2}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(),
            "capture source unavailable: failed to create CFRunLoop source for the event tap");
  EXPECT_EQ(recorder->state(), SessionState::Idle);
  EXPECT_TRUE(dir_entries(root).empty());
  auto reopened = qv_store::Store::open(db);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(reopened->list_sessions().value_or(std::vector<qv_store::SessionRecord>{1}).empty());
}

// A tmpfs of its own for a test, unmounted when it goes. Mounting needs root (or the mount
// capability); without it the test skips.
class Volume {
 public:
  Volume(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~Volume() {
    if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `bytes` of zeros into `path`, or as many as fit; returns how many were written.
std::uint64_t fill(const std::filesystem::path& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  static const std::vector<char> chunk(1 << 20, '\0');
  std::uint64_t written = 0;
  while (written < bytes) {
    const auto n =
        ::write(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), bytes - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return written;
}

// Children of this process that still run (the capture helpers of a recording).
std::size_t live_children() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    long parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') ++n;
  }
  return n;
}

std::optional<ProbedVideo> probe_video(const std::filesystem::path& video) {
  auto ran = qv_platform::run_collect(QV_FFPROBE_STANDIN, macos::video::probe_args(video),
                                      std::chrono::seconds(30), qv_platform::Stdio::kNull);
  if (!ran || ran->timed_out) return std::nullopt;
  const auto probed = macos::video::parse_probe_output(ran->out);
  if (!probed) return std::nullopt;
  return ProbedVideo{probed->width, probed->height, probed->duration_ms};
}

std::int64_t metadata_duration(const std::filesystem::path& dir) {
  auto v = qv_schema::json::parse(read_file(dir / files::kMetadata));
  if (!v || member(*v, "duration_ms") == nullptr) return -1;
  const auto ms = member(*v, "duration_ms")->as_u64();
  return ms ? static_cast<std::int64_t>(*ms) : -1;
}

// A recorder on `volume` (store and sessions) recording a small test pattern, whose
// free-space check at start sees plenty and then asks `later` (on the flush timer's thread).
struct VolumeRecording {
  VolumeRecording(const std::filesystem::path& volume, FreeSpaceProbe later)
      : root(volume / "sessions"), db(volume / "quen-lo.db") {
    desktop->set_accessibility_trusted(true);
    auto store = qv_store::Store::open(db);
    EXPECT_TRUE(store.has_value());
    auto input = std::make_unique<macos::input::MacosInputSource>(
        macos::input::MacosInputSource(1440, 900, desktop));
    auto first = std::make_shared<std::atomic<bool>>(true);
    recorder.emplace(Recorder(root, std::move(*store), stand_in_video(), std::move(input))
                         .with_timings(Timings{1000ms, 2000ms, 200ms, 50ms})
                         .with_free_space_probe(
                             [first, later = std::move(later)](
                                 const std::filesystem::path& p) -> std::optional<std::uint64_t> {
                               if (first->exchange(false)) return kRequiredFreeBytes;
                               return later(p);
                             }));
  }

  std::string start() {
    SessionConfig c = config_for({1440, 900, 2});
    c.with_audio = c.with_a11y = c.with_html = false;
    auto started = recorder->start(c);
    EXPECT_TRUE(started.has_value()) << started.error().to_string();
    return started ? started->to_string() : std::string();
  }

  TestPatternScreen screen_source;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::filesystem::path root;
  std::filesystem::path db;
  std::optional<Recorder> recorder;
};

TEST(SessionEndToEnd, FreeSpaceBelowTheMarginEndsTheRecordingWithItsReason) {
  TempDir tmp;
  // A little more than the margin, so that a modest file brings it below.
  Volume volume(tmp.path() / "vol", "576m");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
  std::string id;
  {
    VolumeRecording rec(tmp.path() / "vol", disk::available_bytes);
    id = rec.start();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_for_encoded_video(rec.root / id));
    EXPECT_EQ(rec.recorder->check_capture(), std::nullopt);

    // Something else fills the disk while the recording runs.
    ASSERT_EQ(fill(tmp.path() / "vol" / "download.bin", 96ull << 20), 96ull << 20);
    std::optional<CaptureEnd> end;
    ASSERT_TRUE(eventually([&] { return (end = rec.recorder->check_capture()).has_value(); }, 30s));
    EXPECT_EQ(end->kind, CaptureEnd::Kind::kLowDisk);
    EXPECT_LT(end->free_bytes, kLowDiskBytes);
    EXPECT_NE(end->to_string().find("MiB left on the disk; free up space to record again"),
              std::string::npos)
        << end->to_string();

    // There is room for the stop's own writes: it ends cleanly.
    ASSERT_TRUE(rec.recorder->stop().has_value());
    const auto probed = probe_video(rec.root / id / files::kVideo);
    ASSERT_TRUE(probed.has_value());
    const Row row = stored_row(rec.db, id);
    EXPECT_EQ(row.state, "Stopped");
    EXPECT_EQ(row.duration_ms, static_cast<std::int64_t>(probed->duration_ms));
    EXPECT_EQ(metadata_duration(rec.root / id), row.duration_ms);
  }
}

TEST(SessionEndToEnd, AStopOnAFullDiskIsSettledByTheNextRun) {
  TempDir tmp;
  const auto vol = tmp.path() / "vol";
  Volume volume(vol, "48m");
  if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << volume.error();
  // The free-space watch sees plenty: the disk fills faster than it looks.
  VolumeRecording rec(vol, [](const std::filesystem::path&) { return kRequiredFreeBytes; });
  const std::string id = rec.start();
  ASSERT_FALSE(id.empty());
  const auto dir = rec.root / id;
  ASSERT_TRUE(wait_for_encoded_video(dir));

  fill(vol / "download.bin", 1ull << 40);  // until the disk is full
  ASSERT_EQ(disk::available_bytes(vol).value_or(1), 0u);
  // Whatever of the stop cannot be written (the final record, the row), the session is let go
  // and the recorder can start again once there is room.
  const auto stopped = rec.recorder->stop();
  EXPECT_EQ(rec.recorder->state(), stopped ? SessionState::Stopped : SessionState::Idle)
      << (stopped ? std::string() : stopped.error().to_string());
  EXPECT_EQ(live_children(), 0u);

  std::filesystem::remove(vol / "download.bin");
  {
    // The next run settles a row the stop could not write, from the files.
    auto store = qv_store::Store::open(rec.db);
    ASSERT_TRUE(store.has_value());
    (void)settle_interrupted_sessions(*store, rec.root, probe_video);
  }
  const auto probed = probe_video(dir / files::kVideo);
  ASSERT_TRUE(probed.has_value()) << "the video written before the disk filled is readable";
  const Row row = stored_row(rec.db, id);
  EXPECT_EQ(row.state, "Stopped");
  EXPECT_EQ(row.duration_ms, static_cast<std::int64_t>(probed->duration_ms));
  EXPECT_EQ(metadata_duration(dir), row.duration_ms);
}

}  // namespace
}  // namespace qv_session
