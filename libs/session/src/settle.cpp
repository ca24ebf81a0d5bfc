#include "qv_session/settle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "qv_schema/session_files.hpp"
#include "qv_session/recorder.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/private_files.hpp"

namespace qv_session {

namespace {

namespace files = qv_schema::session_files;
namespace fs = std::filesystem;

auto logger() { return qv_support::log::get("qv_session"); }

// Patches the metadata written at start in place of a full rewrite, keeping its key order and
// every field the start recorded; staged and renamed so a crash leaves one whole file.
bool rewrite_metadata(const fs::path& path, const std::optional<ProbedVideo>& video, bool has_a11y,
                      bool has_html) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto json = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  json["duration_ms"] = video ? video->duration_ms : 0;
  if (video && json.contains("video") && json["video"].is_object()) {
    json["video"]["width"] = video->width;
    json["video"]["height"] = video->height;
  }
  if (json.value("has_a11y", false)) json["has_a11y"] = has_a11y;
  if (json.value("has_html", false)) json["has_html"] = has_html;
  const auto staging = metadata_staging_path(path);
  {
    auto out = qv_support::open_private_file(staging);
    if (!out) return false;
    const bool written = qv_support::write_all(out->get(), json.dump(2)).has_value();
    const bool closed = ::close(out->release()) == 0;
    if (!written || !closed) {
      std::error_code ec;
      fs::remove(staging, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(staging, path, ec);
  if (ec) fs::remove(staging, ec);
  return !ec;
}

}  // namespace

std::vector<SettledSession> settle_interrupted_sessions(const qv_store::Store& store,
                                                        const fs::path& root,
                                                        const VideoProbe& probe) {
  std::vector<SettledSession> settled;
  auto sessions = store.list_sessions();
  if (!sessions) {
    logger()->error("cannot list sessions to settle error={}", sessions.error().to_string());
    return settled;
  }
  for (auto record : *sessions) {
    if (record.state != "Recording") continue;
    const auto dir = root / record.id;
    std::optional<ProbedVideo> video;
    if (probe) video = probe(dir / files::kVideo);
    if (!video) {
      logger()->error("interrupted recording has no readable video session={}", record.id);
    }
    if (!rewrite_metadata(dir / files::kMetadata, video, file_has_bytes(dir / files::kA11y),
                          file_has_bytes(dir / files::kHtml))) {
      logger()->warn("cannot rewrite the metadata of an interrupted recording session={}",
                     record.id);
    }
    record.state = "Stopped";
    record.duration_ms = video ? static_cast<std::int64_t>(video->duration_ms) : 0;
    if (auto saved = store.upsert_session(record); !saved) {
      logger()->error("cannot settle interrupted recording session={} error={}", record.id,
                      saved.error().to_string());
      continue;
    }
    logger()->info("interrupted recording settled as stopped session={} duration_ms={}", record.id,
                   record.duration_ms);
    settled.push_back({record.id, video.has_value()});
  }
  return settled;
}

std::size_t make_sessions_private(const fs::path& root) {
  std::size_t changed = 0;
  const auto tighten = [&](const fs::path& path, const fs::file_status& status) {
    mode_t wanted = 0;
    if (status.type() == fs::file_type::directory) {
      wanted = qv_support::kPrivateDirMode;
    } else if (status.type() == fs::file_type::regular) {
      wanted = qv_support::kPrivateFileMode;
    } else {
      return;  // links (not followed), and nothing else belongs there
    }
    if ((static_cast<mode_t>(status.permissions()) & 07777) == wanted) return;
    // Only the owner can make entries here, so the entry checked is the one changed.
    if (::chmod(path.c_str(), wanted) != 0) {
      logger()->warn("cannot make a session path private path={} error={}", path.string(),
                     qv_support::os_error_text(errno));
      return;
    }
    ++changed;
  };

  std::error_code ec;
  const auto root_status = fs::symlink_status(root, ec);
  if (ec || root_status.type() != fs::file_type::directory) return 0;
  tighten(root, root_status);
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // A folder that cannot be read is made private before it is entered.
    tighten(it->path(), status);
  }
  if (ec)
    logger()->warn("cannot read the sessions folder root={} error={}", root.string(), ec.message());
  if (changed > 0)
    logger()->info("session files made private root={} changed={}", root.string(), changed);
  return changed;
}

}  // namespace qv_session
