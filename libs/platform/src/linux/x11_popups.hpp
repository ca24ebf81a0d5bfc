// Popups under presses. The top-level windows of the screen are followed from the structure
// events the tap's input stream carries in the server's order among the device events, so a
// press tells whether a popup (an override-redirect window: a menu, a combo box's list) lay
// under it as it was made, before any program reacted to it; the last few presses keep that
// answer for the hit test that looks them up a moment later, when a popup the press opened
// may already cover the place.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qv_platform::x11 {

// The root windows' children as the stream tells of them. Used on one thread.
class TopWindows {
 public:
  struct Top {
    int x = 0, y = 0, width = 0, height = 0;
    bool override_redirect = false;
    bool mapped = false;
  };
  // What the server reported when the stream began.
  void reset(std::unordered_map<::Window, Top> windows) { windows_ = std::move(windows); }
  // A structure event of the stream (create, destroy, unmap, map, reparent, configure);
  // those about windows other than the root's children (`is_root`) change nothing.
  template <typename IsRoot>
  void take(const xEvent& event, const IsRoot& is_root);
  // Whether a mapped popup covers the position.
  bool popup_at(int x, int y) const;

 private:
  std::unordered_map<::Window, Top> windows_;
};

// The presses of this process's taps: where, and whether a popup lay under each. Thread-safe.
class PressLog {
 public:
  void record(int x, int y, bool popup);
  // Of the latest press at that position within the last few seconds; nullopt without one.
  std::optional<bool> popup_at(int x, int y) const;

 private:
  struct Press {
    std::chrono::steady_clock::time_point at;
    int x, y;
    bool popup;
  };
  mutable std::mutex mutex_;
  std::deque<Press> presses_;
};

PressLog& press_log();

template <typename IsRoot>
void TopWindows::take(const xEvent& event, const IsRoot& is_root) {
  switch (event.u.u.type & 0x7F) {
    case CreateNotify: {
      const auto& e = event.u.createNotify;
      if (!is_root(e.parent)) return;
      windows_[e.window] = Top{e.x, e.y, e.width, e.height, e.override != 0, false};
      return;
    }
    case DestroyNotify:
      windows_.erase(event.u.destroyNotify.window);
      return;
    case UnmapNotify:
      if (auto it = windows_.find(event.u.unmapNotify.window); it != windows_.end()) {
        it->second.mapped = false;
      }
      return;
    case MapNotify: {
      const auto& e = event.u.mapNotify;
      if (auto it = windows_.find(e.window); it != windows_.end()) {
        it->second.mapped = true;
        it->second.override_redirect = e.override != 0;
      }
      return;
    }
    case ReparentNotify: {
      const auto& e = event.u.reparent;
      if (is_root(e.parent)) {
        windows_[e.window] = Top{e.x, e.y, 0, 0, e.override != 0, false};
      } else {
        windows_.erase(e.window);  // framed by the window manager: its frame stands for it
      }
      return;
    }
    case ConfigureNotify: {
      const auto& e = event.u.configureNotify;
      if (auto it = windows_.find(e.window); it != windows_.end()) {
        it->second.x = e.x;
        it->second.y = e.y;
        it->second.width = e.width;
        it->second.height = e.height;
        it->second.override_redirect = e.override != 0;
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace qv_platform::x11
