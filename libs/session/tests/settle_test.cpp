#include "qv_session/settle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "qv_schema/session_files.hpp"
#include "qv_support/testing/temp_dir.hpp"

namespace {

namespace files = qv_schema::session_files;
namespace fs = std::filesystem;
using qv_session::ProbedVideo;
using qv_support::testing::TempDir;

// The metadata a start writes: nothing recorded yet, every optional capture asked for.
constexpr std::string_view kStartMetadata = R"({
  "session_id": "ID",
  "schema_version": 1,
  "name": "take",
  "video": {"width": 1920, "height": 1080, "fps": 30},
  "duration_ms": 0,
  "has_audio": false,
  "has_a11y": true,
  "has_html": true,
  "dropped_events": 0
})";

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

nlohmann::json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

class SettleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = qv_store::Store::open(tmp_.path() / "db.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_.emplace(std::move(*opened));
  }

  // A row in `state` with the files a recording leaves, the video holding `video`.
  void plant(const std::string& id, const std::string& state, bool with_a11y_bytes) {
    qv_store::SessionRecord row;
    row.id = id;
    row.task_instruction = "take " + id;
    row.os = qv_schema::metadata::Os::Linux;
    row.created_at_ms = 1000;
    row.state = state;
    ASSERT_TRUE(store_->upsert_session(row));
    const auto dir = root() / id;
    fs::create_directories(dir);
    write(dir / files::kMetadata, kStartMetadata);
    write(dir / files::kVideo, "frames");
    write(dir / files::kEvents, "{\"e\":1}\n");
    write(dir / files::kA11y, with_a11y_bytes ? "{}\n" : "");
  }

  std::map<std::string, qv_store::SessionRecord> rows() const {
    std::map<std::string, qv_store::SessionRecord> out;
    auto listed = store_->list_sessions();
    EXPECT_TRUE(listed);
    if (listed) {
      for (auto& r : *listed) out.emplace(r.id, r);
    }
    return out;
  }

  fs::path root() const { return tmp_.path() / "sessions"; }

  TempDir tmp_;
  std::optional<qv_store::Store> store_;
};

TEST_F(SettleTest, StopsInterruptedRecordingsWithWhatTheVideoHolds) {
  plant("readable", "Recording", true);
  plant("unreadable", "Recording", false);
  plant("done", "Stopped", true);
  auto settled = qv_session::settle_interrupted_sessions(
      *store_, root(), [](const fs::path& video) -> std::optional<ProbedVideo> {
        if (video.parent_path().filename() == "readable") return ProbedVideo{1280, 720, 4200};
        return std::nullopt;
      });
  ASSERT_EQ(settled.size(), 2u);

  auto after = rows();
  EXPECT_EQ(after["readable"].state, "Stopped");
  EXPECT_EQ(after["readable"].duration_ms, 4200);
  EXPECT_EQ(after["unreadable"].state, "Stopped");
  EXPECT_EQ(after["unreadable"].duration_ms, 0);
  EXPECT_EQ(after["done"].state, "Stopped");

  auto meta = read_json(root() / "readable" / files::kMetadata);
  EXPECT_EQ(meta["duration_ms"], 4200);
  EXPECT_EQ(meta["video"]["width"], 1280);
  EXPECT_EQ(meta["video"]["height"], 720);
  EXPECT_EQ(meta["video"]["fps"], 30);
  EXPECT_EQ(meta["name"], "take");
  EXPECT_EQ(meta["has_a11y"], true);
  EXPECT_EQ(meta["has_html"], false);  // asked for, never written
  EXPECT_EQ(read_json(root() / "unreadable" / files::kMetadata)["has_a11y"], false);

  // The files stay as far as they got.
  for (const char* id : {"readable", "unreadable"}) {
    EXPECT_TRUE(fs::exists(root() / id / files::kVideo)) << id;
    EXPECT_TRUE(fs::exists(root() / id / files::kEvents)) << id;
  }
  // Nothing is left to settle on the next start.
  EXPECT_TRUE(qv_session::settle_interrupted_sessions(*store_, root(), {}).empty());
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SettleTest, TheRewrittenMetadataIsPrivate) {
  plant("interrupted", "Recording", false);
  const mode_t before = ::umask(022);
  qv_session::settle_interrupted_sessions(*store_, root(), {});
  ::umask(before);
  EXPECT_EQ(mode_of(root() / "interrupted" / files::kMetadata), 0600u);
}

// Trees that earlier versions left readable by everyone are tightened at start, without
// following a link out of the tree.
TEST_F(SettleTest, SessionsOfEarlierVersionsAreMadePrivate) {
  EXPECT_EQ(qv_session::make_sessions_private(root()), 0u);
  EXPECT_FALSE(fs::exists(root()));

  plant("old", "Stopped", true);
  const fs::path outside = tmp_.path() / "outside.txt";
  write(outside, "not a session file");
  fs::create_symlink(outside, root() / "old" / "link");
  fs::create_directory(root() / "old" / "locked");
  write(root() / "old" / "locked" / "inner", "x");
  for (const auto& [path, mode] :
       std::vector<std::pair<fs::path, mode_t>>{{root(), 0755},
                                                {root() / "old", 0755},
                                                {root() / "old" / files::kVideo, 0644},
                                                {root() / "old" / files::kEvents, 0666},
                                                {root() / "old" / files::kMetadata, 0600},
                                                {root() / "old" / files::kA11y, 0640},
                                                {root() / "old" / "locked" / "inner", 0644},
                                                {root() / "old" / "locked", 0},
                                                {outside, 0644}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  EXPECT_EQ(qv_session::make_sessions_private(root()), 7u);
  for (const auto& dir : {root(), root() / "old", root() / "old" / "locked"}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  for (const auto& file : {root() / "old" / files::kVideo, root() / "old" / files::kEvents,
                           root() / "old" / files::kMetadata, root() / "old" / files::kA11y,
                           root() / "old" / "locked" / "inner"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(qv_session::make_sessions_private(root()), 0u);
}

TEST_F(SettleTest, ARowWithoutFilesStillLeavesRecording) {
  plant("gone", "Recording", false);
  fs::remove_all(root() / "gone");
  auto settled = qv_session::settle_interrupted_sessions(
      *store_, root(), [](const fs::path&) { return std::optional<ProbedVideo>{}; });
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_FALSE(settled[0].video_readable);
  EXPECT_EQ(rows()["gone"].state, "Stopped");
}

}  // namespace
