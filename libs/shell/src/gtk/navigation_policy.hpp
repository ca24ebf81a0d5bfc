// Where a window's web view may go: the shell's own pages (detail::navigation_allowed). Every
// other navigation, and every new window a page asks for, is refused and logged.
//
// Thread-safety: main thread only (a web view's "decide-policy" handler).
#pragma once

#include <webkit2/webkit2.h>

namespace qv_shell::gtk {

// The web view's "decide-policy" handler; needs no user data. Decides every navigation and
// new-window decision (returns TRUE); leaves response decisions to WebKit (returns FALSE).
gboolean decide_navigation_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer user_data);

}  // namespace qv_shell::gtk
