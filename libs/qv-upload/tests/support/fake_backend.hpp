// A fake upload API and object store on 127.0.0.1 (an ephemeral port) for tests and the
// benchmark. It behaves like the real pair as far as the client can tell: the five JSON
// endpoints with bearer checks, presigned part and object addresses that expire (403 when
// stale), ETags as quoted MD5s, the 5 MiB minimum for all but the last part at completion,
// aborts; and a scripted fault queue per endpoint.
//
// Thread-safe: the server runs on its own threads; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv_upload::testing {

enum class Endpoint { kCreate, kSign, kPresign, kComplete, kAbort, kPartPut, kObjectPut };

struct Fault {
  enum class Kind {
    kStatus,       // answer `status` with `body` instead of serving the request
    kMissingEtag,  // accept a PUT but send no ETag header
    kBadEtag,      // accept a PUT with an ETag holding a control byte
    kHold,         // stop before reading the request until release_held() (or shutdown)
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body;
  // Limits a part-PUT fault to the PUT of part `n` (others pass it by).
  std::optional<std::uint32_t> part;

  static Fault status_of(int status, std::string body = {}) {
    return Fault{Kind::kStatus, status, std::move(body), std::nullopt};
  }
  static Fault missing_etag() { return Fault{Kind::kMissingEtag, 0, {}, std::nullopt}; }
  static Fault bad_etag() { return Fault{Kind::kBadEtag, 0, {}, std::nullopt}; }
  static Fault hold() { return Fault{Kind::kHold, 0, {}, std::nullopt}; }

  Fault on_part(std::uint32_t n) && {
    part = n;
    return std::move(*this);
  }
};

struct FakeOptions {
  // The bearer token the API accepts; nullopt: any request is accepted.
  std::optional<std::string> token = std::string("test-token");
  // Keep the bytes of parts and objects (tests compare them); otherwise only sizes and MD5s.
  bool keep_bytes = true;
};

// One request as the fake saw it.
struct SeenRequest {
  Endpoint endpoint{};
  std::optional<std::string> authorization;  // the Authorization header, when present
  std::string key;
  std::string upload_id;
  std::vector<std::uint32_t> part_numbers;  // create: none; sign/complete: listed; part PUT: one
  std::uint32_t parts = 0;                  // create: the declared count
  int status = 0;                           // what the fake answered
};

class FakeBackend {
 public:
  explicit FakeBackend(FakeOptions options = {});
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // The next request to `endpoint` meets `fault` (faults queue per endpoint, first in first out).
  void push_fault(Endpoint endpoint, Fault fault);
  // Every address handed out so far answers 403 from now on.
  void expire_issued_urls();
  // Forgets every upload neither completed nor aborted, as object storage does when a
  // lifecycle rule aborts old uploads: requests naming them answer 404 NoSuchUpload.
  void forget_open_uploads();
  // From now on, the first upload created for each key is forgotten as soon as it is created
  // (its reply still hands out the id and addresses).
  void forget_first_upload_of_each_key();
  // Waits until a held request is waiting; false on timeout.
  bool wait_for_held(std::chrono::milliseconds timeout);
  // Lets every held request go on (it is then served normally).
  void release_held();

  std::vector<SeenRequest> requests() const;
  std::size_t count(Endpoint endpoint) const;
  // Completed (or single-PUT) objects by key: their bytes (keep_bytes) and sizes.
  std::optional<std::string> object(const std::string& key) const;
  std::optional<std::uint64_t> object_size(const std::string& key) const;
  std::vector<std::string> object_keys() const;
  // Uploads created and neither completed nor aborted.
  std::size_t open_uploads() const;
  bool was_aborted(const std::string& upload_id) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An http address on 127.0.0.1 where nothing listens (a port that was just closed).
std::string closed_port_url();

// The quoted lower-case hex MD5 of `bytes`, as the fake's ETags.
std::string quoted_md5(const std::string& bytes);

}  // namespace qv_upload::testing
