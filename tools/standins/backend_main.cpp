// The upload backend stand-in: the upload API and an object store in memory, accepting the
// issuer stand-in's access token. Prints its base address on the first line and, when stopped,
// what it received. With QV_STANDIN_FORGET_UPLOADS=1 it forgets the first multipart upload of
// each key as soon as it has created it, as object storage does once a lifecycle rule aborted
// an upload, so the client has to start that upload again.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fake_backend.hpp"
#include "standin.hpp"

int main() {
  using namespace qv_upload::testing;
  const sigset_t stop = qv_standins::block_stop_signals();
  FakeBackend backend(FakeOptions{std::string("standin-access-token"), false});
  if (const char* forget = std::getenv("QV_STANDIN_FORGET_UPLOADS");
      forget != nullptr && std::string_view(forget) == "1") {
    backend.forget_first_upload_of_each_key();
  }
  std::printf("%s\n", backend.base_url().c_str());
  std::fflush(stdout);
  qv_standins::wait_for_stop(stop);
  for (const auto& key : backend.object_keys()) {
    std::fprintf(stderr, "stand-in backend: received %s (%llu bytes)\n", key.c_str(),
                 static_cast<unsigned long long>(backend.object_size(key).value_or(0)));
  }
  return 0;
}
