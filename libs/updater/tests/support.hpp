// Test helpers of the updater: release archives built in memory, a byte-for-byte picture of a
// directory tree, an App without a display, and a release server on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv_shell/app.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/updater.hpp"

namespace httplib {
class Server;
}

namespace qv_updater_test {

// A gzip-compressed tar built entry by entry.
class ArchiveBuilder {
 public:
  ArchiveBuilder& file(std::string name, std::string content, mode_t mode = 0644);
  ArchiveBuilder& dir(std::string name, mode_t mode = 0755);
  ArchiveBuilder& symlink(std::string name, std::string target);
  ArchiveBuilder& hardlink(std::string name, std::string target);
  // A sparse file of `logical_size` bytes whose only data is `tail`, at its end: a tiny archive
  // that expands to any size.
  ArchiveBuilder& sparse(std::string name, std::int64_t logical_size, std::string tail);
  // A device, pipe or socket entry (AE_IFCHR, AE_IFBLK, AE_IFIFO, AE_IFSOCK).
  ArchiveBuilder& special(std::string name, mode_t type);
  // A release tree: bin/quen-lo-app holding `app`, bin/ffmpeg, bin/ffprobe,
  // share/quen-lo/notes.txt ("new notes") and the symlink tools -> bin.
  ArchiveBuilder& release(std::string app);
  std::string build() const;

 private:
  struct Entry {
    std::string name;
    mode_t type;
    mode_t mode;
    std::string content;  // file content or link target
    bool hard = false;
    std::int64_t sparse_size = -1;  // >= 0: a sparse file with `content` at its end
  };
  std::vector<Entry> entries_;
};

// Every entry below `root`, by relative path: type, permission bits and content or link target.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// An anonymous file holding `bytes`, for the functions that read an open descriptor.
int fd_with(std::string_view bytes);

std::string public_key_setting(const qv_shell::updater::minisign::PublicKey& key);

// The Base64 .minisig text the manifest carries.
std::string signature_setting(const qv_shell::updater::minisign::Signature& sig);

// An App for plug-in tests: spawn runs each task on its own thread (joined at destruction),
// channels record what they are sent.
class FakeApp final : public qv_shell::App {
 public:
  explicit FakeApp(qv_shell::Context context) : context_(std::move(context)) {}
  ~FakeApp() override;

  const qv_shell::Context& context() const override { return context_; }
  std::shared_ptr<qv_shell::Window> window(std::string_view) override { return nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void spawn(std::function<void()> fn) override;
  std::expected<std::shared_ptr<qv_shell::Channel>, std::string> channel(
      const qv_shell::Invocation& call, const nlohmann::json& value) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::unexpected("no data directory in tests");
  }
  [[noreturn]] void exit(int) override { std::abort(); }
  [[noreturn]] void restart() override { std::abort(); }

  struct Message {
    std::uint32_t index;
    nlohmann::json message;
  };
  std::vector<Message> messages(std::uint32_t channel) const;

 private:
  qv_shell::Context context_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::map<std::uint32_t, std::vector<Message>> messages_;
};

struct CallResult {
  bool ok = false;
  std::string json;  // the value, or the error as a JSON string
  nlohmann::json value() const { return nlohmann::json::parse(json); }
  std::string error() const {
    return ok ? std::string() : nlohmann::json::parse(json).get<std::string>();
  }
};

// Calls "plugin:updater|<command>" and waits for its reply.
CallResult call(qv_shell::Plugin& plugin, FakeApp& app, std::string_view command,
                nlohmann::json args = nlohmann::json::object());

// Serves /updates/latest.json and /files/<name> on 127.0.0.1 with a port of its own.
class ReleaseServer {
 public:
  enum class Mode {
    kWhole,
    kTruncated,  // announces the full length, sends half, closes the connection
    kStall,      // sends 64 bytes, then nothing until the server stops
  };
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(std::string_view path) const;
  std::string manifest_url() const { return url("/updates/latest.json"); }
  void set_manifest(std::string text);
  void serve(std::string name, std::string bytes, Mode mode = Mode::kWhole);
  int manifest_requests() const { return manifest_requests_; }

 private:
  struct File {
    std::string bytes;
    Mode mode;
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::string manifest_;
  std::map<std::string, File> files_;
  std::atomic<int> manifest_requests_{0};
};

// A manifest for one release of this platform.
std::string manifest_json(std::string_view version, std::string_view url,
                          std::string_view signature_base64,
                          std::string_view target = qv_shell::updater::kTarget);

}  // namespace qv_updater_test
