// Sealed blobs on any bytes: opening fails only with the three documented codes; a sealed value has
// exactly the documented size, opens to itself under the same associated data only, and any change
// of one of its bytes is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "fuzz/contract.hpp"
#include "src/storage/sealed_blob.hpp"

using namespace quorvel;
using namespace quorvel::storage;

namespace {

// The input supplies a key, two sets of kind, id and field, a byte change, a plaintext and some
// foreign bytes. The foreign bytes are opened first, under the first set. The plaintext is then
// sealed once under that set, and the blob is opened three times: under the same set, under the
// other one, and as a copy with one byte changed. The blob itself stays unmodified throughout.
constexpr std::initializer_list<std::string_view> kOpenCodes = {"LOCAL_CIPHERTEXT_INVALID", "LOCAL_DECRYPTION_FAILED",
                                                                "LOCAL_PLAINTEXT_INVALID"};

RecordKey key_from(FuzzedDataProvider& input) {
  // ConsumeData copies fewer bytes when the input is short; the braces keep the remainder defined.
  std::array<std::uint8_t, kRecordKeyBytes> bytes{};
  input.ConsumeData(bytes.data(), bytes.size());
  return RecordKey(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const RecordKey key = key_from(input);
  const std::string kind = input.ConsumeRandomLengthString(32);
  const std::string id = input.ConsumeRandomLengthString(64);
  const SealedField field = input.ConsumeBool() ? SealedField::Title : SealedField::Body;
  const std::string other_kind = input.ConsumeRandomLengthString(32);
  const std::string other_id = input.ConsumeRandomLengthString(64);
  const SealedField other_field = input.ConsumeBool() ? SealedField::Title : SealedField::Body;
  const std::size_t flip = input.ConsumeIntegral<std::size_t>();
  const std::uint8_t flip_mask = input.ConsumeIntegralInRange<std::uint8_t>(1, 255);
  const std::string plaintext = input.ConsumeRandomLengthString(4096);
  // This takes all that is left, so it must be the last draw.
  const std::vector<std::uint8_t> foreign = input.ConsumeRemainingBytes<std::uint8_t>();

  // Bytes from outside: refused with a documented code, or valid UTF-8 under an intact envelope.
  std::string opened;
  if (fuzz::only_codes(kOpenCodes, "open_field", [&] { opened = open_field(key, kind, id, field, foreign); })) {
    // The size is tested first, so an empty input is not indexed.
    fuzz::require(foreign.size() >= kSealOverhead && foreign[0] == kSealVersion, "only a whole envelope opens");
    fuzz::require(opened.size() == foreign.size() - kSealOverhead, "the plaintext fills the envelope");
    fuzz::require(text::valid_utf8(opened), "what opens is UTF-8");
  }

  std::vector<std::uint8_t> sealed;
  // The empty code list allows no failure at all, whatever the kind, id or plaintext, including an
  // empty plaintext or one that is not UTF-8.
  fuzz::require(fuzz::only_codes({}, "seal_field", [&] { sealed = seal_field(key, kind, id, field, plaintext); }),
                "sealing succeeds");
  fuzz::require(sealed.size() == kSealOverhead + plaintext.size(), "a sealed blob has the documented size");
  fuzz::require(sealed[0] == kSealVersion, "a sealed blob carries the version byte");

  // Sealing takes any bytes; the UTF-8 rule applies only on opening, so this decides which outcome
  // is expected.
  const bool utf8 = text::valid_utf8(plaintext);
  std::string back;
  const bool same_ok =
      fuzz::only_codes(kOpenCodes, "open_field", [&] { back = open_field(key, kind, id, field, sealed); });
  if (utf8) fuzz::require(same_ok && back == plaintext, "a sealed value opens to itself");
  else fuzz::require(!same_ok, "a sealed value that is not UTF-8 is refused when opened");

  // The two sets can coincide, for example when the input has run out and both are empty with the
  // same field. The encoded associated data is compared, and nothing is required of the second
  // opening when it is equal.
  const bool same_associated = associated_data(kind, id, field) == associated_data(other_kind, other_id, other_field);
  const bool other_ok = fuzz::only_codes(kOpenCodes, "open_field",
                                         [&] { back = open_field(key, other_kind, other_id, other_field, sealed); });
  if (!same_associated) fuzz::require(!other_ok, "a sealed value opens only under its own associated data");

  std::vector<std::uint8_t> changed = sealed;
  // The mask is never zero, so the byte really changes, and the position can be any in the blob,
  // version byte included: flip 205 on a blob of 100 bytes changes byte 5.
  changed[flip % changed.size()] ^= flip_mask;
  fuzz::require(!fuzz::only_codes(kOpenCodes, "open_field", [&] { back = open_field(key, kind, id, field, changed); }),
                "a changed byte is refused");
  return 0;
}
