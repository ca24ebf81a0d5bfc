// Early return of a failed std::expected: the one way a function passes an error up unchanged.
//
//   QV_TRY(expr);                  // expr yields std::expected<Anything, E>; the value is dropped
//   QV_TRY_ASSIGN(auto x, expr);   // declares (or assigns) x from the value of expr
//   QV_TRY_ASSIGN(const auto& x, expr);  // x refers to the value, kept to the end of the scope
//
// On failure the enclosing function returns std::unexpected(error), so its own result type must be
// constructible from std::unexpected<E>. An error that has to be translated is translated in plain
// code at the call site, never here. Both are statements; they need no compiler extension.
#pragma once

#include <expected>
#include <utility>

#define QV_TRY_CAT_(a, b) a##b
#define QV_TRY_CAT(a, b) QV_TRY_CAT_(a, b)

#define QV_TRY(expr)                                             \
  do {                                                           \
    auto&& qv_try_result_ = (expr);                              \
    if (!qv_try_result_) {                                       \
      return std::unexpected(std::move(qv_try_result_).error()); \
    }                                                            \
  } while (false)

#define QV_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define QV_TRY_ASSIGN(lhs, expr) \
  QV_TRY_ASSIGN_IMPL_(QV_TRY_CAT(qv_try_value_, __COUNTER__), lhs, expr)
