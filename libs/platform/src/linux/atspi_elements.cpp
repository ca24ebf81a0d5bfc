#include "atspi_elements.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atspi_bus.hpp"
#include "atspi_collection.hpp"
#include "atspi_facts.hpp"
#include "atspi_reader.hpp"
#include "atspi_roles.hpp"
#include "atspi_walk.hpp"
#include "qv_support/try.hpp"

namespace qv_platform::atspi {

using ax::AxError;
using ax::AxValue;

namespace {

// AXPosition and AXSize are read one after the other; one extents call serves both.
constexpr auto kExtentsReuse = std::chrono::milliseconds(100);
// Well under the second between two snapshots, each of which asks anew.
constexpr auto kActiveWindowReuse = std::chrono::milliseconds(500);

AxValue items_of(std::vector<ax::AxElementRef> elements) {
  std::vector<AxValue> items;
  items.reserve(elements.size());
  for (auto& c : elements) items.push_back(AxValue::of_element(std::move(c)));
  return AxValue::array(std::move(items));
}

std::expected<AxValue, AxError> non_empty(std::expected<std::string, AxError> text) {
  QV_TRY_ASSIGN(auto value, std::move(text));
  if (value.empty()) return std::unexpected(AxError::kNoValue);
  return AxValue::string(std::move(value));
}

class Element final : public ax::AxElement {
 public:
  using Titles = std::shared_ptr<const WindowTitleOf>;

  Element(std::shared_ptr<Bus> bus, Ref ref, Titles titles)
      : bus_(std::move(bus)), ref_(std::move(ref)), titles_(std::move(titles)) {}
  // An object of which only the role was read.
  Element(std::shared_ptr<Bus> bus, Ref ref, Titles titles, std::uint32_t role)
      : bus_(std::move(bus)), ref_(std::move(ref)), titles_(std::move(titles)) {
    role_ = role;
  }
  Element(std::shared_ptr<Bus> bus, Ref ref, Titles titles, Facts facts)
      : bus_(std::move(bus)),
        ref_(std::move(ref)),
        titles_(std::move(titles)),
        facts_(std::move(facts)),
        changes_at_read_(change_count()) {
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
    if (attribute == "AXPosition" || attribute == "AXSize") {
      if (facts_ && !facts_->extents) return std::unexpected(AxError::kAttributeUnsupported);
      // An application object has no Component interface; asking anyway makes ATK's bridge
      // log a critical warning in the application being read.
      if (ref_.is_application()) return std::unexpected(AxError::kAttributeUnsupported);
      QV_TRY_ASSIGN(const Extents e, own_extents(read));
      return attribute == "AXPosition" ? AxValue::point(e.x, e.y)
                                       : AxValue::size(e.width, e.height);
    }
    if (attribute == "AXChildren") {
      if (facts_ && facts_->children) return items_of(*facts_->children);
      if (ref_.is_application()) {
        // Its windows, with their facts; what lies below them is read when asked.
        QV_TRY_ASSIGN(auto windows, read.children(ref_));
        TreeLimits limits;
        limits.depth = 0;
        limits.timeout_ms = timeout_ms();
        return items_of(
            read_tree(*bus_, std::move(windows), std::nullopt, false, limits, maker()).roots);
      }
      QV_TRY_ASSIGN(auto children, read_children(read));
      return items_of(std::move(children));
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
      if (attribute == "AXFocusedUIElement") return focused_element(read);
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
  MakeElement maker() const {
    return [bus = bus_, titles = titles_](Ref ref, Facts facts) -> ax::AxElementRef {
      if (facts.role_only)
        return std::make_shared<Element>(bus, std::move(ref), titles, facts.role);
      return std::make_shared<Element>(bus, std::move(ref), titles, std::move(facts));
    };
  }

  // What is on screen below this element. A window read whole (nothing left for want of
  // budget) is kept, and handed out again while nothing says it changed.
  std::expected<std::vector<ax::AxElementRef>, AxError> read_children(Reader& read) {
    const bool plugged = facts_ && facts_->plugged;
    QV_TRY_ASSIGN(const auto role, atspi_role(read));
    if (is_text_or_image(role)) return std::vector<ax::AxElementRef>();
    const bool window = is_window_role(role);
    if (window && !plugged) {
      if (auto kept = kept_children(*bus_, ref_, timeout_ms())) return std::move(*kept);
    }
    // The facts of this element itself, when it was not read with them.
    std::optional<Facts> own = facts_;
    if (!own) {
      TreeLimits self;
      self.depth = 0;
      self.only_on_screen = false;
      self.timeout_ms = timeout_ms();
      auto read_self = read_tree(*bus_, {ref_}, std::nullopt, false, self, [&own](Ref, Facts f) {
        own = std::move(f);
        return nullptr;
      });
      if (!own) return std::unexpected(AxError::kCannotComplete);
    }
    // A read continues its budget; a window starts the snapshot's.
    auto budget = own->budget;
    if (!budget || window) {
      budget =
          std::make_shared<ReadBudget>(std::chrono::steady_clock::now() + kReadTime, kReadRequests);
    }
    if (budget->spent.load()) return std::vector<ax::AxElementRef>();
    const auto clip = window ? clip_for_children(*own, std::nullopt) : own->clip;
    // Counted before anything is read: a change during the read is seen as one later.
    const auto counts = window && !plugged ? bus_->change_counts() : std::nullopt;
    const int timeout = timeout_ms();
    QV_TRY_ASSIGN(auto children,
                  list_children(*bus_, ref_, own->child_count, clip, budget.get(), timeout));
    bool below_socket = plugged;
    if (children.empty() && role == kRoleFiller) {
      // An occupied socket (how WebKitGTK hangs its web process's tree under the web view)
      // answers GetChildren with nothing, while GetChildAtIndex names the embedded object.
      if (auto inner = read.children_by_index(ref_)) children = std::move(*inner);
      below_socket = true;
    }
    TreeLimits limits;
    limits.clip = clip;
    limits.budget = budget;
    limits.timeout_ms = timeout;
    // A window found small is read whole in a few searches; others (and a small one that
    // grew) level by level, and a read of few objects marks the window small for next time.
    const auto changes = [this] {
      const auto counts = bus_->changes().counts_now();
      auto it = counts.find(ref_.bus_name);
      return it != counts.end() ? it->second : 0;
    }();
    std::optional<TreeRead> searched;
    bool searched_big = false;
    if (window && !below_socket && bus_->windows().small(ref_, changes)) {
      searched = read_collection(*bus_, ref_, role, limits, maker());
      searched_big = !searched;
    }
    auto tree = searched
                    ? std::move(*searched)
                    : read_tree(*bus_, std::move(children), role, below_socket, limits, maker());
    if (window && !below_socket) {
      using Size = WindowCache::Size;
      const bool big = searched_big || tree.long_lists || tree.objects >= kSubtreeObjects / 2;
      bus_->windows().set_size(ref_, big ? Size::kBig : Size::kSmall, changes);
    }
    if (window && counts && tree.whole && own->extents) {
      ChangeWatch::Counts read_from{{ref_.bus_name, 0}};
      bus_names_of(tree.roots, read_from);
      for (auto& [name, count] : read_from) {
        auto it = counts->find(name);
        count = it != counts->end() ? it->second : 0;
      }
      bus_->windows().keep({ref_, *own->extents, position_samples(tree.roots), std::move(read_from),
                            tree.roots, tree.recent, std::chrono::steady_clock::now()});
    }
    bus_->windows().remember(std::move(tree.recent), !window);
    return std::move(tree.roots);
  }

  // The focused element: the object its application last announced as focused (while it
  // still is), else the focused one among those just read. Never a search through the whole
  // window, which costs a big page's application a long time.
  std::expected<AxValue, AxError> focused_element(Reader& read) {
    QV_TRY_ASSIGN(auto window, active_window(read));
    if (!window) return std::unexpected(AxError::kNoValue);
    if (auto path = bus_->changes().focused_path(ref_.bus_name)) {
      const Ref focused{ref_.bus_name, *path};
      if (auto s = read.states(focused); s && has_state(*s, kStateFocused)) {
        return element_value(std::optional<Ref>(focused));
      }
    }
    for (auto& e : bus_->windows().recent_of(ref_.bus_name)) {
      const auto* element = dynamic_cast<const Element*>(e.get());
      if (element != nullptr && element->facts_ &&
          has_state(element->facts_->states, kStateFocused) &&
          !is_window_role(element->facts_->role)) {
        return AxValue::of_element(std::move(e));
      }
    }
    return std::unexpected(AxError::kNoValue);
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

  // An element answered by another (a parent, the focus), with its facts read in one
  // pipelined round: the focus chain then costs a round trip per element, not one per
  // attribute.
  std::expected<AxValue, AxError> element_value(std::expected<std::optional<Ref>, AxError> ref) {
    QV_TRY_ASSIGN(auto found, std::move(ref));
    if (!found) return std::unexpected(AxError::kNoValue);
    if (found->is_application()) return AxValue::of_element(make(std::move(*found)));
    if (auto known = bus_->windows().recent(*found)) return AxValue::of_element(std::move(known));
    TreeLimits one;
    one.depth = 0;
    one.only_on_screen = false;
    one.timeout_ms = timeout_ms();
    auto read = read_tree(*bus_, {*found}, std::nullopt, false, one, maker());
    if (!read.roots.empty()) return AxValue::of_element(std::move(read.roots.front()));
    return AxValue::of_element(make(std::move(*found)));
  }

  std::expected<std::uint32_t, AxError> atspi_role(Reader& read) {
    {
      std::lock_guard lock(mutex_);
      if (role_) return *role_;
    }
    QV_TRY_ASSIGN(const auto role, read.role(ref_));
    std::lock_guard lock(mutex_);
    role_ = role;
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
    // A value read with the facts holds while its application announced no change since; an
    // element kept past a change (a field typed into) reads its value anew.
    if (facts_ && facts_->value && changes_at_read_ && change_count() == changes_at_read_) {
      return *facts_->value;
    }
    QV_TRY_ASSIGN(auto role, atspi_role(read));
    auto request = value_request(ref_, role);
    if (!request) return std::unexpected(AxError::kNoValue);
    return take_value(bus_->call(ref_, request->interface, request->method, request->params,
                                 request->reply_type, timeout_ms()));
  }

  std::expected<Extents, AxError> own_extents(Reader& read) {
    if (facts_ && facts_->extents) return *facts_->extents;
    return extents(read);
  }

  std::expected<Extents, AxError> extents(Reader& read) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      if (extents_ && now - extents_at_ < kExtentsReuse) return *extents_;
    }
    QV_TRY_ASSIGN(const auto e, read.extents(ref_));
    std::lock_guard lock(mutex_);
    extents_ = e;
    extents_at_ = now;
    return e;
  }

  // A few elements of a tree with their extents, spread evenly over it in reading order: what
  // shows that the window scrolled or its content moved.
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
  static void bus_names_of(const std::vector<ax::AxElementRef>& elements,
                           ChangeWatch::Counts& names) {
    for (const auto& e : elements) {
      const auto* element = dynamic_cast<const Element*>(e.get());
      if (element == nullptr) continue;
      names.try_emplace(element->ref_.bus_name, 0);
      if (element->facts_ && element->facts_->children) {
        bus_names_of(*element->facts_->children, names);
      }
    }
  }

  const std::shared_ptr<Bus> bus_;
  const Ref ref_;
  const Titles titles_;
  // The change events its application had sent when the facts were read; none while no
  // change watch is registered, when nothing says a value still holds.
  std::optional<std::uint64_t> change_count() const {
    if (!bus_->changes().registered()) return std::nullopt;
    const auto counts = bus_->changes().counts_now();
    const auto it = counts.find(ref_.bus_name);
    return it == counts.end() ? 0 : it->second;
  }

  const std::optional<Facts> facts_;
  const std::optional<std::uint64_t> changes_at_read_;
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
    const auto at = process_at_ ? process_at_(x, y) : std::nullopt;
    if (!at || at->pid <= 0) return std::unexpected(AxError::kNoValue);
    const int timeout = bus_->timeout_ms({});
    auto app = bus_->application_of(at->pid, timeout);
    if (!app) return std::unexpected(AxError::kNoValue);
    Reader read(*bus_, bus_->timeout_ms(app->bus_name));
    QV_TRY_ASSIGN(auto hit, read.hit_test(*app, x, y, at->popup));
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
