// A value behind a mutex that remembers when an exception escaped while the lock
// was held ("poisoned"), so callers can refuse to trust state that may be half-updated.
// Safe to share between threads; the value is reachable only through a Guard.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace qv_support {

// Returned instead of a Guard when an earlier holder left by an exception.
struct PoisonError {};

template <typename T>
class Guarded {
 public:
  // Exclusive access to the value while it lives. Destroy it on the thread that took the
  // lock; destroyed by an exception unwinding through its scope, it poisons the Guarded.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. Fails with PoisonError (and releases the lock)
  // when a previous holder left by an exception.
  [[nodiscard]] std::expected<Guard, PoisonError> lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(PoisonError{});
    return guard;
  }

  // Whether a holder has left by an exception; a poisoned Guarded stays poisoned.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace qv_support
