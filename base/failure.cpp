/*
 * Builds the "CODE: detail" text of a Failure and takes it apart again, and reads codes out of
 * exceptions and their nested chains. failure_codes filters what failure_chain gathers, and both
 * forms of failure_code end in the same test for a Failure.
 */
#include "base/failure.hpp"

namespace quorvel {
namespace {

std::string compose(const std::string& code, std::string_view detail) {
  if (detail.empty()) return code;
  std::string text = code;
  text += ": ";
  text += detail;
  return text;
}

// Pushes the error before looking inside it, which gives the outermost-first order. Without a
// nested exception nothing is thrown and the recursion ends; a nested one that is not a
// std::exception ends the chain unlisted.
void collect(const std::exception& error, std::vector<const std::exception*>& out) {
  out.push_back(&error);
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) { collect(inner, out); } catch (...) {
  }
}

}  // namespace

// The base is initialised before the member, so the text is copied from `code` before it is moved
// away.
Failure::Failure(std::string code) : std::runtime_error(code), code_(std::move(code)) {}

Failure::Failure(std::string code, std::string_view detail)
    : std::runtime_error(compose(code, detail)), code_(std::move(code)) {}

std::string_view Failure::detail() const noexcept {
  std::string_view text = what();
  // Two more characters are the ": ". For "BUSY: x" the size 7 exceeds 4 + 2, so "x" is returned.
  if (text.size() <= code_.size() + 2) return {};
  return text.substr(code_.size() + 2);
}

void rethrow_as(std::string code) { std::throw_with_nested(Failure(std::move(code))); }

void rethrow_as(std::string code, std::string_view detail) { std::throw_with_nested(Failure(std::move(code), detail)); }

std::string failure_code(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->code();
  return "INTERNAL";
}

std::string failure_code(const std::exception_ptr& error) {
  if (!error) return "INTERNAL";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& held) { return failure_code(held); } catch (...) {
  }
  return "INTERNAL";
}

std::vector<const std::exception*> failure_chain(const std::exception& error) {
  std::vector<const std::exception*> chain;
  collect(error, chain);
  return chain;
}

std::vector<std::string> failure_codes(const std::exception& error) {
  std::vector<std::string> codes;
  for (const auto* link : failure_chain(error))
    if (const auto* failure = dynamic_cast<const Failure*>(link)) codes.push_back(failure->code());
  return codes;
}

// Without a ": " find gives npos, and the whole message is the code.
std::string_view leading_code(std::string_view message) noexcept { return message.substr(0, message.find(": ")); }

}  // namespace quorvel
