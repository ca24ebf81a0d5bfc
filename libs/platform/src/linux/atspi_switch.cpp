#include "atspi_switch.hpp"

#include <cstdlib>
#include <mutex>

#include "atspi_bus.hpp"

namespace qv_platform::atspi {

namespace {

constexpr int kSwitchTimeoutMs = 3000;

std::optional<bool> read_switch(GDBusConnection* c) {
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(c, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                                            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                            kSwitchTimeoutMs, nullptr, &raw));
  Error error(raw);
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  Variant value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

bool write_switch(GDBusConnection* c, bool on) {
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      c, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kSwitchTimeoutMs, nullptr, &raw));
  Error error(raw);
  return reply != nullptr;
}

// The holds of this process and whether it was this process that turned the switch on.
class Switch {
 public:
  bool acquire() {
    std::lock_guard lock(mutex_);
    if (holds_++ > 0) return true;
    auto c = open_session_bus();
    if (!c) {
      holds_ = 0;
      return false;
    }
    if (read_switch(c.get()) == false && write_switch(c.get(), true)) {
      turned_on_ = true;
      static std::once_flag at_exit;
      std::call_once(at_exit, [] { std::atexit([] { instance().put_back(); }); });
    }
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (holds_ > 0 && --holds_ == 0) put_back_locked();
  }
  // At exit, whatever still holds it.
  void put_back() {
    std::lock_guard lock(mutex_);
    put_back_locked();
  }
  static Switch& instance() {
    static Switch* const s = new Switch();  // outlives every hold and the exit handler
    return *s;
  }

 private:
  void put_back_locked() {
    if (!turned_on_) return;
    turned_on_ = false;
    if (auto c = open_session_bus()) (void)write_switch(c.get(), false);
  }
  std::mutex mutex_;
  int holds_ = 0;
  bool turned_on_ = false;
};

}  // namespace

std::shared_ptr<const void> hold_switch_on() {
  if (!Switch::instance().acquire()) return nullptr;
  static const int token = 0;
  return std::shared_ptr<const void>(&token, [](const void*) { Switch::instance().release(); });
}

}  // namespace qv_platform::atspi
