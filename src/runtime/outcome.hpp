// The result of a piece of work that may have thrown: its value (std::monostate for void) or the
// exception. Shared by the kit's tasks, blocking calls and main-thread calls. Pure.
#pragma once

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::runtime::detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
using Outcome = std::variant<Stored<T>, std::exception_ptr>;

template <class T>
Outcome<T> failed_outcome(std::exception_ptr error) {
  return Outcome<T>(std::in_place_index<1>, std::move(error));
}

// Runs `work` and keeps what it returned or threw.
template <class F>
auto capture_outcome(F& work) noexcept -> Outcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(work);
      return Outcome<R>(std::in_place_index<0>);
    } else {
      return Outcome<R>(std::in_place_index<0>, std::invoke(work));
    }
  } catch (...) { return failed_outcome<R>(std::current_exception()); }
}

// The value of `outcome`, or its exception rethrown.
template <class T>
T unwrap(Outcome<T>&& outcome) {
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(std::move(outcome)));
  if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(outcome));
}

}  // namespace quorvel::runtime::detail
