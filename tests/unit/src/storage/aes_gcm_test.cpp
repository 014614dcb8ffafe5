/*
 * A key object seals and opens messages here, and the tests compare the bytes with a known vector,
 * count live cipher contexts and look for repeated nonces. The helpers seal and opens share one
 * fixed nonce and one associated text, so their outcome depends on just the key and the plaintext.
 * The context tests record live_cipher_contexts() before they create a key and expect that same
 * number once the key's scope has closed, which keeps them independent of contexts held elsewhere
 * in the process.
 */
#include "src/storage/aes_gcm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, so "0aff" gives 0x0a and 0xff. std::stoi throws when a pair starts
// with something other than a hex digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Equal fills give equal key bytes, so two keys made with the same fill open each other's
// messages.
AesGcmKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kAesGcmKeyBytes> bytes;
  bytes.fill(fill);
  return AesGcmKey(bytes);
}

struct Sealed {
  Bytes cipher;
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
};

// With the nonce fixed, the same key and plaintext give the same cipher and tag on each call.
const std::array<std::uint8_t, kAesGcmNonceBytes> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const Bytes kAad{'a', 'd'};

Sealed seal(const AesGcmKey& key, const Bytes& plain) {
  // The cipher buffer needs its full size beforehand because key.seal writes through a bare
  // pointer. GCM output is as long as its input.
  Sealed out{Bytes(plain.size()), {}};
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot stand in
  // a function that returns one.
  EXPECT_TRUE(key.seal(kNonce, kAad, plain, out.cipher.data(), out.tag));
  return out;
}

bool opens(const AesGcmKey& key, const Sealed& sealed, const Bytes& plain) {
  Bytes out(sealed.cipher.size());
  // The output is compared just when open accepted the tag; a refusal gives false whatever the
  // buffer holds.
  return key.open(kNonce, kAad, sealed.cipher, out.data(), sealed.tag) && out == plain;
}

// The published 256-bit GCM test vector (60 bytes of plaintext, 20 of associated data).
TEST(AesGcm, SealsAndOpensTheStandardTestVector) {
  const Bytes key_bytes = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const AesGcmKey key(std::span<const std::uint8_t, kAesGcmKeyBytes>(key_bytes.data(), kAesGcmKeyBytes));
  const Bytes nonce = from_hex("cafebabefacedbaddecaf888");
  const Bytes plain = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
      "aa0de657ba637b39");
  const Bytes aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes expected = from_hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
      "93ba7a0abcc9f662");
  const Bytes expected_tag = from_hex("76fc6ece0f4e1768cddf8853bb2d551b");
  const std::span<const std::uint8_t, kAesGcmNonceBytes> iv(nonce.data(), kAesGcmNonceBytes);

  Bytes cipher(plain.size());
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  ASSERT_TRUE(key.seal(iv, aad, plain, cipher.data(), tag));
  EXPECT_EQ(cipher, expected);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), expected_tag);

  Bytes opened(cipher.size());
  ASSERT_TRUE(key.open(iv, aad, cipher, opened.data(), tag));
  EXPECT_EQ(opened, plain);
  // Flipping the lowest bit turns the first tag byte 0x76 into 0x77, and the same XOR later
  // restores it.
  tag[0] ^= 1;
  EXPECT_FALSE(key.open(iv, aad, cipher, opened.data(), tag));
  // A refused message leaves the key usable.
  tag[0] ^= 1;
  EXPECT_TRUE(key.open(iv, aad, cipher, opened.data(), tag));
}

// Key schedules used to stay in per-thread contexts until the thread ended, long after the key.
TEST(AesGcm, EveryKeyedContextIsFreedWithItsKey) {
  const std::size_t before = live_cipher_contexts();
  {
    const AesGcmKey key = key_of(3);
    const Bytes plain{1, 2, 3};
    const Sealed sealed = seal(key, plain);
    EXPECT_TRUE(opens(key, sealed, plain));
    std::vector<std::thread> threads;
    // Four threads run 200 rounds each, so 800 seal and open pairs go through the one shared key
    // at the same time.
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          const Sealed mine = seal(key, plain);
          EXPECT_TRUE(opens(key, mine, plain));
        }
      });
    for (auto& thread : threads) thread.join();
    // How many contexts pile up depends on how far the threads overlapped, so just the minimum is
    // fixed: one for sealing and one for opening. After the joins none is in use, so the live ones
    // beyond the baseline are this key's idle ones.
    EXPECT_GE(key.idle_contexts(), 2u);
    EXPECT_EQ(live_cipher_contexts(), before + key.idle_contexts());
  }
  // This thread still runs: nothing keyed is left behind for it.
  EXPECT_EQ(live_cipher_contexts(), before);
}

TEST(AesGcm, CopiesKeyContextsOfTheirOwnAndAssignmentDropsTheOldOnes) {
  const std::size_t before = live_cipher_contexts();
  const Bytes plain{9, 8, 7, 6};
  {
    const AesGcmKey three = key_of(3);
    AesGcmKey copy = key_of(5);
    const Sealed under_five = seal(copy, plain);
    EXPECT_TRUE(opens(copy, under_five, plain));
    // One seal and one open leave two contexts, as each direction has its own.
    EXPECT_EQ(copy.idle_contexts(), 2u);

    copy = three;
    // The contexts keyed with fill 5 must go with the assignment, or the copy could still open
    // under_five. The live count is back at the baseline because three has not sealed anything
    // yet.
    EXPECT_EQ(copy.idle_contexts(), 0u);
    EXPECT_EQ(live_cipher_contexts(), before);
    EXPECT_FALSE(opens(copy, under_five, plain));
    EXPECT_TRUE(opens(copy, seal(three, plain), plain));

    const AesGcmKey copied(three);
    // By now three holds a context from the seal above, yet the new copy starts with none.
    EXPECT_EQ(copied.idle_contexts(), 0u);
    EXPECT_TRUE(opens(copied, seal(three, plain), plain));
  }
  EXPECT_EQ(live_cipher_contexts(), before);
}

TEST(AesGcm, NoncesDoNotRepeat) {
  std::vector<std::array<std::uint8_t, kAesGcmNonceBytes>> nonces(600);
  for (auto& nonce : nonces) ASSERT_TRUE(draw_nonce(nonce));
  // Sorting puts equal nonces side by side, so one pass over neighbours finds a duplicate anywhere
  // among the 600.
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::adjacent_find(nonces.begin(), nonces.end()), nonces.end());
}

}  // namespace
}  // namespace quorvel::storage
