#include "qv_support/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qv_support {
namespace {

TEST(Guarded, SerialisesWritersAcrossThreads) {
  Guarded<int> counter(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) ++**counter.lock();
    });
  }
  threads.clear();
  EXPECT_EQ(**counter.lock(), 40000);
}

TEST(Guarded, ExceptionWhileHeldPoisonsTheLock) {
  Guarded<std::string> value("before");
  try {
    auto guard = value.lock();
    **guard = "half";
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_FALSE(value.lock().has_value());
}

TEST(Guarded, GuardDestroyedDuringUnrelatedUnwindingDoesNotPoison) {
  Guarded<int> value(1);
  struct Holder {
    Guarded<int>* g;
    ~Holder() { (void)g->lock(); }  // lock taken and released while an exception is in flight
  };
  try {
    Holder h{&value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
}

}  // namespace
}  // namespace qv_support
