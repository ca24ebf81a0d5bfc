// The upload backend stand-in: the upload API and an object store in memory, accepting the
// issuer stand-in's access token. Prints its base address on the first line and, when stopped,
// what it received.
#include <cstdio>

#include "fake_backend.hpp"
#include "standin.hpp"

int main() {
  using namespace qv_upload::testing;
  const sigset_t stop = qv_standins::block_stop_signals();
  FakeBackend backend(FakeOptions{std::string("standin-access-token"), false});
  std::printf("%s\n", backend.base_url().c_str());
  std::fflush(stdout);
  qv_standins::wait_for_stop(stop);
  for (const auto& key : backend.object_keys()) {
    std::fprintf(stderr, "stand-in backend: received %s (%llu bytes)\n", key.c_str(),
                 static_cast<unsigned long long>(backend.object_size(key).value_or(0)));
  }
  return 0;
}
