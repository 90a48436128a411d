// Error propagation over any std::expected.
//
//   CORVANE_ASSIGN_OR_RETURN(auto batch, reader.next());
//   CORVANE_RETURN_NOT_OK(statement.prepare());
//
// Each evaluates its expression once. When it holds an error, the enclosing
// function returns that error (as std::unexpected); otherwise the first form
// moves the value into its left-hand side and the second goes on.
//
// The _WITH forms pass the error through `convert` first, for layers whose
// error type differs from the expression's (the RPC layer turns Arrow and I/O
// errors into RpcError this way). Each layer's own spelling
// (ARROW_..., TAZU_...) is an alias of this one pair.
#pragma once

#include <expected>
#include <utility>

#define CORVANE_EXPECTED_CONCAT_INNER(a, b) a##b
#define CORVANE_EXPECTED_CONCAT(a, b) CORVANE_EXPECTED_CONCAT_INNER(a, b)

#define CORVANE_ASSIGN_OR_RETURN_WITH(lhs, expr, convert) \
  CORVANE_ASSIGN_OR_RETURN_IMPL(CORVANE_EXPECTED_CONCAT(_corvane_result_, __LINE__), lhs, expr, convert)
#define CORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, convert)                   \
  auto tmp = (expr);                                                             \
  if (!tmp.has_value()) return std::unexpected(convert(std::move(tmp).error())); \
  lhs = std::move(tmp).value()

#define CORVANE_RETURN_NOT_OK_WITH(expr, convert)                          \
  do {                                                                     \
    auto _corvane_status = (expr);                                         \
    if (!_corvane_status.has_value())                                      \
      return std::unexpected(convert(std::move(_corvane_status).error())); \
  } while (0)

// The error passes unchanged (the empty `convert` leaves it as it is).
#define CORVANE_ASSIGN_OR_RETURN(lhs, expr) CORVANE_ASSIGN_OR_RETURN_WITH(lhs, expr, )
#define CORVANE_RETURN_NOT_OK(expr) CORVANE_RETURN_NOT_OK_WITH(expr, )
