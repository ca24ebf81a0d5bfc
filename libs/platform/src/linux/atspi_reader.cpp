#include "atspi_reader.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "atspi_hit_target.hpp"
#include "atspi_roles.hpp"
#include "qv_support/try.hpp"

namespace qv_platform::atspi {

using ax::AxError;

namespace {
constexpr int kMaxHitDepth = 64;
// A socket embeds one object; a few more are read should a toolkit list more that way.
constexpr gint32 kMaxIndexedChildren = 64;
}  // namespace

std::expected<std::uint32_t, AxError> Reader::role(const Ref& ref) {
  QV_TRY_ASSIGN(auto reply, bus_.call(ref, kAccessible, "GetRole", nullptr, "(u)", timeout_ms_));
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  return role;
}

std::expected<std::uint64_t, AxError> Reader::states(const Ref& ref) {
  QV_TRY_ASSIGN(auto reply, bus_.call(ref, kAccessible, "GetState", nullptr, "(au)", timeout_ms_));
  return states_of(reply.get());
}

std::expected<std::string, AxError> Reader::text_property(const Ref& ref, const char* name) {
  QV_TRY_ASSIGN(auto value, bus_.property(ref, kAccessible, name, timeout_ms_));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
    return std::unexpected(AxError::kFailure);
  }
  return std::string(g_variant_get_string(value.get(), nullptr));
}

std::expected<std::optional<Ref>, AxError> Reader::parent(const Ref& ref) {
  QV_TRY_ASSIGN(auto value, bus_.property(ref, kAccessible, "Parent", timeout_ms_));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) {
    return std::unexpected(AxError::kFailure);
  }
  return ref_of(value.get());
}

std::expected<std::vector<Ref>, AxError> Reader::children(const Ref& ref) {
  QV_TRY_ASSIGN(auto reply,
                bus_.call(ref, kAccessible, "GetChildren", nullptr, "(a(so))", timeout_ms_));
  return refs_of_reply(reply.get());
}

std::expected<std::vector<Ref>, AxError> Reader::children_by_index(const Ref& ref) {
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

std::expected<Extents, AxError> Reader::extents(const Ref& ref) {
  QV_TRY_ASSIGN(auto reply, bus_.call(ref, kComponent, "GetExtents", screen_extents_params(),
                                      "((iiii))", timeout_ms_));
  return extents_of(reply.get());
}

std::expected<std::optional<Ref>, AxError> Reader::child_at(const Ref& ref, double x, double y) {
  QV_TRY_ASSIGN(auto reply,
                bus_.call(ref, kComponent, "GetAccessibleAtPoint",
                          g_variant_new("(iiu)", static_cast<gint32>(std::lround(x)),
                                        static_cast<gint32>(std::lround(y)), kScreenCoordinates),
                          "((so))", timeout_ms_));
  Variant so(g_variant_get_child_value(reply.get(), 0));
  return ref_of(so.get());
}

std::expected<std::optional<Ref>, AxError> Reader::window(const Ref& app, bool or_showing) {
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

std::expected<Ref, AxError> Reader::hit_test(const Ref& app, double x, double y,
                                             bool popup_pressed) {
  QV_TRY_ASSIGN(auto windows, children(app));
  std::optional<Ref> hit;
  std::optional<Ref> popup;  // one no popup stood for as the position was pressed
  for (const auto& w : windows) {
    auto s = states(w);
    if (!s || !has_state(*s, kStateShowing)) continue;
    auto e = extents(w);
    if (!e || !e->contains(x, y)) continue;
    if (!popup_pressed) {
      if (auto r = role(w); r && is_popup(*r)) {
        if (!popup) popup = w;
        continue;
      }
    }
    if (has_state(*s, kStateActive)) {
      hit = w;
      break;
    }
    if (!hit) hit = w;
  }
  if (!hit) hit = popup;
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
  // Each role read once, though both rules below may ask for it.
  std::vector<std::optional<std::optional<std::uint32_t>>> roles(path.size());
  const auto role_at = [&](std::size_t depth) -> std::optional<std::uint32_t> {
    if (depth >= path.size()) return std::nullopt;
    if (!roles[depth]) {
      auto r = role(path[depth]);
      roles[depth] = r ? std::optional(*r) : std::nullopt;
    }
    return *roles[depth];
  };
  if (!popup_pressed) path.resize(before_opened_popup(path.size(), role_at));
  const std::size_t up = levels_to_target([&](std::size_t above) -> std::optional<std::uint32_t> {
    return above < path.size() ? role_at(path.size() - 1 - above) : std::nullopt;
  });
  return path[path.size() - 1 - up];
}

// The child of a filler whose own hit test found nothing there: the one object an occupied
// socket embeds, which fills it, else the child whose extents hold the position (the root of
// WebKitGTK's embedded tree answers no hit test of its own).
std::optional<Ref> Reader::filler_child_at(const Ref& ref, double x, double y) {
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

}  // namespace qv_platform::atspi
