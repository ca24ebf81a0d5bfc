// The updater plug-in ("plugin:updater|..."): finds a newer release in a signed release
// manifest, downloads its archive with progress, checks the archive's minisign signature against
// the public key of the application's settings, and replaces the installed tree with the
// archive's contents, keeping the old tree until the swap has happened.
//
// A release is published as
//   - an archive: a gzip-compressed tar of the installed tree (the `cmake --install` layout,
//     "bin/<executable>", "bin/ffmpeg", "bin/ffprobe", ...), entries relative to the prefix;
//   - its signature: a minisign signature file (.minisig) of the archive whose trusted comment
//     names the version it is published as (release_trusted_comment); an update is installed
//     only when that signed version is the manifest's and newer than the running one, since the
//     manifest itself is not signed;
//   - the release manifest (JSON):
//       {"version": "1.2.0", "notes": "...", "pub_date": "2026-01-02T03:04:05Z",
//        "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the
//        .minisig text>"}}}
// The settings (the context's config.plugins["updater"]) are
//   {"endpoints": ["https://.../latest.json"], "pubkey": "<Base64 of the two-line public-key
//    file>"}.
//
// Commands (each answers from the shell's worker pool, never blocking the main thread):
//   check                 {}                      → null or {"rid", "currentVersion", "version",
//                                                   "date", "body"}
//   download              {"rid", "onEvent"?}     → null; the verified archive stays with the
//                                                   handle
//   install               {"rid"}                 → null; installs the handle's downloaded archive
//   download_and_install  {"rid", "onEvent"?}     → null
// Progress messages on the "onEvent" channel, in this order:
//   {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":
//   {"chunkLength":n}} (one per chunk received), {"event":"Finished"}.
//
// Whatever fails, the installed tree is left exactly as it was.
//
// Thread-safety: the free functions are safe from any thread; UpdaterPlugin::handle is called on
// the main thread, its work runs on the shell's pool and one install runs at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qv_shell/app.hpp"
#include "qv_shell/semver.hpp"

namespace qv_shell::updater {

// ---- Errors ---------------------------------------------------------------------------------

class UpdaterError {
 public:
  // The plug-in settings are missing or malformed (endpoint, public key).
  struct Settings {
    std::string description;
  };
  // An address that is not https (plain http is accepted only for a loopback host, and only
  // when the options allow it).
  struct InsecureUrl {
    std::string what;  // "update endpoint", "download address"
  };
  // The request could not be made or did not complete (time-out, stall, closed connection).
  struct Network {
    std::string description;
  };
  // The server answered with a status other than 2xx.
  struct Status {
    long status = 0;
  };
  struct TooLarge {
    std::string what;  // "release manifest", "update archive"
    std::uint64_t limit = 0;
  };
  // The connection ended before the announced length arrived.
  struct Truncated {
    std::uint64_t received = 0;
    std::uint64_t expected = 0;
  };
  struct Manifest {
    std::string description;
  };
  struct NoPlatform {
    std::string target;
  };
  struct Signature {
    std::string description;
  };
  // A correctly signed release that may not be installed as offered: its signature names
  // another version than the manifest, or none, or one not newer than the running version.
  struct Version {
    std::string description;
  };
  // The archive is unreadable or holds an entry that may not be installed.
  struct Archive {
    std::string description;
  };
  // Files of the installed tree, the staging directory or the download could not be handled.
  struct Io {
    std::string description;
  };
  // The program does not run from an installed tree (a build tree, for instance): updates are
  // off, since there is nothing they could replace.
  struct NotInstalled {
    std::string executable;
  };
  // Arguments of a command (rid, onEvent) are missing, malformed or name no update.
  struct Arguments {
    std::string description;
  };
  struct NotDownloaded {};
  struct Busy {};

  using Variant = std::variant<Settings, InsecureUrl, Network, Status, TooLarge, Truncated,
                               Manifest, NoPlatform, Signature, Version, Archive, Io, NotInstalled,
                               Arguments, NotDownloaded, Busy>;

  // Implicit from any of the variants, by design: `return std::unexpected(Io{...})`.
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, UpdaterError>)UpdaterError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT

  const Variant& value() const { return value_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // "invalid updater settings: {}", "the {what} must use https", "update request failed: {}",
  // "the update server answered HTTP {status} {reason}",
  // "the {what} is larger than the limit of {limit} bytes",
  // "the download ended early: received {received} of {expected} bytes",
  // "invalid release manifest: {}", "the release has no build for this platform ({target})",
  // "signature verification failed: {}", "update refused: {}", "invalid update archive: {}",
  // "io error: {}",
  // "invalid arguments: {}", "the update has not been downloaded",
  // "an update is already being installed".
  std::string to_string() const;

 private:
  Variant value_;
};

// ---- minisign signatures --------------------------------------------------------------------

// The minisign formats, verified and written with Ed25519 through libsodium. Key ids and keys
// are raw bytes as they appear in the files.
namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The two-line public-key file ("untrusted comment: ...", then the Base64 key line).
  [[nodiscard]] static std::expected<PublicKey, std::string> from_file_text(std::string_view text);
  // The settings form: the Base64 text of that two-line file.
  [[nodiscard]] static std::expected<PublicKey, std::string> from_base64_file(
      std::string_view base64);
  // "untrusted comment: minisign public key <ID>\n<key line>\n".
  std::string file_text() const;
  // The key id as minisign prints it: 16 upper-case hex digits.
  std::string key_id_hex() const;
};

// Kept unencrypted (no key derivation) in the minisign secret-key layout; the file belongs on
// the release machine only, readable by its owner.
struct SecretKey {
  KeyId key_id{};
  std::array<std::uint8_t, 64> key{};

  [[nodiscard]] static std::expected<SecretKey, std::string> from_file_text(std::string_view text);
  std::string file_text() const;
  PublicKey public_key() const;
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};
// A fresh key pair with a random key id.
KeyPair generate_key_pair();

enum class Algorithm {
  kLegacy,     // "Ed": the signature covers the file itself
  kPrehashed,  // "ED": the signature covers the BLAKE2b-512 hash of the file
};

struct Signature {
  Algorithm algorithm = Algorithm::kPrehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  // Covers `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> global_signature{};

  // The four-line .minisig text; "\r\n" line ends and a missing final line end are accepted.
  [[nodiscard]] static std::expected<Signature, std::string> parse(std::string_view text);
  std::string file_text() const;
};

// Checks that `sig` was made by `key` over `message`, and its trusted comment too. The error
// says which check failed.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                                      std::span<const std::byte> message);
// The same over the whole content of the open file `fd` (read from offset 0 with pread).
[[nodiscard]] std::expected<void, std::string> verify_file(const PublicKey& key,
                                                           const Signature& sig, int fd);
// Checks only that `sig` is `key`'s and its trusted comment is signed: what the comment says can
// be relied on before the signed file is at hand.
[[nodiscard]] std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                                      const Signature& sig);

Signature sign(const SecretKey& key, std::span<const std::byte> message, Algorithm algorithm,
               std::string trusted_comment, std::string untrusted_comment);
// Prehashed signature of the whole content of `fd`; an error text when it cannot be read.
[[nodiscard]] std::expected<Signature, std::string> sign_file(const SecretKey& key, int fd,
                                                              std::string trusted_comment,
                                                              std::string untrusted_comment);

}  // namespace minisign

// ---- Settings and release manifest ----------------------------------------------------------

inline constexpr std::string_view kPluginName = "updater";
// The platforms key of this build's archive.
inline constexpr std::string_view kTarget = "linux-x86_64";

struct UpdaterSettings {
  std::string endpoint;
  minisign::PublicKey public_key;
};

// Reads config.plugins["updater"]: exactly one endpoint (https, or http to a loopback host when
// `allow_loopback_http`) and a public key in the Base64 file form.
[[nodiscard]] std::expected<UpdaterSettings, UpdaterError> parse_settings(
    const nlohmann::ordered_json& value, bool allow_loopback_http);

struct PlatformEntry {
  std::string url;
  std::string signature;  // the .minisig text (decoded from the manifest's Base64)
};

struct ReleaseManifest {
  SemVer version;
  std::string version_text;  // as written in the manifest
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::vector<std::pair<std::string, PlatformEntry>> platforms;

  const PlatformEntry* platform(std::string_view target) const;
};

// Strict: one JSON object, no repeated keys, "version" a semantic version, "notes" and
// "pub_date" strings or null (pub_date an RFC 3339 date-time), "platforms" an object of
// {"url", "signature"} objects whose signature is Base64. Unknown keys are ignored.
[[nodiscard]] std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(
    std::string_view text);

// The trusted comment of a release's signature, "timestamp:<t>\tfile:<name>\tversion:<v>":
// the version is covered by the signature, so a release cannot be offered as another one.
// `file_name` and `version` must not contain tabs or line ends.
[[nodiscard]] std::string release_trusted_comment(std::int64_t timestamp,
                                                  std::string_view file_name,
                                                  std::string_view version);

// The version a signature's trusted comment names: the one "version:" field among its
// tab-separated fields. An error text when there is none, more than one, or it is empty. Only
// meaningful for a signature whose trusted comment has been verified.
[[nodiscard]] std::expected<std::string, std::string> signed_version(
    const minisign::Signature& sig);

// Checks that `url` is absolute https, or http to a loopback host when `allow_loopback_http`.
[[nodiscard]] std::expected<void, UpdaterError> check_url(std::string_view url,
                                                          std::string_view what,
                                                          bool allow_loopback_http);

// ---- Installation ---------------------------------------------------------------------------

struct InstallLayout {
  std::filesystem::path tree;   // the installed prefix: holds bin/<executable>
  std::string executable_name;  // e.g. "quen_lo_app"
};

// The layout of the running program: its executable's directory must be "bin" and
// the tree is that directory's parent. Fails when the program does not run from such a tree
// (a build directory, for instance), so an update never replaces anything else.
[[nodiscard]] std::expected<InstallLayout, UpdaterError> locate_running_install();

// What an archive may expand to. A release is a few files of about 100 MB; the caps sit well
// above that and still stop a small download from filling the disk beside the tree (a sparse
// entry counts by its logical size) or its inode table.
struct ArchiveLimits {
  std::uint64_t max_expanded_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_entries = 10'000;
};

// Checks `archive_fd`'s signature, extracts it into a staging directory beside the tree and
// swaps it in by rename, then removes the old tree. Refuses absolute names, "..", writing through
// symlinks, symlinks or hard links that leave the tree, symlinks whose target passes through
// another symlink, anything but files, directories and links, and an archive beyond `limits`;
// the staged tree must hold bin/<executable_name>, and every top-level entry of the installed
// tree (so a shared prefix such as /usr/local is never swapped away). On any failure before the
// swap the staging directory is removed and the tree is untouched.
[[nodiscard]] std::expected<void, UpdaterError> install_archive(
    int archive_fd, const minisign::PublicKey& key, const minisign::Signature& signature,
    const InstallLayout& layout, const ArchiveLimits& limits = {});

// ---- The plug-in ----------------------------------------------------------------------------

struct UpdaterOptions {
  // The installed tree; empty: locate_running_install() when the plug-in is made.
  std::optional<InstallLayout> layout;
  std::string target = std::string(kTarget);
  // Where downloads are kept (unlinked at once, so nothing is left behind); empty: the system's
  // temporary directory.
  std::filesystem::path download_dir;
  // Plain http to 127.0.0.0/8, ::1 and localhost; for tests against a local server.
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{30000};
  // Whole-request limit of the manifest fetch.
  std::chrono::milliseconds manifest_timeout{60000};
  // A transfer below `low_speed_limit` bytes per second for `low_speed_time` is ended.
  std::int64_t low_speed_limit = 1;
  std::chrono::seconds low_speed_time{30};
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  ArchiveLimits archive_limits;
};

// One progress message of a download.
struct Progress {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind = Kind::kStarted;
  std::optional<std::uint64_t> content_length;  // kStarted
  std::uint64_t chunk_length = 0;               // kProgress
  // {"event":"Started","data":{"contentLength":n|null}}, ...
  std::string to_json() const;
};
using ProgressSink = std::function<void(const Progress&)>;

// An update found by a check: the page holds it by resource id.
class Update;

// Finds, fetches, verifies and installs releases; the plug-in's commands are thin wrappers
// around these. Safe to share between threads.
class Updater {
 public:
  Updater(UpdaterSettings settings, SemVer current_version, UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the manifest; nullptr when its version is not newer than the current one.
  // Fails with Network, Status, TooLarge, Manifest, NoPlatform (a newer release without this
  // platform's entry), InsecureUrl (its download address), Signature (an unreadable signature
  // or trusted comment not made by the key) or Version (the signature names another version).
  [[nodiscard]] std::expected<std::shared_ptr<Update>, UpdaterError> check() const;
  // Downloads the update's archive (progress to `sink`, which may be empty) and verifies its
  // signature; the verified download then stays with the update, replacing an earlier one.
  // Fails with Signature, Network, Status, TooLarge, Truncated or Io; nothing is kept then.
  [[nodiscard]] std::expected<void, UpdaterError> download(Update& update,
                                                           const ProgressSink& sink) const;
  // Installs the update's downloaded archive (verified again from the kept file first) and
  // drops the download. Fails with NotDownloaded, Busy (another install runs), Version (the
  // signed version is not the offered one or not newer than the running one), the layout's
  // error, or install_archive's; a verified download is kept then for another try.
  [[nodiscard]] std::expected<void, UpdaterError> install(Update& update);

  const SemVer& current_version() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Update {
 public:
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;
  ~Update();

  const std::string& current_version() const { return current_version_; }
  const ReleaseManifest& release() const { return release_; }
  const PlatformEntry& entry() const { return entry_; }
  bool downloaded() const;
  // {"rid":rid,"currentVersion":"...","version":"...","date":...,"body":...}
  std::string handle_json(ResourceId rid) const;

 private:
  friend class Updater;
  Update(std::string current_version, ReleaseManifest release, PlatformEntry entry);

  struct Download;
  std::string current_version_;
  ReleaseManifest release_;
  PlatformEntry entry_;
  mutable std::mutex mutex_;    // guards download_
  std::mutex operation_mutex_;  // one download or install of this update at a time
  std::unique_ptr<Download> download_;
};

// The shell plug-in "updater". Its settings are read from the application context at the first
// command (the plug-in is registered before the context exists); bad settings fail every
// command with their error. Register one per process.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {});
  ~UpdaterPlugin() override;

  std::string_view name() const override { return kPluginName; }
  bool handle(std::string_view command, Invocation& call, App& app) override;
  std::string_view page_script() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv_shell::updater
