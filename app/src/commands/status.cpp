#include "quen_lo_app_lib/commands/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "qv_support/try.hpp"

namespace quen_lo_app_lib {

namespace {
constexpr std::string_view kThemeKey = "ui.theme";
constexpr std::array<std::string_view, 3> kThemes = {"dark", "cream", "white"};
}  // namespace

std::expected<qv_store::Store, std::string> open_status_store(const AppState& state) {
  auto store = qv_store::Store::open(state.db_path);
  if (!store) return std::unexpected(store.error().to_string());
  return std::move(*store);
}

std::expected<std::vector<SessionSummary>, std::string> list_sessions(const AppState& state) {
  QV_TRY_ASSIGN(auto store, open_status_store(state));
  auto rows = store.list_sessions();
  if (!rows) return std::unexpected(rows.error().to_string());

  std::vector<SessionSummary> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    bool failed = false;
    if (!row.uploaded) {
      auto count = store.failed_uploads_for_session(row.id);
      if (!count) return std::unexpected(count.error().to_string());
      failed = *count > 0;
    }
    out.push_back(SessionSummary{std::move(row.id), std::move(row.task_instruction),
                                 std::move(row.state), row.duration_ms, row.uploaded, failed});
  }
  return out;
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
  auto rows = store.list_sessions();
  if (!rows) return std::unexpected(rows.error().to_string());

  UploadTotals totals;
  for (const auto& row : *rows) {
    if (row.uploaded) {
      count_session(totals, true, 0, 0);
      continue;
    }
    auto failed = store.failed_uploads_for_session(row.id);
    if (!failed) return std::unexpected(failed.error().to_string());
    auto unfinished = store.unfinished_uploads_for_session(row.id);
    if (!unfinished) return std::unexpected(unfinished.error().to_string());
    count_session(totals, false, *failed, *unfinished);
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
  auto theme = store.setting(kThemeKey);
  if (!theme) return std::unexpected(theme.error().to_string());
  return std::move(*theme);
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
