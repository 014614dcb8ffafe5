// The one error type of the system: a failure whose code is a stable upper-case identifier
// ("SESSION_BUSY"), optionally followed by ": " and detail text. Context nests with
// std::throw_with_nested; helpers walk the nested chain. Pure; no shared state.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string code);
  Failure(std::string code, std::string_view detail);

  // The leading code, without any detail.
  const std::string& code() const noexcept { return code_; }
  // The detail after "CODE: ", empty when there is none.
  std::string_view detail() const noexcept;

 private:
  std::string code_;
};

// Throws `code` with the exception currently being handled nested inside it. Call from a catch block.
[[noreturn]] void rethrow_as(std::string code);
[[noreturn]] void rethrow_as(std::string code, std::string_view detail);

// The code of `error`: its own for a Failure, else "INTERNAL". The one rule that turns an
// exception into a code: never the text of a foreign exception.
std::string failure_code(const std::exception& error);
// The same for the exception `error` holds (anything that is not a Failure, or none, is "INTERNAL").
std::string failure_code(const std::exception_ptr& error);

// Every exception of the nested chain, outermost first.
std::vector<const std::exception*> failure_chain(const std::exception& error);

// The codes of the Failures in the chain, outermost first (non-Failure links are skipped).
std::vector<std::string> failure_codes(const std::exception& error);

// The leading code of a "CODE: detail" text.
std::string_view leading_code(std::string_view message) noexcept;

}  // namespace quorvel
