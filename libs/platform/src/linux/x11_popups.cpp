#include "x11_popups.hpp"

#include <algorithm>

namespace qv_platform::x11 {

namespace {
// A hit test looks a press up within moments; a few seconds cover a loaded machine.
constexpr auto kPressKept = std::chrono::seconds(2);
constexpr std::size_t kPresses = 16;
}  // namespace

bool TopWindows::popup_at(int x, int y) const {
  return std::any_of(windows_.begin(), windows_.end(), [x, y](const auto& w) {
    const Top& t = w.second;
    return t.mapped && t.override_redirect && x >= t.x && y >= t.y && x < t.x + t.width &&
           y < t.y + t.height;
  });
}

void PressLog::record(int x, int y, bool popup) {
  std::lock_guard lock(mutex_);
  if (presses_.size() >= kPresses) presses_.pop_front();
  presses_.push_back({std::chrono::steady_clock::now(), x, y, popup});
}

std::optional<bool> PressLog::popup_at(int x, int y) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (auto it = presses_.rbegin(); it != presses_.rend(); ++it) {
    if (now - it->at >= kPressKept) break;
    if (it->x == x && it->y == y) return it->popup;
  }
  return std::nullopt;
}

PressLog& press_log() {
  static PressLog log;
  return log;
}

}  // namespace qv_platform::x11
