#include "atspi_facts.hpp"

#include <limits>
#include <string_view>

#include "atspi_roles.hpp"
#include "qv_support/try.hpp"

namespace qv_platform::atspi {

using ax::AxError;
using ax::AxValue;

bool is_placeholder(const Extents& e) {
  constexpr double kUnset = std::numeric_limits<gint32>::min();
  return e.x == kUnset || e.y == kUnset || e.width <= 1 || e.height <= 1;
}

bool is_text_or_image(std::uint32_t role) {
  constexpr std::uint32_t kIcon = 26, kImage = 27, kSeparator = 50, kStatic = 116;
  return role == kIcon || role == kImage || role == kSeparator || role == kStatic;
}

void add_fact_requests(const Ref* r, std::vector<Bus::Request>& requests, bool with_role) {
  if (with_role) requests.push_back({r, kAccessible, "GetRole", nullptr, "(u)"});
  requests.push_back({r, kAccessible, "GetState", nullptr, "(au)"});
  requests.push_back({r, kProperties, "GetAll", accessible_interface_params(), "(a{sv})"});
  requests.push_back({r, kComponent, "GetExtents", screen_extents_params(), "((iiii))"});
}

void take_properties(GVariant* reply, Facts& facts, std::optional<std::int32_t>& child_count) {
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

bool take_extents(const std::expected<Variant, AxError>& reply, Facts& facts) {
  // Unanswered (or not sent: the budget ended): not known to be anywhere.
  if (!reply && reply.error() == AxError::kCannotComplete) return false;
  if (!reply) return true;  // no Component interface
  facts.extents = extents_of(reply->get());
  if (!is_placeholder(*facts.extents)) return true;
  facts.extents.reset();
  return false;
}

std::optional<bool> take_facts(std::expected<Variant, AxError>* reply, Facts& facts,
                               std::optional<std::int32_t>& child_count) {
  // An object some of whose reads went unanswered (or unsent: the budget ended) is left out
  // rather than described by half.
  for (std::size_t i = 0; i < kFactRequests; ++i) {
    if (!reply[i] && reply[i].error() == AxError::kCannotComplete) return std::nullopt;
  }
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

std::optional<Bus::Request> value_request(const Ref& ref, std::uint32_t role) {
  if (role == kRolePasswordText) return std::nullopt;
  const std::string_view name = ax_role(role);
  if (name == "AXTextField" || name == "AXTextArea" || name == "AXStaticText" ||
      name == "AXComboBox") {
    return Bus::Request{&ref, kText, "GetText", g_variant_new("(ii)", 0, -1), "(s)"};
  }
  if (name == "AXSlider" || name == "AXIncrementor" || name == "AXProgressIndicator" ||
      name == "AXScrollBar" || name == "AXLevelIndicator") {
    return Bus::Request{&ref, kProperties, "Get", g_variant_new("(ss)", kValue, "CurrentValue"),
                        "(v)"};
  }
  return std::nullopt;
}

std::expected<AxValue, AxError> take_value(std::expected<Variant, AxError> reply) {
  QV_TRY_ASSIGN(auto body, std::move(reply));
  if (g_variant_is_of_type(body.get(), G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(body.get(), "(&s)", &text);
    return AxValue::string(text != nullptr ? text : "");
  }
  GVariant* inner = nullptr;
  g_variant_get(body.get(), "(v)", &inner);
  Variant v(inner);
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) {
    return std::unexpected(AxError::kFailure);
  }
  return AxValue::of_number(g_variant_get_double(v.get()));
}

}  // namespace qv_platform::atspi
