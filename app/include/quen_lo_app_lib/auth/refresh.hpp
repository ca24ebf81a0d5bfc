// The background token refresh: a thread that checks the stored token set at once and then
// every minute, and when the access token ends within five minutes asks the issuer for new
// tokens with the refresh-token grant, stores them and puts the new access token into the
// shared cell. Failures are logged (target quen_lo_app_lib::auth) and retried at the next
// check; only the shutdown signal ends the thread. No token is ever logged.
//
// Thread-safety: spawn_refresh may be called from any thread; the thread it starts owns
// everything it was given. maybe_refresh and refresh may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quen_lo_app_lib/auth/token_store.hpp"
#include "quen_lo_app_lib/token_cell.hpp"
#include "qv_auth/token_set.hpp"
#include "qv_support/watch.hpp"

namespace quen_lo_app_lib::auth {

inline constexpr std::string_view kRefreshThreadName = "qv-token-refresh";
inline constexpr std::chrono::seconds kRefreshPeriod{60};
inline constexpr std::uint64_t kRefreshMarginSeconds = 300;

// What the refresh reaches outside itself; tests replace parts of it.
struct RefreshEnvironment {
  TokenStore* token_store = nullptr;  // null: the system's token store
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds period = kRefreshPeriod;

  static RefreshEnvironment system();
};

// Whether `set` should be refreshed at `now_unix` (seconds): it has a lifetime and
// now + 300 reaches obtained_at + expires_in (sums saturate instead of wrapping).
bool refresh_due(const qv_auth::TokenSet& set, std::uint64_t now_unix);

// One refresh-token request and, on success, the write of the new set. Returns the new
// access token, or one of: the HTTP client's build text, "token refresh: {}",
// "token refresh failed: {status} ({code})", "token decode: {}",
// "refresh superseded (signed out or re-authenticated)", the token store's texts.
// When `cell` is given, the new access token is put there under the token store's lock,
// so a sign-out that ran meanwhile cannot be undone.
[[nodiscard]] std::expected<std::string, std::string> refresh(std::string_view issuer,
                                                              std::string_view refresh_token);
[[nodiscard]] std::expected<std::string, std::string> refresh(std::string_view issuer,
                                                              std::string_view refresh_token,
                                                              const RefreshEnvironment& env,
                                                              AccessTokenCell* cell);

// One check: loads the set, refreshes it when due, updates `cell`, logs the outcome.
void maybe_refresh(std::string_view issuer, AccessTokenCell& cell);
void maybe_refresh(std::string_view issuer, AccessTokenCell& cell, const RefreshEnvironment& env);

// The running refresh thread. The thread ends when the shutdown value turns true or its
// sender is gone. The destructor joins it, so an owner that must not wait calls detach().
class [[nodiscard]] RefreshThread {
 public:
  explicit RefreshThread(std::thread thread) : thread_(std::move(thread)) {}
  RefreshThread(RefreshThread&&) noexcept = default;
  RefreshThread& operator=(RefreshThread&&) = delete;
  RefreshThread(const RefreshThread&) = delete;
  RefreshThread& operator=(const RefreshThread&) = delete;
  ~RefreshThread() {
    if (thread_.joinable()) thread_.join();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Lets the thread run on unowned until shutdown (the shell never waits for it).
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
};

// Starts the thread "qv-token-refresh" (the name is cut to the system's 15 characters). Its
// first check runs at once, then one every period. Fails with the system's error text when
// the thread cannot be created; nothing runs then.
[[nodiscard]] std::expected<RefreshThread, std::string> spawn_refresh(
    std::string issuer, std::shared_ptr<AccessTokenCell> cell,
    qv_support::WatchReceiver<bool> shutdown);
[[nodiscard]] std::expected<RefreshThread, std::string> spawn_refresh(
    std::string issuer, std::shared_ptr<AccessTokenCell> cell,
    qv_support::WatchReceiver<bool> shutdown, RefreshEnvironment env);

}  // namespace quen_lo_app_lib::auth
