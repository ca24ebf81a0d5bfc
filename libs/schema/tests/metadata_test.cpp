#include "qv_schema/metadata.hpp"

#include <gtest/gtest.h>

namespace qv_schema::metadata {
namespace {

SessionMetadata example() {
  SessionMetadata m;
  m.session_id = *Uuid::parse("0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c60");
  m.schema_version = 1;
  m.name = "2026-06-02 14:30";
  m.os = Os::Macos;
  m.screen = {1440, 900, 2};
  m.video = {1920, 1200, 30, ResolutionMode::P1080};
  m.has_audio = true;
  m.has_a11y = true;
  m.has_html = true;
  return m;
}

TEST(SchemaMetadataJson, MatchesTheDocumentedExample) {
  EXPECT_EQ(to_pretty_json(example()),
            "{\n"
            "  \"session_id\": \"0f8c2a4e-6b1d-4c3e-9a57-2d8e4f1b3c60\",\n"
            "  \"schema_version\": 1,\n"
            "  \"name\": \"2026-06-02 14:30\",\n"
            "  \"os\": \"macos\",\n"
            "  \"screen\": {\n"
            "    \"width\": 1440,\n"
            "    \"height\": 900,\n"
            "    \"scale\": 2\n"
            "  },\n"
            "  \"video\": {\n"
            "    \"width\": 1920,\n"
            "    \"height\": 1200,\n"
            "    \"fps\": 30,\n"
            "    \"resolution_mode\": \"1080p\"\n"
            "  },\n"
            "  \"duration_ms\": 0,\n"
            "  \"video_start_offset_ms\": 0,\n"
            "  \"has_audio\": true,\n"
            "  \"has_a11y\": true,\n"
            "  \"has_html\": true,\n"
            "  \"dropped_events\": 0\n"
            "}");
}

TEST(SchemaMetadataJson, WritesTargetAppAfterNameAndEveryEnumerationText) {
  SessionMetadata m = example();
  m.name = "Q\"4\" \xff";
  m.target_app = "com.example.App";
  m.os = Os::Linux;
  m.video.resolution_mode = ResolutionMode::Native;
  m.duration_ms = 18446744073709551615u;
  m.video_start_offset_ms = 250;
  m.has_audio = false;
  m.dropped_events = 3;
  const std::string text = to_pretty_json(m);
  EXPECT_NE(text.find("  \"name\": \"Q\\\"4\\\" \xef\xbf\xbd\",\n"
                      "  \"target_app\": \"com.example.App\",\n"
                      "  \"os\": \"linux\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"resolution_mode\": \"native\"\n"), std::string::npos);
  EXPECT_NE(text.find("\"duration_ms\": 18446744073709551615,\n"
                      "  \"video_start_offset_ms\": 250,\n"
                      "  \"has_audio\": false,\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"dropped_events\": 3\n}"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(SchemaEnumerations, HaveTheirTexts) {
  EXPECT_STREQ(to_string(Os::Macos), "macos");
  EXPECT_STREQ(to_string(Os::Windows), "windows");
  EXPECT_STREQ(to_string(Os::Linux), "linux");
  EXPECT_STREQ(to_string(ResolutionMode::P1080), "1080p");
  EXPECT_STREQ(to_string(ResolutionMode::P1440), "1440p");
  EXPECT_STREQ(to_string(ResolutionMode::Native), "native");
  for (Os os : {Os::Macos, Os::Windows, Os::Linux}) EXPECT_EQ(os_from_string(to_string(os)), os);
  for (const char* bad : {"", "MacOS", "macos ", "darwin"}) {
    EXPECT_EQ(os_from_string(bad), std::nullopt) << bad;
  }
}

TEST(SchemaForTarget, DerivesTheRecordingSizeFromTheScreen) {
  constexpr auto k1080 = ResolutionMode::P1080;
  constexpr auto k1440 = ResolutionMode::P1440;
  constexpr auto kNative = ResolutionMode::Native;
  constexpr std::uint32_t kMax = 4294967295u;
  const struct {
    ScreenResolution screen;
    ResolutionMode mode;
    std::uint32_t width, height;
  } cases[] = {
      {{1440, 900, 2}, k1080, 1920, 1200},
      {{1440, 900, 2}, k1440, 2560, 1600},
      {{1440, 900, 2}, kNative, 2880, 1800},
      {{1512, 982, 2}, k1080, 1920, 1246},
      {{1512, 982, 2}, k1440, 2560, 1662},
      {{1512, 982, 2}, kNative, 3024, 1964},
      {{1728, 1117, 2}, k1080, 1920, 1242},
      {{1366, 768, 1}, k1080, 1366, 768},  // no upscaling
      {{2560, 1440, 1}, k1080, 1920, 1080},
      {{1367, 769, 1}, kNative, 1366, 768},  // odd sizes lose a pixel
      {{1367, 769, 1}, k1080, 1366, 768},
      {{0, 0, 2}, k1080, 2, 2},
      {{0, 0, 2}, k1440, 2, 2},
      {{0, 0, 2}, kNative, 2, 2},
      {{1440, 900, 0}, k1080, 2, 2},
      {{3, 3, 1}, kNative, 2, 2},
      // Half heights near .5 where single and double precision round differently.
      {{800, 699, 1}, k1080, 800, 700},
      {{800, 723, 1}, k1080, 800, 722},
      {{1920, 1, 1}, k1080, 1920, 2},  // the height from the ratio rounds to 1, then doubles
      {{1920, 2, 1}, k1080, 1920, 2},
      // Products past 32 bits saturate before anything else.
      {{1440, 900, kMax}, kNative, kMax - 1, kMax - 1},
      {{1440, 900, kMax}, k1080, 1920, 1920},
      {{kMax, 1080, 2}, k1080, 1920, 2},
      // A half height of 2^31 doubles to 2^32, which wraps to 0 and then becomes 2.
      {{2, kMax, 1}, k1080, 2, 2},
      {{1000, 2100000001, 1}, k1080, 1000, 2100000000},
  };
  for (const auto& c : cases) {
    const VideoInfo v = VideoInfo::for_target(c.screen, c.mode, 30);
    EXPECT_EQ(v.width, c.width) << c.screen.width << "x" << c.screen.height << "@" << c.screen.scale
                                << " " << to_string(c.mode);
    EXPECT_EQ(v.height, c.height) << c.screen.width << "x" << c.screen.height << "@"
                                  << c.screen.scale << " " << to_string(c.mode);
    EXPECT_EQ(v.fps, 30u);
    EXPECT_EQ(v.resolution_mode, c.mode);
  }
  EXPECT_EQ(VideoInfo::for_target({1440, 900, 2}, k1440, 0).fps, 0u);
}

}  // namespace
}  // namespace qv_schema::metadata
