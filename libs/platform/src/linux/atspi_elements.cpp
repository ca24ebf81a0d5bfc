#include "atspi_elements.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atspi_hit_target.hpp"
#include "atspi_roles.hpp"
#include "qv_support/try.hpp"

namespace qv_platform::atspi {

using ax::AxError;
using ax::AxValue;

namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr std::uint32_t kScreenCoordinates = 0;

constexpr int kDefaultTimeoutMs = 2000;
constexpr int kAddressTimeoutMs = 3000;
constexpr auto kReconnectPause = std::chrono::seconds(2);
constexpr int kMaxHitDepth = 64;
// A socket embeds one object; a few more are read should a toolkit list more that way.
constexpr gint32 kMaxIndexedChildren = 64;
// AXPosition and AXSize are read one after the other; one extents call serves both.
constexpr auto kExtentsReuse = std::chrono::milliseconds(100);
// Well under the second between two snapshots, each of which asks anew.
constexpr auto kActiveWindowReuse = std::chrono::milliseconds(500);
// The focus chain a snapshot reads right after its walk.
constexpr auto kRecentReuse = std::chrono::milliseconds(200);
// How far below an element AXChildren reads ahead, level by level, in a few pipelined
// rounds rather than several round trips per element: deeper than a snapshot walks, and
// bounded should an application list thousands of showing objects.
constexpr int kReadAheadDepth = 14;
constexpr std::size_t kReadAheadObjects = 2000;
// A snapshot walks for 150 ms from listing the window's children: reading ahead stops
// going deeper after this long, so the walk keeps time for what was read (the rest is
// read when asked, as before).
constexpr auto kReadAheadTime = std::chrono::milliseconds(80);
// A window's elements read earlier are handed out again while no change event came from the
// applications they were read from and neither the window nor a sample of its elements has
// moved (a scroll or a layout change announces no event of those watched); at most this
// long, so an application that leaves a change unannounced is read afresh soon.
constexpr auto kKeptFor = std::chrono::seconds(10);
// Applications learn of a new event listener from the registry's broadcast: until they
// surely have, a change might go unannounced.
constexpr auto kWatchSettles = std::chrono::seconds(1);
// Unheard for this long (no recording asks for snapshots), the registration is withdrawn at the
// next event, so that applications stop announcing changes to nobody; the next snapshot
// registers again.
constexpr auto kWatchIdle = std::chrono::seconds(30);
constexpr std::size_t kPositionSamples = 8;
constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
// The changes a snapshot can see (its elements, their names, values, states and text), each
// with the member its signal has. Not bounds: an animated widget announces them at every
// frame, which costs more to hear than reading the window anew; a window that moves or
// resizes is seen by its own extents, and other layout changes within kKeptFor.
constexpr std::array<std::pair<const char*, const char*>, 4> kWatchedEvents{{
    {"object:children-changed", "ChildrenChanged"},
    {"object:property-change", "PropertyChange"},
    {"object:state-changed", "StateChanged"},
    {"object:text-changed", "TextChanged"},
}};
// The bus's match rule for the object events with signal `member`.
std::string match_rule(const char* member) {
  return std::string("type='signal',interface='") + kObjectEvents + "',member='" + member + "'";
}
// Past this many objects on screen below an element, its facts are read level by level
// (bounded by kReadAheadTime) rather than all at once.
constexpr std::size_t kSubtreeObjects = 600;

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// One object on the bus.
struct Ref {
  std::string bus_name;
  std::string path;
  bool operator==(const Ref&) const = default;
  bool is_application() const { return path == kRootPath; }
};

struct Extents {
  double x = 0, y = 0, width = 0, height = 0;
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

AxError error_of(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    if (e->code == G_IO_ERROR_TIMED_OUT || e->code == G_IO_ERROR_CLOSED) {
      return AxError::kCannotComplete;
    }
    return AxError::kFailure;
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return AxError::kCannotComplete;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_ARGS:
        return AxError::kAttributeUnsupported;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return AxError::kInvalidElement;
      default:
        return AxError::kFailure;
    }
  }
  return AxError::kFailure;
}

std::optional<Ref> ref_of(GVariant* so) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(so, "(&s&o)", &name, &path);
  if (name == nullptr || path == nullptr || std::string_view(path) == kNullPath || *name == '\0') {
    return std::nullopt;
  }
  return Ref{name, path};
}

std::vector<Ref> refs_of(GVariant* array) {
  std::vector<Ref> out;
  out.reserve(g_variant_n_children(array));
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "(&s&o)", &name, &path)) {
    if (*name != '\0' && std::string_view(path) != kNullPath) out.push_back(Ref{name, path});
  }
  return out;
}

// The state set of a GetState reply, as one word.
std::uint64_t states_of(GVariant* reply) {
  Variant array(g_variant_get_child_value(reply, 0));
  gsize n = 0;
  const auto* words =
      static_cast<const guint32*>(g_variant_get_fixed_array(array.get(), &n, sizeof(guint32)));
  std::uint64_t bits = 0;
  if (n > 0) bits |= words[0];
  if (n > 1) bits |= static_cast<std::uint64_t>(words[1]) << 32;
  return bits;
}

// How a Collection rule matches a set of states or roles.
constexpr gint32 kMatchAll = 1;
constexpr gint32 kMatchAny = 2;
constexpr gint32 kMatchNone = 3;

// The arguments of Collection.GetMatches for a rule on states (all of them, or as
// `state_match` says) and roles (any of them; none: every role), in document order, at most
// kSubtreeObjects, through the whole subtree.
GVariant* matches_params(std::array<gint32, 2> states, const std::vector<gint32>& roles,
                         gint32 state_match = kMatchAll) {
  GVariantBuilder state_set;
  g_variant_builder_init(&state_set, G_VARIANT_TYPE("ai"));
  for (gint32 w : states) g_variant_builder_add(&state_set, "i", w);
  GVariantBuilder role_set;
  g_variant_builder_init(&role_set, G_VARIANT_TYPE("ai"));
  const bool any_role = std::all_of(roles.begin(), roles.end(), [](gint32 w) { return w == 0; });
  if (!any_role) {
    for (gint32 w : roles) g_variant_builder_add(&role_set, "i", w);
  }
  constexpr guint32 kCanonicalOrder = 1;
  GVariant* rule =
      g_variant_new("(@aii@a{ss}i@aii@asib)", g_variant_builder_end(&state_set), state_match,
                    g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll,
                    g_variant_builder_end(&role_set), any_role ? kMatchAll : kMatchAny,
                    g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), kMatchAll, FALSE);
  return g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kCanonicalOrder,
                       static_cast<gint32>(kSubtreeObjects), TRUE);
}

// Arguments sent with every object's reads, made and serialised once: a reference of its own
// for each request (which consumes it).
GVariant* accessible_interface_params() {
  static GVariant* const params = g_variant_ref_sink(g_variant_new("(s)", kAccessible));
  return g_variant_ref(params);
}
GVariant* screen_extents_params() {
  static GVariant* const params = g_variant_ref_sink(g_variant_new("(u)", kScreenCoordinates));
  return g_variant_ref(params);
}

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
  const auto session_address = session_bus_address();
  if (!session_address) return std::nullopt;
  auto session = open_connection(*session_address);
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

int timeout_ms_of(float seconds) {
  return static_cast<int>(std::clamp(std::ceil(static_cast<double>(seconds) * 1000.0), 1.0,
                                     static_cast<double>(G_MAXINT)));
}

}  // namespace

class Bus {
 public:
  std::shared_ptr<GDBusConnection> connection() {
    std::lock_guard lock(connection_mutex_);
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_;
    connection_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (failed_at_ && now - *failed_at_ < kReconnectPause) return nullptr;
    if (auto address = accessibility_bus_address()) connection_ = open_connection(*address);
    failed_at_ = connection_ ? std::nullopt : std::optional(now);
    if (connection_) {
      take_replies(connection_.get());
      watch_changes(connection_.get());
    }
    return connection_;
  }

  // A method call answered with `reply_type`; `params` (floating, or a reference of the
  // caller's) is always consumed.
  std::expected<Variant, AxError> call(const Ref& ref, const char* interface, const char* method,
                                       GVariant* params, const char* reply_type, int timeout_ms) {
    Variant owned(params != nullptr ? g_variant_take_ref(params) : nullptr);
    auto c = connection();
    if (!c) return std::unexpected(AxError::kApiDisabled);  // no accessibility bus
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(
        c.get(), ref.bus_name.c_str(), ref.path.c_str(), interface, method, owned.get(),
        reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &raw));
    Error error(raw);
    if (!reply) return std::unexpected(error ? error_of(error.get()) : AxError::kFailure);
    return reply;
  }

  // One request of a batch; `params` (floating, or a reference of the caller's) is consumed
  // by call_all.
  struct Request {
    const Ref* ref;
    const char* interface;
    const char* method;
    GVariant* params;
    const char* reply_type;
  };

  // All `requests` sent at once and their replies awaited together, in order: one round
  // trip's wait for the lot instead of one each. Each is bounded by `timeout_ms`. The replies
  // are taken as GDBus's thread reads them (see Replies), so a batch costs no task or
  // main-loop dispatch per reply.
  std::vector<std::expected<Variant, AxError>> call_all(std::vector<Request> requests,
                                                        int timeout_ms) {
    std::vector<std::expected<Variant, AxError>> results;
    results.reserve(requests.size());
    auto c = connection();
    if (!c) {
      for (auto& r : requests) {
        if (r.params != nullptr) g_variant_unref(g_variant_take_ref(r.params));
        results.emplace_back(std::unexpected(AxError::kApiDisabled));  // no accessibility bus
      }
      return results;
    }
    auto batch = std::make_shared<Batch>();
    batch->replies.resize(requests.size());
    std::vector<guint32> serials(requests.size(), 0);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Request& r = requests[i];
      GDBusMessage* message = g_dbus_message_new_method_call(
          r.ref->bus_name.c_str(), r.ref->path.c_str(), r.interface, r.method);
      if (r.params != nullptr) {
        Variant body(g_variant_take_ref(r.params));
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
      } else {
        replies_->forget(serial);
      }
      g_object_unref(message);
    }
    const std::size_t sent = static_cast<std::size_t>(
        std::count_if(serials.begin(), serials.end(), [](guint32 s) { return s != 0; }));
    {
      // In slices, so a connection that closes meanwhile ends the wait.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      std::unique_lock lock(batch->mutex);
      while (batch->answered < sent && std::chrono::steady_clock::now() < deadline &&
             !g_dbus_connection_is_closed(c.get())) {
        batch->done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(100)));
      }
    }
    for (guint32 serial : serials) {
      if (serial != 0) replies_->forget(serial);
    }
    std::lock_guard lock(batch->mutex);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      GDBusMessage* reply = batch->replies[i];
      if (serials[i] == 0) {
        results.emplace_back(std::unexpected(
            g_dbus_connection_is_closed(c.get()) ? AxError::kCannotComplete : AxError::kFailure));
      } else if (reply == nullptr) {
        results.emplace_back(std::unexpected(AxError::kCannotComplete));  // no reply in time
      } else {
        results.push_back(take_reply(reply, requests[i].reply_type));
      }
      if (reply != nullptr) g_object_unref(reply);
      batch->replies[i] = nullptr;
    }
    return results;
  }

  // The value of a property (unwrapped from its variant).
  std::expected<Variant, AxError> property(const Ref& ref, const char* interface, const char* name,
                                           int timeout_ms) {
    QV_TRY_ASSIGN(auto reply, call(ref, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", interface, name), "(v)", timeout_ms));
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return Variant(inner);
  }

  std::expected<std::vector<Ref>, AxError> applications(int timeout_ms) {
    QV_TRY_ASSIGN(auto reply, call(Ref{kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr,
                                   "(a(so))", timeout_ms));
    Variant array(g_variant_get_child_value(reply.get(), 0));
    return refs_of(array.get());
  }

  // The process of a connection on the bus; unique names are never reused, so they stay
  // cached while their application is listed.
  std::optional<std::int32_t> process_of(const std::string& bus_name, int timeout_ms) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = pids_.find(bus_name); it != pids_.end()) return it->second;
    }
    auto reply = call(Ref{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)",
                      timeout_ms);
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply->get(), "(u)", &pid);
    std::lock_guard lock(mutex_);
    pids_[bus_name] = static_cast<std::int32_t>(pid);
    return static_cast<std::int32_t>(pid);
  }

  std::optional<Ref> application_of(std::int32_t pid, int timeout_ms) {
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

  int timeout_ms(const std::string& bus_name) const {
    std::lock_guard lock(mutex_);
    if (auto it = app_timeouts_.find(bus_name); it != app_timeouts_.end()) return it->second;
    return default_timeout_ms_;
  }
  void set_application_timeout(const std::string& bus_name, std::optional<int> ms) {
    std::lock_guard lock(mutex_);
    if (ms) {
      app_timeouts_[bus_name] = *ms;
    } else {
      app_timeouts_.erase(bus_name);
    }
  }
  void set_default_timeout(std::optional<int> ms) {
    std::lock_guard lock(mutex_);
    default_timeout_ms_ = ms.value_or(kDefaultTimeoutMs);
  }

  // Elements read, by object.
  using Recent = std::map<std::pair<std::string, std::string>, std::weak_ptr<ax::AxElement>>;

  // How many change events each application (by unique name) has sent, once they are
  // announced to this connection for long enough; nullopt before.
  using Counts = std::map<std::string, std::uint64_t>;
  std::optional<Counts> change_counts() {
    changes_->use();
    if (!changes_->registered.load()) register_for_changes();
    {
      std::lock_guard lock(mutex_);
      if (!watching_since_ || std::chrono::steady_clock::now() - *watching_since_ < kWatchSettles) {
        return std::nullopt;
      }
    }
    std::lock_guard lock(changes_->mutex);
    return changes_->counts;
  }

  // The children of a window read earlier, kept with what tells whether they still hold:
  // the window's extents and the change counts of every application read, as they were
  // when the read began.
  struct Kept {
    Ref window;
    Extents extents;
    std::vector<std::pair<Ref, Extents>> samples;  // elements spread over the tree
    Counts counts;
    std::vector<ax::AxElementRef> children;
    Recent recent;
    std::chrono::steady_clock::time_point read_at;
  };
  void keep(Kept kept) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&kept](const auto& k) { return k->window == kept.window; });
    // A few windows, for a user going back and forth between them.
    constexpr std::size_t kKeptWindows = 4;
    if (kept_.size() >= kKeptWindows) kept_.erase(kept_.begin());
    kept_.push_back(std::make_shared<const Kept>(std::move(kept)));
  }

  // The children of `window` read earlier, when none of the applications they came from
  // has announced a change since and the window and the sampled elements are where they
  // were. A round trip to each application first: the events it sent before have arrived
  // by its reply.
  std::optional<std::vector<ax::AxElementRef>> kept_children(const Ref& window, int timeout_ms) {
    changes_->use();
    if (!changes_->registered.load()) return std::nullopt;  // changes went unheard
    std::shared_ptr<const Kept> kept;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(kept_.begin(), kept_.end(),
                             [&window](const auto& k) { return k->window == window; });
      if (it == kept_.end()) return std::nullopt;
      if (std::chrono::steady_clock::now() - (*it)->read_at >= kKeptFor) {
        kept_.erase(it);
        return std::nullopt;
      }
      kept = *it;
    }
    std::vector<Ref> others;
    for (const auto& [name, count] : kept->counts) {
      if (name != window.bus_name) others.push_back(Ref{name, kRootPath});
    }
    std::vector<Request> requests;
    const auto extents_of = [&requests](const Ref& ref) {
      requests.push_back({&ref, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
    };
    extents_of(window);
    for (const auto& sample : kept->samples) extents_of(sample.first);
    for (const auto& o : others) {
      requests.push_back({&o, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr});
    }
    auto replies = call_all(std::move(requests), timeout_ms);
    const bool unchanged = [&] {
      if (std::any_of(replies.begin(), replies.end(), [](const auto& r) { return !r; })) {
        return false;
      }
      const auto same = [](const Variant& reply, const Extents& e) {
        gint32 x = 0, y = 0, w = 0, h = 0;
        g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
        return x == e.x && y == e.y && w == e.width && h == e.height;
      };
      if (!same(*replies[0], kept->extents)) return false;
      for (std::size_t i = 0; i < kept->samples.size(); ++i) {
        if (!same(*replies[1 + i], kept->samples[i].second)) return false;
      }
      std::lock_guard lock(changes_->mutex);
      return std::all_of(kept->counts.begin(), kept->counts.end(), [this](const auto& c) {
        auto it = changes_->counts.find(c.first);
        return (it != changes_->counts.end() ? it->second : 0) == c.second;
      });
    }();
    if (!unchanged) {
      std::lock_guard lock(mutex_);
      std::erase(kept_, kept);
      return std::nullopt;
    }
    remember(kept->recent);
    return kept->children;
  }

  // The elements of a subtree just read, by object: a snapshot reads the focus chain right
  // after its walk, and finds most of it there instead of asking again.
  void remember(Recent elements) {
    std::lock_guard lock(mutex_);
    recent_ = std::move(elements);
    recent_at_ = std::chrono::steady_clock::now();
  }
  ax::AxElementRef recent(const Ref& ref) {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() - recent_at_ >= kRecentReuse) return nullptr;
    auto it = recent_.find({ref.bus_name, ref.path});
    return it != recent_.end() ? it->second.lock() : nullptr;
  }

 private:
  // A batch of call_all: the replies as they come, by request.
  struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<GDBusMessage*> replies;  // owned
    std::size_t answered = 0;
  };
  // The batches waiting for replies, by the serial of each request. A filter on GDBus's own
  // thread hands each reply to its batch as it is read; other replies pass on to GDBus.
  struct Replies {
    std::mutex mutex;
    std::unordered_map<guint32, std::pair<std::shared_ptr<Batch>, std::size_t>> pending;
    // The serials of batches, in a range of their own: GDBus numbers the connection's other
    // messages from 1 and would need two thousand million of them to reach it.
    std::atomic<guint32> serial{0x80000000u};

    guint32 next_serial() { return serial.fetch_add(1) | 0x80000000u; }  // never 0
    void expect(guint32 serial, const std::shared_ptr<Batch>& batch, std::size_t index) {
      std::lock_guard lock(mutex);
      pending[serial] = {batch, index};
    }
    void forget(guint32 serial) {
      std::lock_guard lock(mutex);
      pending.erase(serial);
    }

    // Whether `message` (owned) was a reply some batch waits for; it keeps it then.
    bool take(GDBusMessage* message) {
      std::pair<std::shared_ptr<Batch>, std::size_t> waiting;
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(g_dbus_message_get_reply_serial(message));
        if (it == pending.end()) return false;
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

  void take_replies(GDBusConnection* c) {
    g_dbus_connection_add_filter(
        c,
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
  }

  // A reply (or error) message as the result of a call expecting `reply_type`.
  static std::expected<Variant, AxError> take_reply(GDBusMessage* reply, const char* reply_type) {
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

  // The change events of each application, counted as they arrive. Toolkits repeat some
  // that change nothing (GTK re-announces a check box's state when it is read): a state or
  // a property announced with the value last announced for that object is no change.
  struct Changes {
    std::mutex mutex;
    Counts counts;
    std::map<std::string, std::string, std::less<>> last;
    std::atomic<bool> registered{false};
    std::atomic<std::chrono::steady_clock::rep> used_at{0};

    void use() { used_at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    // On GDBus's thread, at an event: withdraws the registration when nothing has asked for
    // changes for kWatchIdle (the requests are sent without waiting for their replies).
    void withdraw_if_idle(GDBusConnection* c) {
      const auto idle = std::chrono::steady_clock::now() -
                        std::chrono::steady_clock::time_point(
                            std::chrono::steady_clock::duration(used_at.load()));
      if (idle < kWatchIdle || !registered.exchange(false)) return;
      for (const auto& [event, member] : kWatchedEvents) {
        g_dbus_connection_call(c, kRegistry, kRegistryPath, kRegistry, "DeregisterEvent",
                               g_variant_new("(s)", event), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
        g_dbus_connection_call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "RemoveMatch",
                               g_variant_new("(s)", match_rule(member).c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      }
    }

    void take(const gchar* sender, GDBusMessage* message) {
      const std::string_view member =
          g_dbus_message_get_member(message) != nullptr ? g_dbus_message_get_member(message) : "";
      GVariant* body = g_dbus_message_get_body(message);
      std::string key;
      std::string value;
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(siiva{sv})")) &&
          (member == "StateChanged" || member == "PropertyChange")) {
        const gchar* detail = nullptr;
        gint32 detail1 = 0;
        GVariant* any = nullptr;
        g_variant_get(body, "(&siiv@a{sv})", &detail, &detail1, nullptr, &any, nullptr);
        Variant data(any);
        const gchar* path = g_dbus_message_get_path(message);
        key = std::string(sender) + '\n' + (path != nullptr ? path : "") + '\n' +
              std::string(member) + '\n' + detail;
        if (member == "StateChanged") {
          value = std::to_string(detail1);
        } else {
          gchar* printed = g_variant_print(data.get(), TRUE);
          value = printed;
          g_free(printed);
        }
      }
      std::lock_guard lock(mutex);
      if (!key.empty()) {
        auto [it, added] = last.try_emplace(std::move(key), value);
        if (!added && it->second == value) return;
        it->second = std::move(value);
        // Bounded; an object forgotten counts its next announcement as a change.
        constexpr std::size_t kMaxRemembered = 20000;
        if (last.size() > kMaxRemembered) last.clear();
      }
      ++counts[sender];
    }
  };

  // Object events (AT-SPI's change notifications) are counted by sender as they arrive, on
  // GDBus's own thread; nothing else subscribes to them. Applications send them only while
  // some client has registered for them with the registry (register_for_changes).
  void watch_changes(GDBusConnection* c) {
    changes_->registered.store(false);
    {
      std::lock_guard lock(changes_->mutex);
      changes_->counts.clear();  // unique names are those of this bus only
      changes_->last.clear();
    }
    {
      std::lock_guard lock(mutex_);
      kept_.clear();
      watching_since_.reset();
      cannot_register_ = false;
    }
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
          auto& changes = **static_cast<std::shared_ptr<Changes>*>(data);
          changes.take(sender, message);
          changes.withdraw_if_idle(connection);
          g_object_unref(message);
          return nullptr;
        },
        new std::shared_ptr<Changes>(changes_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Changes>*>(data); });
  }

  // Registers for the watched events (again, after a withdrawal); the counts are trusted once
  // the applications have surely heard of it (kWatchSettles).
  void register_for_changes() {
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
    {
      std::lock_guard lock(mutex_);
      kept_.clear();  // read while changes went unheard
      watching_since_.reset();
    }
    for (const auto& [event, member] : kWatchedEvents) {
      if (!call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                g_variant_new("(s)", match_rule(member).c_str())) ||
          !call(kRegistry, kRegistryPath, kRegistry, "RegisterEvent",
                g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""))) {
        return;
      }
    }
    changes_->use();
    changes_->registered.store(true);
    std::lock_guard lock(mutex_);
    cannot_register_ = false;
    watching_since_ = std::chrono::steady_clock::now();
  }

  // Held while connecting, which may take seconds; the other state has its own lock.
  std::mutex connection_mutex_;
  std::shared_ptr<GDBusConnection> connection_;
  std::optional<std::chrono::steady_clock::time_point> failed_at_;
  mutable std::mutex mutex_;
  std::map<std::string, std::int32_t> pids_;
  std::map<std::string, int> app_timeouts_;
  int default_timeout_ms_ = kDefaultTimeoutMs;
  Recent recent_;
  std::chrono::steady_clock::time_point recent_at_;
  const std::shared_ptr<Changes> changes_ = std::make_shared<Changes>();
  const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::optional<std::chrono::steady_clock::time_point> watching_since_;
  bool cannot_register_ = false;
  std::vector<std::shared_ptr<const Kept>> kept_;
};

namespace {

// Reads of one object, bounded by `timeout_ms` each.
class Reader {
 public:
  Reader(Bus& bus, int timeout_ms) : bus_(bus), timeout_ms_(timeout_ms) {}

  std::expected<std::uint32_t, AxError> role(const Ref& ref) {
    QV_TRY_ASSIGN(auto reply, bus_.call(ref, kAccessible, "GetRole", nullptr, "(u)", timeout_ms_));
    guint32 role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return role;
  }

  std::expected<std::uint64_t, AxError> states(const Ref& ref) {
    QV_TRY_ASSIGN(auto reply,
                  bus_.call(ref, kAccessible, "GetState", nullptr, "(au)", timeout_ms_));
    return states_of(reply.get());
  }

  std::expected<std::string, AxError> text_property(const Ref& ref, const char* name) {
    QV_TRY_ASSIGN(auto value, bus_.property(ref, kAccessible, name, timeout_ms_));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
      return std::unexpected(AxError::kFailure);
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
  }

  std::expected<std::optional<Ref>, AxError> parent(const Ref& ref) {
    QV_TRY_ASSIGN(auto value, bus_.property(ref, kAccessible, "Parent", timeout_ms_));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) {
      return std::unexpected(AxError::kFailure);
    }
    return ref_of(value.get());
  }

  std::expected<std::vector<Ref>, AxError> children(const Ref& ref) {
    QV_TRY_ASSIGN(auto reply,
                  bus_.call(ref, kAccessible, "GetChildren", nullptr, "(a(so))", timeout_ms_));
    Variant array(g_variant_get_child_value(reply.get(), 0));
    return refs_of(array.get());
  }

  // The children named one by one: ChildCount, then GetChildAtIndex for each (at most
  // kMaxIndexedChildren).
  std::expected<std::vector<Ref>, AxError> children_by_index(const Ref& ref) {
    QV_TRY_ASSIGN(auto count, bus_.property(ref, kAccessible, "ChildCount", timeout_ms_));
    if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) {
      return std::unexpected(AxError::kFailure);
    }
    const gint32 n = std::min(g_variant_get_int32(count.get()), kMaxIndexedChildren);
    std::vector<Ref> out;
    for (gint32 i = 0; i < n; ++i) {
      QV_TRY_ASSIGN(auto reply, bus_.call(ref, kAccessible, "GetChildAtIndex",
                                          g_variant_new("(i)", i), "((so))", timeout_ms_));
      Variant so(g_variant_get_child_value(reply.get(), 0));
      if (auto child = ref_of(so.get())) out.push_back(std::move(*child));
    }
    return out;
  }

  std::expected<Extents, AxError> extents(const Ref& ref) {
    QV_TRY_ASSIGN(auto reply, bus_.call(ref, kComponent, "GetExtents", screen_extents_params(),
                                        "((iiii))", timeout_ms_));
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
    return Extents{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                   static_cast<double>(h)};
  }

  std::expected<std::optional<Ref>, AxError> child_at(const Ref& ref, double x, double y) {
    QV_TRY_ASSIGN(auto reply,
                  bus_.call(ref, kComponent, "GetAccessibleAtPoint",
                            g_variant_new("(iiu)", static_cast<gint32>(std::lround(x)),
                                          static_cast<gint32>(std::lround(y)), kScreenCoordinates),
                            "((so))", timeout_ms_));
    Variant so(g_variant_get_child_value(reply.get(), 0));
    return ref_of(so.get());
  }

  // The first descendant in the focused state: asked of the application's Collection
  // interface in one call, else searched.
  std::expected<std::optional<Ref>, AxError> focused_descendant(const Ref& ref) {
    auto matched = match_focused(ref);
    if (matched || matched.error() != AxError::kAttributeUnsupported) return matched;
    return search_focused(ref);
  }

  // Breadth first through what is showing, a bounded number of elements.
  std::expected<std::optional<Ref>, AxError> search_focused(const Ref& ref) {
    constexpr std::size_t kMaxVisited = 300;
    std::deque<Ref> queue;
    std::size_t visited = 0;
    QV_TRY_ASSIGN(auto first, children(ref));
    queue.assign(first.begin(), first.end());
    while (!queue.empty() && visited++ < kMaxVisited) {
      Ref current = std::move(queue.front());
      queue.pop_front();
      auto s = states(current);
      if (!s) {
        if (s.error() == AxError::kCannotComplete) return std::unexpected(s.error());
        continue;
      }
      if (has_state(*s, kStateFocused)) return std::optional<Ref>(std::move(current));
      if (!has_state(*s, kStateShowing)) continue;
      if (auto c = children(current)) queue.insert(queue.end(), c->begin(), c->end());
    }
    return std::optional<Ref>();
  }

  // The first descendant (depth first, in document order) in the focused state.
  std::expected<std::optional<Ref>, AxError> match_focused(const Ref& ref) {
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << kStateFocused));
    g_variant_builder_add(&states, "i", 0);
    constexpr guint32 kCanonicalOrder = 1;
    GVariant* rule =
        g_variant_new("(@aii@a{ss}i@aii@asib)", g_variant_builder_end(&states), kMatchAll,
                      g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll,
                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), kMatchAll,
                      g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), kMatchAll, FALSE);
    QV_TRY_ASSIGN(auto reply, bus_.call(ref, kCollection, "GetMatches",
                                        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                                      kCanonicalOrder, 1, TRUE),
                                        "(a(so))", timeout_ms_));
    Variant array(g_variant_get_child_value(reply.get(), 0));
    auto found = refs_of(array.get());
    if (found.empty()) return std::optional<Ref>();
    return std::optional<Ref>(std::move(found.front()));
  }

  // The application's top-level window that is active, else (when `or_showing`) the
  // first one on screen.
  std::expected<std::optional<Ref>, AxError> window(const Ref& app, bool or_showing) {
    QV_TRY_ASSIGN(auto windows, children(app));
    // Every window's state (and role) in one round rather than a round trip each.
    const std::size_t per = or_showing ? 2 : 1;
    std::vector<Bus::Request> requests;
    requests.reserve(windows.size() * per);
    for (const auto& w : windows) {
      requests.push_back({&w, kAccessible, "GetState", nullptr, "(au)"});
      if (or_showing) requests.push_back({&w, kAccessible, "GetRole", nullptr, "(u)"});
    }
    auto replies = bus_.call_all(std::move(requests), timeout_ms_);
    std::optional<Ref> showing;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto& s = replies[i * per];
      if (!s) {
        if (s.error() == AxError::kCannotComplete) return std::unexpected(s.error());
        continue;
      }
      const std::uint64_t bits = states_of(s->get());
      if (has_state(bits, kStateActive)) return std::optional<Ref>(windows[i]);
      if (or_showing && !showing && has_state(bits, kStateShowing)) {
        const auto& r = replies[i * per + 1];
        guint32 role = 0;
        if (r) g_variant_get(r->get(), "(u)", &role);
        if (r && is_window_role(role)) showing = windows[i];
      }
    }
    return showing;
  }

  // The deepest element of application `app` at a screen position: its window there (the
  // active one first), then as deep as its children answer.
  std::expected<Ref, AxError> hit_test(const Ref& app, double x, double y) {
    QV_TRY_ASSIGN(auto windows, children(app));
    std::optional<Ref> hit;
    for (const auto& w : windows) {
      auto s = states(w);
      if (!s || !has_state(*s, kStateShowing)) continue;
      auto e = extents(w);
      if (!e || !e->contains(x, y)) continue;
      if (has_state(*s, kStateActive)) {
        hit = w;
        break;
      }
      if (!hit) hit = w;
    }
    if (!hit) return std::unexpected(AxError::kNoValue);
    std::vector<Ref> path{*hit};
    for (int depth = 0; depth < kMaxHitDepth; ++depth) {
      const Ref& current = path.back();
      auto next = child_at(current, x, y);
      if (!next || !next->has_value() || **next == current) {
        // A socket or an embedded tree's root may stop short; go on in its child there.
        auto inner = filler_child_at(current, x, y);
        if (!inner) break;
        path.push_back(std::move(*inner));
        continue;
      }
      path.push_back(std::move(**next));
    }
    const std::size_t up = levels_to_target([&](std::size_t above) -> std::optional<std::uint32_t> {
      if (above >= path.size()) return std::nullopt;
      auto r = role(path[path.size() - 1 - above]);
      return r ? std::optional(*r) : std::nullopt;
    });
    return path[path.size() - 1 - up];
  }

  // The child of a filler whose own hit test found nothing there: the one object an occupied
  // socket embeds (see AXChildren), which fills it, else the child whose extents hold the
  // position (the root of WebKitGTK's embedded tree answers no hit test of its own).
  std::optional<Ref> filler_child_at(const Ref& ref, double x, double y) {
    auto r = role(ref);
    if (!r || *r != kRoleFiller) return std::nullopt;
    auto inner = children(ref);
    if (!inner) return std::nullopt;
    if (inner->empty()) {
      auto indexed = children_by_index(ref);
      if (!indexed) return std::nullopt;
      if (indexed->size() == 1) return std::move(indexed->front());
      inner = std::move(*indexed);
    }
    for (auto& child : *inner) {
      if (auto e = extents(child); e && e->contains(x, y)) return std::move(child);
    }
    return std::nullopt;
  }

 private:
  Bus& bus_;
  int timeout_ms_;
};

// Extents that stand for "nowhere": what GTK reports for a widget that was never allocated
// (a closed popover's buttons) and anything with no area to point at.
bool is_placeholder(const Extents& e) {
  constexpr double kUnset = std::numeric_limits<gint32>::min();
  return e.x == kUnset || e.y == kUnset || e.width <= 1 || e.height <= 1;
}

class Element final : public ax::AxElement {
 public:
  // What a read-ahead learnt of an object, so that its attributes need no request.
  struct Facts {
    std::uint32_t role = 0;
    std::uint64_t states = 0;  // of a subtree read: showing, visible and multi-line only
    std::optional<std::uint32_t> parent_role;
    std::optional<Ref> parent;  // none: the object named no parent
    std::string name;
    std::string description;
    std::optional<Extents> extents;  // none: the object has no Component interface
    std::optional<std::vector<ax::AxElementRef>> children;  // none: not read ahead
    // In a tree a socket embeds (WebKitGTK's page, whose scroll area has neither the showing
    // nor the visible state): only real extents say whether it is on screen.
    bool plugged = false;
    // The value, when it was read ahead.
    std::optional<std::expected<AxValue, AxError>> value;
  };

  using Titles = std::shared_ptr<const WindowTitleOf>;

  Element(std::shared_ptr<Bus> bus, Ref ref, Titles titles)
      : bus_(std::move(bus)), ref_(std::move(ref)), titles_(std::move(titles)) {}
  Element(std::shared_ptr<Bus> bus, Ref ref, Titles titles, Facts facts)
      : bus_(std::move(bus)),
        ref_(std::move(ref)),
        titles_(std::move(titles)),
        facts_(std::move(facts)) {
    role_ = facts_->role;
  }

  std::expected<AxValue, AxError> copy_attribute_value(std::string_view attribute) override {
    Reader read(*bus_, timeout_ms());
    if (attribute == "AXRole") {
      QV_TRY_ASSIGN(auto role, role_name(read));
      return AxValue::string(std::move(role));
    }
    if (attribute == "AXTitle") {
      auto title = non_empty(facts_ ? facts_->name : read.text_property(ref_, "Name"));
      if (!title && title.error() == AxError::kNoValue) return window_title(read);
      return title;
    }
    if (attribute == "AXDescription") {
      return non_empty(facts_ ? facts_->description : read.text_property(ref_, "Description"));
    }
    if (attribute == "AXValue") return value(read);
    if (facts_ && (attribute == "AXPosition" || attribute == "AXSize")) {
      if (!facts_->extents) return std::unexpected(AxError::kAttributeUnsupported);
      const Extents& e = *facts_->extents;
      return attribute == "AXPosition" ? AxValue::point(e.x, e.y)
                                       : AxValue::size(e.width, e.height);
    }
    if (attribute == "AXPosition" || attribute == "AXSize") {
      // An application object has no Component interface; asking anyway makes ATK's bridge
      // log a critical warning in the application being read.
      if (ref_.is_application()) return std::unexpected(AxError::kAttributeUnsupported);
      QV_TRY_ASSIGN(auto e, extents(read));
      return attribute == "AXPosition" ? AxValue::point(e.x, e.y)
                                       : AxValue::size(e.width, e.height);
    }
    if (attribute == "AXChildren") {
      if (facts_ && facts_->children) {
        std::vector<AxValue> items;
        items.reserve(facts_->children->size());
        for (const auto& c : *facts_->children) items.push_back(AxValue::of_element(c));
        return AxValue::array(std::move(items));
      }
      const auto as_items = [](std::vector<ax::AxElementRef> elements) {
        std::vector<AxValue> items;
        items.reserve(elements.size());
        for (auto& c : elements) items.push_back(AxValue::of_element(std::move(c)));
        return AxValue::array(std::move(items));
      };
      const auto own_role = atspi_role(read);
      const auto role = own_role ? std::optional(*own_role) : std::nullopt;
      // Only what is on screen: showing, visible and with real extents. An application's
      // children are its windows; what lies below them is read when asked.
      if (!(facts_ && facts_->plugged) && !ref_.is_application()) {
        if (auto kept = bus_->kept_children(ref_, timeout_ms())) return as_items(std::move(*kept));
        // Nothing listed (an empty socket, say): asked again one level at a time below.
        if (auto listed = read_subtree(role); listed && !listed->empty()) {
          return as_items(std::move(*listed));
        }
      }
      QV_TRY_ASSIGN(auto children, read.children(ref_));
      // An occupied socket (how WebKitGTK hangs its web process's tree under the web view)
      // answers GetChildren with nothing in at-spi2-core 2.46, while its child count and
      // GetChildAtIndex name the embedded object. Sockets are fillers, so only an empty
      // filler is asked again.
      bool plugged = facts_ && facts_->plugged;
      if (children.empty()) {
        if (own_role && *own_role == kRoleFiller) {
          if (auto inner = read.children_by_index(ref_)) children = std::move(*inner);
          plugged = true;
        }
      }
      return as_items(read_ahead(std::move(children), role,
                                 ref_.is_application() ? 0 : kReadAheadDepth, plugged));
    }
    if (attribute == "AXParent") {
      // An application's parent is the registry's desktop, which no element stands for.
      if (ref_.is_application()) return std::unexpected(AxError::kNoValue);
      if (facts_) return element_value(std::optional<Ref>(facts_->parent));
      return element_value(read.parent(ref_));
    }
    if (ref_.is_application()) {
      if (attribute == "AXFocusedWindow") return element_value(active_window(read));
      if (attribute == "AXMainWindow") return element_value(read.window(ref_, true));
      if (attribute == "AXFocusedUIElement") {
        QV_TRY_ASSIGN(auto window, active_window(read));
        if (!window) return std::unexpected(AxError::kNoValue);
        return element_value(read.focused_descendant(*window));
      }
    }
    return std::unexpected(AxError::kAttributeUnsupported);
  }

  std::expected<void, AxError> set_messaging_timeout(float seconds) override {
    if (std::isnan(seconds)) return std::unexpected(AxError::kIllegalArgument);
    const std::optional<int> ms =
        seconds > 0 ? std::optional(timeout_ms_of(seconds)) : std::nullopt;
    if (ref_.is_application()) {
      bus_->set_application_timeout(ref_.bus_name, ms);
    } else {
      std::lock_guard lock(mutex_);
      own_timeout_ms_ = ms;
    }
    return {};
  }

  std::expected<ax::AxElementRef, AxError> copy_element_at_position(float x, float y) override {
    if (!ref_.is_application()) return std::unexpected(AxError::kIllegalArgument);
    Reader read(*bus_, timeout_ms());
    QV_TRY_ASSIGN(auto hit, read.hit_test(ref_, x, y));
    return make(std::move(hit));
  }

 private:
  ax::AxElementRef make(Ref ref) const {
    return std::make_shared<Element>(bus_, std::move(ref), titles_);
  }

  // A window without an accessible name (a toolkit that titles it only in a header bar)
  // has the title its window manager shows, when it is that application's active window.
  std::expected<AxValue, AxError> window_title(Reader& read) {
    auto role = atspi_role(read);
    if (!titles_ || !*titles_ || !role || !is_window_role(*role)) {
      return std::unexpected(AxError::kNoValue);
    }
    const auto pid = bus_->process_of(ref_.bus_name, timeout_ms());
    if (!pid || *pid <= 0) return std::unexpected(AxError::kNoValue);
    auto title = (*titles_)(*pid);
    if (!title || title->empty()) return std::unexpected(AxError::kNoValue);
    return AxValue::string(std::move(*title));
  }

  // A snapshot asks for the focused window and then for the focus within it: one lookup
  // serves both.
  std::expected<std::optional<Ref>, AxError> active_window(Reader& read) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (active_window_ && now - active_window_at_ < kActiveWindowReuse) return *active_window_;
    }
    auto window = read.window(ref_, false);
    if (window) {
      std::lock_guard lock(mutex_);
      active_window_ = *window;
      active_window_at_ = now;
    }
    return window;
  }

  int timeout_ms() const {
    {
      std::lock_guard lock(mutex_);
      if (own_timeout_ms_) return *own_timeout_ms_;
    }
    return bus_->timeout_ms(ref_.bus_name);
  }

  static std::expected<AxValue, AxError> non_empty(std::expected<std::string, AxError> text) {
    if (!text) return std::unexpected(text.error());
    if (text->empty()) return std::unexpected(AxError::kNoValue);
    return AxValue::string(std::move(*text));
  }

  // An element answered by another (a parent, the focus), with its facts read in one
  // pipelined round: the focus chain then costs a round trip per element, not one per
  // attribute.
  std::expected<AxValue, AxError> element_value(std::expected<std::optional<Ref>, AxError> ref) {
    if (!ref) return std::unexpected(ref.error());
    if (!*ref) return std::unexpected(AxError::kNoValue);
    if (!(*ref)->is_application()) {
      if (auto known = bus_->recent(**ref)) return AxValue::of_element(std::move(known));
      std::vector<Ref> one{std::move(**ref)};
      auto read = read_ahead(one, std::nullopt, 0, false, false);
      if (!read.empty()) return AxValue::of_element(std::move(read.front()));
      return AxValue::of_element(make(std::move(one.front())));
    }
    return AxValue::of_element(make(std::move(**ref)));
  }

  std::expected<std::uint32_t, AxError> atspi_role(Reader& read) {
    {
      std::lock_guard lock(mutex_);
      if (role_) return *role_;
    }
    auto role = read.role(ref_);
    if (role) {
      std::lock_guard lock(mutex_);
      role_ = *role;
    }
    return role;
  }

  std::expected<std::string, AxError> role_name(Reader& read) {
    QV_TRY_ASSIGN(auto role, atspi_role(read));
    const bool menu = role == kRoleMenu || role == kRoleListItem;
    if (facts_ && (!menu || facts_->parent_role)) {
      const bool text = role == kRoleText || role == kRoleEntry;
      return std::string(ax_role(role, text && has_state(facts_->states, kStateMultiLine),
                                 menu ? facts_->parent_role : std::nullopt));
    }
    bool multi_line = false;
    std::optional<std::uint32_t> parent_role;
    if (role == kRoleText || role == kRoleEntry) {
      auto s = read.states(ref_);
      multi_line = s && has_state(*s, kStateMultiLine);
    } else if (role == kRoleMenu || role == kRoleListItem) {
      if (auto parent = read.parent(ref_); parent && *parent) {
        if (auto r = read.role(**parent)) parent_role = *r;
      }
    }
    return std::string(ax_role(role, multi_line, parent_role));
  }

  std::expected<AxValue, AxError> value(Reader& read) {
    if (facts_ && facts_->value) return *facts_->value;
    QV_TRY_ASSIGN(auto role, atspi_role(read));
    auto request = value_request(ref_, role);
    if (!request) return std::unexpected(AxError::kNoValue);
    auto reply = bus_->call(ref_, request->interface, request->method, request->params,
                            request->reply_type, timeout_ms());
    return take_value(std::move(reply));
  }

  // The request that reads the value of an object of AT-SPI role `role`: the text of a text
  // field, label or combo box (never of a password field: a secret), the number of a
  // slider and the like; nullopt for a role without a value.
  static std::optional<Bus::Request> value_request(const Ref& ref, std::uint32_t role) {
    if (role == kRolePasswordText) return std::nullopt;
    const std::string_view name = ax_role(role);
    if (name == "AXTextField" || name == "AXTextArea" || name == "AXStaticText" ||
        name == "AXComboBox") {
      return Bus::Request{&ref, kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)"};
    }
    if (name == "AXSlider" || name == "AXIncrementor" || name == "AXProgressIndicator" ||
        name == "AXScrollBar" || name == "AXLevelIndicator") {
      return Bus::Request{&ref, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", kValue, "CurrentValue"), "(v)"};
    }
    return std::nullopt;
  }

  // The reply of a value_request as the element's value.
  static std::expected<AxValue, AxError> take_value(std::expected<Variant, AxError> reply) {
    if (!reply) return std::unexpected(reply.error());
    if (g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(s)"))) {
      const gchar* text = nullptr;
      g_variant_get(reply->get(), "(&s)", &text);
      return AxValue::string(text != nullptr ? text : "");
    }
    GVariant* inner = nullptr;
    g_variant_get(reply->get(), "(v)", &inner);
    Variant v(inner);
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) {
      return std::unexpected(AxError::kFailure);
    }
    return AxValue::of_number(g_variant_get_double(v.get()));
  }

  std::expected<Extents, AxError> extents(Reader& read) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (extents_ && now - extents_at_ < kExtentsReuse) return *extents_;
    }
    auto e = read.extents(ref_);
    if (e) {
      std::lock_guard lock(mutex_);
      extents_ = *e;
      extents_at_ = now;
    }
    return e;
  }

  // What is read of every object listed: GetRole, GetState, the Accessible properties
  // (Name, Description, Parent, ChildCount) and GetExtents.
  static constexpr std::size_t kFactRequests = 4;
  static void add_fact_requests(const Ref* r, std::vector<Bus::Request>& requests) {
    requests.push_back({r, kAccessible, "GetRole", nullptr, "(u)"});
    requests.push_back({r, kAccessible, "GetState", nullptr, "(au)"});
    requests.push_back(
        {r, "org.freedesktop.DBus.Properties", "GetAll", accessible_interface_params(), "(a{sv})"});
    requests.push_back({r, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
  }

  static void take_properties(GVariant* reply, Facts& facts, std::optional<gint32>& child_count) {
    // One pass over the dictionary rather than a search for each name.
    Variant dict(g_variant_get_child_value(reply, 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict.get());
    const gchar* key = nullptr;
    GVariant* raw = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
      Variant value(raw);
      const std::string_view name(key);
      if (g_variant_is_of_type(raw, G_VARIANT_TYPE_STRING)) {
        if (name == "Name") facts.name = g_variant_get_string(raw, nullptr);
        if (name == "Description") facts.description = g_variant_get_string(raw, nullptr);
      } else if (name == "ChildCount" && g_variant_is_of_type(raw, G_VARIANT_TYPE_INT32)) {
        child_count = g_variant_get_int32(raw);
      } else if (name == "Parent" && g_variant_is_of_type(raw, G_VARIANT_TYPE("(so)"))) {
        facts.parent = ref_of(raw);
      }
    }
  }

  // A GetExtents reply into `facts`: false when the extents stand for nowhere (then none
  // are kept: a socket or an embedded root has no rectangle).
  static bool take_extents(const std::expected<Variant, AxError>& reply, Facts& facts) {
    if (!reply) return true;  // no Component interface
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply->get(), "((iiii))", &x, &y, &w, &h);
    facts.extents = Extents{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
                            static_cast<double>(h)};
    if (!is_placeholder(*facts.extents)) return true;
    facts.extents.reset();
    return false;
  }

  // The replies of add_fact_requests into `facts` (whose `plugged` is set): whether the
  // object is shown (showing and visible, or plugged, with real extents); nullopt when it
  // did not answer (gone).
  static std::optional<bool> take_facts(std::expected<Variant, AxError>* reply, Facts& facts,
                                        std::optional<gint32>& child_count) {
    if (!reply[0]) return std::nullopt;
    g_variant_get(reply[0]->get(), "(u)", &facts.role);
    bool shown = true;
    if (reply[1]) {
      facts.states = states_of(reply[1]->get());
      shown = facts.plugged ||
              (has_state(facts.states, kStateShowing) && has_state(facts.states, kStateVisible));
    }
    if (reply[2]) take_properties(reply[2]->get(), facts, child_count);
    return take_extents(reply[3], facts) && shown;
  }

  // AT-SPI's roles number fewer than 256: eight queries by bit name them all.
  static constexpr std::size_t kRoleBits = 8;

  // The queries of read_subtree, the same for every window, made once: every showing and
  // visible descendant; fillers that are neither (ATK's sockets, which have no state); which
  // of the first are multi-line (the one state the facts need beyond those two); then their
  // roles a bit at a time (the objects of query k have roles with bit k set), a handful of
  // queries instead of one GetRole per object.
  static const std::vector<GVariant*>& subtree_queries() {
    static const std::vector<GVariant*> queries = [] {
      constexpr gint32 kShown = (1 << kStateShowing) | (1 << kStateVisible);
      std::vector<gint32> fillers(4);
      fillers[kRoleFiller / 32] |= static_cast<gint32>(1u << (kRoleFiller % 32));
      std::vector<GVariant*> out{
          matches_params({kShown, 0}, {}),
          matches_params({kShown, 0}, fillers, kMatchNone),
          matches_params({kShown | (1 << kStateMultiLine), 0}, {}),
      };
      for (std::size_t bit = 0; bit < kRoleBits; ++bit) {
        std::vector<gint32> roles((1u << kRoleBits) / 32);
        for (std::uint32_t role = 1; role < (1u << kRoleBits); ++role) {
          if ((role >> bit) & 1u) roles[role / 32] |= static_cast<gint32>(1u << (role % 32));
        }
        out.push_back(matches_params({kShown, 0}, roles));
      }
      for (GVariant*& q : out) q = g_variant_ref_sink(q);
      return out;
    }();
    return queries;
  }

  // Everything on screen below this element, with its facts, in a few pipelined rounds
  // whatever the depth: the application's Collection interface names every showing and
  // visible descendant in document order, one round reads their facts, one more the values
  // of those that have one, and their Parent properties give the tree. A socket (hidden, or with no
  // child listed) is asked once more and its embedded tree read level by level. nullopt when the
  // application cannot answer that whole (no Collection interface, more than kSubtreeObjects
  // descendants): read_ahead does it level by level then.
  std::optional<std::vector<ax::AxElementRef>> read_subtree(std::optional<std::uint32_t> own_role) {
    const int timeout = timeout_ms();
    std::vector<Bus::Request> requests;
    for (GVariant* query : subtree_queries()) {
      requests.push_back({&ref_, kCollection, "GetMatches", g_variant_ref(query), "(a(so))"});
    }
    // Its own extents too, which say later whether the window moved.
    requests.push_back({&ref_, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
    // Counted before anything is read: a change during the read is seen as one later.
    const auto counts = bus_->change_counts();
    auto matches = bus_->call_all(std::move(requests), timeout);
    Facts own;
    const bool placed = take_extents(matches.back(), own) && own.extents;
    matches.pop_back();
    if (std::any_of(matches.begin(), matches.end(), [](const auto& m) { return !m; })) {
      return std::nullopt;
    }
    std::vector<Ref> refs;
    {
      Variant array(g_variant_get_child_value(matches[0]->get(), 0));
      refs = refs_of(array.get());
    }
    if (refs.size() >= kSubtreeObjects) return std::nullopt;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    for (std::size_t i = 0; i < refs.size(); ++i) index[{refs[i].bus_name, refs[i].path}] = i;
    std::vector<Ref> hidden_fillers;
    {
      Variant array(g_variant_get_child_value(matches[1]->get(), 0));
      for (auto& f : refs_of(array.get())) {
        if (!index.contains({f.bus_name, f.path})) hidden_fillers.push_back(std::move(f));
      }
    }

    std::vector<bool> multi_line(refs.size());
    {
      Variant array(g_variant_get_child_value(matches[2]->get(), 0));
      for (const auto& r : refs_of(array.get())) {
        if (auto it = index.find({r.bus_name, r.path}); it != index.end()) {
          multi_line[it->second] = true;
        }
      }
    }

    std::vector<std::uint32_t> roles(refs.size());
    for (std::size_t bit = 0; bit < kRoleBits; ++bit) {
      Variant array(g_variant_get_child_value(matches[3 + bit]->get(), 0));
      for (const auto& r : refs_of(array.get())) {
        if (auto it = index.find({r.bus_name, r.path}); it != index.end()) {
          roles[it->second] |= 1u << bit;
        }
      }
    }

    // Their states and roles are known from the matches: properties and extents are read.
    constexpr std::size_t kSubtreeRequests = 2;
    requests.clear();
    requests.reserve(refs.size() * kSubtreeRequests + hidden_fillers.size());
    for (const auto& r : refs) {
      requests.push_back({&r, "org.freedesktop.DBus.Properties", "GetAll",
                          accessible_interface_params(), "(a{sv})"});
      requests.push_back({&r, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
    }
    for (const auto& f : hidden_fillers) {
      requests.push_back({&f, "org.freedesktop.DBus.Properties", "GetAll",
                          accessible_interface_params(), "(a{sv})"});
    }
    // The values of what has one in the same round, rather than a round trip each when the
    // walk reads them.
    std::vector<std::size_t> valued;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (auto r = value_request(refs[i], roles[i])) {
        requests.push_back(*r);
        valued.push_back(i);
      }
    }
    auto replies = bus_->call_all(std::move(requests), timeout);

    struct Node {
      Facts facts;
      std::optional<gint32> child_count;
      bool on_screen = false;
      std::vector<std::size_t> kids;
      std::vector<ax::AxElementRef> sockets;  // the embedded trees of its sockets
    };
    constexpr std::size_t kRoot = std::numeric_limits<std::size_t>::max();
    // The node of a parent reference: kRoot for this element, nullopt when it is not on
    // screen (or not listed).
    std::vector<Node> nodes(refs.size());
    const auto parent_of = [&](const std::optional<Ref>& parent) -> std::optional<std::size_t> {
      if (!parent) return std::nullopt;
      if (*parent == ref_) return kRoot;
      auto it = index.find({parent->bus_name, parent->path});
      if (it == index.end() || !nodes[it->second].on_screen) return std::nullopt;
      return it->second;
    };
    std::vector<std::size_t> top;
    // Document order lists a parent before its children.
    for (std::size_t i = 0; i < refs.size(); ++i) {
      Node& n = nodes[i];
      n.facts.states = (std::uint64_t{1} << kStateShowing) | (std::uint64_t{1} << kStateVisible) |
                       (multi_line[i] ? std::uint64_t{1} << kStateMultiLine : 0);
      const auto* reply = &replies[i * kSubtreeRequests];
      if (!reply[0]) continue;  // gone
      n.facts.role = roles[i];
      take_properties(reply[0]->get(), n.facts, n.child_count);
      if (!take_extents(reply[1], n.facts)) continue;
      const auto parent = parent_of(n.facts.parent);
      if (!parent) continue;
      n.on_screen = true;
      n.facts.parent_role = *parent == kRoot ? own_role : std::optional(nodes[*parent].facts.role);
      (*parent == kRoot ? top : nodes[*parent].kids).push_back(i);
    }

    const std::size_t first_value = refs.size() * kSubtreeRequests + hidden_fillers.size();
    for (std::size_t k = 0; k < valued.size(); ++k) {
      nodes[valued[k]].facts.value = take_value(std::move(replies[first_value + k]));
    }

    // Sockets: a filler that lists no child while it counts some, whether shown or (as ATK
    // sockets are) with no state of its own.
    struct Socket {
      Ref ref;
      std::size_t node;    // the socket's own node when it is listed, else kRoot
      std::size_t parent;  // kRoot: this element
      Facts facts;         // of a hidden one
    };
    std::vector<Socket> sockets;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const Node& n = nodes[i];
      if (n.on_screen && n.facts.role == kRoleFiller && n.kids.empty() &&
          n.child_count.value_or(0) > 0) {
        sockets.push_back({refs[i], i, kRoot, {}});
      }
    }
    for (std::size_t k = 0; k < hidden_fillers.size(); ++k) {
      const auto& reply = replies[refs.size() * kSubtreeRequests + k];
      if (!reply) continue;
      Facts facts;
      facts.role = kRoleFiller;
      std::optional<gint32> count;
      take_properties(reply->get(), facts, count);
      const auto parent = parent_of(facts.parent);
      if (!parent || count.value_or(0) <= 0) continue;
      facts.parent_role = *parent == kRoot ? own_role : std::optional(nodes[*parent].facts.role);
      sockets.push_back({std::move(hidden_fillers[k]), kRoot, *parent, std::move(facts)});
    }
    std::vector<ax::AxElementRef> top_sockets;
    if (!sockets.empty()) {
      requests.clear();
      for (const auto& sk : sockets) {
        requests.push_back({&sk.ref, kAccessible, "GetChildren", nullptr, "(a(so))"});
      }
      auto children = bus_->call_all(std::move(requests), timeout);
      Reader read(*bus_, timeout);
      for (std::size_t k = 0; k < sockets.size(); ++k) {
        Socket& sk = sockets[k];
        if (!children[k]) continue;
        Variant array(g_variant_get_child_value(children[k]->get(), 0));
        if (!refs_of(array.get()).empty()) continue;  // a filler whose children are hidden
        // See AXChildren: an occupied socket names its object by index only.
        auto inner = read.children_by_index(sk.ref);
        if (!inner || inner->empty()) continue;
        auto embedded = read_ahead(std::move(*inner), kRoleFiller, kReadAheadDepth, true);
        if (sk.node != kRoot) {
          nodes[sk.node].sockets = std::move(embedded);
          continue;
        }
        sk.facts.children = std::move(embedded);
        auto element =
            std::make_shared<Element>(bus_, std::move(sk.ref), titles_, std::move(sk.facts));
        (sk.parent == kRoot ? top_sockets : nodes[sk.parent].sockets).push_back(element);
      }
    }

    // Children come after their parents, so building from the back finds them made.
    Bus::Recent recent;
    std::vector<ax::AxElementRef> made(refs.size());
    for (std::size_t i = refs.size(); i-- > 0;) {
      Node& n = nodes[i];
      if (!n.on_screen) continue;
      std::vector<ax::AxElementRef> children;
      children.reserve(n.kids.size() + n.sockets.size());
      for (std::size_t k : n.kids) children.push_back(std::move(made[k]));
      for (auto& e : n.sockets) children.push_back(std::move(e));
      n.facts.children = std::move(children);
      recent[{refs[i].bus_name, refs[i].path}] = made[i] =
          std::make_shared<Element>(bus_, refs[i], titles_, std::move(n.facts));
    }
    std::vector<ax::AxElementRef> out;
    out.reserve(top.size() + top_sockets.size());
    for (std::size_t i : top) out.push_back(std::move(made[i]));
    for (auto& e : top_sockets) out.push_back(std::move(e));
    if (counts && placed) {
      Bus::Counts read_from{{ref_.bus_name, 0}};
      bus_names_of(out, read_from);
      for (auto& [name, count] : read_from) {
        auto it = counts->find(name);
        count = it != counts->end() ? it->second : 0;
      }
      bus_->keep({ref_, *own.extents, position_samples(out), std::move(read_from), out, recent,
                  std::chrono::steady_clock::now()});
    }
    bus_->remember(std::move(recent));
    return out;
  }

  // A few elements of a tree with their extents, spread evenly over it in document order.
  static std::vector<std::pair<Ref, Extents>> position_samples(
      const std::vector<ax::AxElementRef>& elements) {
    std::vector<const Element*> placed;
    const auto flatten = [&placed](const auto& self,
                                   const std::vector<ax::AxElementRef>& level) -> void {
      for (const auto& e : level) {
        const auto* element = dynamic_cast<const Element*>(e.get());
        if (element == nullptr || !element->facts_) continue;
        if (element->facts_->extents) placed.push_back(element);
        if (element->facts_->children) self(self, *element->facts_->children);
      }
    };
    flatten(flatten, elements);
    std::vector<std::pair<Ref, Extents>> samples;
    const std::size_t n = std::min(kPositionSamples, placed.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Element* e = placed[(2 * i + 1) * placed.size() / (2 * n)];
      samples.emplace_back(e->ref_, *e->facts_->extents);
    }
    return samples;
  }

  // Every application the elements of a tree were read from.
  static void bus_names_of(const std::vector<ax::AxElementRef>& elements, Bus::Counts& names) {
    for (const auto& e : elements) {
      const auto* element = dynamic_cast<const Element*>(e.get());
      if (element == nullptr) continue;
      names.try_emplace(element->ref_.bus_name, 0);
      if (element->facts_ && element->facts_->children) {
        bus_names_of(*element->facts_->children, names);
      }
    }
  }

  // The elements of `refs` that are on screen, each with its facts, and theirs below them
  // `depth` levels down: level by level, two pipelined rounds per level (the facts, then
  // the children of what is on screen), so a whole window costs a few dozen round trips.
  std::vector<ax::AxElementRef> read_ahead(std::vector<Ref> refs,
                                           std::optional<std::uint32_t> parent_role, int depth,
                                           bool plugged, bool only_on_screen = true) {
    struct Node {
      Ref ref;
      std::optional<std::uint32_t> parent_role;
      Facts facts;
      bool on_screen = false;
      bool expanded = false;
      std::optional<gint32> child_count;
      std::vector<std::size_t> kids;
      bool embedded = false;  // named by a socket: another connection's root
      bool plugged = false;   // below a socket
    };
    const int timeout = timeout_ms();
    const auto started = std::chrono::steady_clock::now();
    const std::size_t roots = refs.size();
    std::vector<Node> nodes;
    nodes.reserve(roots);
    for (auto& r : refs) {
      nodes.push_back(Node{std::move(r), parent_role, {}, false, false, {}, {}, false, plugged});
    }
    std::size_t begin = 0;
    for (int level = 0; begin < nodes.size(); ++level) {
      const std::size_t end = nodes.size();
      std::vector<Bus::Request> requests;
      requests.reserve((end - begin) * kFactRequests);
      for (std::size_t i = begin; i < end; ++i) add_fact_requests(&nodes[i].ref, requests);
      auto replies = bus_->call_all(std::move(requests), timeout);
      for (std::size_t i = begin; i < end; ++i) {
        Node& n = nodes[i];
        n.facts.parent_role = n.parent_role;
        n.facts.plugged = n.plugged;
        const auto shown =
            take_facts(&replies[(i - begin) * kFactRequests], n.facts, n.child_count);
        if (!shown) continue;  // gone, or not answering: left out
        // An embedded tree's root reports no state or extents of its own in some
        // toolkits; its socket was on screen.
        n.on_screen = *shown || n.embedded || !only_on_screen;
      }
      // The children of what is on screen, for the next level.
      std::vector<std::size_t> parents;
      for (std::size_t i = begin; i < end; ++i) {
        Node& n = nodes[i];
        if (level >= depth || std::chrono::steady_clock::now() - started > kReadAheadTime) continue;
        // An ATK socket (how WebKitGTK embeds its page) reports no state or extents of its
        // own: a filler off screen is asked for its children all the same (below).
        const bool maybe_socket = n.facts.role == kRoleFiller && n.child_count.value_or(0) > 0;
        if (!n.on_screen && !maybe_socket) continue;
        if (n.child_count && *n.child_count <= 0 && n.facts.role != kRoleFiller) {
          n.expanded = true;
        } else {
          parents.push_back(i);
        }
      }
      std::vector<Bus::Request> child_requests;
      child_requests.reserve(parents.size());
      for (std::size_t i : parents) {
        child_requests.push_back({&nodes[i].ref, kAccessible, "GetChildren", nullptr, "(a(so))"});
      }
      auto child_replies = bus_->call_all(std::move(child_requests), timeout);
      for (std::size_t k = 0; k < parents.size(); ++k) {
        if (nodes.size() >= kReadAheadObjects) break;  // the rest is read when asked
        const std::size_t i = parents[k];
        if (!child_replies[k]) continue;
        Variant array(g_variant_get_child_value(child_replies[k]->get(), 0));
        auto kids = refs_of(array.get());
        if (!nodes[i].on_screen && !kids.empty()) continue;  // a hidden filler after all
        bool embedded = false;
        if (kids.empty() && nodes[i].facts.role == kRoleFiller) {
          // See AXChildren: an occupied socket names its object by index only.
          Reader read(*bus_, timeout);
          if (auto inner = read.children_by_index(nodes[i].ref)) kids = std::move(*inner);
          embedded = true;
          if (!kids.empty()) nodes[i].on_screen = true;
        }
        if (!nodes[i].on_screen) continue;
        nodes[i].expanded = true;
        const std::uint32_t role = nodes[i].facts.role;
        for (auto& kid : kids) {
          nodes[i].kids.push_back(nodes.size());
          nodes.push_back(Node{std::move(kid),
                               role,
                               {},
                               false,
                               false,
                               {},
                               {},
                               embedded,
                               embedded || nodes[i].plugged});
        }
      }
      begin = end;
    }
    // Children are listed after their parents, so building from the back finds them made.
    std::vector<ax::AxElementRef> made(nodes.size());
    for (std::size_t i = nodes.size(); i-- > 0;) {
      Node& n = nodes[i];
      if (!n.on_screen) continue;
      if (n.expanded) {
        std::vector<ax::AxElementRef> children;
        for (std::size_t k : n.kids) {
          if (made[k]) children.push_back(std::move(made[k]));
        }
        n.facts.children = std::move(children);
      }
      made[i] = std::make_shared<Element>(bus_, std::move(n.ref), titles_, std::move(n.facts));
    }
    made.resize(roots);
    std::erase(made, nullptr);
    return made;
  }

  const std::shared_ptr<Bus> bus_;
  const Ref ref_;
  const Titles titles_;
  const std::optional<Facts> facts_;
  mutable std::mutex mutex_;
  std::optional<int> own_timeout_ms_;
  std::optional<std::uint32_t> role_;  // an object's role does not change
  std::optional<Extents> extents_;
  std::chrono::steady_clock::time_point extents_at_;
  std::optional<std::optional<Ref>> active_window_;
  std::chrono::steady_clock::time_point active_window_at_;
};

class SystemWideElement final : public ax::AxElement {
 public:
  SystemWideElement(std::shared_ptr<Bus> bus, ProcessAt process_at)
      : bus_(std::move(bus)), process_at_(std::move(process_at)) {}

  std::expected<AxValue, AxError> copy_attribute_value(std::string_view) override {
    return std::unexpected(AxError::kAttributeUnsupported);
  }

  std::expected<void, AxError> set_messaging_timeout(float seconds) override {
    if (std::isnan(seconds)) return std::unexpected(AxError::kIllegalArgument);
    bus_->set_default_timeout(seconds > 0 ? std::optional(timeout_ms_of(seconds)) : std::nullopt);
    return {};
  }

  std::expected<ax::AxElementRef, AxError> copy_element_at_position(float x, float y) override {
    const auto pid = process_at_ ? process_at_(x, y) : std::nullopt;
    if (!pid || *pid <= 0) return std::unexpected(AxError::kNoValue);
    const int timeout = bus_->timeout_ms({});
    auto app = bus_->application_of(*pid, timeout);
    if (!app) return std::unexpected(AxError::kNoValue);
    Reader read(*bus_, bus_->timeout_ms(app->bus_name));
    QV_TRY_ASSIGN(auto hit, read.hit_test(*app, x, y));
    return std::make_shared<Element>(bus_, std::move(hit), nullptr);
  }

 private:
  const std::shared_ptr<Bus> bus_;
  const ProcessAt process_at_;
};

}  // namespace

std::shared_ptr<Bus> session_accessibility_bus() {
  static const std::shared_ptr<Bus> bus = std::make_shared<Bus>();
  return bus;
}

ax::AxElementRef application_element(const std::shared_ptr<Bus>& bus, std::int32_t pid,
                                     WindowTitleOf window_title) {
  if (pid <= 0) return nullptr;
  auto app = bus->application_of(pid, bus->timeout_ms({}));
  if (!app) return nullptr;
  return std::make_shared<Element>(bus, std::move(*app),
                                   std::make_shared<const WindowTitleOf>(std::move(window_title)));
}

ax::AxElementRef system_wide_element(const std::shared_ptr<Bus>& bus, ProcessAt process_at) {
  if (!bus->connection()) return nullptr;
  return std::make_shared<SystemWideElement>(bus, std::move(process_at));
}

}  // namespace qv_platform::atspi
