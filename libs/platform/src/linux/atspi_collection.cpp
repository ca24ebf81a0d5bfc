#include "atspi_collection.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "atspi_reader.hpp"
#include "atspi_roles.hpp"

namespace qv_platform::atspi {

using ax::AxError;

namespace {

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

// AT-SPI's roles number fewer than 256: eight queries by bit name them all.
constexpr std::size_t kRoleBits = 8;
constexpr gint32 kShown = (1 << kStateShowing) | (1 << kStateVisible);

// The searches after the first (every showing and visible descendant), the same for every
// window, made once: fillers that are neither (ATK's sockets, which have no state); which of
// the first are multi-line and which focused (the states the facts need beyond those two);
// then their roles a bit at a time (the objects of search k have roles with bit k set).
const std::vector<GVariant*>& detail_queries() {
  static const std::vector<GVariant*> queries = [] {
    std::vector<gint32> fillers(4);
    fillers[kRoleFiller / 32] |= static_cast<gint32>(1u << (kRoleFiller % 32));
    std::vector<GVariant*> out{
        matches_params({kShown, 0}, fillers, kMatchNone),
        matches_params({kShown | (1 << kStateMultiLine), 0}, {}),
        matches_params({kShown | (1 << kStateFocused), 0}, {}),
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

GVariant* shown_query() {
  static GVariant* const query = g_variant_ref_sink(matches_params({kShown, 0}, {}));
  return g_variant_ref(query);
}

}  // namespace

std::optional<TreeRead> read_collection(Bus& bus, const Ref& window, std::uint32_t own_role,
                                        const TreeLimits& limits, const MakeElement& make) {
  const int timeout = limits.timeout_ms;
  ReadBudget* budget = limits.budget.get();
  // The first search alone: a window grown big since its last read ends here, at one search.
  std::vector<Ref> refs;
  {
    std::vector<Bus::Request> first{{&window, kCollection, "GetMatches", shown_query(), "(a(so))"}};
    auto reply = bus.call_all(std::move(first), timeout, budget);
    if (!reply.front()) return std::nullopt;
    refs = refs_of_reply(reply.front()->get());
  }
  if (refs.size() >= kSubtreeObjects) return std::nullopt;
  std::vector<Bus::Request> requests;
  for (GVariant* query : detail_queries()) {
    requests.push_back({&window, kCollection, "GetMatches", g_variant_ref(query), "(a(so))"});
  }
  auto matches = bus.call_all(std::move(requests), timeout, budget);
  if (std::any_of(matches.begin(), matches.end(), [](const auto& m) { return !m; })) {
    return std::nullopt;
  }
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (std::size_t i = 0; i < refs.size(); ++i) index[{refs[i].bus_name, refs[i].path}] = i;
  const auto mark = [&](const std::expected<Variant, AxError>& reply, auto&& apply) {
    for (const auto& r : refs_of_reply(reply->get())) {
      if (auto it = index.find({r.bus_name, r.path}); it != index.end()) apply(it->second);
    }
  };
  std::vector<Ref> hidden_fillers;
  for (auto& f : refs_of_reply(matches[0]->get())) {
    if (!index.contains({f.bus_name, f.path})) hidden_fillers.push_back(std::move(f));
  }
  std::vector<std::uint64_t> states(refs.size(), kShown);
  mark(matches[1], [&](std::size_t i) { states[i] |= std::uint64_t{1} << kStateMultiLine; });
  mark(matches[2], [&](std::size_t i) { states[i] |= std::uint64_t{1} << kStateFocused; });
  std::vector<std::uint32_t> roles(refs.size());
  for (std::size_t bit = 0; bit < kRoleBits; ++bit) {
    mark(matches[3 + bit], [&](std::size_t i) { roles[i] |= 1u << bit; });
  }

  // Their states and roles are known from the searches: properties, extents and values.
  constexpr std::size_t kPer = 2;
  requests.clear();
  requests.reserve(refs.size() * kPer + hidden_fillers.size());
  for (const auto& r : refs) {
    requests.push_back({&r, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
    requests.push_back({&r, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
  }
  for (const auto& f : hidden_fillers) {
    requests.push_back({&f, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
  }
  std::vector<std::size_t> valued;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (auto r = value_request(refs[i], roles[i])) {
      requests.push_back(*r);
      valued.push_back(i);
    }
  }
  auto replies = bus.call_all(std::move(requests), timeout, budget);

  struct Node {
    Facts facts;
    bool on_screen = false;
    std::vector<std::size_t> kids;
    std::vector<ax::AxElementRef> sockets;  // the embedded trees of its sockets
  };
  constexpr std::size_t kRoot = std::numeric_limits<std::size_t>::max();
  std::vector<Node> nodes(refs.size());
  // The node of a parent reference: kRoot for the window, nullopt when it is not on screen.
  const auto parent_of = [&](const std::optional<Ref>& parent) -> std::optional<std::size_t> {
    if (!parent) return std::nullopt;
    if (*parent == window) return kRoot;
    auto it = index.find({parent->bus_name, parent->path});
    if (it == index.end() || !nodes[it->second].on_screen) return std::nullopt;
    return it->second;
  };
  TreeRead out;
  std::vector<std::size_t> top;
  // Document order lists a parent before its children.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    Node& n = nodes[i];
    n.facts.states = states[i];
    const auto* reply = &replies[i * kPer];
    if (!reply[0] || (!reply[1] && reply[1].error() == AxError::kCannotComplete)) {
      out.whole = false;
      continue;
    }
    n.facts.role = roles[i];
    take_properties(reply[0]->get(), n.facts, n.facts.child_count);
    if (!take_extents(reply[1], n.facts)) continue;
    const auto parent = parent_of(n.facts.parent);
    if (!parent) continue;
    const auto clip = *parent == kRoot ? limits.clip : nodes[*parent].facts.clip;
    if (clip && n.facts.extents && !n.facts.extents->intersects(*clip)) continue;
    n.on_screen = true;
    n.facts.parent_role = *parent == kRoot ? own_role : nodes[*parent].facts.role;
    n.facts.clip = clip_for_children(n.facts, clip);
    n.facts.budget = limits.budget;
    (*parent == kRoot ? top : nodes[*parent].kids).push_back(i);
  }
  const std::size_t first_value = refs.size() * kPer + hidden_fillers.size();
  for (std::size_t k = 0; k < valued.size(); ++k) {
    nodes[valued[k]].facts.value = take_value(std::move(replies[first_value + k]));
  }

  // Sockets: a filler that lists no child while it counts some, whether shown or (as ATK
  // sockets are) with no state of its own.
  struct Socket {
    Ref ref;
    std::size_t node;    // the socket's own node when it is listed, else kRoot
    std::size_t parent;  // kRoot: the window
    Facts facts;         // of a hidden one
  };
  std::vector<Socket> sockets;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Node& n = nodes[i];
    if (n.on_screen && n.facts.role == kRoleFiller && n.kids.empty() &&
        n.facts.child_count.value_or(0) > 0) {
      sockets.push_back({refs[i], i, kRoot, {}});
    }
  }
  for (std::size_t k = 0; k < hidden_fillers.size(); ++k) {
    const auto& reply = replies[refs.size() * kPer + k];
    if (!reply) continue;
    Facts facts;
    facts.role = kRoleFiller;
    take_properties(reply->get(), facts, facts.child_count);
    const auto parent = parent_of(facts.parent);
    if (!parent || facts.child_count.value_or(0) <= 0) continue;
    facts.parent_role = *parent == kRoot ? own_role : nodes[*parent].facts.role;
    facts.budget = limits.budget;
    sockets.push_back({std::move(hidden_fillers[k]), kRoot, *parent, std::move(facts)});
  }
  std::vector<ax::AxElementRef> top_sockets;
  if (!sockets.empty()) {
    requests.clear();
    for (const auto& sk : sockets) {
      requests.push_back({&sk.ref, kAccessible, "GetChildren", nullptr, "(a(so))"});
    }
    auto children = bus.call_all(std::move(requests), timeout, budget);
    Reader read(bus, timeout);
    for (std::size_t k = 0; k < sockets.size(); ++k) {
      Socket& sk = sockets[k];
      if (!children[k] || !refs_of_reply(children[k]->get()).empty()) continue;
      // An occupied socket names its object by index only.
      auto inner = read.children_by_index(sk.ref);
      if (!inner || inner->empty()) continue;
      TreeLimits below = limits;
      below.clip.reset();
      auto embedded = read_tree(bus, std::move(*inner), kRoleFiller, true, below, make);
      out.recent.merge(embedded.recent);
      out.whole = out.whole && embedded.whole;
      if (sk.node != kRoot) {
        nodes[sk.node].sockets = std::move(embedded.roots);
        continue;
      }
      sk.facts.children = std::move(embedded.roots);
      const Ref ref = sk.ref;
      auto element = make(std::move(sk.ref), std::move(sk.facts));
      out.recent[{ref.bus_name, ref.path}] = element;
      (sk.parent == kRoot ? top_sockets : nodes[sk.parent].sockets).push_back(element);
    }
  }

  // Children come after their parents, so building from the back finds them made.
  std::vector<ax::AxElementRef> made(refs.size());
  for (std::size_t i = refs.size(); i-- > 0;) {
    Node& n = nodes[i];
    if (!n.on_screen) continue;
    std::vector<ax::AxElementRef> children;
    children.reserve(n.kids.size() + n.sockets.size());
    for (std::size_t k : n.kids) children.push_back(std::move(made[k]));
    for (auto& e : n.sockets) children.push_back(std::move(e));
    n.facts.children = std::move(children);
    if (n.facts.child_count.value_or(0) > kListedChildren) out.long_lists = true;
    made[i] = make(refs[i], std::move(n.facts));
    out.recent[{refs[i].bus_name, refs[i].path}] = made[i];
  }
  out.objects = refs.size();
  for (std::size_t i : top) out.roots.push_back(std::move(made[i]));
  for (auto& e : top_sockets) out.roots.push_back(std::move(e));
  if (budget != nullptr && budget->spent.load()) out.whole = false;
  return out;
}

}  // namespace qv_platform::atspi
