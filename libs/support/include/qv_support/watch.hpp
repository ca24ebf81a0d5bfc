// A single value with change notification: one sender, any number of receivers.
// The shutdown signal is a Watch<bool>. Receivers read the latest value without
// waiting, or wait for the next change. All members are safe to call from any thread;
// each receiver object itself belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qv_support {

template <typename T>
class WatchReceiver;

namespace detail {
template <typename T>
struct WatchShared {
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

enum class WatchWait { kChanged, kTimedOut, kClosed };

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : shared_(std::make_shared<detail::WatchShared<T>>()) {
    shared_->value = std::move(initial);
  }
  // A moved-from sender may only be destroyed or assigned to.
  WatchSender(WatchSender&&) noexcept = default;
  // The receivers of the value this sender held see it closed, as when it is destroyed.
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->value = std::move(value);
      ++shared_->version;
    }
    shared_->changed.notify_all();
  }

  T current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(shared_); }

 private:
  // Wakes every waiting receiver with kClosed.
  void close() noexcept {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_alive = false;
    }
    shared_->changed.notify_all();
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The latest value; never waits for a change.
  T current() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // Waits until a value newer than the last one this receiver saw is sent (then marks
  // it seen), the timeout passes, or the sender is gone.
  template <typename Rep, typename Period>
  WatchWait wait_changed_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(shared_->mutex);
    bool woke = shared_->changed.wait_for(
        lock, timeout, [&] { return shared_->version != seen_ || !shared_->sender_alive; });
    return settle(woke);
  }

  WatchWait wait_changed() {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock,
                          [&] { return shared_->version != seen_ || !shared_->sender_alive; });
    return settle(true);
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
  }

  WatchWait settle(bool woke) {
    if (!woke) return WatchWait::kTimedOut;
    if (shared_->version != seen_) {
      seen_ = shared_->version;
      return WatchWait::kChanged;
    }
    return WatchWait::kClosed;
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

// The pair a creator keeps and hands out.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  WatchSender<T> sender(std::move(initial));
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace qv_support
