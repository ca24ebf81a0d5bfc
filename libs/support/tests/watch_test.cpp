#include "qv_support/watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv_support {
namespace {

using namespace std::chrono_literals;

TEST(Watch, ReceiverReadsLatestValueWithoutWaiting) {
  auto [tx, rx] = make_watch(false);
  EXPECT_FALSE(rx.current());
  tx.send(true);
  EXPECT_TRUE(rx.current());
  EXPECT_TRUE(tx.subscribe().current());
}

TEST(Watch, WaitReportsChangeTimeoutAndClose) {
  auto [tx, rx] = make_watch(false);
  EXPECT_EQ(rx.wait_changed_for(10ms), WatchWait::kTimedOut);

  std::jthread setter([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(true);
  });
  EXPECT_EQ(rx.wait_changed_for(5s), WatchWait::kChanged);
  EXPECT_TRUE(rx.current());
  // The change was consumed by the wait above.
  EXPECT_EQ(rx.wait_changed_for(10ms), WatchWait::kTimedOut);
  setter.join();

  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.wait_changed_for(5s), WatchWait::kClosed);
}

TEST(Watch, AssigningOverASenderClosesItsReceivers) {
  auto [tx, rx] = make_watch(false);
  auto [other_tx, other_rx] = make_watch(true);
  tx = std::move(other_tx);
  EXPECT_EQ(rx.wait_changed_for(5s), WatchWait::kClosed);
  tx.send(false);
  EXPECT_EQ(other_rx.wait_changed_for(0ms), WatchWait::kChanged);
}

TEST(Watch, ChangeSentBeforeWaitIsNotMissed) {
  auto [tx, rx] = make_watch(false);
  auto second = tx.subscribe();
  tx.send(true);
  EXPECT_EQ(rx.wait_changed_for(0ms), WatchWait::kChanged);
  EXPECT_EQ(second.wait_changed_for(0ms), WatchWait::kChanged);
}

}  // namespace
}  // namespace qv_support
