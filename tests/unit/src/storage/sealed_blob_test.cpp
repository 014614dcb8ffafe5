/*
 * Fields are sealed into blobs bound to their kind, id and field, and opened again with the same
 * three. A blob is one version byte, a 12-byte nonce, the ciphertext and a 16-byte tag, and the
 * tests reach into it by those offsets. Opening can fail in three ways with separate codes: a
 * malformed blob, a failed authentication, and a plaintext that is not UTF-8.
 */
#include "src/storage/sealed_blob.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/failure.hpp"
#include "tests/support/failure_of.hpp"

namespace quorvel::storage {
namespace {

RecordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kRecordKeyBytes> bytes;
  bytes.fill(fill);
  return RecordKey(bytes);
}

// Filled with 7 to match both the foreign blob's key and the key column of the moved-blob table.
const RecordKey kKey = key_of(7);

TEST(SealedBlob, RoundTripsWithTheDocumentedLayout) {
  for (const std::string& plaintext : {std::string(), std::string("词汇 vocabulary"), std::string(70000, 'x')}) {
    const auto blob = seal_field(kKey, "vocabulary", "id-1", SealedField::Body, plaintext);
    // The fixed part is 1 + 12 + 16 = 29 bytes, and GCM does not lengthen the text: the empty
    // string gives 29 bytes and the 70000-byte one gives 70029.
    ASSERT_EQ(blob.size(), 29 + plaintext.size());
    EXPECT_EQ(blob[0], 0x01);
    EXPECT_EQ(open_field(kKey, "vocabulary", "id-1", SealedField::Body, blob), plaintext);
  }
}

// A blob of "Grüße" for snippet "abc", body, under a key of 32 bytes 0x07 with the nonce 00 01 .. 0b,
// sealed by another AES-256-GCM implementation: rows written by any earlier build keep opening.
TEST(SealedBlob, ABlobSealedElsewhereOpens) {
  // 36 bytes in all: the version 01, the nonce 00 to 0b, then 23 bytes for ciphertext and tag.
  // "Grüße" takes 7 bytes in UTF-8 because ü and ß need two each, and 7 + 16 = 23.
  const std::string_view hex = "01000102030405060708090a0b5ff32accde96bccc0db25935374e7ce90eae56ca111458";
  std::vector<std::uint8_t> blob;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    blob.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  EXPECT_EQ(open_field(kKey, "snippet", "abc", SealedField::Body, blob), "Grüße");
  // The id is part of the authenticated data, so one changed letter is enough for a refusal.
  EXPECT_EQ(testing::code_of([&] { open_field(kKey, "snippet", "abd", SealedField::Body, blob); }),
            "LOCAL_DECRYPTION_FAILED");
}

TEST(SealedBlob, KeysCanAlternateOnOneThread) {
  const auto other = key_of(9);
  const auto a = seal_field(kKey, "snippet", "a", SealedField::Body, "under seven");
  const auto b = seal_field(other, "snippet", "a", SealedField::Body, "under nine");
  // The order nine, seven, nine makes each open follow one under the other key, so state kept for
  // the previous key would show up as a failure.
  EXPECT_EQ(open_field(other, "snippet", "a", SealedField::Body, b), "under nine");
  EXPECT_EQ(open_field(kKey, "snippet", "a", SealedField::Body, a), "under seven");
  EXPECT_EQ(open_field(other, "snippet", "a", SealedField::Body, b), "under nine");
}

// Nonces are drawn ahead per thread; a forked child must not reuse the ones its parent will use.
TEST(SealedBlob, AForkedChildDrawsOtherNoncesThanItsParent) {
  const auto nonce_of = [](const std::vector<std::uint8_t>& blob) {
    // Skips the version byte and takes bytes 1 to 12; the end position 13 is not included.
    return std::vector<std::uint8_t>(blob.begin() + 1, blob.begin() + 13);
  };
  // Must come before the fork. It fills this thread's nonce buffer so that the child inherits a
  // filled copy; with an empty one, both sides would draw anew and the test could not catch a
  // reuse.
  seal_field(kKey, "k", "i", SealedField::Body, "fills the buffer");
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child reports its nonce through the pipe and leaves by _exit, so it neither continues
    // with the remaining tests nor runs the exit handlers inherited from the parent.
    const auto nonce = nonce_of(seal_field(kKey, "k", "i", SealedField::Body, "child"));
    const bool sent = ::write(channel[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    ::_exit(sent ? 0 : 1);
  }
  std::vector<std::uint8_t> from_child(12);
  // Waits until the child has written. A pipe passes on so small a write in one piece, so a single
  // read gets all 12 bytes.
  ASSERT_EQ(::read(channel[0], from_child.data(), from_child.size()), 12);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(channel[0]);
  ::close(channel[1]);
  EXPECT_NE(nonce_of(seal_field(kKey, "k", "i", SealedField::Body, "parent")), from_child);
}

TEST(SealedBlob, EverySealDrawsAFreshNonce) {
  const auto first = seal_field(kKey, "snippet", "a", SealedField::Title, "same text");
  const auto second = seal_field(kKey, "snippet", "a", SealedField::Title, "same text");
  EXPECT_NE(std::vector(first.begin() + 1, first.begin() + 13), std::vector(second.begin() + 1, second.begin() + 13));
}

TEST(SealedBlob, AssociatedDataNamesLabelKindIdAndField) {
  // These texts are fed into the authentication of each blob, so changing the label, the order or
  // a separator would make rows that are already stored fail to open.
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
  // Each row differs from the sealing place in exactly one of id, kind, field and key, so each
  // refusal can be put down to that one part.
  constexpr Place kElsewhere[] = {
      {"snippet", "row-2", SealedField::Body, 7},
      {"vocabulary", "row-1", SealedField::Body, 7},
      {"snippet", "row-1", SealedField::Title, 7},
      {"snippet", "row-1", SealedField::Body, 8},
  };
  for (const auto& place : kElsewhere) {
    EXPECT_EQ(testing::code_of([&] { open_field(key_of(place.key), place.kind, place.id, place.field, blob); }),
              "LOCAL_DECRYPTION_FAILED")
        << place.kind << "/" << place.id;
  }
  // A refused open leaves nothing behind for the next one on this thread.
  EXPECT_EQ(open_field(kKey, "snippet", "row-1", SealedField::Body, blob), "content");
}

TEST(SealedBlob, DamagedBlobsFailWithTheirCodes) {
  const auto valid = seal_field(kKey, "style", "s", SealedField::Body, "formal");
  // One byte under the 29 that even an empty plaintext needs, so it is refused by length, before
  // any authentication.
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
    EXPECT_EQ(testing::code_of([&] { open_field(kKey, "style", "s", SealedField::Body, c.blob); }), c.code) << c.name;
}

TEST(SealedBlob, PlaintextThatIsNotUtf8FailsAfterOpening) {
  // The bytes 0xff and 0xfe never occur in UTF-8. Sealing takes them as they are; the text is
  // checked after the tag has been accepted, hence the separate code.
  const auto blob = seal_field(kKey, "history_v1", "h", SealedField::Body, std::string("\xff\xfe", 2));
  EXPECT_EQ(testing::code_of([&] { open_field(kKey, "history_v1", "h", SealedField::Body, blob); }),
            "LOCAL_PLAINTEXT_INVALID");
}

}  // namespace
}  // namespace quorvel::storage
