// Test doubles for the sign-in's outside world: a fake issuer on 127.0.0.1 (authorise and
// token endpoints with scripted replies) and a browser stand-in that follows the
// authorisation redirect to the loopback listener.
#pragma once

#include <httplib.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_platform/url_handler.hpp"

namespace quen_lo_app_lib::auth::testing {

struct RecordedRequest {
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
  bool has_authorization = false;
};

struct ScriptedReply {
  ScriptedReply(int status, std::string body, std::string content_type = "application/json",
                std::string location = {})
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        location(std::move(location)) {}
  int status;
  std::string body;
  std::string content_type;
  std::string location;  // sent as Location when not empty
};

class FakeIssuer {
 public:
  static constexpr const char* kCode = "code-123 +/=";

  FakeIssuer();
  ~FakeIssuer();
  FakeIssuer(const FakeIssuer&) = delete;
  FakeIssuer& operator=(const FakeIssuer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // The query the authorise endpoint appends to the redirect URI. By default
  // "code=<kCode encoded>&state=<the state it received>".
  void set_redirect_query(std::function<std::string(const std::string& state)> make);
  // Replies of the token endpoint, used in order; the last one repeats.
  void push_token_reply(ScriptedReply reply);
  // Runs inside the token request, before the reply is sent.
  void on_token_request(std::function<void()> hook);

  std::vector<RecordedRequest> authorize_requests() const;
  std::vector<RecordedRequest> token_requests() const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::function<std::string(const std::string&)> redirect_query_;
  std::deque<ScriptedReply> token_replies_;
  std::function<void()> token_hook_;
  std::vector<RecordedRequest> authorize_requests_;
  std::vector<RecordedRequest> token_requests_;
};

// What the browser stand-in saw at the end of its walk.
struct BrowserVisit {
  std::string authorization_url;
  int issuer_status = 0;
  std::string location;
  int listener_status = 0;  // 0 when the listener was not reached
  std::string listener_body;
};

// A UrlHandler playing the user's browser. open() records the address and, unless told
// otherwise, follows it in a thread of its own: GET the authorisation address, then GET the
// Location it redirects to (the loopback callback).
class BrowserStandIn : public qv_platform::UrlHandler {
 public:
  enum class Mode { kFollow, kIgnore, kFail };
  explicit BrowserStandIn(Mode mode = Mode::kFollow) : mode_(mode) {}
  ~BrowserStandIn() override;

  std::expected<void, std::string> open(std::string_view url) override;

  // Waits for the walk to end and returns what it saw (nullopt when open was not called).
  std::optional<BrowserVisit> wait();
  int open_calls() const;

 private:
  Mode mode_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::thread walker_;
  BrowserVisit visit_;
};

// A base64url ID token ("header.payload.signature") whose payload is `claims_json`.
std::string make_id_token(std::string_view claims_json, bool with_signature = true);

}  // namespace quen_lo_app_lib::auth::testing
