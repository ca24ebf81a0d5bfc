// Small hand-over channels between a source and its threads. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv_capture::platform::macos::detail {

// One message from a thread to the caller that started it. The sending side reports
// "closed" when its owner drops it without sending (the thread ended early).
template <typename T>
class OneShot {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<OneShot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (slot_) slot_->close();
    }
    // False when a message was already sent.
    bool send(T value) { return slot_ && slot_->put(std::move(value)); }

   private:
    std::shared_ptr<OneShot> slot_;
  };

  // Waits for the message; nullopt when the sender was dropped without sending.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value() || closed_; });
    return std::exchange(value_, std::nullopt);
  }

 private:
  bool put(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || closed_) return false;
      value_ = std::move(value);
    }
    changed_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

// A bounded multi-producer, single-consumer queue. Producers never wait: a full or
// closed queue refuses the item. The consumer sees the end once every sender is gone and
// the queue is drained; when the consumer is gone, producers are refused.
template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  class Sender {
   public:
    explicit Sender(std::shared_ptr<BoundedChannel> ch) : ch_(std::move(ch)) {
      std::lock_guard lock(ch_->mutex_);
      ++ch_->senders_;
    }
    Sender(const Sender& other) : Sender(other.ch_) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      {
        std::lock_guard lock(ch_->mutex_);
        --ch_->senders_;
      }
      ch_->changed_.notify_all();
    }
    // False (and the item is dropped) when the queue is full or the receiver is gone.
    bool try_send(T item) {
      {
        std::lock_guard lock(ch_->mutex_);
        if (ch_->receiver_gone_ || ch_->items_.size() >= ch_->capacity_) return false;
        ch_->items_.push_back(std::move(item));
      }
      ch_->changed_.notify_all();
      return true;
    }

   private:
    std::shared_ptr<BoundedChannel> ch_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<BoundedChannel> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!ch_) return;
      std::deque<T> dropped;
      std::lock_guard lock(ch_->mutex_);
      ch_->receiver_gone_ = true;
      dropped.swap(ch_->items_);
    }
    // The next item; nullopt once every sender is gone and nothing is queued.
    std::optional<T> recv() {
      std::unique_lock lock(ch_->mutex_);
      ch_->changed_.wait(lock, [&] { return !ch_->items_.empty() || ch_->senders_ == 0; });
      if (ch_->items_.empty()) return std::nullopt;
      T item = std::move(ch_->items_.front());
      ch_->items_.pop_front();
      return item;
    }

   private:
    std::shared_ptr<BoundedChannel> ch_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  std::size_t capacity_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

}  // namespace qv_capture::platform::macos::detail
