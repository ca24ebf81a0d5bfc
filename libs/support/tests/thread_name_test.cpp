#include "qv_support/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace qv_support {
namespace {

TEST(ThreadName, NamesAreCutToFifteenBytesWithoutSplittingACharacter) {
  struct Case {
    std::string_view name;
    std::string_view kept;
  };
  const Case cases[] = {
      {"qv-shell-worker", "qv-shell-worker"},
      {"qv-upload-worker", "qv-upload-worke"},
      {"short", "short"},
      {"abcdefghijklmn\u00e9x", "abcdefghijklmn"},  // the é would straddle byte 15
  };
  for (const auto& c : cases) {
    std::string got;
    std::thread([&] {
      set_thread_name(c.name);
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      got = buffer;
    }).join();
    EXPECT_EQ(got, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace qv_support
