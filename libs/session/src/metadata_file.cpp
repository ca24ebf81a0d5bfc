#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "qv_session/recorder.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/private_files.hpp"
#include "qv_support/wall_clock.hpp"

namespace qv_session {
namespace {

// Closes the descriptor and removes the staging file unless released.
class Staging {
 public:
  Staging(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Closes the descriptor; errno on failure.
  std::expected<void, int> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
    return {};
  }
  void keep() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

SessionError write_failure(int err) {
  return SessionError::Serialization(qv_support::os_error_text(err));
}

}  // namespace

qv_schema::metadata::SessionMetadata metadata_for(const Active& active,
                                                  const qv_schema::metadata::VideoInfo& video) {
  qv_schema::metadata::SessionMetadata m;
  m.session_id = active.session_id;
  m.schema_version = 1;
  m.name = active.name;
  m.target_app = active.target_app;
  m.os = active.os;
  m.screen = active.screen;
  m.video = video;
  m.duration_ms = 0;
  m.video_start_offset_ms = 0;
  m.has_audio = active.with_audio;
  m.has_a11y = active.with_a11y;
  m.has_html = active.with_html;
  m.dropped_events = 0;
  return m;
}

std::filesystem::path metadata_staging_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

std::expected<void, SessionError> write_metadata(
    const std::filesystem::path& path, const qv_schema::metadata::SessionMetadata& metadata) {
  const std::string text = qv_schema::metadata::to_pretty_json(metadata);
  const std::filesystem::path staging_path = metadata_staging_path(path);
  auto fd = qv_support::open_private_file(staging_path);
  if (!fd) return std::unexpected(SessionError::Io(fd.error()));
  Staging staging(fd->release(), staging_path);

  if (auto ok = qv_support::write_all(staging.fd(), text); !ok) {
    return std::unexpected(write_failure(ok.error()));
  }
  // Synced before the rename, so the name never points at a record that is not on disk.
  if (::fsync(staging.fd()) != 0) return std::unexpected(write_failure(errno));
  if (auto closed = staging.close(); !closed) return std::unexpected(write_failure(closed.error()));
  if (::rename(staging_path.c_str(), path.c_str()) != 0) {
    return std::unexpected(SessionError::Io(errno));
  }
  staging.keep();
  return {};
}

bool file_has_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size != 0;
}

// Never negative, so the unsigned field holds it as it is.
std::uint64_t now_ms() { return static_cast<std::uint64_t>(qv_support::wall_clock::now_ms()); }

}  // namespace qv_session
