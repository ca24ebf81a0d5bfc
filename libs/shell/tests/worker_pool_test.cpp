#include "worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace qv_shell::detail {
namespace {

TEST(WorkerPoolTest, GrowsSoBlockedTasksNeverHoldUpOthersAndReusesIdleThreads) {
  WorkerPool pool;
  constexpr int kTasks = 6;
  std::latch all_running(kTasks);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&, released] {
      all_running.count_down();
      released.wait();
    });
  }
  // Every task runs at once although each blocks until all of them run.
  all_running.wait();
  EXPECT_FALSE(pool.idle());
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kTasks));
  release.set_value();
  while (!pool.idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.spawn([&] { ++ran; });
  while (ran.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.threads(), static_cast<std::size_t>(kTasks));
}

TEST(WorkerPoolTest, DestructionWaitsForQueuedAndRunningTasksAndSurvivesAThrowingOne) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool;
    pool.spawn([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 20; ++i) {
      pool.spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace qv_shell::detail
