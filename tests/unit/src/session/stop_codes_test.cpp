/*
 * Builds exceptions, single or nested, and checks which diagnostic code stop_diagnostic and
 * fallback_diagnostic give for them. The table rows go to both functions because they recognise
 * different codes: EMPTY_AUDIO counts for the first, EMPTY_TRANSCRIPT for the second. When nothing
 * in the chain is listed, the first answers OTHER_STOP_FAILURE and the second the default its
 * caller passed.
 */
#include "src/session/stop_codes.hpp"

#include <gtest/gtest.h>

#include "base/failure.hpp"

namespace quorvel::session {
namespace {

TEST(StopCodes, TheFirstListedCodeOfTheChainDecides) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string stop;
    std::string stream;
  };
  // The inner failure is thrown first, and rethrow_as runs while it is being handled, so that it
  // can be nested under the outer code.
  const auto chain = [](std::string outer, std::string inner) {
    try {
      try {
        throw Failure(inner);
      } catch (...) { rethrow_as(outer); }
    } catch (...) { return std::current_exception(); }
    return std::exception_ptr();
  };
  const Case cases[] = {
      {"a recorder code", std::make_exception_ptr(Failure("EMPTY_AUDIO")), "EMPTY_AUDIO", "ASR_STREAM_FAILED"},
      {"nested under another code", chain("AUDIO_STOP", "TEMP_AUDIO_LIMIT_EXCEEDED"), "TEMP_AUDIO_LIMIT_EXCEEDED",
       "ASR_STREAM_FAILED"},
      {"a code with detail is not the whole text", std::make_exception_ptr(Failure("MICROPHONE_UNAVAILABLE", "gone")),
       "OTHER_STOP_FAILURE", "ASR_STREAM_FAILED"},
      {"an empty transcript", std::make_exception_ptr(Failure("EMPTY_TRANSCRIPT")), "OTHER_STOP_FAILURE", "ASR_EMPTY"},
      {"the outermost listed code wins", chain("ASR_STREAM_TIMEOUT", "NETWORK_TIMEOUT"), "OTHER_STOP_FAILURE",
       "ASR_STREAM_TIMEOUT"},
      {"an unlisted outer code", chain("SOMETHING", "UPSTREAM_FAILED"), "OTHER_STOP_FAILURE", "UPSTREAM_FAILED"},
      {"not a failure", std::make_exception_ptr(std::runtime_error("boom")), "OTHER_STOP_FAILURE", "ASR_STREAM_FAILED"},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing gives the two functions a live exception with its nested causes, which is why
      // the checks sit inside the handler.
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      EXPECT_EQ(stop_diagnostic(error), c.stop) << c.name;
      EXPECT_EQ(fallback_diagnostic(error, "ASR_STREAM_FAILED"), c.stream) << c.name;
    }
  }
  EXPECT_EQ(fallback_diagnostic(Failure("HTTP_500"), "ASR_REQUEST_FAILED"), "ASR_REQUEST_FAILED")
      << "the caller's default";
}

}  // namespace
}  // namespace quorvel::session
