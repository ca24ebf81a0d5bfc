// release_sign keygen  --secret-key FILE --public-key FILE
//     Makes a key pair. The secret key file is created readable by its owner only and is never
//     overwritten; it belongs on the release machine, never in the repository. Prints the
//     Base64 text of the public key file: the value of the updater's "pubkey" setting.
// release_sign release --secret-key FILE --archive FILE --version V --url URL
//                      [--notes TEXT] --manifest FILE
//     Signs the archive (writing FILE.minisig beside it), with V in the signature's trusted
//     comment, and writes the release manifest that offers it as version V for linux-x86_64, to
//     be downloaded from URL. The updater installs the archive only as version V.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qv_shell/updater.hpp"
#include "qv_support/base64.hpp"

namespace {

namespace fs = std::filesystem;
namespace minisign = qv_shell::updater::minisign;

int usage() {
  std::fputs(
      "usage: release_sign keygen --secret-key FILE --public-key FILE\n"
      "       release_sign release --secret-key FILE --archive FILE --version V --url URL\n"
      "                            [--notes TEXT] --manifest FILE\n",
      stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "release_sign: %s\n", message.c_str());
  return 1;
}

std::optional<std::map<std::string, std::string>> options(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return std::nullopt;
    out[name.substr(2)] = argv[i + 1];
  }
  return out;
}

bool write_new(const fs::path& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

bool write_replace(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int keygen(const std::map<std::string, std::string>& o) {
  if (!o.contains("secret-key") || !o.contains("public-key") || o.size() != 2) return usage();
  const auto pair = minisign::generate_key_pair();
  if (!write_new(o.at("secret-key"), pair.secret_key.file_text(), 0600)) {
    return fail(fmt::format("cannot create {}: {}", o.at("secret-key"), std::strerror(errno)));
  }
  const std::string public_text = pair.public_key.file_text();
  if (!write_new(o.at("public-key"), public_text, 0644)) {
    return fail(fmt::format("cannot create {}: {}", o.at("public-key"), std::strerror(errno)));
  }
  std::printf("%s\n", qv_support::base64::encode(public_text).c_str());
  return 0;
}

int release(const std::map<std::string, std::string>& o) {
  for (const char* required : {"secret-key", "archive", "version", "url", "manifest"}) {
    if (!o.contains(required)) return usage();
  }
  // A manifest the updater would refuse breaks every installation's check: refuse it here.
  if (auto v = qv_shell::SemVer::parse(o.at("version")); !v) {
    return fail(fmt::format("--version: {}", v.error()));
  }
  if (auto ok = qv_shell::updater::check_url(o.at("url"), "download address", false); !ok) {
    return fail(ok.error().to_string());
  }
  std::ifstream key_file(o.at("secret-key"), std::ios::binary);
  if (!key_file) return fail(fmt::format("cannot read {}", o.at("secret-key")));
  const std::string key_text{std::istreambuf_iterator<char>(key_file), {}};
  auto key = minisign::SecretKey::from_file_text(key_text);
  if (!key) return fail(fmt::format("{}: {}", o.at("secret-key"), key.error()));

  const fs::path archive = o.at("archive");
  // The trusted comment's fields are tab-separated, each on the one line.
  if (archive.filename().string().find_first_of("\t\r\n") != std::string::npos) {
    return fail("the archive's name may not contain tabs or line ends");
  }
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("cannot read {}: {}", archive.string(), std::strerror(errno)));
  const std::time_t now = std::time(nullptr);
  // The version goes into the trusted comment, which the signature covers: the updater installs
  // the archive only as that version.
  auto sig = minisign::sign_file(
      *key, fd,
      qv_shell::updater::release_trusted_comment(now, archive.filename().string(), o.at("version")),
      "signature from the quen-lo release key");
  // Checked the way the updater will check it, before anything is published.
  const auto verified =
      sig ? minisign::verify_file(key->public_key(), *sig, fd) : std::expected<void, std::string>();
  ::close(fd);
  if (!sig) return fail(fmt::format("{}: {}", archive.string(), sig.error()));
  if (!verified)
    return fail(fmt::format("the new signature does not verify: {}", verified.error()));
  const std::string sig_text = sig->file_text();
  if (!write_replace(archive.string() + ".minisig", sig_text)) {
    return fail(fmt::format("cannot write {}.minisig", archive.string()));
  }

  char date[32];
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  nlohmann::ordered_json manifest;
  manifest["version"] = o.at("version");
  manifest["notes"] = o.contains("notes") ? nlohmann::ordered_json(o.at("notes")) : nullptr;
  manifest["pub_date"] = date;
  manifest["platforms"][std::string(qv_shell::updater::kTarget)] = {
      {"url", o.at("url")}, {"signature", qv_support::base64::encode(sig_text)}};
  if (!write_replace(o.at("manifest"), manifest.dump(2) + "\n")) {
    return fail(fmt::format("cannot write {}", o.at("manifest")));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const auto o = options(argc, argv);
  if (!o) return usage();
  const std::string command = argv[1];
  if (command == "keygen") return keygen(*o);
  if (command == "release") return release(*o);
  return usage();
}
