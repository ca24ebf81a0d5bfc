#include "atspi_walk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "atspi_reader.hpp"
#include "atspi_roles.hpp"

namespace qv_platform::atspi {

using ax::AxError;

namespace {

// Roles whose extents bound what their descendants show: scrolling areas and the containers
// of rows, which a toolkit may make far taller than the window.
bool clips_children(std::uint32_t role) {
  constexpr std::uint32_t kHtmlContainer = 25, kScrollPane = 49, kViewport = 68,
                          kDocumentFrame = 82;
  switch (role) {
    case kHtmlContainer:
    case kRoleList:
    case kScrollPane:
    case kRoleTable:
    case kRoleTree:
    case kRoleTreeTable:
    case kViewport:
    case kDocumentFrame:
    case kRoleDocumentWeb:
    case kRoleListBox:
      return true;
    default:
      return is_window_role(role);
  }
}

// Controls whose children a user does not act on apart from them: a link's or a button's text
// and images, a field's inner text. Markup forbids controls inside links and buttons, so their
// subtrees, a third of a big page's objects, are not read.
bool children_not_read(std::uint32_t role) {
  switch (role) {
    case kRoleCheckBox:
    case kRoleRadioButton:
    case kRolePushButton:
    case kRoleSlider:
    case kRoleSpinButton:
    case kRoleToggleButton:
    case kRoleLink:
    case kRoleEntry:
    case kRolePasswordText:
      return true;
    default:
      return false;
  }
}

// A cell of a table without row objects (GTK's tree view) that has no name of its own and
// holds a few cells, one for each of its column's renderers (an icon and a file name): it is
// named by theirs, which are read for that alone.
constexpr std::size_t kRenderers = 4;
bool names_from_renderers(const Facts& cell, std::size_t kids) {
  const auto in = cell.parent_role.value_or(0);
  return cell.role == kRoleTableCell && cell.name.empty() && kids > 0 && kids <= kRenderers &&
         (in == kRoleTable || in == kRoleTree || in == kRoleTreeTable);
}

// Past this many objects, a level is asked for its roles before the rest.
constexpr std::size_t kRolesFirst = 32;

// Children read at the head of a long list whatever their place (column headers), probes per
// round of the search for the visible run, children per round along it, and at most this
// many of one list.
constexpr std::int32_t kLeading = 8;
constexpr std::int32_t kProbes = 16;
constexpr std::int32_t kRun = 32;
constexpr std::size_t kMaxRun = 400;
// Children of a visible run read to their depth together.
constexpr std::size_t kChunk = 8;

// The children at `indices` and their extents: two pipelined rounds.
std::vector<Placed> probe(Bus& bus, const Ref& parent, const std::vector<std::int32_t>& indices,
                          ReadBudget* budget, int timeout_ms) {
  std::vector<Bus::Request> requests;
  requests.reserve(indices.size());
  for (std::int32_t i : indices) {
    requests.push_back(
        {&parent, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))"});
  }
  auto refs = bus.call_all(std::move(requests), timeout_ms, budget);
  std::vector<Placed> out(indices.size());
  requests.clear();
  std::vector<std::size_t> asked;
  for (std::size_t k = 0; k < refs.size(); ++k) {
    if (!refs[k]) continue;
    Variant so(g_variant_get_child_value(refs[k]->get(), 0));
    out[k].ref = ref_of(so.get());
    if (out[k].ref) asked.push_back(k);
  }
  for (std::size_t k : asked) {
    requests.push_back(
        {&*out[k].ref, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
  }
  auto extents = bus.call_all(std::move(requests), timeout_ms, budget);
  for (std::size_t j = 0; j < asked.size(); ++j) {
    if (extents[j]) {
      const Extents e = extents_of(extents[j]->get());
      if (!is_placeholder(e)) out[asked[j]].extents = e;
    }
  }
  return out;
}

// The index of the child of `parent` at the top left of the rows in view (those below the
// leading children in view, its headers): three requests in two rounds.
std::optional<std::int32_t> child_at_top(Bus& bus, const Ref& parent, const Extents& clip,
                                         const std::vector<Placed>& leading, ReadBudget* budget,
                                         int timeout_ms) {
  double top = clip.y;
  for (const auto& p : leading) {
    if (p.extents && p.extents->intersects(clip)) {
      top = std::max(top, p.extents->y + p.extents->height);
    }
  }
  if (top + 1 >= clip.y + clip.height) return std::nullopt;
  std::vector<Bus::Request> hit{{&parent, kComponent, "GetAccessibleAtPoint",
                                 g_variant_new("(iiu)", static_cast<gint32>(clip.x + 2),
                                               static_cast<gint32>(top + 1), kScreenCoordinates),
                                 "((so))"}};
  auto found = bus.call_all(std::move(hit), timeout_ms, budget);
  if (!found.front()) return std::nullopt;
  Variant so(g_variant_get_child_value(found.front()->get(), 0));
  const auto child = ref_of(so.get());
  if (!child) return std::nullopt;
  std::vector<Bus::Request> place{
      {&*child, kAccessible, "GetIndexInParent", nullptr, "(i)"},
      {&*child, kProperties, "Get", g_variant_new("(ss)", kAccessible, "Parent"), "(v)"}};
  auto replies = bus.call_all(std::move(place), timeout_ms, budget);
  if (!replies[0] || !replies[1]) return std::nullopt;
  // A toolkit that answers with a deeper descendant names no child of this list.
  Variant v(g_variant_get_child_value(replies[1]->get(), 0));
  Variant inner(g_variant_get_variant(v.get()));
  if (ref_of(inner.get()) != parent) return std::nullopt;
  std::int32_t index = -1;
  g_variant_get(replies[0]->get(), "(i)", &index);
  if (index < 0) return std::nullopt;
  return index;
}

// The first child of a visible run, and its height.
struct RunStart {
  std::int32_t index = 0;
  double height = 0;
};

// The visible run of a long list, handed to `take` a round at a time (false from it ends the
// run): the first child not wholly above `clip` is searched with kProbes probes a round (the
// first round a run from just before `guess`, when given), then children are taken from there
// until one lies wholly below.
std::optional<RunStart> visible_run(Bus& bus, const Ref& parent, std::int32_t count,
                                    const Extents& clip, ReadBudget* budget, int timeout_ms,
                                    const TakeRun& take,
                                    std::optional<std::int32_t> guess = std::nullopt) {
  const auto spent = [budget] { return budget != nullptr && budget->spent.load(); };
  std::vector<std::int32_t> leading;
  for (std::int32_t i = 0; i < std::min(kLeading, count); ++i) leading.push_back(i);
  std::size_t taken = 0;
  const auto lead = probe(bus, parent, leading, budget, timeout_ms);
  {
    std::vector<Placed> head;
    for (const auto& p : lead) {
      // A header row scrolled out of view is left out with the other rows there.
      if (p.ref && (!p.extents || p.extents->intersects(clip))) head.push_back(p);
    }
    taken = head.size();
    if (!head.empty() && !take(std::move(head))) return std::nullopt;
  }
  const auto above = [&clip](const Placed& p) {
    return p.extents && p.extents->y + p.extents->height <= clip.y;
  };
  const auto below = [&clip](const Placed& p) {
    return p.extents && p.extents->y >= clip.y + clip.height;
  };
  std::int32_t lo = std::min(kLeading, count);
  std::int32_t hi = count;
  // Children the search probed one after the other from `ahead_from`: the run starts with
  // them when it gets there.
  std::vector<Placed> ahead;
  std::int32_t ahead_from = -1;
  for (bool first = true; lo < hi && !spent(); first = false) {
    std::vector<std::int32_t> indices;
    const std::int32_t span = hi - lo;
    const bool near = first && guess && *guess >= lo && *guess < hi;
    if (near) {
      const std::int32_t from = std::max(lo, *guess - 2);
      for (std::int32_t i = from; i < std::min(hi, from + kRun); ++i) indices.push_back(i);
    } else {
      for (std::int32_t j = 0; j < std::min(kProbes, span); ++j) {
        indices.push_back(lo + static_cast<std::int32_t>(static_cast<std::int64_t>(span) * j /
                                                         std::min(kProbes, span)));
      }
    }
    auto probes = probe(bus, parent, indices, budget, timeout_ms);
    // Rows out of view without extents (GTK's tree view places only those in view) leave
    // the search nothing to go by: the child at the top of those in view is asked for.
    if (!probes.front().extents) {
      if (auto top = child_at_top(bus, parent, clip, lead, budget, timeout_ms)) {
        lo = std::max(lo, *top);
      }
      break;
    }
    std::size_t j = 0;
    while (j < probes.size() && above(probes[j])) ++j;
    if (j == probes.size()) {
      lo = indices.back() + 1;
    } else {
      hi = indices[j];
      if (j > 0) lo = indices[j - 1] + 1;
      if (near) {
        ahead.assign(std::make_move_iterator(probes.begin() + static_cast<std::ptrdiff_t>(j)),
                     std::make_move_iterator(probes.end()));
        ahead_from = indices[j];
      }
    }
  }
  std::optional<RunStart> start;
  bool seen = false;  // some child of the run was in view
  for (std::int32_t next = std::max(lo, std::min(kLeading, count));
       next < count && taken < kMaxRun && !spent();) {
    std::vector<Placed> probes;
    const std::int32_t from = next;
    if (next == ahead_from) {
      probes = std::move(ahead);
      ahead_from = -1;
    } else {
      std::vector<std::int32_t> indices;
      for (std::int32_t i = next; i < std::min(count, next + kRun); ++i) indices.push_back(i);
      probes = probe(bus, parent, indices, budget, timeout_ms);
    }
    next = from + static_cast<std::int32_t>(probes.size());
    bool past = false;
    bool in_view = false;
    std::vector<Placed> round;
    for (std::size_t k = 0; k < probes.size(); ++k) {
      auto& p = probes[k];
      if (below(p)) {
        past = true;
        break;
      }
      const bool shown = p.extents && p.extents->intersects(clip);
      if (shown && !start) start = RunStart{from + static_cast<std::int32_t>(k), p.extents->height};
      in_view = in_view || shown;
      // Once the run is found, a child without extents has no place to be listed at.
      if (p.ref && (shown || (!p.extents && !seen && !in_view))) round.push_back(std::move(p));
    }
    taken += round.size();
    if (!round.empty() && !take(std::move(round))) return start;
    // A toolkit that has not laid out the rows past the view yet (GTK's tree view) gives them
    // no extents at all: a whole round of those after the run ends it.
    if (past || (seen && !in_view) || probes.empty()) break;
    seen = seen || in_view;
  }
  return start;
}

// A role-first reply of an object whose states matter for nothing but whether it is shown:
// all but text fields (whose states say whether they hold lines).
bool stateless(const std::optional<std::expected<Variant, AxError>>& role) {
  if (!role || !*role) return false;
  std::uint32_t r = 0;
  g_variant_get((*role)->get(), "(u)", &r);
  return r != kRoleText && r != kRoleEntry;
}

bool within(const Extents& inner, const Extents& outer) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// A kept subtree as elements, moved by (dx, dy) and seen within `clip`.
ax::AxElementRef rebuild(const KeptTree& kept, double dx, double dy,
                         const std::optional<Extents>& clip,
                         const std::shared_ptr<ReadBudget>& budget, const MakeElement& make,
                         TreeRead& out) {
  Facts facts = kept.facts;
  if (facts.extents) {
    facts.extents->x += dx;
    facts.extents->y += dy;
  }
  facts.clip = clip_for_children(facts, clip);
  facts.budget = budget;
  if (kept.kids) {
    std::vector<ax::AxElementRef> children;
    children.reserve(kept.kids->size());
    for (const auto& kid : *kept.kids) {
      if (auto e = rebuild(kid, dx, dy, facts.clip, budget, make, out)) {
        children.push_back(std::move(e));
      }
    }
    facts.children = std::move(children);
  }
  auto element = make(kept.ref, std::move(facts));
  out.recent[{kept.ref.bus_name, kept.ref.path}] = element;
  ++out.objects;
  return element;
}

}  // namespace

std::optional<Extents> clip_for_children(const Facts& facts, const std::optional<Extents>& clip) {
  if (!facts.extents || !clips_children(facts.role)) return clip;
  return clip ? clip->intersection(*facts.extents) : *facts.extents;
}

std::expected<std::vector<Ref>, AxError> list_children(Bus& bus, const Ref& parent,
                                                       std::optional<std::int32_t> child_count,
                                                       const std::optional<Extents>& clip,
                                                       ReadBudget* budget, int timeout_ms) {
  if (clip && child_count && *child_count > kListedChildren) {
    std::vector<Ref> out;
    visible_run(bus, parent, *child_count, *clip, budget, timeout_ms,
                [&out](std::vector<Placed> round) {
                  for (auto& p : round) out.push_back(std::move(*p.ref));
                  return true;
                });
    return out;
  }
  std::vector<Bus::Request> one{{&parent, kAccessible, "GetChildren", nullptr, "(a(so))"}};
  auto reply = bus.call_all(std::move(one), timeout_ms, budget);
  if (!reply.front()) return std::unexpected(reply.front().error());
  return refs_of_reply(reply.front()->get());
}

TreeRead read_tree(Bus& bus, std::vector<Ref> roots, std::optional<std::uint32_t> parent_role,
                   bool plugged, const TreeLimits& limits, const MakeElement& make,
                   std::vector<std::optional<Extents>> placed) {
  struct Node {
    Ref ref;
    std::optional<std::uint32_t> parent_role;
    std::optional<Extents> clip;    // where it can be seen
    std::optional<Extents> placed;  // its extents, read by the search of a visible run
    Facts facts;
    bool on_screen = false;
    bool expanded = false;
    std::optional<std::int32_t> child_count;
    std::vector<std::size_t> kids;
    bool embedded = false;  // named by a socket: another connection's root
    bool plugged = false;   // below a socket
    std::optional<std::vector<ax::AxElementRef>> subtree;  // read apart from its level
    std::optional<std::size_t> names;  // a renderer of this nameless cell: read for its name
    int level = 0;
    std::size_t root = 0;                    // the root it descends from
    std::optional<KeptObject> kept;          // read before and unchanged since
    std::optional<std::vector<Ref>> listed;  // its children, as GetChildren named them
    bool answered = false;                   // its facts were read whole now
    bool in_run = false;                     // below a child of a visible run
  };
  TreeRead out;
  ReadBudget* budget = limits.budget.get();
  const int timeout = limits.timeout_ms;
  const std::size_t first_count = roots.size();
  std::vector<Node> nodes;
  nodes.reserve(first_count);
  for (std::size_t k = 0; k < roots.size(); ++k) {
    Node n;
    n.ref = std::move(roots[k]);
    n.parent_role = parent_role;
    n.clip = limits.clip;
    n.plugged = plugged;
    n.root = k;
    if (k < placed.size()) n.placed = placed[k];
    n.in_run = n.placed.has_value();
    nodes.push_back(std::move(n));
  }
  std::vector<std::size_t> long_lists;  // read once the rest is, a few children at a time
  // Taken before anything is asked: a change announced during the read is one after it.
  const auto mark = bus.changes().mark();
  std::size_t begin = 0;
  for (int level = 0; begin < nodes.size(); ++level) {
    const std::size_t end = nodes.size();
    // Below the children of a visible run, roles always come first: a row's text then costs
    // one request, and what it holds is known to be in view with its row (below).
    const bool roles_first = end - begin > kRolesFirst || (level > 0 && !placed.empty());
    // What was read of an object before is taken while it announced no change: only where it
    // is now is asked (nothing, for a placed one).
    for (std::size_t i = begin; i < end; ++i) {
      Node& n = nodes[i];
      if (n.names) continue;
      n.kept = bus.objects().find(n.ref, bus.changes());
      if (n.kept && roles_first && is_text_or_image(n.kept->facts.role)) {
        n.facts.role = n.kept->facts.role;
        n.facts.role_only = true;
        n.kept.reset();
      }
    }
    // A long level (a table's cells, a page's paragraphs) is asked for its roles first, and
    // only what is not text or an image for the rest: text is most of a page's objects.
    std::vector<std::optional<std::expected<Variant, AxError>>> roles(end - begin);
    if (roles_first) {
      std::vector<Bus::Request> role_requests;
      std::vector<std::size_t> asked;
      role_requests.reserve(end - begin);
      for (std::size_t i = begin; i < end; ++i) {
        if (nodes[i].names || nodes[i].kept || nodes[i].facts.role_only) continue;
        role_requests.push_back({&nodes[i].ref, kAccessible, "GetRole", nullptr, "(u)"});
        asked.push_back(i);
      }
      auto role_replies = bus.call_all(std::move(role_requests), timeout, budget);
      for (std::size_t k = 0; k < asked.size(); ++k) {
        const std::size_t i = asked[k];
        auto& reply = role_replies[k];
        if (reply) {
          std::uint32_t role = 0;
          g_variant_get(reply->get(), "(u)", &role);
          if (is_text_or_image(role)) {
            nodes[i].facts.role = role;
            nodes[i].facts.role_only = true;
            continue;
          }
        }
        roles[i - begin] = std::move(reply);
      }
    }
    // A placed object (a visible run's child) has its extents, and its place among those in
    // view says it is shown: its role and properties remain. A renderer of a nameless cell
    // is read for its name alone, which names the cell.
    std::vector<Bus::Request> requests;
    requests.reserve((end - begin) * kFactRequests);
    std::vector<std::size_t> first(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      Node& n = nodes[i];
      first[i - begin] = requests.size();
      if (n.facts.role_only) continue;
      const bool with_role = !roles[i - begin];
      if (n.kept) {
        if (!n.placed) {
          requests.push_back(
              {&n.ref, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
        }
      } else if (n.names) {
        requests.push_back(
            {&n.ref, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
      } else if (n.placed) {
        if (with_role) requests.push_back({&n.ref, kAccessible, "GetRole", nullptr, "(u)"});
        requests.push_back(
            {&n.ref, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
      } else if (n.in_run && stateless(roles[i - begin])) {
        requests.push_back(
            {&n.ref, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
        requests.push_back({&n.ref, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
      } else {
        add_fact_requests(&n.ref, requests, with_role);
      }
    }
    auto replies = bus.call_all(std::move(requests), timeout, budget);
    for (std::size_t i = begin; i < end; ++i) {
      Node& n = nodes[i];
      n.level = level;
      n.facts.parent_role = n.parent_role;
      n.facts.plugged = n.plugged;
      std::size_t at = first[i - begin];
      if (n.names) {
        // Stands for nothing apart from its cell; an icon's name is empty.
        if (auto& properties = replies[at]) {
          take_properties(properties->get(), n.facts, n.child_count);
          std::string& name = nodes[*n.names].facts.name;
          if (!name.empty() && !n.facts.name.empty()) name += ' ';
          name += n.facts.name;
        } else {
          out.whole = false;
        }
        continue;
      }
      if (n.facts.role_only) {
        // Its place is its parent's: the rest of it is read if ever asked.
        n.on_screen = true;
        n.expanded = true;
        continue;
      }
      std::optional<bool> shown;
      if (n.kept) {
        n.facts = n.kept->facts;
        n.facts.parent_role = n.parent_role;
        n.facts.plugged = n.plugged;
        n.child_count = n.facts.child_count;
        if (n.placed) {
          n.facts.extents = n.placed;
          shown = true;
        } else if (replies[at] || replies[at].error() != AxError::kCannotComplete) {
          const bool visible = n.facts.plugged || (has_state(n.facts.states, kStateShowing) &&
                                                   has_state(n.facts.states, kStateVisible));
          shown = take_extents(replies[at], n.facts) && visible;
        }
      } else if (n.placed) {
        auto role = roles[i - begin] ? std::move(*roles[i - begin]) : std::move(replies[at++]);
        auto& properties = replies[at];
        if (role && properties) {
          g_variant_get(role->get(), "(u)", &n.facts.role);
          take_properties(properties->get(), n.facts, n.child_count);
          n.facts.states =
              (std::uint64_t{1} << kStateShowing) | (std::uint64_t{1} << kStateVisible);
          n.facts.extents = n.placed;
          shown = true;
        }
      } else if (n.in_run && stateless(roles[i - begin])) {
        // Shown with its row, where its extents say; its states tell nothing more of it.
        auto& properties = replies[at];
        auto& extents = replies[at + 1];
        if (properties && (extents || extents.error() != AxError::kCannotComplete)) {
          g_variant_get((*roles[i - begin])->get(), "(u)", &n.facts.role);
          take_properties(properties->get(), n.facts, n.child_count);
          n.facts.states =
              (std::uint64_t{1} << kStateShowing) | (std::uint64_t{1} << kStateVisible);
          shown = take_extents(extents, n.facts);
          n.answered = true;
        }
      } else {
        std::array<std::expected<Variant, AxError>, kFactRequests> own{
            std::unexpected(AxError::kCannotComplete), std::unexpected(AxError::kCannotComplete),
            std::unexpected(AxError::kCannotComplete), std::unexpected(AxError::kCannotComplete)};
        std::size_t k = 0;
        if (roles[i - begin]) own[k++] = std::move(*roles[i - begin]);
        for (; k < kFactRequests; ++k) own[k] = std::move(replies[at++]);
        shown = take_facts(own.data(), n.facts, n.child_count);
        n.answered = shown.has_value();
      }
      if (!shown) {
        out.whole = false;  // gone, or not answering: left out
        continue;
      }
      // An embedded tree's root reports no state or extents of its own in some toolkits;
      // its socket was on screen.
      const bool in_view = !n.clip || !n.facts.extents || n.facts.extents->intersects(*n.clip);
      n.on_screen = (*shown && in_view) || n.embedded || !limits.only_on_screen;
      n.facts.clip = clip_for_children(n.facts, n.clip);
      n.facts.child_count = n.child_count;
      n.facts.budget = limits.budget;
    }
    const bool go_on = level < limits.depth && !(budget != nullptr && budget->spent.load());
    if (!go_on && level < limits.depth) out.whole = false;
    // A document (a browser's page) is read before the rest of its level's subtrees, so a
    // budget spent on a big window's own controls still leaves the page read.
    for (std::size_t i = begin; i < end && go_on && end - begin > 1; ++i) {
      Node& n = nodes[i];
      if (!n.on_screen || n.facts.role != kRoleDocumentWeb) continue;
      auto kids = list_children(bus, n.ref, n.child_count, n.facts.clip, budget, timeout);
      if (!kids) continue;
      TreeLimits below = limits;
      below.depth = limits.depth - level - 1;
      below.clip = n.facts.clip;
      auto sub = read_tree(bus, std::move(*kids), n.facts.role, n.plugged, below, make);
      out.recent.merge(sub.recent);
      out.whole = out.whole && sub.whole;
      out.long_lists = out.long_lists || sub.long_lists;
      out.objects += sub.objects;
      n.subtree = std::move(sub.roots);
      n.expanded = true;
    }
    // The children of what is on screen, for the next level.
    std::vector<std::size_t> parents;
    for (std::size_t i = begin; i < end && go_on; ++i) {
      Node& n = nodes[i];
      // An ATK socket (how WebKitGTK embeds its page) reports no state or extents of its
      // own: a filler off screen is asked for its children all the same (below).
      const bool maybe_socket = n.facts.role == kRoleFiller && n.child_count.value_or(0) > 0;
      if ((!n.on_screen && !maybe_socket) || n.subtree || n.facts.role_only) continue;
      if ((n.child_count && *n.child_count <= 0 && n.facts.role != kRoleFiller) ||
          children_not_read(n.facts.role)) {
        n.expanded = true;
      } else if (n.on_screen && n.facts.clip && n.child_count && *n.child_count > kListedChildren) {
        long_lists.push_back(i);
      } else {
        parents.push_back(i);
      }
    }
    std::vector<Bus::Request> child_requests;
    child_requests.reserve(parents.size());
    std::vector<std::size_t> asked;  // of parents, those whose children are asked for
    for (std::size_t k = 0; k < parents.size(); ++k) {
      const Node& n = nodes[parents[k]];
      if (n.kept && n.kept->children) continue;
      child_requests.push_back({&n.ref, kAccessible, "GetChildren", nullptr, "(a(so))"});
      asked.push_back(k);
    }
    // The values of the controls on screen in the same round, rather than a round trip each
    // when the walk reads them (labels, which are many and not kept, are read when asked).
    std::vector<std::size_t> valued;
    for (std::size_t i = begin; i < end; ++i) {
      const Node& n = nodes[i];
      if (!n.on_screen || n.facts.value || ax_role(n.facts.role) == "AXStaticText") continue;
      if (auto r = value_request(n.ref, n.facts.role)) {
        child_requests.push_back(*r);
        valued.push_back(i);
      }
    }
    auto child_replies = bus.call_all(std::move(child_requests), timeout, budget);
    for (std::size_t k = 0; k < valued.size(); ++k) {
      auto& reply = child_replies[asked.size() + k];
      if (reply || reply.error() != AxError::kCannotComplete) {
        nodes[valued[k]].facts.value = take_value(std::move(reply));
      }
    }
    std::vector<std::pair<std::size_t, std::expected<std::vector<Ref>, AxError>>> listed;
    for (std::size_t k = 0, a = 0; k < parents.size(); ++k) {
      Node& n = nodes[parents[k]];
      if (a < asked.size() && asked[a] == k) {
        auto& reply = child_replies[a++];
        if (!reply) {
          listed.emplace_back(parents[k], std::unexpected(reply.error()));
        } else {
          n.listed = refs_of_reply(reply->get());
          listed.emplace_back(parents[k], *n.listed);
        }
      } else {
        listed.emplace_back(parents[k], *n.kept->children);
      }
    }
    for (auto& [i, kids] : listed) {
      if (!kids) {
        out.whole = false;
        continue;
      }
      if (!nodes[i].on_screen && !kids->empty()) continue;  // a hidden filler after all
      bool embedded = false;
      if (kids->empty() && nodes[i].facts.role == kRoleFiller) {
        // An occupied socket (how WebKitGTK hangs its web process's tree under the web view)
        // answers GetChildren with nothing in at-spi2-core 2.46, while its child count and
        // GetChildAtIndex name the embedded object.
        Reader read(bus, timeout);
        if (auto inner = read.children_by_index(nodes[i].ref)) *kids = std::move(*inner);
        embedded = true;
        if (!kids->empty()) nodes[i].on_screen = true;
      }
      if (!nodes[i].on_screen) continue;
      nodes[i].expanded = true;
      const std::uint32_t role = nodes[i].facts.role;
      const auto clip = nodes[i].facts.clip;
      const bool below_socket = embedded || nodes[i].plugged;
      const bool named_by_kids = names_from_renderers(nodes[i].facts, kids->size());
      for (auto& kid : *kids) {
        if (!named_by_kids) nodes[i].kids.push_back(nodes.size());
        Node n;
        if (named_by_kids) n.names = i;
        n.ref = std::move(kid);
        n.root = nodes[i].root;
        n.in_run = nodes[i].in_run;
        n.parent_role = role;
        n.clip = clip;
        n.embedded = embedded;
        n.plugged = below_socket;
        nodes.push_back(std::move(n));
      }
    }
    begin = end;
  }
  // The visible runs of long lists, a few children at a time each read to its depth: a
  // budget that ends the read leaves the first rows in view whole (a page's links and fields
  // in them, a file list's names) rather than a level of rows and nothing below them.
  if (!long_lists.empty()) out.long_lists = true;
  for (std::size_t i : long_lists) {
    Node& n = nodes[i];
    if (budget != nullptr && budget->spent.load()) {
      out.whole = false;
      break;
    }
    TreeLimits below = limits;
    below.depth = limits.depth - n.level - 1;
    below.clip = n.facts.clip;
    below.keep = true;
    const Extents& clip = *n.facts.clip;
    std::vector<ax::AxElementRef> kids;
    const auto read_round = [&](std::vector<Placed> round) {
      // A child read before that lies wholly in view now as then, and none of whose objects
      // announced a change since, is taken where it is now without a request; the others are
      // read a few at a time, and kept when they lie wholly in view.
      std::vector<ax::AxElementRef> slots(round.size());
      std::vector<std::size_t> fresh;
      for (std::size_t k = 0; k < round.size(); ++k) {
        const auto& at = round[k].extents;
        if (at && within(*at, clip)) {
          if (auto row = bus.rows().find(*round[k].ref, *at, bus.changes())) {
            slots[k] = rebuild(row->tree, at->x - row->extents.x, at->y - row->extents.y, clip,
                               limits.budget, make, out);
            continue;
          }
        }
        fresh.push_back(k);
      }
      bool more = true;
      for (std::size_t from = 0; from < fresh.size() && more; from += kChunk) {
        const std::size_t to = std::min(fresh.size(), from + kChunk);
        std::vector<Ref> refs;
        std::vector<std::optional<Extents>> extents;
        for (std::size_t j = from; j < to; ++j) {
          refs.push_back(*round[fresh[j]].ref);
          extents.push_back(round[fresh[j]].extents);
        }
        const auto mark = bus.changes().mark();
        auto sub = read_tree(bus, std::move(refs), n.facts.role, n.plugged, below, make, extents);
        out.recent.merge(sub.recent);
        out.whole = out.whole && sub.whole;
        out.objects += sub.objects;
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t j = from; j < to; ++j) {
          auto& root = sub.by_root[j - from];
          slots[fresh[j]] = std::move(root.element);
          const auto& at = extents[j - from];
          if (mark && sub.whole && root.tree && at && within(*at, clip)) {
            bus.rows().keep({std::move(*root.tree), *at, *mark, std::move(root.paths), now});
          }
        }
        more = budget == nullptr || !budget->spent.load();
      }
      for (auto& e : slots) {
        if (e) kids.push_back(std::move(e));
      }
      return more;
    };
    // Where the rows in view began last time, moved as far as the list did since.
    std::optional<std::int32_t> guess;
    const auto last = bus.rows().start(n.ref);
    if (last && n.facts.extents && last->row_height > 0) {
      guess = last->index + static_cast<std::int32_t>(std::lround(
                                (last->list_y - n.facts.extents->y) / last->row_height));
    }
    const auto start =
        visible_run(bus, n.ref, *n.child_count, clip, budget, timeout, read_round, guess);
    if (start && n.facts.extents) {
      bus.rows().set_start(n.ref, {start->index, start->height, n.facts.extents->y});
    }
    n.subtree = std::move(kids);
    n.expanded = true;
  }
  // What was read now is kept for the next read; an object taken from before keeps its mark.
  const auto now = std::chrono::steady_clock::now();
  for (const Node& n : nodes) {
    const bool fresh = n.answered && mark;
    if (!fresh && !(n.kept && n.listed && !n.kept->children)) continue;
    KeptObject o{n.facts, n.listed, fresh ? *mark : n.kept->mark, fresh ? now : n.kept->read_at};
    o.facts.extents.reset();
    o.facts.children.reset();
    o.facts.clip.reset();
    o.facts.budget.reset();
    bus.objects().keep(n.ref, std::move(o));
  }
  if (limits.keep) {
    out.by_root.resize(first_count);
    for (const Node& n : nodes) out.by_root[n.root].paths.push_back(n.ref.path);
  }
  // Children are listed after their parents, so building from the back finds them made.
  std::vector<ax::AxElementRef> made(nodes.size());
  std::vector<std::optional<KeptTree>> kept(limits.keep ? nodes.size() : 0);
  for (std::size_t i = nodes.size(); i-- > 0;) {
    Node& n = nodes[i];
    if (!n.on_screen) continue;
    if (limits.keep && !n.subtree) {
      KeptTree t{n.ref, n.facts, std::nullopt};
      t.facts.budget.reset();
      t.facts.clip.reset();
      bool whole = true;
      if (n.expanded) {
        t.kids.emplace();
        for (std::size_t k : n.kids) {
          if (!made[k]) continue;
          whole = whole && kept[k];
          if (kept[k]) t.kids->push_back(std::move(*kept[k]));
        }
      }
      if (whole) kept[i] = std::move(t);
    }
    if (n.subtree) {
      n.facts.children = std::move(*n.subtree);
    } else if (n.expanded) {
      std::vector<ax::AxElementRef> children;
      children.reserve(n.kids.size());
      for (std::size_t k : n.kids) {
        if (made[k]) children.push_back(std::move(made[k]));
      }
      n.facts.children = std::move(children);
    }
    const Ref ref = n.ref;
    made[i] = make(std::move(n.ref), std::move(n.facts));
    out.recent[{ref.bus_name, ref.path}] = made[i];
  }
  out.objects += nodes.size();
  made.resize(first_count);
  for (std::size_t k = 0; k < out.by_root.size(); ++k) {
    out.by_root[k].element = made[k];
    out.by_root[k].tree = std::move(kept[k]);
  }
  std::erase(made, nullptr);
  out.roots = std::move(made);
  if (budget != nullptr && budget->spent.load()) out.whole = false;
  return out;
}

}  // namespace qv_platform::atspi
