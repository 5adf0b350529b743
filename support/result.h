#pragma once
// The one propagation helper for std::expected: evaluates to the value, or
// returns the error from the enclosing function (converting it to that
// function's error type where a conversion exists).
//
// The operand is forwarded, not moved: a temporary gives up its value and
// error, while a named result is copied and stays intact for the caller.
#include <expected>
#include <utility>

#define TESSEL_TRY(...)                                                                        \
  ({                                                                                           \
    auto&& tessel_try_result_ = (__VA_ARGS__);                                                 \
    if (!tessel_try_result_) [[unlikely]]                                                      \
      return std::unexpected(                                                                  \
          std::forward<decltype(tessel_try_result_)>(tessel_try_result_).error());            \
    std::forward<decltype(tessel_try_result_)>(tessel_try_result_).value();                    \
  })
