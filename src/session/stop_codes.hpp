// The codes a stopped session reports for what went wrong in it: a recorder that failed to stop, and
// the recognition error after which the saved recording may be recognised again. Pure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvel::session {

// The first recorder code of the failure chain (outermost first), else "OTHER_STOP_FAILURE".
std::string stop_diagnostic(const std::exception& error);
// The first recognition code of the failure chain ("EMPTY_TRANSCRIPT" reads as "ASR_EMPTY"), else
// `fallback`.
std::string fallback_diagnostic(const std::exception& error, std::string_view fallback);

}  // namespace quorvel::session
