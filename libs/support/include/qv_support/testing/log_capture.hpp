// Test-only: what qv_support::log writes while a LogCapture lives, as "<level> <target>:
// <message>" lines, so tests can check the events logged and that no secret leaks.
//
// Loggers of any thread may write while a test reads: the text is read under the sink's own
// lock. Captures from every target, so tests that run in one process see each other's lines.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv_support/log.hpp"

namespace qv_support::testing {

class LogCapture {
 public:
  LogCapture() { qv_support::log::add_sink(sink_); }
  ~LogCapture() { qv_support::log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, each line ended by "\n".
  std::string text() const { return sink_->contents(); }

  // The captured lines (without their line end) that contain `needle`, in order.
  std::vector<std::string> lines_with(std::string_view needle) const {
    const std::string all = text();
    std::vector<std::string> out;
    for (std::size_t begin = 0; begin < all.size();) {
      const std::size_t end = all.find('\n', begin);
      const std::string_view line = std::string_view(all).substr(begin, end - begin);
      if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
      begin = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Sink() { set_pattern("%l %n: %v"); }
    std::string contents() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace qv_support::testing
