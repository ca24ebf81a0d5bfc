#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "qv_capture/platform/macos/video.hpp"

namespace {

namespace video = qv_capture::platform::macos::video;
using qv_capture::CaptureError;
using qv_schema::metadata::ResolutionMode;

TEST(CaptureVideoDiscovery, Cases) {
  const struct {
    const char* name;
    std::string listing;
    std::optional<std::uint32_t> index;
  } cases[] = {
      {"screen line decides",
       "[AVFoundation indev @ 0x7f] [0] FaceTime HD Camera\n"
       "[AVFoundation indev @ 0x7f] [3] Capture screen 1\n",
       3},
      {"first screen listed wins",
       "[AVF @ 0x1] [1] Capture screen 0\n[AVF @ 0x1] [2] Capture screen 1\n", 1},
      {"index only after Capture", "[AVF @ 0x1] Capture screen 0 [4]\n", std::nullopt},
      {"index after Capture, next line good", "Capture screen [4]\n[5] Capture screen 1\n", 5},
      {"no screen line", "[AVF @ 0x1] [0] FaceTime HD Camera\n", std::nullopt},
      {"unparsable index", "[AVF @ 0x1] [x] Capture screen 0\n", std::nullopt},
      {"bad index keeps earlier one", "[7] [x] Capture screen 0\n", 7},
      {"later bracket replaces", "[1] [2] Capture screen 0\n", 2},
      {"plus sign accepted", "[+6] Capture screen 0\n", 6},
      {"beyond 32 bits", "[4294967296] Capture screen 0\n", std::nullopt},
      {"CRLF and tabs", "junk\r\n\t[9]\tCapture screen 0\r\n", 9},
      {"Capture must be exact", "[1] Capture: Capture screen\n", 1},
      {"capture lower case is not the token", "[1] capture Capture screen\n", 1},
      {"only lowercase token", "[1] capture screen Capture screen\n", 1},
      {"invalid UTF-8 around", "\xff [2] Capture screen 0 \xfe\n", 2},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video::parse_screen_device_index(c.listing), c.index) << c.name;
  }
}

TEST(CaptureVideoArgs, PerMode) {
  const std::vector<std::string> head = {
      "-y", "-progress",  "pipe:1", "-f", "avfoundation", "-capture_cursor",
      "1",  "-framerate", "30",     "-i", "1:none"};
  // A keyframe and a fragment every 2 s, each packet flushed: a killed ffmpeg leaves all but
  // the last ~2 s readable.
  const std::vector<std::string> tail = {"-c:v",
                                         "libx264",
                                         "-preset",
                                         "veryfast",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-force_key_frames",
                                         "expr:gte(t,n_forced*2)",
                                         "-movflags",
                                         "+frag_keyframe+empty_moov+default_base_moof",
                                         "-frag_duration",
                                         "2000000",
                                         "-flush_packets",
                                         "1",
                                         "-nostats",
                                         "/s/video.mp4"};
  const struct {
    ResolutionMode mode;
    std::vector<std::string> filter;
  } cases[] = {
      {ResolutionMode::P1080, {"-vf", "scale=min(1920\\,iw):-2"}},
      {ResolutionMode::P1440, {"-vf", "scale=min(2560\\,iw):-2"}},
      {ResolutionMode::Native, {}},
  };
  for (const auto& c : cases) {
    auto expected = head;
    expected.insert(expected.end(), c.filter.begin(), c.filter.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(video::record_args(30, c.mode, 1, "/s/video.mp4"), expected)
        << qv_schema::metadata::to_string(c.mode);
  }
  // The backslash is a character of the argument, not an escape.
  EXPECT_EQ(video::record_args(5, ResolutionMode::P1080, 0, "v.mp4")[12].size(), 22u);
  EXPECT_EQ(video::record_args(5, ResolutionMode::Native, 12, "v.mp4")[10], "12:none");
  EXPECT_EQ(video::record_args(5, ResolutionMode::Native, 0, "/d/\xff.mp4").back(),
            "/d/\xEF\xBF\xBD.mp4");
}

TEST(CaptureVideoEnd, LastErrorLine) {
  const std::string long_line = "Error: " + std::string(200, 'x');
  const struct {
    const char* name;
    std::string diagnostics;
    std::string line;
  } cases[] = {
      {"the last line that mentions an error wins",
       "[x11grab] Error opening\nav_interleaved_write_frame(): No space left on device\n"
       "Error writing trailer of video.mp4: No space left on device\nConversion failed!\n",
       "Error writing trailer of video.mp4: No space left on device"},
      {"any letter case, lines ending at CR", "frame=1\rERROR: broken pipe \rframe=2\r",
       "ERROR: broken pipe"},
      {"no error line", "Input #0, lavfi\nStream #0:0: Video\n", ""},
      {"empty", "", ""},
      {"cut at the limit", long_line, long_line.substr(0, video::kReasonBytes) + "\u2026"},
      // A cut never splits a character: the two-byte é starts at byte 159.
      {"cut at a character boundary", "error " + std::string(153, 'e') + "\u00e9\u00e9zzz",
       "error " + std::string(153, 'e') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(video::last_error_line(c.diagnostics), c.line) << c.name;
}

TEST(CaptureVideoEnd, DescribeExit) {
  EXPECT_EQ(video::describe_exit(SIGKILL), "ffmpeg was killed (signal 9)");
  EXPECT_EQ(video::describe_exit(1 << 8), "ffmpeg exited with status 1");
  EXPECT_EQ(video::describe_exit(137 << 8), "ffmpeg exited with status 137");
  EXPECT_EQ(video::describe_exit(std::nullopt), "ffmpeg ended");
}

TEST(CaptureVideoHelperArgs, DiscoveryAndProbe) {
  EXPECT_EQ(video::discovery_args(),
            (std::vector<std::string>{"-f", "avfoundation", "-list_devices", "true", "-i", ""}));
  EXPECT_EQ(video::probe_args("/s/video.mp4"),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-show_entries", "format=duration",
                                      "-of", "default=noprint_wrappers=1", "/s/video.mp4"}));
}

TEST(CaptureVideoProbe, Cases) {
  using video::ProbeResult;
  const struct {
    const char* name;
    std::string output;
    std::optional<ProbeResult> result;
  } cases[] = {
      {"typical", "width=1920\nheight=1080\nduration=3.000000\n", ProbeResult{1920, 1080, 3000}},
      {"no final newline, any order", "duration=1.7\nheight=1080\nwidth=1920",
       ProbeResult{1920, 1080, 1700}},
      {"blanks around", " width = 640 \r\nheight=+480\nduration= 0.0339 \n",
       ProbeResult{640, 480, 33}},
      {"other keys ignored", "codec=h264\nwidth=2\nheight=2\nduration=1e1\n",
       ProbeResult{2, 2, 10000}},
      {"value may hold =", "title=a=b\nwidth=2\nheight=2\nduration=1\n", ProbeResult{2, 2, 1000}},
      {"duration N/A", "width=1920\nheight=1080\nduration=N/A\n", std::nullopt},
      {"blank line between", "width=1920\n\nheight=1080\nduration=3\n", std::nullopt},
      {"line without =", "width=1920\nheight=1080\nduration=3\n[STREAM]\n", std::nullopt},
      {"width missing", "height=1080\nduration=3\n", std::nullopt},
      {"bad repeat clears good width", "width=1920\nheight=1080\nduration=3\nwidth=wide\n",
       std::nullopt},
      {"good repeat after bad", "width=x\nwidth=8\nheight=6\nduration=2\n",
       ProbeResult{8, 6, 2000}},
      {"negative duration is 0", "width=2\nheight=2\nduration=-4\n", ProbeResult{2, 2, 0}},
      {"nan duration is 0", "width=2\nheight=2\nduration=nan\n", ProbeResult{2, 2, 0}},
      {"huge duration saturates", "width=2\nheight=2\nduration=1e300\n",
       ProbeResult{2, 2, 18446744073709551615ull}},
      {"tiny duration is 0, not huge", "width=2\nheight=2\nduration=1e-400\n",
       ProbeResult{2, 2, 0}},
      {"tiny by its digits", "width=2\nheight=2\nduration=0." + std::string(400, '0') + "1\n",
       ProbeResult{2, 2, 0}},
      {"huge by its digits", "width=2\nheight=2\nduration=1" + std::string(400, '0') + "\n",
       ProbeResult{2, 2, 18446744073709551615ull}},
      {"huge then junk", "width=2\nheight=2\nduration=1e400s\n", std::nullopt},
      {"width beyond 32 bits", "width=4294967296\nheight=2\nduration=1\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video::parse_probe_output(c.output), c.result) << c.name;
  }
}

TEST(CaptureVideoFailure, Classification) {
  const auto denied = CaptureError::PermissionDenied("Screen Recording");
  const struct {
    const char* name;
    std::string diagnostics;
    CaptureError error;
  } cases[] = {
      {"not authorized in any case", "x\nScreen capture NoT AuThOrIzEd\n", denied},
      {"not permitted", "Operation not permitted", denied},
      {"permission", "PERMISSION missing", denied},
      {"abort", "libc++abi: abort() called", denied},
      {"device", "Failed to create device", denied},
      {"last three lines", "one\n\ntwo\n  three \n\n four\r\n\nfive\n",
       CaptureError::Unavailable("ffmpeg exited immediately after start: three; four; five")},
      {"two lines", "a\n b ",
       CaptureError::Unavailable("ffmpeg exited immediately after start: a; b")},
      {"nothing", "", CaptureError::Unavailable("ffmpeg exited immediately after start")},
      {"only blanks", " \n\t\n",
       CaptureError::Unavailable("ffmpeg exited immediately after start")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(video::classify_ffmpeg_failure(c.diagnostics), c.error) << c.name;
  }
  EXPECT_EQ(video::classify_ffmpeg_failure("Not Authorized").to_string(),
            "permission not granted: Screen Recording");
}

TEST(CaptureVideoLastLines, KeepsOrderAndAtMostThree) {
  EXPECT_EQ(video::last_nonempty_lines("a\nb\nc\nd\n"), "b; c; d");
  EXPECT_EQ(video::last_nonempty_lines("\n\n x \n"), "x");
  EXPECT_EQ(video::last_nonempty_lines("\u00a0only\u3000\n"), "only");  // Unicode blanks
  EXPECT_EQ(video::last_nonempty_lines(""), "");
}

}  // namespace
