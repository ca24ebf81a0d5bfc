// Helper process of the concurrency test: claims jobs of one session from the shared
// database file until all `total` are done. Prints "ready" once the store is open, then
// each claimed id on its own line. Exit status: 0 done, 1 usage, 2 store error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "claim_loop.hpp"
#include "qv_store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  auto store = qv_store::Store::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string error = qv_store::testing::claim_until_done(
      *store, argv[2], static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)),
      [](std::int64_t id) {
        std::printf("%lld\n", static_cast<long long>(id));
        std::fflush(stdout);
      });
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  return 0;
}
