// The one HTTP client of the program, over libcurl: the upload worker, sign-in and the updater
// each describe a request (method, body, headers, time-outs, redirect and address rules, reply
// cap) and turn the Outcome into their own errors and texts.
//
// What every request gets: only the address's own scheme (http or https) is spoken, redirects
// are followed only when asked and then only to https, TLS checks the peer against the system's
// roots, signals are never used, and a stalled peer ends as an error when a low-speed limit is
// set. The address is refused before anything is sent when it breaks the request's plain-http
// rule. Outcome::detail never holds the address or its query (a presigned address is a
// credential); callbacks run on the calling thread and nothing they throw unwinds through curl.
//
// One Client is one reusable connection cache: not safe for concurrent use; separate clients
// may be used on separate threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_support::http {

// Which plain-http addresses a request may go to (https is always allowed).
enum class PlainHttp {
  kAnywhere,      // http to any host
  kLoopbackOnly,  // http only to localhost, 127.0.0.0/8 or [::1]
  kNever,
};

// An address as libcurl reads it, up to its first NUL. A part it does not have is nullopt.
struct AddressParts {
  std::optional<std::string> scheme;  // lower case
  std::optional<std::string> host;    // an IPv6 literal keeps its brackets
};

// Why check_address refused an address. Each user turns it into its own error.
struct AddressRefusal {
  enum class Reason {
    kUnparsable,  // libcurl cannot parse it; `detail` is libcurl's description
    kScheme,      // neither http nor https
    kNoHost,      // http or https without a host
    kPlainHttp,   // http to a host that the PlainHttp rule does not allow
  };
  Reason reason = Reason::kUnparsable;
  AddressParts parts;  // what did parse; empty for kUnparsable
  std::string detail;
};

// The parts of `url` when a request may go there: https with a host, or http with a host that
// `rule` allows. Otherwise the first of the reasons, in the order AddressRefusal lists them.
// Safe from any thread.
[[nodiscard]] std::expected<AddressParts, AddressRefusal> check_address(std::string_view url,
                                                                        PlainHttp rule);

// check_address(url, rule) succeeds.
[[nodiscard]] bool address_allowed(std::string_view url, PlainHttp rule);

// Whether a reply's status is a success (2xx).
[[nodiscard]] constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

enum class Redirects {
  kNever,      // a 3xx reply is the answer
  kHttpsOnly,  // from an https address, up to five redirects, each to https
};

struct Request {
  enum class Method { kGet, kPost, kPut };
  Method method = Method::kGet;
  std::string_view url;
  PlainHttp plain_http = PlainHttp::kNever;
  Redirects redirects = Redirects::kNever;
  // Sent as given; each must outlive perform().
  std::vector<std::string_view> headers;
  // Dot segments of the path are sent as they are (a presigned address is signed byte for byte).
  bool path_as_is = false;

  // kPost: the body, which must outlive perform().
  std::string_view post_body;
  // kPut: a body of exactly `put_length` bytes read while sending. `put_source` fills the span and
  // returns how many bytes it wrote (0 only at the end), or nullopt to abort the request.
  // `put_rewind` starts the body again from its first byte (false when it cannot); curl asks when
  // it resends the body on a fresh connection. Both must outlive perform().
  std::uint64_t put_length = 0;
  const std::function<std::optional<std::size_t>(std::span<std::byte>)>* put_source = nullptr;
  const std::function<bool()>* put_rewind = nullptr;

  // Zero means no limit of that kind.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` ends.
  std::int64_t low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
  long receive_buffer_bytes = 0;  // 0: curl's default
  long send_buffer_bytes = 0;     // 0: curl's default

  // Largest 2xx body passed to `on_body`; the chunk that would exceed it ends the transfer with
  // Outcome::too_large (the bytes that still fit are passed first). Other replies are not capped.
  std::optional<std::uint64_t> max_reply_bytes;
  // Also end the transfer before the body when any reply declares a longer Content-Length.
  bool refuse_declared_oversize = false;

  // Each chunk of the reply body; false ends the transfer (Outcome::stopped_by_sink).
  std::function<bool(std::string_view chunk)> on_body;
  // Each header line as received, status lines of interim replies included.
  std::function<void(std::string_view line)> on_header;
};

struct Outcome {
  bool completed = false;                       // the whole exchange finished
  long status = 0;                              // of the last response; 0 when none arrived
  std::optional<std::uint64_t> content_length;  // as the last response declared it
  bool too_large = false;
  bool stopped_by_sink = false;
  bool aborted_by_source = false;  // put_source returned nullopt
  bool callback_failed = false;    // a callback threw
  bool partial = false;            // the peer closed before the declared length arrived
  // When not completed: libcurl's description, the address and its query masked.
  std::string detail;
};

// A request that could not be set up; nothing was sent.
enum class SetupError {
  kAddressRefused,  // the address breaks the request's plain-http rule or does not parse
  kOutOfMemory,
  kOptionRefused,  // libcurl refused an option (an unusable setting)
};

// libcurl could not be initialised. `detail` is libcurl's text when global initialisation failed,
// empty when only the transfer handle could not be made.
struct InitError {
  bool global = false;
  std::string detail;

  // A user's text for this failure: `prefix` followed by libcurl's text when global
  // initialisation failed, `handle_text` when only the transfer handle could not be made.
  [[nodiscard]] std::string text(std::string_view prefix, std::string_view handle_text) const;
};

class Client {
 public:
  // A new client with its own transfer handle.
  [[nodiscard]] static std::expected<Client, InitError> create();

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `request` and waits for the exchange to end. Any status is an Outcome; only a request
  // that could not be set up is an error. Reuses the connections of earlier requests.
  [[nodiscard]] std::expected<Outcome, SetupError> perform(const Request& request);

  // During perform(), from a callback: the status of the response being received (0 before
  // one arrived) and its declared Content-Length.
  long current_status() const;
  std::optional<std::uint64_t> current_content_length() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `text` with every occurrence of `secret` replaced by "<redacted>"; an empty secret changes
// nothing. For error texts that might carry a credential.
[[nodiscard]] std::string redact(std::string text, std::string_view secret);

}  // namespace qv_support::http
