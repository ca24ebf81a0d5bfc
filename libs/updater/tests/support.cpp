#include "support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

#include "qv_support/base64.hpp"
#include "qv_support/fd.hpp"

namespace qv_updater_test {

namespace fs = std::filesystem;

ArchiveBuilder& ArchiveBuilder::file(std::string name, std::string content, mode_t mode) {
  entries_.push_back({std::move(name), AE_IFREG, mode, std::move(content)});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::dir(std::string name, mode_t mode) {
  entries_.push_back({std::move(name), AE_IFDIR, mode, {}});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::symlink(std::string name, std::string target) {
  entries_.push_back({std::move(name), AE_IFLNK, 0777, std::move(target)});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::hardlink(std::string name, std::string target) {
  entries_.push_back({std::move(name), AE_IFREG, 0644, std::move(target), true});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::sparse(std::string name, std::int64_t logical_size,
                                       std::string tail) {
  entries_.push_back({std::move(name), AE_IFREG, 0644, std::move(tail), false, logical_size});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::special(std::string name, mode_t type) {
  entries_.push_back({std::move(name), type, 0644, {}});
  return *this;
}
ArchiveBuilder& ArchiveBuilder::release(std::string app) {
  return dir("./bin")
      .file("./bin/quen-lo-app", std::move(app), 0755)
      .file("./bin/ffmpeg", "#!/bin/sh\nexec ffmpeg \"$@\"\n", 0755)
      .file("./bin/ffprobe", "#!/bin/sh\nexec ffprobe \"$@\"\n", 0755)
      .file("./share/quen-lo/notes.txt", "new notes")
      .symlink("./tools", "bin");
}

std::string ArchiveBuilder::build() const {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  const auto write = [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries_) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.hard) {
      archive_entry_set_hardlink(entry, e.content.c_str());
      archive_entry_set_size(entry, 0);
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, e.content.c_str());
    } else if (e.sparse_size >= 0) {
      const auto tail = static_cast<la_int64_t>(e.content.size());
      archive_entry_set_size(entry, e.sparse_size);
      archive_entry_sparse_add_entry(entry, e.sparse_size - tail, tail);
    } else if (e.type == AE_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (!e.hard && e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    std::string& line = out[p.lexically_relative(root).string()];
    if (S_ISLNK(st.st_mode)) {
      line = "link -> " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      line = "dir " + mode;
    } else {
      std::ifstream in(p, std::ios::binary);
      line = "file " + mode + " " + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(path, static_cast<fs::perms>(mode));
}

int fd_with(std::string_view bytes) {
  qv_support::UniqueFd fd(
      ::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid() || !qv_support::write_all(fd.get(), bytes)) std::abort();
  return fd.release();
}

std::string public_key_setting(const qv_shell::updater::minisign::PublicKey& key) {
  return qv_support::base64::encode(key.file_text());
}

std::string signature_setting(const qv_shell::updater::minisign::Signature& sig) {
  return qv_support::base64::encode(sig.file_text());
}

// ---- FakeApp --------------------------------------------------------------------------------

FakeApp::~FakeApp() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeApp::spawn(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(fn));
}

std::expected<std::shared_ptr<qv_shell::Channel>, std::string> FakeApp::channel(
    const qv_shell::Invocation&, const nlohmann::json& value) {
  const auto id = qv_shell::Channel::parse_arg(value);
  if (!id) return std::unexpected("invalid channel argument");
  return std::make_shared<qv_shell::Channel>(
      *id, [this, id = *id](std::uint32_t index, std::string m) {
        std::lock_guard lock(mutex_);
        messages_[id].push_back({index, nlohmann::json::parse(m)});
      });
}

std::vector<FakeApp::Message> FakeApp::messages(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  const auto it = messages_.find(channel);
  return it == messages_.end() ? std::vector<Message>{} : it->second;
}

CallResult call(qv_shell::Plugin& plugin, FakeApp& app, std::string_view command,
                nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  qv_shell::Invocation invocation{"plugin:updater|" + std::string(command),
                                  std::move(args),
                                  "main",
                                  "main",
                                  qv_shell::Origin::local(),
                                  qv_shell::Reply([promise](bool ok, std::string json) {
                                    promise->set_value({ok, std::move(json)});
                                  })};
  if (!plugin.handle(command, invocation, app)) return {false, "\"not handled\""};
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    return {false, "\"no reply within 30 s\""};
  }
  return future.get();
}

// ---- ReleaseServer --------------------------------------------------------------------------

ReleaseServer::ReleaseServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    ++manifest_requests_;
    std::lock_guard lock(mutex_);
    if (manifest_.empty()) {
      res.status = 404;
      return;
    }
    res.set_content(manifest_, "application/json");
  });
  server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    auto bytes = std::make_shared<std::string>(std::move(file.bytes));
    const Mode mode = file.mode;
    res.set_content_provider(
        bytes->size(), "application/gzip",
        [this, bytes, mode](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (mode == Mode::kWhole) {
            sink.write(bytes->data() + offset, bytes->size() - offset);
            return true;
          }
          const std::size_t part = mode == Mode::kTruncated
                                       ? bytes->size() / 2
                                       : std::min<std::size_t>(bytes->size() / 2, 64);
          if (offset < part) {
            sink.write(bytes->data() + offset, part - offset);
            return true;
          }
          if (mode == Mode::kStall) {
            std::unique_lock lock(mutex_);
            stopping_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
          }
          return false;  // closes the connection before the announced length
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string ReleaseServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void ReleaseServer::set_manifest(std::string text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(text);
}

void ReleaseServer::serve(std::string name, std::string bytes, Mode mode) {
  std::lock_guard lock(mutex_);
  files_[std::move(name)] = File{std::move(bytes), mode};
}

std::string manifest_json(std::string_view version, std::string_view url,
                          std::string_view signature_base64, std::string_view target) {
  nlohmann::ordered_json m;
  m["version"] = version;
  m["notes"] = "Faster uploads.";
  m["pub_date"] = "2026-01-02T03:04:05Z";
  m["platforms"][std::string(target)] = {{"url", url}, {"signature", signature_base64}};
  return m.dump();
}

}  // namespace qv_updater_test
