// The shared access-token cell and the token provider that reads it.
//
// One cell exists per process: the shell seeds it at start-up, sign-in and the token
// refresh replace its value, sign-out empties it, and the upload pipeline reads it through
// a TokenProvider before every request. An absent value means "no token"; an empty text is
// a present token. The cell is a poisoning mutex: a writer that leaves by an exception
// poisons it, after which writers leave it unchanged and the provider gives none.
//
// Thread-safety: the cell and every TokenProvider made from it may be used from any thread.
// The cell's lock is held only while one value is copied or assigned, never across I/O.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qv_support/guarded.hpp"

namespace quen_lo_app_lib {

using AccessTokenCell = qv_support::Guarded<std::optional<std::string>>;

// Callable from any thread; returns a copy of the cell's value, or nullopt when the cell is
// empty or poisoned. Never fails and keeps no token of its own.
using TokenProvider = std::function<std::optional<std::string>()>;

// A new cell holding `initial`.
inline std::shared_ptr<AccessTokenCell> make_access_token_cell(
    std::optional<std::string> initial = std::nullopt) {
  return std::make_shared<AccessTokenCell>(std::move(initial));
}

// A provider holding its own reference to `cell`, so each call sees the latest value.
inline TokenProvider make_token_provider(std::shared_ptr<AccessTokenCell> cell) {
  return [cell = std::move(cell)]() -> std::optional<std::string> {
    auto guard = cell->lock();
    if (!guard) return std::nullopt;
    return **guard;
  };
}

// Replaces the cell's value. Returns false (and changes nothing) when the cell is poisoned.
inline bool set_access_token(AccessTokenCell& cell, std::optional<std::string> value) {
  auto guard = cell.lock();
  if (!guard) return false;
  **guard = std::move(value);
  return true;
}

}  // namespace quen_lo_app_lib
