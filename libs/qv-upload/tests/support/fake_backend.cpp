#include "fake_backend.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

namespace qv_upload::testing {
namespace {

constexpr std::uint64_t kMinPart = 5 * 1024 * 1024;
constexpr std::int64_t kUrlTtlMs = 15 * 60 * 1000;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const char* data, std::size_t len) { EVP_DigestUpdate(ctx_, data, len); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct StoredPart {
  std::string md5;  // unquoted
  std::uint64_t size = 0;
  std::string bytes;
};

struct Upload {
  std::string key;
  std::uint32_t parts = 0;
  std::map<std::uint32_t, StoredPart> stored;
  bool aborted = false;
  bool completed = false;
};

struct Signature {
  std::string upload_id;  // empty for a single-object address
  std::uint32_t part = 0;
  std::string key;  // single-object address
  std::int64_t expires_ms = 0;
  bool revoked = false;
};

struct StoredObject {
  std::uint64_t size = 0;
  std::string bytes;
};

}  // namespace

struct FakeBackend::State {
  FakeOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable held_changed;
  int held_waiting = 0;
  std::uint64_t release_generation = 0;
  bool stopping = false;

  std::map<Endpoint, std::deque<Fault>> faults;
  std::map<std::string, Upload> uploads;
  std::map<std::string, Signature> signatures;
  std::map<std::string, StoredObject> objects;
  bool forget_first_uploads = false;
  std::set<std::string> keys_forgotten_once;
  std::vector<SeenRequest> seen;
  std::uint64_t next_id = 1;
  std::mt19937_64 rng{std::random_device{}()};

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }

  std::string new_signature(Signature sig) {
    const std::string token = fmt::format("{:016x}{:016x}", rng(), rng());
    sig.expires_ms = wall_ms() + kUrlTtlMs;
    const auto expires = sig.expires_ms;
    signatures.emplace(token, std::move(sig));
    return fmt::format("X-Sig={}&X-Expires={}", token, expires);
  }
  std::string part_url(const std::string& upload_id, std::uint32_t part) {
    return fmt::format("{}/s3/part/{}/{}?{}", base(), upload_id, part,
                       new_signature({upload_id, part, {}, 0, false}));
  }

  std::optional<Fault> take_fault(Endpoint endpoint, std::uint32_t part = 0) {
    auto& queue = faults[endpoint];
    const auto it = std::find_if(queue.begin(), queue.end(),
                                 [&](const Fault& f) { return !f.part || *f.part == part; });
    if (it == queue.end()) return std::nullopt;
    Fault f = std::move(*it);
    queue.erase(it);
    return f;
  }

  // Blocks the calling server thread until release_held() or shutdown.
  void hold(std::unique_lock<std::mutex>& lock) {
    const auto generation = release_generation;
    ++held_waiting;
    held_changed.notify_all();
    held_changed.wait(lock, [&] { return stopping || release_generation != generation; });
    --held_waiting;
  }

  bool authorised(const httplib::Request& req) const {
    if (!options.token) return true;
    return req.has_header("Authorization") &&
           req.get_header_value("Authorization") == "Bearer " + *options.token;
  }
};

namespace {

std::optional<std::string> auth_of(const httplib::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  return req.get_header_value("Authorization");
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The upload a request names by key and upload id (both noted in `seen`); null, with a 404
// reply written, when there is none or `gone` says it is over.
template <typename Gone>
Upload* upload_of(std::map<std::string, Upload>& uploads, const nlohmann::json& body,
                  httplib::Response& res, SeenRequest& seen, Gone gone) {
  seen.key = body.value("key", "");
  seen.upload_id = body.value("upload_id", "");
  const auto it = uploads.find(seen.upload_id);
  if (it == uploads.end() || gone(it->second)) {
    reply_json(res, 404, {{"error", "NoSuchUpload"}});
    return nullptr;
  }
  return &it->second;
}

void reply_error(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content(fmt::format("<Error><Code>{}</Code></Error>", code), "application/xml");
}

}  // namespace

FakeBackend::FakeBackend(FakeOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  State& s = *state_;

  // The five API endpoints share their preamble: fault queue, bearer check, JSON body.
  const auto api = [&s](Endpoint endpoint, auto&& serve) {
    return [&s, endpoint, serve](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(s.mutex);
      SeenRequest seen{endpoint, auth_of(req), {}, {}, {}, 0, 0};
      if (auto fault = s.take_fault(endpoint)) {
        if (fault->kind == Fault::Kind::kHold) {
          s.hold(lock);
        } else {
          res.status = fault->status;
          res.set_content(fault->body, "text/plain");
          seen.status = fault->status;
          s.seen.push_back(std::move(seen));
          return;
        }
      }
      if (!s.authorised(req)) {
        reply_json(res, 401, {{"error", "unauthorized"}});
        seen.status = 401;
        s.seen.push_back(std::move(seen));
        return;
      }
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        reply_json(res, 400, {{"error", "bad json"}});
        seen.status = 400;
      } else {
        serve(body, res, seen);
        seen.status = res.status;
      }
      s.seen.push_back(std::move(seen));
    };
  };

  s.server.Post("/v1/uploads",
                api(Endpoint::kCreate, [&s](const nlohmann::json& body, httplib::Response& res,
                                            SeenRequest& seen) {
                  seen.key = body.value("key", "");
                  seen.parts = body.value("parts", 0u);
                  const std::string id = fmt::format("upload-{}", s.next_id++);
                  if (!s.forget_first_uploads || !s.keys_forgotten_once.insert(seen.key).second) {
                    s.uploads[id] = Upload{seen.key, seen.parts, {}, false, false};
                  }
                  seen.upload_id = id;
                  nlohmann::json urls = nlohmann::json::array();
                  for (std::uint32_t n = 1; n <= seen.parts; ++n) urls.push_back(s.part_url(id, n));
                  // Key order differs from the record's on purpose: readers must not depend on
                  // it.
                  reply_json(res, 200, {{"part_urls", urls}, {"upload_id", id}});
                }));

  s.server.Post("/v1/uploads/parts",
                api(Endpoint::kSign, [&s](const nlohmann::json& body, httplib::Response& res,
                                          SeenRequest& seen) {
                  seen.part_numbers = body.value("part_numbers", std::vector<std::uint32_t>{});
                  const auto over = [](const Upload& up) { return up.aborted || up.completed; };
                  if (upload_of(s.uploads, body, res, seen, over) == nullptr) return;
                  nlohmann::json parts = nlohmann::json::array();
                  for (const auto n : seen.part_numbers) {
                    parts.push_back({{"part_number", n}, {"url", s.part_url(seen.upload_id, n)}});
                  }
                  reply_json(res, 200, {{"parts", parts}});
                }));

  s.server.Post("/v1/uploads/put",
                api(Endpoint::kPresign, [&s](const nlohmann::json& body, httplib::Response& res,
                                             SeenRequest& seen) {
                  seen.key = body.value("key", "");
                  const std::string query = s.new_signature({{}, 0, seen.key, 0, false});
                  reply_json(res, 200, {{"url", fmt::format("{}/s3/object?{}", s.base(), query)}});
                }));

  s.server.Post("/v1/uploads/complete",
                api(Endpoint::kComplete,
                    [&s](const nlohmann::json& body, httplib::Response& res, SeenRequest& seen) {
                      Upload* found = upload_of(s.uploads, body, res, seen,
                                                [](const Upload& up) { return up.aborted; });
                      if (found == nullptr) return;
                      Upload& up = *found;
                      const auto& parts = body.value("parts", nlohmann::json::array());
                      if (parts.empty()) {
                        reply_json(res, 400, {{"error", "MalformedXML"}});
                        return;
                      }
                      std::uint32_t previous = 0;
                      for (std::size_t i = 0; i < parts.size(); ++i) {
                        const std::uint32_t n = parts[i].value("part_number", 0u);
                        const std::string etag = parts[i].value("etag", "");
                        seen.part_numbers.push_back(n);
                        const auto stored = up.stored.find(n);
                        if (n <= previous) {
                          reply_json(res, 400, {{"error", "InvalidPartOrder"}});
                          return;
                        }
                        previous = n;
                        if (stored == up.stored.end() || stored->second.md5 != etag) {
                          reply_json(res, 400, {{"error", "InvalidPart"}});
                          return;
                        }
                        if (i + 1 < parts.size() && stored->second.size < kMinPart) {
                          reply_json(res, 400, {{"error", "EntityTooSmall"}});
                          return;
                        }
                      }
                      StoredObject object;
                      for (const auto& p : parts) {
                        const auto& stored = up.stored[p.value("part_number", 0u)];
                        object.size += stored.size;
                        object.bytes += stored.bytes;
                      }
                      s.objects[up.key] = std::move(object);
                      up.completed = true;
                      reply_json(res, 200, {{"location", up.key}});
                    }));

  s.server.Post(
      "/v1/uploads/abort", api(Endpoint::kAbort, [&s](const nlohmann::json& body,
                                                      httplib::Response& res, SeenRequest& seen) {
        Upload* up = upload_of(s.uploads, body, res, seen, [](const Upload&) { return false; });
        if (up == nullptr) return;
        up->aborted = true;
        up->stored.clear();
        res.status = 204;
      }));

  // Object storage: presigned PUTs, read as a stream so a large body never sits in memory.
  const auto put = [&s](Endpoint endpoint) {
    return [&s, endpoint](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) {
      std::unique_lock lock(s.mutex);
      SeenRequest seen{endpoint, auth_of(req), {}, {}, {}, 0, 0};
      const std::uint32_t part = endpoint == Endpoint::kPartPut
                                     ? static_cast<std::uint32_t>(std::stoul(req.matches[2]))
                                     : 0;
      std::optional<Fault> fault = s.take_fault(endpoint, part);
      if (fault && fault->kind == Fault::Kind::kHold) {
        s.hold(lock);
        fault.reset();
      }
      const auto sig = s.signatures.find(req.get_param_value("X-Sig"));
      const bool signed_ok =
          sig != s.signatures.end() && !sig->second.revoked && sig->second.expires_ms > wall_ms() &&
          std::to_string(sig->second.expires_ms) == req.get_param_value("X-Expires");
      Upload* upload = nullptr;
      std::string key;
      if (signed_ok && endpoint == Endpoint::kPartPut) {
        const bool matches =
            sig->second.upload_id == req.matches[1].str() && sig->second.part == part;
        const auto it = s.uploads.find(req.matches[1].str());
        if (matches && it != s.uploads.end()) upload = &it->second;
        seen.upload_id = req.matches[1].str();
        seen.part_numbers = {part};
        if (!matches) {
          reply_error(res, 403, "SignatureDoesNotMatch");
        } else if (upload == nullptr || upload->aborted || upload->completed) {
          reply_error(res, 404, "NoSuchUpload");
        }
      } else if (signed_ok) {
        key = sig->second.key;
        seen.key = key;
      } else {
        reply_error(res, 403, "AccessDenied");
      }
      if (res.status == -1 && fault && fault->kind == Fault::Kind::kStatus) {
        res.status = fault->status;
        res.set_content(fault->body, "application/xml");
      }
      if (res.status != -1) {
        seen.status = res.status;
        s.seen.push_back(std::move(seen));
        lock.unlock();
        // Drain the refused body so the connection stays in step for its next request.
        read([](const char*, std::size_t) { return true; });
        return;
      }
      // Read without the lock: a large body takes a while, and tests watch the fake meanwhile.
      lock.unlock();
      Md5 md5;
      StoredPart stored;
      const bool whole = read([&](const char* data, std::size_t len) {
        md5.update(data, len);
        stored.size += len;
        if (s.options.keep_bytes) stored.bytes.append(data, len);
        return true;
      });
      stored.md5 = md5.hex();
      lock.lock();
      if (!whole) {
        // The client went away mid-body: like object storage, keep nothing.
        seen.status = 499;
        s.seen.push_back(std::move(seen));
        return;
      }
      res.status = 200;
      if (!fault) {
        res.set_header("ETag", fmt::format("\"{}\"", stored.md5));
      } else if (fault->kind == Fault::Kind::kBadEtag) {
        res.set_header("ETag", "\"abc\x01\"");
      }
      if (upload != nullptr && !upload->aborted) {
        upload->stored[part] = std::move(stored);
      } else if (upload == nullptr) {
        s.objects[key] = StoredObject{stored.size, std::move(stored.bytes)};
      }
      seen.status = 200;
      s.seen.push_back(std::move(seen));
    };
  };
  s.server.Put(R"(/s3/part/([^/]+)/(\d+))", put(Endpoint::kPartPut));
  s.server.Put("/s3/object", put(Endpoint::kObjectPut));

  // Without this, replies written in two pieces wait out the peer's delayed ACK (40 ms each).
  s.server.set_tcp_nodelay(true);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->held_changed.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeBackend::base_url() const { return state_->base(); }

void FakeBackend::push_fault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[endpoint].push_back(std::move(fault));
}

void FakeBackend::expire_issued_urls() {
  std::lock_guard lock(state_->mutex);
  for (auto& [token, sig] : state_->signatures) sig.revoked = true;
}

void FakeBackend::forget_open_uploads() {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->uploads,
                [](const auto& entry) { return !entry.second.aborted && !entry.second.completed; });
}

void FakeBackend::forget_first_upload_of_each_key() {
  std::lock_guard lock(state_->mutex);
  state_->forget_first_uploads = true;
}

bool FakeBackend::wait_for_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->held_changed.wait_for(lock, timeout, [&] { return state_->held_waiting > 0; });
}

void FakeBackend::release_held() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->release_generation;
  }
  state_->held_changed.notify_all();
}

std::vector<SeenRequest> FakeBackend::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::size_t FakeBackend::count(Endpoint endpoint) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->seen.begin(), state_->seen.end(),
                    [&](const SeenRequest& r) { return r.endpoint == endpoint; }));
}

std::optional<std::string> FakeBackend::object(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second.bytes;
}

std::optional<std::uint64_t> FakeBackend::object_size(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second.size;
}

std::vector<std::string> FakeBackend::object_keys() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> keys;
  for (const auto& [key, object] : state_->objects) keys.push_back(key);
  return keys;
}

std::size_t FakeBackend::open_uploads() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(
      state_->uploads.begin(), state_->uploads.end(),
      [](const auto& entry) { return !entry.second.aborted && !entry.second.completed; }));
}

bool FakeBackend::was_aborted(const std::string& upload_id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->uploads.find(upload_id);
  return it != state_->uploads.end() && it->second.aborted;
}

std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening, then closed: connections are refused
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

std::string quoted_md5(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return fmt::format("\"{}\"", md5.hex());
}

}  // namespace qv_upload::testing
