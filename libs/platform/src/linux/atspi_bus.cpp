#include "atspi_bus.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "atspi_read_cache.hpp"
#include "qv_support/try.hpp"

namespace qv_platform::atspi {

using ax::AxError;

namespace {

constexpr int kAddressTimeoutMs = 3000;
constexpr auto kReconnectPause = std::chrono::seconds(2);
// Requests of one batch that wait for their answer at a time: enough to keep a pipeline to
// a quick application full, few enough that an input event the application receives
// meanwhile waits behind a handful of them, not behind a whole window's.
constexpr std::size_t kInFlight = 64;
// An answer owed for longer than this is taken as never coming (the application hung or
// went away): its application is no longer held back for it.
constexpr auto kOwedAtMost = std::chrono::seconds(5);

// The session bus's address, without letting GIO autolaunch a bus when there is none.
std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

std::shared_ptr<GDBusConnection> open_connection(const std::string& address) {
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error error(raw);
  if (c == nullptr) return nullptr;
  return std::shared_ptr<GDBusConnection>(c, [](GDBusConnection* p) {
    g_dbus_connection_close_sync(p, nullptr, nullptr);
    g_object_unref(p);
  });
}

std::optional<std::string> accessibility_bus_address() {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  auto session = open_session_bus();
  if (!session) return std::nullopt;
  GError* raw = nullptr;
  // Activating org.a11y.Bus starts the session's accessibility bus when it is not running.
  Variant reply(g_dbus_connection_call_sync(
      session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kAddressTimeoutMs, nullptr, &raw));
  Error error(raw);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (address == nullptr || *address == '\0') return std::nullopt;
  return std::string(address);
}

// A reply (or error) message as the result of a call expecting `reply_type`.
std::expected<Variant, AxError> take_reply(GDBusMessage* reply, const char* reply_type) {
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    GError* raw = nullptr;
    g_dbus_message_to_gerror(reply, &raw);
    Error error(raw);
    return std::unexpected(error ? error_of(error.get()) : AxError::kFailure);
  }
  GVariant* body = g_dbus_message_get_body(reply);
  Variant value(body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()")));
  if (reply_type != nullptr && !g_variant_is_of_type(value.get(), G_VARIANT_TYPE(reply_type))) {
    return std::unexpected(AxError::kFailure);
  }
  return value;
}

// A batch of call_all: the replies as they come, by request.
struct Batch {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<GDBusMessage*> replies;  // owned
  std::size_t answered = 0;
};

}  // namespace

std::shared_ptr<GDBusConnection> open_session_bus() {
  const auto address = session_bus_address();
  if (!address) return nullptr;
  return open_connection(*address);
}

bool ReadBudget::take() {
  if (std::chrono::steady_clock::now() >= until || requests.fetch_sub(1) <= 0) {
    spent.store(true);
    return false;
  }
  return true;
}

// The batches waiting for replies, by the serial of each request, and the answers still owed
// by applications to batches that stopped waiting. A filter on GDBus's own thread hands each
// reply to its batch as it is read; other replies pass on to GDBus.
struct Bus::Replies {
  using Clock = std::chrono::steady_clock;
  struct Owed {
    std::string bus_name;
    Clock::time_point since;
  };
  std::mutex mutex;
  std::condition_variable paid;
  std::unordered_map<guint32, std::pair<std::shared_ptr<Batch>, std::size_t>> pending;
  std::unordered_map<guint32, Owed> owed;
  // The serials of batches, in a range of their own: GDBus numbers the connection's other
  // messages from 1 and would need two thousand million of them to reach it.
  std::atomic<guint32> serial{0x80000000u};

  guint32 next_serial() { return serial.fetch_add(1) | 0x80000000u; }  // never 0
  void expect(guint32 s, const std::shared_ptr<Batch>& batch, std::size_t index) {
    std::lock_guard lock(mutex);
    pending[s] = {batch, index};
  }
  void forget(guint32 s) {
    std::lock_guard lock(mutex);
    pending.erase(s);
  }
  // The batch stops waiting for `s`: its answer is owed until it comes.
  void abandon(guint32 s, const std::string& bus_name) {
    std::lock_guard lock(mutex);
    if (pending.erase(s) > 0) owed[s] = Owed{bus_name, Clock::now()};
  }
  void reset() {
    std::lock_guard lock(mutex);
    owed.clear();
    paid.notify_all();
  }
  // Waits until `bus_name` owes no answer, at most until `until`; whether it owes none.
  bool settled(const std::string& bus_name, Clock::time_point until) {
    std::unique_lock lock(mutex);
    const auto owes = [&] {
      const auto now = Clock::now();
      std::erase_if(owed, [now](const auto& o) { return now - o.second.since > kOwedAtMost; });
      return std::any_of(owed.begin(), owed.end(),
                         [&](const auto& o) { return o.second.bus_name == bus_name; });
    };
    while (owes()) {
      if (Clock::now() >= until) return false;
      paid.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
    }
    return true;
  }

  // Whether `message` (owned) was a reply some batch waits for, or is owed; taken then.
  bool take(GDBusMessage* message) {
    std::pair<std::shared_ptr<Batch>, std::size_t> waiting;
    {
      std::lock_guard lock(mutex);
      const guint32 s = g_dbus_message_get_reply_serial(message);
      auto it = pending.find(s);
      if (it == pending.end()) {
        if (owed.erase(s) == 0) return false;
        paid.notify_all();
        g_object_unref(message);
        return true;
      }
      waiting = std::move(it->second);
      pending.erase(it);
    }
    auto& [batch, index] = waiting;
    std::lock_guard lock(batch->mutex);
    batch->replies[index] = message;
    ++batch->answered;
    batch->done.notify_all();
    return true;
  }
};

Bus::Bus()
    : replies_(std::make_shared<Replies>()),
      objects_(std::make_unique<ObjectCache>()),
      rows_(std::make_unique<RowCache>()) {}
Bus::~Bus() = default;

std::shared_ptr<GDBusConnection> Bus::connection() {
  std::lock_guard lock(connection_mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_;
  connection_.reset();
  const auto now = std::chrono::steady_clock::now();
  if (failed_at_ && now - *failed_at_ < kReconnectPause) return nullptr;
  if (auto address = accessibility_bus_address()) connection_ = open_connection(*address);
  failed_at_ = connection_ ? std::nullopt : std::optional(now);
  if (connection_) {
    replies_->reset();
    g_dbus_connection_add_filter(
        connection_.get(),
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
           gpointer data) -> GDBusMessage* {
          const auto type = g_dbus_message_get_message_type(message);
          if (!incoming ||
              (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)) {
            return message;
          }
          return (*static_cast<std::shared_ptr<Replies>*>(data))->take(message) ? nullptr : message;
        },
        new std::shared_ptr<Replies>(replies_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Replies>*>(data); });
    windows_.clear();
    objects_->clear();
    rows_->clear();
    {
      std::lock_guard state(mutex_);
      cannot_register_ = false;
    }
    changes_->attach(connection_.get());
  }
  return connection_;
}

std::vector<std::expected<Variant, AxError>> Bus::call_all(std::vector<Request> requests,
                                                           int timeout_ms, ReadBudget* budget) {
  using Clock = std::chrono::steady_clock;
  const std::size_t n = requests.size();
  std::vector<std::expected<Variant, AxError>> results;
  results.reserve(n);
  const auto consume = [](Request& r) {
    if (r.params != nullptr) g_variant_unref(g_variant_take_ref(r.params));
    r.params = nullptr;
  };
  auto c = connection();
  if (!c) {
    for (auto& r : requests) {
      consume(r);
      results.emplace_back(std::unexpected(AxError::kApiDisabled));  // no accessibility bus
    }
    return results;
  }
  const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto batch = std::make_shared<Batch>();
  batch->replies.resize(n);
  std::vector<guint32> serials(n, 0);
  // Applications of this batch that may be sent requests (they owe no earlier answers).
  std::map<std::string, bool, std::less<>> open;
  const auto may_send = [&](const std::string& name) {
    auto it = open.find(name);
    if (it == open.end()) {
      auto until = budget != nullptr ? std::min(give_up, budget->until) : give_up;
      it = open.emplace(name, replies_->settled(name, until)).first;
      if (!it->second && budget != nullptr) budget->spent.store(true);
    }
    return it->second;
  };
  std::size_t next = 0;
  std::size_t sent = 0;
  for (;;) {
    std::size_t answered = 0;
    {
      std::lock_guard lock(batch->mutex);
      answered = batch->answered;
    }
    while (next < n && sent - answered < kInFlight && Clock::now() < give_up) {
      Request& r = requests[next];
      const std::size_t i = next++;
      if ((budget != nullptr && !budget->take()) || !may_send(r.ref->bus_name)) {
        consume(r);
        continue;
      }
      GDBusMessage* message = g_dbus_message_new_method_call(
          r.ref->bus_name.c_str(), r.ref->path.c_str(), r.interface, r.method);
      if (r.params != nullptr) {
        Variant body(g_variant_take_ref(r.params));
        r.params = nullptr;
        g_dbus_message_set_body(message, body.get());
      }
      g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
      // A serial of this batch's own, known before the reply can come, so its wait for the
      // reply is registered first and nothing is held while the message is sent.
      const guint32 serial = replies_->next_serial();
      g_dbus_message_set_serial(message, serial);
      replies_->expect(serial, batch, i);
      if (g_dbus_connection_send_message(
              c.get(), message, G_DBUS_SEND_MESSAGE_FLAGS_PRESERVE_SERIAL, nullptr, nullptr)) {
        serials[i] = serial;
        ++sent;
      } else {
        replies_->forget(serial);
      }
      g_object_unref(message);
    }
    std::unique_lock lock(batch->mutex);
    if ((next == n && batch->answered >= sent) || Clock::now() >= give_up ||
        g_dbus_connection_is_closed(c.get())) {
      break;
    }
    // Woken by every reply, so the pipeline is refilled at once; in slices, so a connection
    // that closes meanwhile ends the wait.
    const std::size_t seen = batch->answered;
    batch->done.wait_until(lock, std::min(give_up, Clock::now() + std::chrono::milliseconds(100)),
                           [&] { return batch->answered != seen; });
  }
  for (std::size_t i = next; i < n; ++i) consume(requests[i]);
  for (std::size_t i = 0; i < n; ++i) {
    if (serials[i] != 0) replies_->abandon(serials[i], requests[i].ref->bus_name);
  }
  std::lock_guard lock(batch->mutex);
  for (std::size_t i = 0; i < n; ++i) {
    GDBusMessage* reply = batch->replies[i];
    if (reply != nullptr) {
      results.push_back(take_reply(reply, requests[i].reply_type));
      g_object_unref(reply);
      batch->replies[i] = nullptr;
    } else if (serials[i] == 0 && g_dbus_connection_is_closed(c.get())) {
      results.emplace_back(std::unexpected(AxError::kCannotComplete));
    } else {
      // Not answered in time, not sent (budget, a busy application, time) or refused.
      results.emplace_back(std::unexpected(AxError::kCannotComplete));
    }
  }
  return results;
}

std::expected<Variant, AxError> Bus::call(const Ref& ref, const char* interface, const char* method,
                                          GVariant* params, const char* reply_type,
                                          int timeout_ms) {
  std::vector<Request> one{{&ref, interface, method, params, reply_type}};
  auto replies = call_all(std::move(one), timeout_ms);
  return std::move(replies.front());
}

std::expected<Variant, AxError> Bus::property(const Ref& ref, const char* interface,
                                              const char* name, int timeout_ms) {
  QV_TRY_ASSIGN(auto reply, call(ref, kProperties, "Get", g_variant_new("(ss)", interface, name),
                                 "(v)", timeout_ms));
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  return Variant(inner);
}

std::expected<std::vector<Ref>, AxError> Bus::applications(int timeout_ms) {
  QV_TRY_ASSIGN(auto reply, call(Ref{kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr,
                                 "(a(so))", timeout_ms));
  return refs_of_reply(reply.get());
}

std::optional<std::int32_t> Bus::process_of(const std::string& bus_name, int timeout_ms) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = pids_.find(bus_name); it != pids_.end()) return it->second;
  }
  auto reply =
      call(Ref{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)", timeout_ms);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  std::lock_guard lock(mutex_);
  pids_[bus_name] = static_cast<std::int32_t>(pid);
  return static_cast<std::int32_t>(pid);
}

std::optional<Ref> Bus::application_of(std::int32_t pid, int timeout_ms) {
  auto apps = applications(timeout_ms);
  if (!apps) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(pids_, [&apps](const auto& entry) {
      return std::none_of(apps->begin(), apps->end(),
                          [&entry](const Ref& r) { return r.bus_name == entry.first; });
    });
  }
  for (const auto& app : *apps) {
    if (process_of(app.bus_name, timeout_ms) == pid) return app;
  }
  return std::nullopt;
}

int Bus::timeout_ms(const std::string& bus_name) const {
  std::lock_guard lock(mutex_);
  if (auto it = app_timeouts_.find(bus_name); it != app_timeouts_.end()) return it->second;
  return default_timeout_ms_;
}

void Bus::set_application_timeout(const std::string& bus_name, std::optional<int> ms) {
  std::lock_guard lock(mutex_);
  if (ms) {
    app_timeouts_[bus_name] = *ms;
  } else {
    app_timeouts_.erase(bus_name);
  }
}

void Bus::set_default_timeout(std::optional<int> ms) {
  std::lock_guard lock(mutex_);
  default_timeout_ms_ = ms.value_or(kDefaultTimeoutMs);
}

std::optional<ChangeWatch::Counts> Bus::change_counts() {
  changes_->use();
  if (!changes_->registered()) register_for_changes();
  return changes_->counts();
}

// Registers for the watched events (again, after a withdrawal); the counts are trusted once
// the applications have surely heard of it (kWatchSettles).
void Bus::register_for_changes() {
  auto c = connection();
  if (!c) return;
  {
    std::lock_guard lock(mutex_);
    if (cannot_register_) return;  // a registry without it: snapshots read anew
    cannot_register_ = true;       // until this attempt succeeds
  }
  const auto call = [&c](const char* name, const char* path, const char* interface,
                         const char* method, GVariant* params) {
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(c.get(), name, path, interface, method, params,
                                              nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              kDefaultTimeoutMs, nullptr, &raw));
    Error error(raw);
    return reply != nullptr;
  };
  windows_.clear();  // read while changes went unheard
  for (const auto& [event, member] : kWatchedEvents) {
    if (!call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
              g_variant_new("(s)", match_rule(member).c_str())) ||
        !call(kRegistry, kRegistryPath, kRegistry, "RegisterEvent",
              g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""))) {
      return;
    }
  }
  changes_->registered_at(std::chrono::steady_clock::now());
  std::lock_guard lock(mutex_);
  cannot_register_ = false;
}

}  // namespace qv_platform::atspi
