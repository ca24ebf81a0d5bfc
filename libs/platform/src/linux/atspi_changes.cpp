#include "atspi_changes.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace qv_platform::atspi {

std::string match_rule(const char* member) {
  return std::string("type='signal',interface='") + kObjectEvents + "',member='" + member + "'";
}

void ChangeWatch::attach(GDBusConnection* c) {
  registered_.store(false);
  {
    std::lock_guard lock(mutex_);
    counts_.clear();  // unique names are those of one bus only
    last_.clear();
    focused_.clear();
    since_.reset();
    changed_.clear();
    heard_from_ = ++events_;
  }
  // Shared with the filter, which GDBus may call until the connection is gone.
  auto* self = new std::shared_ptr<ChangeWatch>(shared_from_this());
  g_dbus_connection_add_filter(
      c,
      [](GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
         gpointer data) -> GDBusMessage* {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
          return message;
        }
        const gchar* interface = g_dbus_message_get_interface(message);
        const gchar* sender = g_dbus_message_get_sender(message);
        if (interface == nullptr || sender == nullptr ||
            std::string_view(interface) != kObjectEvents) {
          return message;
        }
        auto& watch = **static_cast<std::shared_ptr<ChangeWatch>*>(data);
        watch.take(sender, message);
        watch.withdraw_if_idle(connection);
        g_object_unref(message);
        return nullptr;
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<ChangeWatch>*>(data); });
}

void ChangeWatch::use() {
  used_at_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void ChangeWatch::registered_at(std::chrono::steady_clock::time_point at) {
  use();
  {
    std::lock_guard lock(mutex_);
    since_ = at;
    focused_.clear();  // announced while no one listened, or not at all
    heard_from_ = ++events_;
  }
  registered_.store(true);
}

bool ChangeWatch::settled() const {
  return registered_.load() && since_ &&
         std::chrono::steady_clock::now() - *since_ >= kWatchSettles;
}

std::optional<ChangeWatch::Counts> ChangeWatch::counts() const {
  std::lock_guard lock(mutex_);
  if (!settled()) return std::nullopt;
  return counts_;
}

ChangeWatch::Counts ChangeWatch::counts_now() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::optional<std::uint64_t> ChangeWatch::mark() const {
  std::lock_guard lock(mutex_);
  if (!settled()) return std::nullopt;
  return events_;
}

bool ChangeWatch::quiet_since(std::uint64_t mark, const std::string& bus_name,
                              const std::vector<std::string>& paths) const {
  std::string key = bus_name + '\n';
  const std::size_t prefix = key.size();
  std::lock_guard lock(mutex_);
  if (!registered_.load() || mark < heard_from_) return false;
  return std::none_of(paths.begin(), paths.end(), [&](const std::string& path) {
    key.resize(prefix);
    key += path;
    auto it = changed_.find(key);
    return it != changed_.end() && it->second > mark;
  });
}

std::optional<std::string> ChangeWatch::focused_path(const std::string& bus_name) const {
  std::lock_guard lock(mutex_);
  if (!registered_.load()) return std::nullopt;
  auto it = focused_.find(bus_name);
  if (it == focused_.end()) return std::nullopt;
  return it->second;
}

// On GDBus's thread, at an event: the requests are sent without waiting for their replies.
void ChangeWatch::withdraw_if_idle(GDBusConnection* c) {
  const auto idle =
      std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(used_at_.load()));
  if (idle < kWatchIdle || !registered_.exchange(false)) return;
  for (const auto& [event, member] : kWatchedEvents) {
    g_dbus_connection_call(c, "org.a11y.atspi.Registry", kRegistryPath, "org.a11y.atspi.Registry",
                           "DeregisterEvent", g_variant_new("(s)", event), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RemoveMatch",
                           g_variant_new("(s)", match_rule(member).c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
}

void ChangeWatch::take(const char* sender, GDBusMessage* message) {
  const std::string_view member =
      g_dbus_message_get_member(message) != nullptr ? g_dbus_message_get_member(message) : "";
  GVariant* body = g_dbus_message_get_body(message);
  const gchar* path = g_dbus_message_get_path(message);
  std::string key;
  std::string value;
  std::optional<bool> focus;  // gained (true) or lost
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(siiva{sv})")) &&
      (member == "StateChanged" || member == "PropertyChange")) {
    const gchar* detail = nullptr;
    gint32 detail1 = 0;
    GVariant* any = nullptr;
    g_variant_get(body, "(&siiv@a{sv})", &detail, &detail1, nullptr, &any, nullptr);
    GVariant* extra = any;
    key = std::string(sender) + '\n' + (path != nullptr ? path : "") + '\n' + std::string(member) +
          '\n' + detail;
    if (member == "StateChanged") {
      value = std::to_string(detail1);
      if (std::string_view(detail) == "focused") focus = detail1 != 0;
    } else {
      gchar* printed = g_variant_print(extra, TRUE);
      value = printed;
      g_free(printed);
    }
    g_variant_unref(extra);
  }
  std::lock_guard lock(mutex_);
  if (focus && path != nullptr) {
    if (*focus) {
      focused_[sender] = path;
    } else if (auto it = focused_.find(sender); it != focused_.end() && it->second == path) {
      focused_.erase(it);
    }
  }
  if (!key.empty()) {
    auto [it, added] = last_.try_emplace(std::move(key), value);
    if (!added && it->second == value) return;
    it->second = std::move(value);
  }
  // Bounded; an object forgotten counts its next announcement as a change, and the marks
  // made before it was forgotten no longer hold.
  constexpr std::size_t kMaxRemembered = 20000;
  if (last_.size() > kMaxRemembered || changed_.size() > kMaxRemembered) {
    last_.clear();
    changed_.clear();
    heard_from_ = events_ + 1;
  }
  ++counts_[sender];
  ++events_;
  if (path != nullptr) changed_[std::string(sender) + '\n' + path] = events_;
}

}  // namespace qv_platform::atspi
