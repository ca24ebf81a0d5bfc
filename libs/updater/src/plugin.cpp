#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "fetch.hpp"
#include "qv_shell/context.hpp"
#include "qv_shell/updater.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return qv_support::log::get("qv_shell::updater"); }

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An anonymous file: nothing is left behind, and no other program can swap it by name between
// the check and the install.
std::expected<qv_support::UniqueFd, UpdaterError> anonymous_file(const fs::path& dir) {
  qv_support::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(UpdaterError::Io{
        fmt::format("cannot create the download file: {}", qv_support::os_error_text(errno))});
  }
  std::string pattern = (dir / "qv-update-XXXXXX").string();
  fd = qv_support::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(UpdaterError::Io{
        fmt::format("cannot create the download file: {}", qv_support::os_error_text(errno))});
  }
  ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

// ---- Progress -------------------------------------------------------------------------------

std::string Progress::to_json() const {
  nlohmann::ordered_json message;
  switch (kind) {
    case Kind::kStarted:
      message["event"] = "Started";
      message["data"]["contentLength"] = content_length ? nlohmann::ordered_json(*content_length)
                                                        : nlohmann::ordered_json(nullptr);
      break;
    case Kind::kProgress:
      message["event"] = "Progress";
      message["data"]["chunkLength"] = chunk_length;
      break;
    case Kind::kFinished:
      message["event"] = "Finished";
      break;
  }
  return dump(message);
}

// ---- Update ---------------------------------------------------------------------------------

struct Update::Download {
  qv_support::UniqueFd fd;
  minisign::Signature signature;
};

Update::Update(std::string current_version, ReleaseManifest release, PlatformEntry entry)
    : current_version_(std::move(current_version)),
      release_(std::move(release)),
      entry_(std::move(entry)) {}

Update::~Update() = default;

bool Update::downloaded() const {
  std::lock_guard lock(mutex_);
  return download_ != nullptr;
}

std::string Update::handle_json(ResourceId rid) const {
  nlohmann::ordered_json handle;
  handle["rid"] = rid;
  handle["currentVersion"] = current_version_;
  handle["version"] = release_.version_text;
  handle["date"] = release_.pub_date ? nlohmann::ordered_json(*release_.pub_date) : nullptr;
  handle["body"] = release_.notes ? nlohmann::ordered_json(*release_.notes) : nullptr;
  return dump(handle);
}

// ---- Updater --------------------------------------------------------------------------------

struct Updater::Impl {
  Impl(UpdaterSettings s, SemVer c, UpdaterOptions o)
      : settings(std::move(s)),
        current(std::move(c)),
        options(std::move(o)),
        layout(options.layout ? std::expected<InstallLayout, UpdaterError>(*options.layout)
                              : locate_running_install()) {}

  UpdaterSettings settings;
  SemVer current;
  UpdaterOptions options;
  std::expected<InstallLayout, UpdaterError> layout;
  std::mutex install_mutex;  // one swap at a time

  // The manifest is not signed, so only the signature can say which release an archive is: taken
  // at the manifest's word, any old release with known faults could be installed as new.
  std::expected<void, UpdaterError> check_signed_version(const minisign::Signature& signature,
                                                         std::string_view offered) const {
    const auto version = signed_version(signature);
    std::string refusal;
    if (!version) {
      refusal = version.error();
    } else if (*version != offered) {
      refusal = fmt::format("the release is signed as version {}, not {}", *version, offered);
    } else if (const auto parsed = SemVer::parse(*version); !parsed || !(*parsed > current)) {
      refusal = fmt::format("the signed version {} is not newer than the running {}", *version,
                            current.to_string());
    }
    if (refusal.empty()) return {};
    logger()->warn("update refused offered={} signed={} current={} error={}", offered,
                   version ? *version : std::string("none"), current.to_string(), refusal);
    return std::unexpected(UpdaterError::Version{std::move(refusal)});
  }

  fetch::Limits limits(std::uint64_t max_bytes, std::chrono::milliseconds total) const {
    fetch::Limits l;
    l.allow_loopback_http = options.allow_loopback_http;
    l.connect_timeout = options.connect_timeout;
    l.total_timeout = total;
    l.low_speed_limit = options.low_speed_limit;
    l.low_speed_time = options.low_speed_time;
    l.max_bytes = max_bytes;
    return l;
  }
};

Updater::Updater(UpdaterSettings settings, SemVer current_version, UpdaterOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(current_version),
                                   std::move(options))) {}

Updater::~Updater() = default;

const SemVer& Updater::current_version() const { return impl_->current; }

std::expected<std::shared_ptr<Update>, UpdaterError> Updater::check() const {
  const auto& o = impl_->options;
  QV_TRY_ASSIGN(auto text,
                fetch::get_text({impl_->settings.endpoint, "update endpoint", "release manifest"},
                                impl_->limits(o.max_manifest_bytes, o.manifest_timeout)));
  QV_TRY_ASSIGN(auto manifest, parse_release_manifest(text));
  const std::string current = impl_->current.to_string();
  if (!(manifest.version > impl_->current)) {
    logger()->debug("no update current={} latest={}", current, manifest.version_text);
    return nullptr;
  }
  const PlatformEntry* entry = manifest.platform(o.target);
  if (entry == nullptr) return std::unexpected(UpdaterError::NoPlatform{o.target});
  QV_TRY(check_url(entry->url, "download address", o.allow_loopback_http));
  // What the signature says of the release is checked before it is offered, so a forged offer
  // never reaches the page.
  auto signature = minisign::Signature::parse(entry->signature);
  if (!signature) return std::unexpected(UpdaterError::Signature{signature.error()});
  if (auto ok = minisign::verify_trusted_comment(impl_->settings.public_key, *signature); !ok) {
    logger()->warn("update refused offered={} error={}", manifest.version_text, ok.error());
    return std::unexpected(UpdaterError::Signature{ok.error()});
  }
  QV_TRY(impl_->check_signed_version(*signature, manifest.version_text));
  logger()->info("update available current={} version={}", current, manifest.version_text);
  PlatformEntry chosen = *entry;
  return std::shared_ptr<Update>(new Update(current, std::move(manifest), std::move(chosen)));
}

std::expected<void, UpdaterError> Updater::download(Update& update,
                                                    const ProgressSink& sink) const {
  std::lock_guard operation(update.operation_mutex_);
  // A signature that cannot be read fails before anything is fetched.
  auto signature = minisign::Signature::parse(update.entry().signature);
  if (!signature) return std::unexpected(UpdaterError::Signature{signature.error()});

  const auto& o = impl_->options;
  const fs::path dir = o.download_dir.empty() ? fs::temp_directory_path() : o.download_dir;
  QV_TRY_ASSIGN(auto file, anonymous_file(dir));
  QV_TRY_ASSIGN(auto received,
                fetch::get_to_fd({update.entry().url, "download address", "update archive"},
                                 file.get(), impl_->limits(o.max_archive_bytes, {}), sink));
  if (auto ok = minisign::verify_file(impl_->settings.public_key, *signature, file.get()); !ok) {
    logger()->warn("update refused version={} error={}", update.release().version_text, ok.error());
    return std::unexpected(UpdaterError::Signature{ok.error()});
  }
  logger()->info("update downloaded version={} bytes={}", update.release().version_text, received);
  auto download = std::make_unique<Update::Download>(Update::Download{std::move(file), *signature});
  std::lock_guard lock(update.mutex_);
  update.download_ = std::move(download);
  return {};
}

std::expected<void, UpdaterError> Updater::install(Update& update) {
  std::unique_lock install(impl_->install_mutex, std::try_to_lock);
  if (!install.owns_lock()) return std::unexpected(UpdaterError::Busy{});
  std::lock_guard operation(update.operation_mutex_);
  std::unique_ptr<Update::Download> download;
  {
    std::lock_guard lock(update.mutex_);
    download = std::move(update.download_);
  }
  if (download == nullptr) return std::unexpected(UpdaterError::NotDownloaded{});
  // Again where the tree is about to change: this is the check that keeps an old release out.
  QV_TRY(impl_->check_signed_version(download->signature, update.release().version_text));
  if (!impl_->layout) return std::unexpected(impl_->layout.error());
  auto ok = install_archive(download->fd.get(), impl_->settings.public_key, download->signature,
                            *impl_->layout, impl_->options.archive_limits);
  if (!ok) {
    logger()->warn("update not installed version={} error={}", update.release().version_text,
                   ok.error().to_string());
    // Still verified and on disk: a later install may succeed (a full disk freed, say).
    std::lock_guard lock(update.mutex_);
    if (update.download_ == nullptr) update.download_ = std::move(download);
    return ok;
  }
  logger()->info("update installed version={}", update.release().version_text);
  return {};
}

// ---- The plug-in ----------------------------------------------------------------------------

struct UpdaterPlugin::State {
  UpdaterOptions options;
  std::mutex mutex;
  std::shared_ptr<Updater> updater;  // made at the first command, from the context

  std::expected<std::shared_ptr<Updater>, UpdaterError> get(App& app) {
    std::lock_guard lock(mutex);
    if (updater != nullptr) return updater;
    const Context& context = app.context();
    const auto& plugins = context.config.plugins;
    const auto value = plugins.find(kPluginName);
    QV_TRY_ASSIGN(auto settings,
                  parse_settings(value == plugins.end() ? nlohmann::ordered_json() : *value,
                                 options.allow_loopback_http));
    updater = std::make_shared<Updater>(std::move(settings), context.package.version, options);
    return updater;
  }
};

UpdaterPlugin::UpdaterPlugin(UpdaterOptions options) : state_(std::make_shared<State>()) {
  // Where the running executable lives is read now, before an update can rename it away.
  if (!options.layout) {
    if (auto layout = locate_running_install()) {
      options.layout = *layout;
    } else {
      if (layout.error().is<UpdaterError::NotInstalled>()) {
        logger()->info(
            "updates are off: the application runs from a build tree, not an "
            "installed one executable={}",
            std::get<UpdaterError::NotInstalled>(layout.error().value()).executable);
      } else {
        logger()->warn("updates cannot be installed error={}", layout.error().to_string());
      }
    }
  }
  state_->options = std::move(options);
}

UpdaterPlugin::~UpdaterPlugin() = default;

namespace {

std::expected<std::shared_ptr<Update>, UpdaterError> update_of(const Invocation& call, App& app) {
  const auto it = call.args.find("rid");
  if (it == call.args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
      it->get<std::int64_t>() > std::numeric_limits<ResourceId>::max()) {
    return std::unexpected(UpdaterError::Arguments{"`rid` must be the resource id of an update"});
  }
  const auto rid = it->get<ResourceId>();
  auto update = app.resources().get<Update>(rid);
  if (update == nullptr) {
    return std::unexpected(
        UpdaterError::Arguments{fmt::format("no update has resource id {}", rid)});
  }
  return update;
}

std::expected<ProgressSink, UpdaterError> progress_of(const Invocation& call, App& app) {
  const auto it = call.args.find("onEvent");
  if (it == call.args.end() || it->is_null()) return ProgressSink{};
  auto channel = app.channel(call, *it);
  if (!channel) return std::unexpected(UpdaterError::Arguments{channel.error()});
  return [channel = *channel](const Progress& p) { channel->send(p.to_json()); };
}

}  // namespace

bool UpdaterPlugin::handle(std::string_view command, Invocation& call, App& app) {
  enum class Op { kCheck, kDownload, kInstall, kDownloadAndInstall };
  Op op;
  if (command == "check") {
    op = Op::kCheck;
  } else if (command == "download") {
    op = Op::kDownload;
  } else if (command == "install") {
    op = Op::kInstall;
  } else if (command == "download_and_install") {
    op = Op::kDownloadAndInstall;
  } else {
    return false;
  }

  // Arguments are read here, on the main thread, where the channel binds to the caller.
  std::shared_ptr<Update> update;
  ProgressSink sink;
  if (op != Op::kCheck) {
    auto found = update_of(call, app);
    if (!found) {
      call.reply.reject(found.error().to_string());
      return true;
    }
    update = std::move(*found);
  }
  if (op == Op::kDownload || op == Op::kDownloadAndInstall) {
    auto progress = progress_of(call, app);
    if (!progress) {
      call.reply.reject(progress.error().to_string());
      return true;
    }
    sink = std::move(*progress);
  }

  // Moved in by assignment: Reply's move constructor is defined inline, where its state type
  // is incomplete.
  auto reply = std::make_shared<Reply>(Reply::Sink{});
  *reply = std::move(call.reply);
  app.spawn([state = state_, &app, op, update = std::move(update), sink = std::move(sink), reply] {
    try {
      auto updater = state->get(app);
      if (!updater) {
        reply->reject(updater.error().to_string());
        return;
      }
      Updater& u = **updater;
      if (op == Op::kCheck) {
        auto found = u.check();
        if (!found) {
          reply->reject(found.error().to_string());
        } else if (*found == nullptr) {
          reply->resolve_null();
        } else {
          const ResourceId rid = app.resources().add(*found);
          reply->resolve((*found)->handle_json(rid));
        }
        return;
      }
      if (op != Op::kInstall) {
        if (auto ok = u.download(*update, sink); !ok) {
          reply->reject(ok.error().to_string());
          return;
        }
      }
      if (op != Op::kDownload) {
        if (auto ok = u.install(*update); !ok) {
          reply->reject(ok.error().to_string());
          return;
        }
      }
      reply->resolve_null();
    } catch (const std::exception& e) {
      logger()->error("updater command failed error={}", e.what());
      reply->reject(e.what());
    }
  });
  return true;
}

// The plug-in's page interface, built on the shell's core page interface (installed before
// the plug-ins'): window.__QV__.updater.check() → null or an Update with download(onEvent),
// install(), downloadAndInstall(onEvent) and close().
std::string_view UpdaterPlugin::page_script() const {
  return R"js((function () {
  "use strict";
  const qv = window.__QV__;
  if (!qv || !qv.core || qv.updater) return;
  const invoke = qv.core.invoke;
  function withProgress(cmd, rid, onEvent) {
    const channel = new qv.core.Channel();
    if (typeof onEvent === "function") channel.onmessage = onEvent;
    return invoke(cmd, { rid: rid, onEvent: channel });
  }
  class Update {
    constructor(handle) { Object.assign(this, handle); }
    download(onEvent) { return withProgress("plugin:updater|download", this.rid, onEvent); }
    install() { return invoke("plugin:updater|install", { rid: this.rid }); }
    downloadAndInstall(onEvent) {
      return withProgress("plugin:updater|download_and_install", this.rid, onEvent);
    }
    close() { return invoke("plugin:resources|close", { rid: this.rid }); }
  }
  function check() {
    return invoke("plugin:updater|check", {}).then((h) => (h === null ? null : new Update(h)));
  }
  qv.updater = Object.freeze({ check: check, Update: Update });
})();
)js";
}

}  // namespace qv_shell::updater
