/*
 * Checks how an error code travels through Failure: the code and an optional detail are joined
 * into what(), nested rethrows build a chain, and failure_code reduces a thrown or held exception
 * to its code. Exceptions of another type come out as INTERNAL, so their text does not pass for a
 * code.
 */
#include "base/failure.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Failure, CodeAndDetail) {
  const Failure bare("SESSION_BUSY");
  EXPECT_EQ(bare.code(), "SESSION_BUSY");
  EXPECT_STREQ(bare.what(), "SESSION_BUSY");
  EXPECT_EQ(bare.detail(), "");

  const Failure detailed("LOCAL_VOCABULARY_INVALID", "IMPORT_INVALID_CORRECTION");
  EXPECT_EQ(detailed.code(), "LOCAL_VOCABULARY_INVALID");
  EXPECT_STREQ(detailed.what(), "LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION");
  EXPECT_EQ(detailed.detail(), "IMPORT_INVALID_CORRECTION");
}

// Each rethrow_as call runs inside a catch block, because the exception being handled is what
// becomes the nested cause of the new Failure.
TEST(Failure, NestingKeepsTheOutermostCodeAndTheChain) {
  try {
    try {
      try {
        throw std::runtime_error("disk I/O error");
      } catch (...) { rethrow_as("LOCAL_STORAGE_UNAVAILABLE"); }
    } catch (...) { rethrow_as("KEYCHAIN_UNAVAILABLE", "while opening"); }
    FAIL() << "nothing thrown";
  } catch (const Failure& outer) {
    EXPECT_EQ(outer.code(), "KEYCHAIN_UNAVAILABLE");
    // The chain has three links but gives two codes: the runtime_error at the end carries none and
    // is left out of the list.
    EXPECT_EQ(failure_codes(outer), (std::vector<std::string>{"KEYCHAIN_UNAVAILABLE", "LOCAL_STORAGE_UNAVAILABLE"}));
    const auto chain = failure_chain(outer);
    // Asserted, not expected, because chain[2] is read next.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_STREQ(chain[2]->what(), "disk I/O error");
    EXPECT_EQ(failure_code(*chain[2]), "INTERNAL");
  }
}

TEST(Failure, AHeldExceptionGivesItsCodeAndNeverItsText) {
  const auto held = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) { return std::current_exception(); }
  };
  EXPECT_EQ(failure_code(held(Failure("ASR_STREAM_CLOSED", "read failed"))), "ASR_STREAM_CLOSED");
  EXPECT_EQ(failure_code(held(std::runtime_error("disk I/O error"))), "INTERNAL");
  EXPECT_EQ(failure_code(held(42)), "INTERNAL");
  // An empty pointer holds nothing to rethrow, yet still gets a code.
  EXPECT_EQ(failure_code(std::exception_ptr()), "INTERNAL");
}

TEST(Failure, LeadingCode) {
  EXPECT_EQ(leading_code("ASR_STREAM_FAILED"), "ASR_STREAM_FAILED");
  EXPECT_EQ(leading_code("LOCAL_VOCABULARY_INVALID: IMPORT_INVALID_CORRECTION"), "LOCAL_VOCABULARY_INVALID");
  EXPECT_EQ(leading_code(""), "");
}

}  // namespace
}  // namespace quorvel
