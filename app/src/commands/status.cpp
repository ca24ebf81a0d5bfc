#include "quen_lo_app_lib/commands/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qv_support/try.hpp"

namespace quen_lo_app_lib {

namespace {
constexpr std::string_view kThemeKey = "ui.theme";
constexpr std::array<std::string_view, 3> kThemes = {"dark", "cream", "white"};

// Every session with its jobs' counts, read in two statements however many sessions there are.
struct SessionRows {
  std::vector<qv_store::SessionRecord> sessions;
  std::vector<qv_store::SessionUploadCounts> counts;  // by session id

  // Zero counts for a session without jobs.
  qv_store::SessionUploadCounts counts_of(std::string_view id) const {
    auto it =
        std::lower_bound(counts.begin(), counts.end(), id,
                         [](const auto& c, std::string_view key) { return c.session_id < key; });
    if (it == counts.end() || it->session_id != id) return {};
    return *it;
  }
};

std::expected<std::optional<std::string>, std::string> read_theme(const qv_store::Store& store) {
  auto theme = store.setting(kThemeKey);
  if (!theme) return std::unexpected(theme.error().to_string());
  return std::move(*theme);
}

std::expected<SessionRows, std::string> read_sessions(const qv_store::Store& store) {
  auto sessions = store.list_sessions();
  if (!sessions) return std::unexpected(sessions.error().to_string());
  auto counts = store.upload_counts_by_session();
  if (!counts) return std::unexpected(counts.error().to_string());
  return SessionRows{std::move(*sessions), std::move(*counts)};
}

std::expected<std::vector<SessionSummary>, std::string> summaries_of(const qv_store::Store& store) {
  QV_TRY_ASSIGN(auto rows, read_sessions(store));
  std::vector<SessionSummary> out;
  out.reserve(rows.sessions.size());
  for (auto& row : rows.sessions) {
    const bool failed = !row.uploaded && rows.counts_of(row.id).failed > 0;
    out.push_back(SessionSummary{std::move(row.id), std::move(row.task_instruction),
                                 std::move(row.state), row.duration_ms, row.uploaded, failed});
  }
  return out;
}

}  // namespace

std::expected<qv_store::Store, std::string> open_status_store(const AppState& state) {
  auto store = qv_store::Store::open(state.db_path);
  if (!store) return std::unexpected(store.error().to_string());
  return std::move(*store);
}

std::expected<std::vector<SessionSummary>, std::string> list_sessions(const AppState& state) {
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  return summaries_of(store);
}

std::string listing_version(const std::vector<SessionSummary>& sessions) {
  // FNV-1a over every field, each text preceded by its length so that no two lists run
  // together into the same bytes.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto add_byte = [&](unsigned char b) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  };
  const auto add_number = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) add_byte(static_cast<unsigned char>(n >> (8 * i)));
  };
  const auto add_text = [&](std::string_view text) {
    add_number(text.size());
    for (char c : text) add_byte(static_cast<unsigned char>(c));
  };
  add_number(sessions.size());
  for (const auto& s : sessions) {
    add_text(s.id);
    add_text(s.task);
    add_text(s.state);
    add_number(static_cast<std::uint64_t>(s.duration_ms));
    add_byte(static_cast<unsigned char>((s.uploaded ? 1 : 0) | (s.upload_failed ? 2 : 0)));
  }
  return fmt::format("{:016x}", hash);
}

std::expected<std::shared_ptr<const SessionListing>, std::string> SessionListReader::read() {
  std::lock_guard lock(mutex_);
  auto fresh = [&]() -> std::expected<std::shared_ptr<const SessionListing>, std::string> {
    if (!store_) {
      auto opened = qv_store::Store::open(db_path_);
      if (!opened) return std::unexpected(opened.error().to_string());
      store_.emplace(std::move(*opened));
      last_.reset();
    }
    auto version = store_->data_version();
    if (!version) return std::unexpected(version.error().to_string());
    if (last_ && *version == data_version_) return last_;
    QV_TRY_ASSIGN(auto sessions, summaries_of(*store_));
    auto listing = std::make_shared<SessionListing>();
    listing->version = listing_version(sessions);
    listing->sessions = std::move(sessions);
    data_version_ = *version;
    last_ = std::move(listing);
    return last_;
  }();
  if (!fresh) {
    store_.reset();
    last_.reset();
  }
  return fresh;
}

void count_session(UploadTotals& totals, bool uploaded, std::int64_t failed,
                   std::int64_t unfinished) {
  // Unsigned arithmetic: the low 32 bits of each count, sums wrapping around.
  const auto low32 = [](std::int64_t n) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0));
  };
  if (uploaded) {
    totals.sessions_uploaded += 1;
    return;
  }
  const std::int64_t pending = unfinished - failed;  // jobs still pending or being uploaded
  if (pending > 0) totals.sessions_pending += 1;
  if (failed > 0) totals.sessions_failed += 1;
  totals.files_pending += low32(pending);
  totals.files_failed += low32(failed);
}

std::expected<UploadTotals, std::string> upload_status(const AppState& state) {
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  QV_TRY_ASSIGN(auto rows, read_sessions(store));

  UploadTotals totals;
  for (const auto& row : rows.sessions) {
    const auto counts = row.uploaded ? qv_store::SessionUploadCounts{} : rows.counts_of(row.id);
    count_session(totals, row.uploaded, counts.failed, counts.unfinished);
  }
  return totals;
}

std::expected<std::uint64_t, std::string> retry_failed_uploads(const AppState& state,
                                                               std::string_view session_id) {
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  auto changed = store.retry_failed_for_session(session_id);
  if (!changed) return std::unexpected(changed.error().to_string());
  return *changed;
}

std::expected<std::optional<std::string>, std::string> get_theme(const AppState& state) {
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  return read_theme(store);
}

std::expected<std::optional<std::string>, std::string> stored_theme(
    const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) return std::nullopt;
  auto store = qv_store::Store::open(db_path);
  if (!store) return std::unexpected(store.error().to_string());
  return read_theme(*store);
}

qv_shell::Rgb theme_surface(const std::optional<std::string>& key) {
  // The page's palette (ui/src/lib/theme.ts).
  if (key == "cream") return {0xff, 0xff, 0xf0};
  if (key == "dark") return {0x18, 0x18, 0x1d};
  return {0xff, 0xff, 0xff};
}

std::optional<std::string> initial_theme_script(const std::optional<std::string>& key) {
  // Only the three keys, which need no quoting, ever reach the script.
  if (!key || std::find(kThemes.begin(), kThemes.end(), *key) == kThemes.end()) {
    return std::nullopt;
  }
  return fmt::format("Object.defineProperty(window, '__qvTheme', {{ value: '{}' }});", *key);
}

std::expected<void, std::string> set_theme(const AppState& state, std::string_view theme) {
  if (std::find(kThemes.begin(), kThemes.end(), theme) == kThemes.end()) {
    return std::unexpected(fmt::format("unknown theme: {}", theme));
  }
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  if (auto stored = store.set_setting(kThemeKey, theme); !stored) {
    return std::unexpected(stored.error().to_string());
  }
  return {};
}

}  // namespace quen_lo_app_lib
