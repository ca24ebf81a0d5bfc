// Replacing the installed tree: verify, extract into a staging directory beside the tree, swap
// the two by rename, then drop the old tree. The tree is touched only by the swap itself.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "qv_platform/executable.hpp"
#include "qv_shell/updater.hpp"
#include "qv_support/fd.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/try.hpp"

namespace qv_shell::updater {
namespace {

namespace fs = std::filesystem;

UpdaterError io_error(std::string_view what, int errnum) {
  return UpdaterError::Io{fmt::format("{}: {}", what, qv_support::os_error_text(errnum))};
}

UpdaterError archive_error(std::string description) {
  return UpdaterError::Archive{std::move(description)};
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string libarchive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Splits `text` at "/" and drops empty and "." segments, as libarchive does before it writes an
// entry ("share/." is written as "share", "a//b" as "a/b").
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The entry's name as libarchive will write it; refuses absolute names and "..". Empty means
// the archive's root itself.
std::expected<std::string, UpdaterError> clean_name(const char* raw, std::string_view what) {
  if (raw == nullptr)
    return std::unexpected(archive_error(fmt::format("an entry has no {}", what)));
  const std::string_view name(raw);
  if (name.starts_with('/')) {
    return std::unexpected(archive_error(fmt::format("absolute {} {}", what, name)));
  }
  const auto parts = segments(name);
  if (std::ranges::find(parts, "..") != parts.end()) {
    return std::unexpected(archive_error(fmt::format("{} {} leaves the tree", what, raw)));
  }
  return join(parts);
}

// Where symbolic links may point. A link's target is resolved by its text from the link's own
// directory, which is sound only while no directory that the resolution passes through is
// itself a link ("b/.." with b -> ".." is the tree's parent, not the tree). So a target may
// pass through no link of the archive, whichever of the two comes first.
class LinkRules {
 public:
  // Judges the link `name` (a cleaned entry name) -> `target` and remembers both.
  std::expected<void, UpdaterError> add(const std::string& name, const char* target) {
    const auto refuse = [&](std::string_view why) {
      return std::unexpected(archive_error(
          fmt::format("symbolic link {} {} ({})", name, why, target != nullptr ? target : "")));
    };
    if (target == nullptr || *target == '\0' || *target == '/') {
      return refuse("points out of the tree");
    }
    if (passed_through_.contains(name)) return refuse("is passed through by another link");
    auto at = segments(name);
    at.pop_back();  // the link's directory
    std::vector<std::string> passed;
    const auto parts = segments(target);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..") {
        if (at.empty()) return refuse("points out of the tree");
        at.pop_back();
      } else {
        at.push_back(parts[i]);
      }
      // Every segment but the last is a directory the resolution passes through.
      const bool last = i + 1 == parts.size() && !std::string_view(target).ends_with('/');
      if (!last && !at.empty()) passed.push_back(join(at));
    }
    for (const auto& dir : passed) {
      if (links_.contains(dir)) return refuse("points through another link");
    }
    links_.insert(name);
    passed_through_.insert(passed.begin(), passed.end());
    return {};
  }

 private:
  std::set<std::string> links_;           // every link so far
  std::set<std::string> passed_through_;  // directories the targets so far pass through
};

// Extracts into the current directory (the staging directory of the calling thread). The
// secure flags make libarchive refuse "..", absolute names and writing through a symlink; the
// checks before each header say which entry is at fault and also keep links inside the tree.
std::expected<void, UpdaterError> extract_here(int fd, const ArchiveLimits& limits) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(io_error("cannot read the download", errno));
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (in == nullptr || out == nullptr) return std::unexpected(archive_error("out of memory"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(archive_error(libarchive_text(in.get())));
  }
  std::set<std::string> files;  // regular files so far: the only targets a hard link may have
  LinkRules links;
  std::uint64_t entries = 0;
  std::uint64_t expanded = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(in.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return std::unexpected(archive_error(libarchive_text(in.get())));
    if (++entries > limits.max_entries) {
      return std::unexpected(archive_error(
          fmt::format("it holds more than the limit of {} entries", limits.max_entries)));
    }
    // The declared size is the logical one, holes of a sparse entry included; checked before a
    // byte is written.
    const la_int64_t declared = archive_entry_size(entry);
    const auto entry_bytes = static_cast<std::uint64_t>(declared > 0 ? declared : 0);
    if (entry_bytes > limits.max_expanded_bytes - expanded) {
      return std::unexpected(archive_error(
          fmt::format("it expands to more than the limit of {} bytes", limits.max_expanded_bytes)));
    }
    expanded += entry_bytes;

    QV_TRY_ASSIGN(auto name, clean_name(archive_entry_pathname(entry), "path"));
    if (name.empty()) continue;  // the root is the staging directory itself
    const mode_t type = archive_entry_filetype(entry);
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      QV_TRY_ASSIGN(auto target, clean_name(link, "hard link target"));
      if (!files.contains(target)) {
        return std::unexpected(archive_error(fmt::format(
            "hard link {} points at {}, which is not a file of the archive", name, link)));
      }
      archive_entry_set_hardlink(entry, target.c_str());
    } else if (type == AE_IFLNK) {
      QV_TRY(links.add(name, archive_entry_symlink(entry)));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(archive_error(fmt::format(
          "{} is not a file, directory or link (devices, pipes and sockets are refused)", name)));
    }
    archive_entry_set_pathname(entry, name.c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(
          archive_error(fmt::format("{}: {}", name, libarchive_text(out.get()))));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(libarchive_text(in.get())));
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > entry_bytes) {
          return std::unexpected(
              archive_error(fmt::format("{}: data beyond the entry's size", name)));
        }
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(
              archive_error(fmt::format("{}: {}", name, libarchive_text(out.get()))));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(
          archive_error(fmt::format("{}: {}", name, libarchive_text(out.get()))));
    }
    if (type == AE_IFREG) {
      files.insert(name);
    } else {
      files.erase(name);  // replaced by a link or directory
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected(archive_error(libarchive_text(out.get())));
  }
  return {};
}

// libarchive resolves names against the current directory. That is process-wide, so the
// extraction runs on a thread of its own that unshares its file-system attributes first and
// changes only its own current directory.
std::expected<void, UpdaterError> extract_into(int archive_fd, const fs::path& staging,
                                               const ArchiveLimits& limits) {
  std::expected<void, UpdaterError> result;
  std::thread worker([&] {
    try {
      if (::unshare(CLONE_FS) != 0) {
        result = std::unexpected(io_error("cannot prepare the extraction", errno));
        return;
      }
      qv_support::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid() || ::fchdir(dir.get()) != 0) {
        result = std::unexpected(io_error("cannot enter the staging directory", errno));
        return;
      }
      result = extract_here(archive_fd, limits);
    } catch (const std::exception& e) {
      result = std::unexpected(archive_error(e.what()));
    }
  });
  worker.join();
  return result;
}

// Removes the staging directory (or, after the swap, the old tree) unless dismissed.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
      qv_support::log::get("qv_shell::updater")
          ->warn("update leftovers not removed path={} error={}", path_.string(), ec.message());
    }
  }

 private:
  fs::path path_;
};

std::expected<void, UpdaterError> check_staged(const fs::path& staging,
                                               const InstallLayout& layout) {
  const fs::path executable = staging / "bin" / layout.executable_name;
  struct stat st {};
  if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(archive_error(
        fmt::format("it does not hold the executable bin/{}", layout.executable_name)));
  }
  // The swap replaces the whole tree: anything the release lacks would be lost, which is how a
  // shared prefix (/usr/local) would lose other programs.
  std::error_code ec;
  for (fs::directory_iterator it(layout.tree, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (!fs::exists(fs::symlink_status(staging / name))) {
      return std::unexpected(archive_error(
          fmt::format("it does not hold {}, which the installed tree has; the tree is not replaced",
                      name.string())));
    }
  }
  if (ec) return std::unexpected(io_error("cannot list the installed tree", ec.value()));
  return {};
}

std::expected<void, UpdaterError> swap_in(const fs::path& staging, const fs::path& tree) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS)
    return std::unexpected(io_error("cannot swap in the update", errno));
  // File systems without an atomic exchange: move the tree aside, then the update in.
  const fs::path aside = staging.string() + ".old";
  if (::rename(tree.c_str(), aside.c_str()) != 0) {
    return std::unexpected(io_error("cannot move the installed tree aside", errno));
  }
  if (::rename(staging.c_str(), tree.c_str()) != 0) {
    const int err = errno;
    if (::rename(aside.c_str(), tree.c_str()) != 0) {
      qv_support::log::get("qv_shell::updater")
          ->error("update roll-back failed tree={} kept_at={}", tree.string(), aside.string());
    }
    return std::unexpected(io_error("cannot move the update into place", err));
  }
  // Leave the old tree where the caller removes it.
  if (::rename(aside.c_str(), staging.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

std::expected<InstallLayout, UpdaterError> locate_running_install() {
  const auto found = qv_platform::executable_path();
  if (!found) return std::unexpected(io_error("cannot find the running executable", found.error()));
  const fs::path& exe = *found;
  const fs::path bin = exe.parent_path();
  const fs::path tree = bin.parent_path();
  if (bin.filename() != "bin" || tree.empty() || tree == tree.root_path()) {
    return std::unexpected(UpdaterError::NotInstalled{exe.string()});
  }
  return InstallLayout{tree, exe.filename().string()};
}

std::expected<void, UpdaterError> install_archive(int archive_fd, const minisign::PublicKey& key,
                                                  const minisign::Signature& signature,
                                                  const InstallLayout& layout,
                                                  const ArchiveLimits& limits) {
  if (auto ok = minisign::verify_file(key, signature, archive_fd); !ok) {
    return std::unexpected(UpdaterError::Signature{ok.error()});
  }
  struct stat tree_st {};
  if (::lstat(layout.tree.c_str(), &tree_st) != 0) {
    return std::unexpected(io_error("cannot read the installed tree", errno));
  }
  if (!S_ISDIR(tree_st.st_mode)) {
    return std::unexpected(UpdaterError::Io{"the installed tree is not a directory"});
  }

  // Beside the tree, so the swap is a rename within one file system.
  std::string pattern =
      (layout.tree.parent_path() / ("." + layout.tree.filename().string() + ".update-XXXXXX"))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(io_error("cannot create the staging directory", errno));
  }
  const fs::path staging = pattern;
  RemoveOnExit cleanup(staging);  // the staging tree before the swap, the old tree after it

  if (auto ok = extract_into(archive_fd, staging, limits); !ok) return ok;
  if (auto ok = check_staged(staging, layout); !ok) return ok;
  if (::chmod(staging.c_str(), tree_st.st_mode & 07777) != 0) {
    return std::unexpected(io_error("cannot set the staging directory's mode", errno));
  }
  // The new files must be on disk before the rename makes them the application.
  {
    qv_support::UniqueFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::syncfs(dir.get()) != 0) {
      return std::unexpected(io_error("cannot flush the staged update", errno));
    }
  }
  if (auto ok = swap_in(staging, layout.tree); !ok) return ok;
  qv_support::UniqueFd parent(
      ::open(layout.tree.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) ::fsync(parent.get());
  qv_support::log::get("qv_shell::updater")->info("update installed tree={}", layout.tree.string());
  return {};
}

}  // namespace qv_shell::updater
