// Element facts: what one round of pipelined requests learns of an object (role, states,
// name, description, parent, child count, extents, value), so that its attributes then need
// no request. Pure decoding of replies; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_bus.hpp"

namespace qv_platform::atspi {

struct Facts {
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  std::optional<std::uint32_t> parent_role;
  std::optional<Ref> parent;  // none: the object named no parent
  std::string name;
  std::string description;
  std::optional<Extents> extents;  // none: the object has no Component interface
  std::optional<std::int32_t> child_count;
  std::optional<std::vector<ax::AxElementRef>> children;  // none: not read
  // In a tree a socket embeds (WebKitGTK's page, whose scroll area has neither the showing
  // nor the visible state): only real extents say whether it is on screen.
  bool plugged = false;
  // The value, when it was read with the rest.
  std::optional<std::expected<ax::AxValue, ax::AxError>> value;
  // Where its descendants can be seen: what the window and the scrolling areas above it leave
  // visible. None: not known (read from an element outside a window's read).
  std::optional<Extents> clip;
  // The budget of the read that found it, which the read of its children continues.
  std::shared_ptr<ReadBudget> budget;
  // Only the role was read (text or an image in a long level): the rest is read when asked.
  bool role_only = false;
};

// Roles whose objects hold nothing to act on and no children a user acts on apart from them:
// text, images, separators.
bool is_text_or_image(std::uint32_t role);

// Extents that stand for "nowhere": what GTK reports for a widget that was never allocated
// (a closed popover's buttons) and anything with no area to point at.
bool is_placeholder(const Extents& e);

// What is read of every object listed: GetRole, GetState, the Accessible properties (Name,
// Description, Parent, ChildCount) and GetExtents.
inline constexpr std::size_t kFactRequests = 4;
void add_fact_requests(const Ref* r, std::vector<Bus::Request>& requests, bool with_role = true);

// A GetAll reply of the Accessible properties into `facts` and `child_count`.
void take_properties(GVariant* reply, Facts& facts, std::optional<std::int32_t>& child_count);
// A GetExtents reply into `facts`: false when the extents stand for nowhere (then none are
// kept: a socket or an embedded root has no rectangle) or were not answered.
bool take_extents(const std::expected<Variant, ax::AxError>& reply, Facts& facts);
// The kFactRequests replies at `reply` into `facts` (whose `plugged` is set): whether the
// object is shown (showing and visible, or plugged, with real extents); nullopt when it did
// not answer them all.
std::optional<bool> take_facts(std::expected<Variant, ax::AxError>* reply, Facts& facts,
                               std::optional<std::int32_t>& child_count);

// The request that reads the value of an object of AT-SPI role `role`: the text of a text
// field, label or combo box (never of a password field: a secret), the number of a slider
// and the like; nullopt for a role without a value.
std::optional<Bus::Request> value_request(const Ref& ref, std::uint32_t role);
// The reply of a value_request as the element's value.
std::expected<ax::AxValue, ax::AxError> take_value(std::expected<Variant, ax::AxError> reply);

}  // namespace qv_platform::atspi
