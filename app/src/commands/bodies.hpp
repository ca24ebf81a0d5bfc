// The bodies of the sign-in, window, link, permission and application-information commands
// (those of the recording and status commands are public: commands/recording.hpp, status.hpp).
#pragma once

#include <string_view>

#include "call.hpp"
#include "qv_shell/window.hpp"

namespace quen_lo_app_lib::commands::detail {

// The largest window extent passed on when the window's work area is unknown.
inline constexpr double kMaxWindowExtent = 16384;

// Reads the sign-in cache only: the profile, or null when signed out; "auth cache poisoned".
[[nodiscard]] Result auth_status(AppState& state);
// Deletes the stored tokens (under the token store's lock, which a refresh also writes under, so
// a refresh in flight cannot bring them back), then forgets the user and empties the token cell.
// A poisoned cache or cell keeps its value. Errors: the token store's "keychain: {}" and
// "clear token: {}", nothing changed then.
[[nodiscard]] Result logout(AppState& state, auth::TokenStore& token_store);

[[nodiscard]] Result close_window(qv_shell::Window& window);
// Refuses a size that is not finite or not above 0; clamps the rest to the work area.
[[nodiscard]] Result resize_window(qv_shell::Window& window, double width, double height);
[[nodiscard]] Result open_url(const ResolvedServices& services, std::string_view url);
[[nodiscard]] Result permission_status(const ResolvedServices& services);
[[nodiscard]] Result request_permission(const ResolvedServices& services, std::string_view kind);
[[nodiscard]] Result open_permission_settings(const ResolvedServices& services,
                                              std::string_view kind);
[[nodiscard]] Result app_info();

}  // namespace quen_lo_app_lib::commands::detail
