#include "quen_lo_app_lib/auth/refresh.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <system_error>

#include "quen_lo_app_lib/auth/http.hpp"
#include "quen_lo_app_lib/auth/oauth.hpp"
#include "qv_support/log.hpp"
#include "qv_support/os_error.hpp"
#include "qv_support/thread_name.hpp"
#include "qv_support/try.hpp"

namespace quen_lo_app_lib::auth {
namespace {

constexpr std::string_view kLogTarget = "quen_lo_app_lib::auth";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

TokenStore& store_of(const RefreshEnvironment& env) {
  return env.token_store != nullptr ? *env.token_store : system_token_store();
}

std::string refresh_form(std::string_view refresh_token) {
  return fmt::format("grant_type=refresh_token&refresh_token={}&client_id={}&resource={}",
                     urlencode(refresh_token), urlencode(kClientId), urlencode(kResourceIndicator));
}

void run_loop(const std::string& issuer, AccessTokenCell& cell,
              qv_support::WatchReceiver<bool>& shutdown, const RefreshEnvironment& env) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now();  // the first check is due at once
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      // While catching up on missed ticks, a shutdown that arrived meanwhile still wins.
      if (shutdown.current()) return;
      maybe_refresh(issuer, cell, env);
      // Missed ticks are caught up one after another, like a periodic timer in burst mode.
      next_tick += env.period;
      continue;
    }
    switch (shutdown.wait_changed_for(next_tick - now)) {
      case qv_support::WatchWait::kTimedOut:
        break;
      case qv_support::WatchWait::kClosed:
        return;
      case qv_support::WatchWait::kChanged:
        if (shutdown.current()) return;
        break;
    }
  }
}

}  // namespace

RefreshEnvironment RefreshEnvironment::system() {
  RefreshEnvironment env;
  env.token_store = &system_token_store();
  return env;
}

bool refresh_due(const qv_auth::TokenSet& set, std::uint64_t now_unix) {
  if (set.expires_in == 0) return false;
  const std::uint64_t horizon = saturating_add(now_unix, kRefreshMarginSeconds);
  const std::uint64_t deadline = saturating_add(set.obtained_at_unix, set.expires_in);
  return horizon >= deadline;
}

std::expected<std::string, std::string> refresh(std::string_view issuer,
                                                std::string_view refresh_token) {
  return refresh(issuer, refresh_token, RefreshEnvironment::system(), nullptr);
}

std::expected<std::string, std::string> refresh(std::string_view issuer,
                                                std::string_view refresh_token,
                                                const RefreshEnvironment& env,
                                                AccessTokenCell* cell) {
  QV_TRY_ASSIGN(auto client, oauth_http_client());
  const std::string url = std::string(strip_trailing_slashes(issuer)) + std::string(kTokenPath);

  QV_TRY_ASSIGN(auto resp,
                request_tokens(client, url, refresh_form(refresh_token), "token refresh"));

  qv_auth::TokenSet next{resp.access_token,
                         resp.refresh_token ? resp.refresh_token : std::string(refresh_token),
                         resp.expires_in.value_or(0), unix_seconds(env.clock())};
  QV_TRY_ASSIGN(auto replaced, store_of(env).store_if_current(refresh_token, next, cell));
  if (replaced == TokenStore::Replaced::kSuperseded) {
    return std::unexpected(std::string("refresh superseded (signed out or re-authenticated)"));
  }
  return std::move(next.access_token);
}

void maybe_refresh(std::string_view issuer, AccessTokenCell& cell) {
  maybe_refresh(issuer, cell, RefreshEnvironment::system());
}

void maybe_refresh(std::string_view issuer, AccessTokenCell& cell, const RefreshEnvironment& env) {
  const auto log = qv_support::log::get(kLogTarget);
  TokenStore& store = store_of(env);
  const auto set = store.load();
  if (!set || !refresh_due(*set, unix_seconds(env.clock()))) return;
  if (!set->refresh_token) {
    log->warn("access token near expiry but no refresh token stored; cannot refresh");
    return;
  }
  auto refreshed = refresh(issuer, *set->refresh_token, env, &cell);
  if (refreshed) {
    log->info("refreshed access token");
    return;
  }
  log->warn("token refresh failed error={}", refreshed.error());
  store.empty_cell_if_signed_out(cell);
}

std::expected<RefreshThread, std::string> spawn_refresh(std::string issuer,
                                                        std::shared_ptr<AccessTokenCell> cell,
                                                        qv_support::WatchReceiver<bool> shutdown) {
  return spawn_refresh(std::move(issuer), std::move(cell), std::move(shutdown),
                       RefreshEnvironment::system());
}

std::expected<RefreshThread, std::string> spawn_refresh(std::string issuer,
                                                        std::shared_ptr<AccessTokenCell> cell,
                                                        qv_support::WatchReceiver<bool> shutdown,
                                                        RefreshEnvironment env) {
  try {
    std::thread thread([issuer = std::move(issuer), cell = std::move(cell),
                        shutdown = std::move(shutdown), env = std::move(env)]() mutable {
      qv_support::set_thread_name(kRefreshThreadName);
      try {
        run_loop(issuer, *cell, shutdown, env);
      } catch (const std::exception& e) {
        qv_support::log::get(kLogTarget)->error("token-refresh thread failed error={}", e.what());
      } catch (...) {
        qv_support::log::get(kLogTarget)->error("token-refresh thread failed error={}", "unknown");
      }
    });
    return RefreshThread(std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(qv_support::os_error_text(e.code().value()));
  }
}

}  // namespace quen_lo_app_lib::auth
