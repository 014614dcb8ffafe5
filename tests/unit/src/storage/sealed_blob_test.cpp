#include "src/storage/sealed_blob.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/failure.hpp"

namespace quorvel::storage {
namespace {

RecordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kRecordKeyBytes> bytes;
  bytes.fill(fill);
  return RecordKey(bytes);
}

std::string failure_of(const std::function<void()>& work) {
  try {
    work();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "none";
}

const RecordKey kKey = key_of(7);

TEST(SealedBlob, RoundTripsWithTheDocumentedLayout) {
  for (const std::string& plaintext : {std::string(), std::string("词汇 vocabulary"), std::string(70000, 'x')}) {
    const auto blob = seal_field(kKey, "vocabulary", "id-1", SealedField::Body, plaintext);
    ASSERT_EQ(blob.size(), 29 + plaintext.size());
    EXPECT_EQ(blob[0], 0x01);
    EXPECT_EQ(open_field(kKey, "vocabulary", "id-1", SealedField::Body, blob), plaintext);
  }
}

TEST(SealedBlob, EverySealDrawsAFreshNonce) {
  const auto first = seal_field(kKey, "snippet", "a", SealedField::Title, "same text");
  const auto second = seal_field(kKey, "snippet", "a", SealedField::Title, "same text");
  EXPECT_NE(std::vector(first.begin() + 1, first.begin() + 13), std::vector(second.begin() + 1, second.begin() + 13));
}

TEST(SealedBlob, AssociatedDataNamesLabelKindIdAndField) {
  EXPECT_EQ(associated_data("history_v1", "abc", SealedField::Title), "quorvel-local-store-v1:history_v1:abc:title");
  EXPECT_EQ(associated_data("history_v1", "abc", SealedField::Body), "quorvel-local-store-v1:history_v1:abc:body");
}

// A blob sealed for (snippet, row-1, body) must open only there.
TEST(SealedBlob, ABlobMovedToAnotherRowKindFieldOrKeyFailsToOpen) {
  const auto blob = seal_field(kKey, "snippet", "row-1", SealedField::Body, "content");
  struct Place {
    std::string_view kind, id;
    SealedField field;
    std::uint8_t key;
  };
  constexpr Place kElsewhere[] = {
      {"snippet", "row-2", SealedField::Body, 7},
      {"vocabulary", "row-1", SealedField::Body, 7},
      {"snippet", "row-1", SealedField::Title, 7},
      {"snippet", "row-1", SealedField::Body, 8},
  };
  for (const auto& place : kElsewhere) {
    EXPECT_EQ(failure_of([&] { open_field(key_of(place.key), place.kind, place.id, place.field, blob); }),
              "LOCAL_DECRYPTION_FAILED")
        << place.kind << "/" << place.id;
  }
}

TEST(SealedBlob, DamagedBlobsFailWithTheirCodes) {
  const auto valid = seal_field(kKey, "style", "s", SealedField::Body, "formal");
  auto truncated_to_28 = std::vector(valid.begin(), valid.begin() + 28);
  auto version_two = valid;
  version_two[0] = 0x02;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::string_view code;
  };
  std::vector<Case> cases = {
      {"empty", {}, "LOCAL_CIPHERTEXT_INVALID"},
      {"28 bytes", truncated_to_28, "LOCAL_CIPHERTEXT_INVALID"},
      {"version byte 0x02", version_two, "LOCAL_CIPHERTEXT_INVALID"},
  };
  // Every single flipped bit after the version byte breaks authentication.
  for (std::size_t byte = 1; byte < valid.size(); ++byte) {
    auto flipped = valid;
    flipped[byte] ^= 0x10;
    cases.push_back({"flipped bit", flipped, "LOCAL_DECRYPTION_FAILED"});
  }
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { open_field(kKey, "style", "s", SealedField::Body, c.blob); }), c.code) << c.name;
}

TEST(SealedBlob, PlaintextThatIsNotUtf8FailsAfterOpening) {
  const auto blob = seal_field(kKey, "history_v1", "h", SealedField::Body, std::string("\xff\xfe", 2));
  EXPECT_EQ(failure_of([&] { open_field(kKey, "history_v1", "h", SealedField::Body, blob); }),
            "LOCAL_PLAINTEXT_INVALID");
}

}  // namespace
}  // namespace quorvel::storage
