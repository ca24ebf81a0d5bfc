#include "fake_issuer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quen_lo_app_lib/auth/oauth.hpp"
#include "qv_support/base64.hpp"

namespace quen_lo_app_lib::auth::testing {
namespace {

RecordedRequest record(const httplib::Request& req) {
  return RecordedRequest{req.target, req.body, req.get_header_value("Content-Type"),
                         req.has_header("Authorization")};
}

struct RawReply {
  int status = 0;
  std::string location;
  std::string body;
};

// A GET written by hand, so the address and the Location header travel byte for byte the
// way a browser sends and reads them (the HTTP library decodes Location values).
std::optional<RawReply> raw_get(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const std::size_t slash = url.find('/');
  const std::string_view host_port = url.substr(0, slash);
  const std::string target(slash == std::string_view::npos ? "/" : url.substr(slash));
  const std::size_t colon = host_port.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const int port = std::stoi(std::string(host_port.substr(colon + 1)));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(host_port) +
                              "\r\nUser-Agent: qv-browser-stand-in\r\nAccept: text/html\r\n"
                              "Connection: close\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<std::size_t>(n));
  close(fd);

  RawReply reply;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return std::nullopt;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.body = raw.substr(head_end + 4);
  const std::string head = raw.substr(0, head_end + 2);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    if (next == std::string::npos) break;
    const std::string line = head.substr(at + 2, next - at - 2);
    if (line.size() > 10 && strncasecmp(line.c_str(), "Location: ", 10) == 0)
      reply.location = line.substr(10);
    at = next;
  }
  return reply;
}

}  // namespace

FakeIssuer::FakeIssuer() {
  redirect_query_ = [](const std::string& state) {
    return "code=" + urlencode(kCode) + "&state=" + urlencode(state);
  };
  server_.Get("/api/auth/oauth2/authorize",
              [this](const httplib::Request& req, httplib::Response& res) {
                std::function<std::string(const std::string&)> make;
                {
                  std::lock_guard lock(mutex_);
                  authorize_requests_.push_back(record(req));
                  make = redirect_query_;
                }
                const std::string redirect = req.get_param_value("redirect_uri");
                res.status = 302;
                res.set_header("Location", redirect + "?" + make(req.get_param_value("state")));
              });
  server_.Post("/api/auth/oauth2/token",
               [this](const httplib::Request& req, httplib::Response& res) {
                 std::function<void()> hook;
                 ScriptedReply reply{500, "{\"error\":\"no_reply_scripted\"}"};
                 {
                   std::lock_guard lock(mutex_);
                   token_requests_.push_back(record(req));
                   hook = token_hook_;
                   if (!token_replies_.empty()) {
                     reply = token_replies_.front();
                     if (token_replies_.size() > 1) token_replies_.pop_front();
                   }
                 }
                 if (hook) hook();
                 res.status = reply.status;
                 if (!reply.location.empty()) res.set_header("Location", reply.location);
                 res.set_content(reply.body, reply.content_type.c_str());
               });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIssuer::~FakeIssuer() {
  server_.stop();
  thread_.join();
}

std::string FakeIssuer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeIssuer::set_redirect_query(std::function<std::string(const std::string&)> make) {
  std::lock_guard lock(mutex_);
  redirect_query_ = std::move(make);
}

void FakeIssuer::push_token_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  token_replies_.push_back(std::move(reply));
}

void FakeIssuer::on_token_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  token_hook_ = std::move(hook);
}

std::vector<RecordedRequest> FakeIssuer::authorize_requests() const {
  std::lock_guard lock(mutex_);
  return authorize_requests_;
}

std::vector<RecordedRequest> FakeIssuer::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

BrowserStandIn::~BrowserStandIn() {
  if (walker_.joinable()) walker_.join();
}

std::expected<void, std::string> BrowserStandIn::open(std::string_view url) {
  std::lock_guard lock(mutex_);
  ++calls_;
  visit_.authorization_url = std::string(url);
  if (mode_ == Mode::kFail)
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  if (mode_ == Mode::kIgnore) return {};
  walker_ = std::thread([this, url = std::string(url)] {
    BrowserVisit seen;
    if (auto to_issuer = raw_get(url)) {
      seen.issuer_status = to_issuer->status;
      seen.location = to_issuer->location;
      if (auto to_listener = raw_get(seen.location)) {
        seen.listener_status = to_listener->status;
        seen.listener_body = to_listener->body;
      }
    }
    std::lock_guard inner(mutex_);
    seen.authorization_url = visit_.authorization_url;
    visit_ = std::move(seen);
  });
  return {};
}

std::optional<BrowserVisit> BrowserStandIn::wait() {
  if (walker_.joinable()) walker_.join();
  std::lock_guard lock(mutex_);
  if (calls_ == 0) return std::nullopt;
  return visit_;
}

int BrowserStandIn::open_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string make_id_token(std::string_view claims_json, bool with_signature) {
  std::string token = qv_support::base64::encode_url(R"({"alg":"RS256","typ":"JWT"})") + "." +
                      qv_support::base64::encode_url(claims_json);
  if (with_signature) token += ".c2lnbmF0dXJl";
  return token;
}

}  // namespace quen_lo_app_lib::auth::testing
