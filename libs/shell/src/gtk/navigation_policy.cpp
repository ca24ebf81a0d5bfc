#include "gtk/navigation_policy.hpp"

#include "origin.hpp"
#include "qv_support/log.hpp"

namespace qv_shell::gtk {

gboolean decide_navigation_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
      detail::navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    qv_support::log::get("qv_shell")->warn("navigation refused uri={}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace qv_shell::gtk
