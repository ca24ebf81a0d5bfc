// A whole recording through the application's own Linux platform layer on a real desktop
// (the private Xvfb, D-Bus session and PulseAudio server of run_with_desktop.sh): the
// screen through x11grab, a GTK window clicked, typed into and scrolled through XTest, its
// accessibility tree over AT-SPI, and a tone played into the default source.
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/desktop_fixture.hpp"
#include "desktop/linux_recorder.hpp"
#include "fakes.hpp"
#include "qv_capture/platform/macos/display.hpp"
#include "qv_platform/desktop.hpp"
#include "qv_schema/session_files.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace qv_session {
namespace {

namespace files = qv_schema::session_files;
using namespace std::chrono_literals;
namespace macos = qv_capture::platform::macos;
using nlohmann::json;
using qv_platform::desktop_testing::Injector;
using qv_platform::desktop_testing::ProbeWindow;
using qv_platform::desktop_testing::Rect;
using qv_platform::desktop_testing::TonePlayer;
using qv_support::testing::TempDir;
using testing::read_lines;

std::vector<json> json_lines(const std::filesystem::path& file) {
  std::vector<json> out;
  for (const auto& line : read_lines(file)) out.push_back(json::parse(line));
  return out;
}

// The first channel of a FLAC file, decoded.
std::vector<std::int16_t> first_channel(const std::filesystem::path& file) {
  std::vector<std::int16_t> samples;
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  const auto on_frame = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                           const FLAC__int32* const buffer[], void* data) {
    auto* out = static_cast<std::vector<std::int16_t>*>(data);
    for (unsigned i = 0; i < frame->header.blocksize; ++i) {
      out->push_back(static_cast<std::int16_t>(buffer[0][i]));
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  const auto on_error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  if (FLAC__stream_decoder_init_file(decoder, file.c_str(), on_frame, nullptr, on_error,
                                     &samples) == FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
  }
  FLAC__stream_decoder_delete(decoder);
  return samples;
}

bool wait_for_encoded_video(const std::filesystem::path& dir) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& line : json_lines(dir / files::kVideoSync)) {
      if (line.value("video_ms", 0u) > 0) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The null sink renders only as fast as a loaded machine lets it, so the test waits for
// enough decoded audio rather than for wall-clock time.
bool wait_for_audio(const std::filesystem::path& dir, std::size_t samples) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (first_channel(dir / files::kAudio).size() > samples) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Snapshots come on their period and reach the file at its flush: waits until one holds
// `text` (the typed field's value).
bool wait_for_snapshot_holding(const std::filesystem::path& dir, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (qv_support::testing::read_file(dir / files::kA11y).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

json bounds_of(const Rect& r) {
  return json{
      {"x", double(r.x)}, {"y", double(r.y)}, {"w", double(r.width)}, {"h", double(r.height)}};
}

TEST(LinuxDesktopRecording, HoldsTheInputAccessibilityAndAudioOfTheDesktop) {
  QV_REQUIRE_DESKTOP("QV_TEST_X11");
  QV_REQUIRE_DESKTOP("QV_TEST_A11Y");
  QV_REQUIRE_DESKTOP("QV_TEST_PULSE");
  ::unsetenv("QV_FFMPEG_TEST_SOURCE");  // the stand-in records the X display itself
  auto desktop = qv_platform::linux_desktop();
  auto probe = ProbeWindow::start(30s);
  ASSERT_TRUE(probe.has_value());
  // GTK registers its accessibility tree shortly after its window appears.
  const auto registered_by = std::chrono::steady_clock::now() + 15s;
  while (!desktop->create_application_element(probe->pid())) {
    ASSERT_LT(std::chrono::steady_clock::now(), registered_by);
    std::this_thread::sleep_for(100ms);
  }
  TonePlayer tone(440);
  ASSERT_TRUE(tone.wait_until_playing(5s));

  TempDir tmp;
  const auto root = tmp.path() / "sessions";
  auto store = qv_store::Store::open(tmp.path() / "quen-lo.db");
  ASSERT_TRUE(store.has_value());
  const auto screen = macos::display::main_screen(*desktop);
  ASSERT_EQ(screen.width, 1280u);
  std::optional<Recorder> recorder;
  recorder.emplace(testing::linux_recorder(root, std::move(*store), desktop, /*every_source=*/true)
                       .with_timings(Timings{500ms, 2000ms, 500ms}));
  const auto config = testing::linux_session("Linux desktop", screen, /*every_source=*/true);
  auto started = recorder->start(config);
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  const auto dir = root / started->to_string();

  // Click the button, type into the field, scroll the list.
  Injector user;
  ASSERT_TRUE(user.ok());
  user.move(probe->button().center_x(), probe->button().center_y());
  user.click(1);
  ASSERT_TRUE(probe->wait_for_line("clicked", 10s));
  user.move(probe->entry().center_x(), probe->entry().center_y());
  user.click(1);
  user.type("Hi!");
  ASSERT_TRUE(probe->wait_for_line("text Hi!", 10s));
  user.move(probe->scroller().center_x(), probe->scroller().center_y());
  for (int i = 0; i < 3; ++i) user.click(5);
  ASSERT_TRUE(probe->wait_for_line("scrolled", 10s));
  ASSERT_TRUE(wait_for_snapshot_holding(dir, R"("value":"Hi!")"));
  ASSERT_TRUE(wait_for_encoded_video(dir));
  ASSERT_TRUE(wait_for_audio(dir, 36000));
  auto stopped = recorder->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().to_string();

  // Every event in time order, each in the probe's window context.
  const auto events = json_lines(dir / files::kEvents);
  ASSERT_FALSE(events.empty());
  std::uint64_t previous = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.at("t_ms").get<std::uint64_t>(), previous);
    previous = e.at("t_ms").get<std::uint64_t>();
    EXPECT_EQ(e.at("context"), (json{{"app", "Quen-lo-probe"}})) << e;
  }
  const auto of_type = [&events](std::string_view type) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (e.at("type") == type) out.push_back(e);
    }
    return out;
  };
  EXPECT_FALSE(of_type("mouse_move").empty());

  // The two clicks, with the element under the pointer.
  const auto downs = of_type("mouse_down");
  ASSERT_EQ(downs.size(), 2u);
  const Rect& button = probe->button();
  EXPECT_EQ(downs[0].at("x"), double(button.center_x()));
  EXPECT_EQ(downs[0].at("y"), double(button.center_y()));
  EXPECT_EQ(downs[0].at("xn"), double(button.center_x()) / 1280.0);
  EXPECT_EQ(downs[0].at("button"), "left");
  EXPECT_FALSE(downs[0].contains("modifiers"));
  EXPECT_EQ(downs[0].at("target"),
            (json{{"role", "AXButton"}, {"name", "Press me"}, {"bounds", bounds_of(button)}}));
  EXPECT_EQ(downs[1].at("target").at("role"), "AXTextField");
  EXPECT_EQ(downs[1].at("target").at("name"), "Notes");
  EXPECT_EQ(of_type("mouse_up").size(), 2u);

  // "Hi!": H and ! with Shift held (Shift itself, a modifier, is no event); key codes by
  // position, as on the other platform (H is 4, I is 34, 1 is 18).
  const auto keys = of_type("key_down");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], (json{{"t_ms", keys[0].at("t_ms")},
                           {"context", {{"app", "Quen-lo-probe"}}},
                           {"modifiers", {{"shift", true}}},
                           {"type", "key_down"},
                           {"key", "4"},
                           {"text", "H"}}));
  EXPECT_EQ(keys[1].at("key"), "34");
  EXPECT_EQ(keys[1].at("text"), "i");
  EXPECT_FALSE(keys[1].contains("modifiers"));
  EXPECT_EQ(keys[2].at("key"), "18");
  EXPECT_EQ(keys[2].at("text"), "!");
  EXPECT_EQ(keys[2].at("modifiers"), (json{{"shift", true}}));
  EXPECT_EQ(of_type("key_up").size(), 3u);

  // Three wheel steps down over the list.
  const auto scrolls = of_type("scroll");
  ASSERT_EQ(scrolls.size(), 3u);
  for (const auto& s : scrolls) {
    EXPECT_EQ(s.at("x"), double(probe->scroller().center_x()));
    EXPECT_EQ(s.at("dx"), 0.0);
    EXPECT_EQ(s.at("dy"), -1.0);
  }

  // Snapshots of the focused window; the last one focused on the typed field.
  const auto snapshots = json_lines(dir / files::kA11y);
  ASSERT_GE(snapshots.size(), 2u);
  for (const auto& s : snapshots) EXPECT_EQ(s.at("window_title"), "Quen-lo probe");
  const json& last = snapshots.back();
  const json& focused = last.at("nodes").at(0);
  EXPECT_EQ(focused.at("role"), "AXTextField");
  EXPECT_EQ(focused.at("name"), "Notes");
  EXPECT_EQ(focused.at("value"), "Hi!");
  const auto path = focused.at("path").get<std::string>();
  EXPECT_TRUE(path.starts_with("AXApplication/AXWindow/")) << path;
  EXPECT_TRUE(path.ends_with("/AXTextField")) << path;
  EXPECT_EQ(last.at("nodes").back().at("role"), "AXApplication");
  bool button_listed = false;
  for (const auto& e : last.at("elements")) {
    button_listed =
        button_listed || (e.at("role") == "AXButton" && e.value("name", "") == "Press me");
  }
  EXPECT_TRUE(button_listed) << last.at("elements");

  // The tone, decoded from the recording.
  const auto audio = first_channel(dir / files::kAudio);
  ASSERT_GT(audio.size(), 24000u);
  const std::span<const std::int16_t> middle(audio.data() + audio.size() / 2 - 12000, 24000);
  EXPECT_NEAR(qv_platform::desktop_testing::tone_frequency(middle, 48000), 440.0, 2.0);

  const auto metadata = json::parse(qv_support::testing::read_file(dir / files::kMetadata));
  EXPECT_EQ(metadata.at("has_audio"), true);
  EXPECT_EQ(metadata.at("has_a11y"), true);
  EXPECT_EQ(metadata.at("has_html"), false);  // no browser in front
  EXPECT_EQ(metadata.at("dropped_events"), 0);
  EXPECT_GT(metadata.at("duration_ms").get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace qv_session
