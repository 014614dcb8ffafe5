/*
 * Runs CredentialCache and the qv_keychain functions against an in-memory keychain that counts its
 * calls and can be locked or told to fail. The counts matter as much as the values, since a cached
 * answer and a fresh one may hold the same bytes. The fixture binds the fake before a test body
 * runs and unbinds it afterwards. The wiping test stands apart: it puts a checking allocator
 * beneath WipingAllocator and looks at blocks as they are released. The probe tests also set an
 * environment variable, which is state of the whole process and has to be cleared again.
 */
#include "src/platform/credential_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "base/failure.hpp"
#include "src/platform/memory_keychain.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/scoped_desktop.hpp"

namespace quorvel {
namespace {

using platform::Interaction;
using Op = platform::MemoryKeychain::Op;
namespace status = platform::keychain_status;

const SecretBytes kSecret = {1, 2, 3};

// Counts the blocks handed back and those that still held a non-zero byte.
struct BlockCheck {
  int returned = 0;
  int dirty = 0;
};
// Global because the allocators carry no state and containers copy them freely. A test must reset
// it before counting.
BlockCheck block_check;

template <class T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() = default;
  // Lets a container or a wrapping allocator convert this one to another element type.
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    ++block_check.returned;
    // Scans the block before it is given back, since reading it afterwards would be undefined. One
    // non-zero byte is enough to count the block, and it counts once.
    if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++block_check.dirty;
    std::allocator<T>{}.deallocate(p, n);
  }
  bool operator==(const CheckingAllocator&) const = default;
};

static_assert(std::is_same_v<SecretBytes::allocator_type, WipingAllocator<std::uint8_t>>);

// Copies of keychain items used to be released with the secret still in them.
TEST(SecretBytes, EveryBufferIsWipedBeforeItIsReleased) {
  block_check = {};
  {
    std::vector<std::uint8_t, CheckingAllocator<std::uint8_t>> plain(8, 0xab);
    plain.push_back(0xcd);  // outgrows its buffer
  }
  // Two blocks: the full one left behind when push_back grows the vector, and the larger one freed
  // at the end of the scope. Without this control, a check that saw nothing would let the wiping
  // half pass.
  EXPECT_EQ(block_check.dirty, 2) << "the check sees an unwiped buffer";

  block_check = {};
  {
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t, CheckingAllocator<std::uint8_t>>> secret(8, 0xab);
    secret.push_back(0xcd);
    auto copy = secret;
    copy.assign(64, 0xef);
  }
  // Four releases: the first buffer of secret when it grows, the small buffer of copy when assign
  // needs 64 bytes, then the last buffer of each at the end of the scope. The count shows that the
  // checking allocator was really reached, so zero dirty blocks means something.
  EXPECT_EQ(block_check.returned, 4);
  EXPECT_EQ(block_check.dirty, 0);
}

class CredentialCacheTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so keychain is never null here. The
  // destructor body likewise unbinds before the members go away.
  CredentialCacheTest() { quorvel::testing::bind_keychain(keychain); }
  ~CredentialCacheTest() override { quorvel::testing::bind_keychain(nullptr); }

  // Turns a thrown Failure into its code so that it can be compared in one expression. "none"
  // means that the read returned, with or without a value.
  std::string read_code(std::string_view name, Interaction mode) {
    try {
      cache.read(name, mode);
    } catch (const Failure& failure) { return failure.code(); }
    return "none";
  }

  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  CredentialCache cache;
};

TEST_F(CredentialCacheTest, AMissingItemIsNeverCached) {
  EXPECT_EQ(cache.read("account-refresh-v1", Interaction::Allowed), std::nullopt);
  EXPECT_EQ(cache.read("account-refresh-v1", Interaction::Allowed), std::nullopt);
  // Two calls for two reads: the miss was not remembered. That is why the item put in next is
  // found at once.
  EXPECT_EQ(keychain->calls(Op::Get), 2);
  keychain->put_item("account-refresh-v1", {kSecret.begin(), kSecret.end()});
  EXPECT_EQ(cache.read("account-refresh-v1", Interaction::Allowed), kSecret);
}

TEST_F(CredentialCacheTest, AReadItemIsAnsweredFromTheCacheInEitherMode) {
  keychain->put_item("device-registration-v1", {kSecret.begin(), kSecret.end()});
  EXPECT_EQ(cache.read("device-registration-v1", Interaction::Allowed), kSecret);
  // With the keychain locked and its item changed, going back to it would give a refusal or {9}.
  // Only the cached copy can still give kSecret.
  keychain->set_locked(true);
  keychain->put_item("device-registration-v1", {9});  // another process changed it: not seen
  EXPECT_EQ(cache.read("device-registration-v1", Interaction::NotAllowed), kSecret);
  EXPECT_EQ(keychain->calls(Op::Get), 1);
}

TEST_F(CredentialCacheTest, AWrittenItemIsReadBackFromTheCacheEvenWhenTheKeychainLocks) {
  ASSERT_TRUE(cache.write("temporary-audio-key-v1", kSecret, Interaction::Allowed));
  EXPECT_EQ(keychain->item("temporary-audio-key-v1"), std::vector<std::uint8_t>(kSecret.begin(), kSecret.end()));
  keychain->set_locked(true);
  EXPECT_EQ(cache.read("temporary-audio-key-v1", Interaction::NotAllowed), kSecret);
  // No Get at all: the successful write filled the cache by itself.
  EXPECT_EQ(keychain->calls(Op::Get), 0);
}

TEST_F(CredentialCacheTest, AFailedWriteDropsTheCachedValue) {
  ASSERT_TRUE(cache.write("custom-provider-text-p1", kSecret, Interaction::Allowed));
  // The injected status stays in force until it is cleared with nullopt below.
  keychain->fail(Op::Set, status::kNotAvailable);
  EXPECT_FALSE(cache.write("custom-provider-text-p1", SecretBytes{4, 5}, Interaction::Allowed));
  keychain->fail(Op::Set, std::nullopt);
  // The failed write left the old item in the keychain, so the value alone can't tell where it
  // came from. The single Get can: the earlier write had cached kSecret, and the failure dropped
  // it.
  EXPECT_EQ(cache.read("custom-provider-text-p1", Interaction::Allowed), kSecret);  // from the keychain again
  EXPECT_EQ(keychain->calls(Op::Get), 1);
}

TEST_F(CredentialCacheTest, ALockedKeychainRefusesOnlyNonInteractiveAccess) {
  keychain->put_item("account-refresh-v1", {kSecret.begin(), kSecret.end()});
  keychain->set_locked(true);
  EXPECT_EQ(read_code("account-refresh-v1", Interaction::NotAllowed), "KEYCHAIN_INTERACTION_NOT_ALLOWED");
  EXPECT_FALSE(cache.write("account-refresh-v1", SecretBytes{7}, Interaction::NotAllowed));
  // The same lock lets an interactive read through. Getting kSecret rather than {7} also shows
  // that the refused write changed neither the keychain nor the cache.
  EXPECT_EQ(cache.read("account-refresh-v1", Interaction::Allowed), kSecret);
}

TEST_F(CredentialCacheTest, ReadStatusesMapToTheirCodesAndAreNotCached) {
  struct Case {
    platform::KeychainStatus status;
    std::string_view code;
  };
  constexpr Case kCases[] = {
      {status::kInteractionNotAllowed, "KEYCHAIN_INTERACTION_NOT_ALLOWED"},
      {status::kAuthFailed, "KEYCHAIN_AUTH_FAILED"},
      {status::kUserCancelled, "KEYCHAIN_AUTH_CANCELLED"},
      {status::kNotAvailable, "KEYCHAIN_UNAVAILABLE"},
      {status::kNoSuchKeychain, "KEYCHAIN_UNAVAILABLE"},
      {status::kAllocationFailed, "KEYCHAIN_UNAVAILABLE"},
  };
  // The item exists throughout, so each failure below comes from the injected status and not from
  // a missing item.
  keychain->put_item("local-data-key-v1", {kSecret.begin(), kSecret.end()});
  for (const auto& c : kCases) {
    keychain->fail(Op::Get, c.status);
    EXPECT_EQ(read_code("local-data-key-v1", Interaction::Allowed), c.code) << c.status;
  }
  keychain->fail(Op::Get, std::nullopt);
  // Same name, status cleared: the read succeeds, so none of the six failures was kept as an
  // answer.
  EXPECT_EQ(cache.read("local-data-key-v1", Interaction::Allowed), kSecret);
}

TEST_F(CredentialCacheTest, ANameWithANulNeverReachesTheKeychain) {
  // The length is given because the literal holds a NUL: 17 characters, the NUL and the x make 19.
  // Built without it, the string would stop at the NUL and be the valid name local-data-key-v1.
  const std::string name("local-data-key-v1\0x", 19);
  EXPECT_EQ(read_code(name, Interaction::Allowed), "KEYCHAIN_ITEM_INVALID");
  EXPECT_FALSE(cache.write(name, kSecret, Interaction::Allowed));
  EXPECT_FALSE(cache.remove(name));
  EXPECT_EQ(keychain->calls(Op::Get) + keychain->calls(Op::Set) + keychain->calls(Op::Remove), 0);
}

TEST_F(CredentialCacheTest, RemovingDropsTheCacheAndCountsAMissingItemAsGone) {
  ASSERT_TRUE(cache.write("custom-provider-speech-p2", kSecret, Interaction::Allowed));
  EXPECT_TRUE(cache.remove("custom-provider-speech-p2"));
  EXPECT_FALSE(keychain->item("custom-provider-speech-p2"));
  EXPECT_EQ(cache.read("custom-provider-speech-p2", Interaction::Allowed), std::nullopt);
  // Removing what is already gone counts as success, so a caller may repeat a removal. Only a real
  // keychain error, as injected next, gives false.
  EXPECT_TRUE(cache.remove("custom-provider-speech-p2"));
  keychain->fail(Op::Remove, status::kNotAvailable);
  EXPECT_FALSE(cache.remove("custom-provider-speech-p2"));
}

// Adds nothing to the fixture; it gives the tests of the qv_ functions a suite name of their own.
class NativeKeychainTest : public CredentialCacheTest {};

TEST_F(NativeKeychainTest, AnEmptyItemStillGivesABuffer) {
  keychain->put_item("device-registration-v1", {});
  // Both outputs start at values the call must overwrite, so the zeros below can't be leftovers.
  std::size_t length = 99;
  std::int32_t code = 1;
  std::uint8_t* bytes = qv_keychain_get("device-registration-v1", &length, &code);
  // A null result stands for failure, so an empty item needs a real pointer with length 0. The
  // caller hands it back through qv_free_bytes even then.
  EXPECT_NE(bytes, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(code, 0);
  qv_free_bytes(bytes);
  // An empty value, not nullopt: an item with no bytes is still present.
  EXPECT_EQ(cache.read("device-registration-v1", Interaction::Allowed), SecretBytes{});
}

TEST_F(NativeKeychainTest, NullArgumentsFailWithoutTouchingTheKeychain) {
  std::size_t length = 0;
  std::int32_t code = 0;
  EXPECT_EQ(qv_keychain_get(nullptr, &length, &code), nullptr);
  EXPECT_EQ(qv_keychain_get_noninteractive("account-refresh-v1", nullptr, &code), nullptr);
  EXPECT_FALSE(qv_keychain_set(nullptr, kSecret.data(), kSecret.size()));
  // Null data with a length of 3 is refused as well, not only a null name.
  EXPECT_FALSE(qv_keychain_set("account-refresh-v1", nullptr, 3));
  EXPECT_FALSE(qv_keychain_delete(nullptr));
  EXPECT_EQ(keychain->calls(Op::Get) + keychain->calls(Op::Set) + keychain->calls(Op::Remove), 0);
}

TEST_F(NativeKeychainTest, DiagnosticLinesNameTheItemLabelNeverTheSecret) {
  // The bytes are the printable letters AB, so a leak would show up plainly in the captured text.
  keychain->put_item("local-data-key-v1", {0x41, 0x42});
  ::setenv("QUORVEL_P0_DIAGNOSTICS", "1", 1);
  ::testing::internal::CaptureStderr();
  // The cache starts empty, so this read goes to the keychain and logs begin, end and result. The
  // write and the removal log one line each.
  cache.read("local-data-key-v1", Interaction::Allowed);
  cache.write("custom-provider-text-x", kSecret, Interaction::NotAllowed);
  cache.remove("custom-provider-text-x");
  const std::string lines = ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_P0_DIAGNOSTICS");
  // Compared as a whole, so an additional line fails the test too. The labels are coarser than the
  // names: custom-provider-text-x appears only as provider.
  EXPECT_EQ(lines,
            "[quorvel-p0] keychain op=read-begin item=localData status=0\n"
            "[quorvel-p0] keychain op=read-end item=localData status=0\n"
            "[quorvel-p0] keychain op=read item=localData status=0\n"
            "[quorvel-p0] keychain op=write item=provider status=0\n"
            "[quorvel-p0] keychain op=delete item=provider status=0\n");
}

class KeychainProbe : public CredentialCacheTest {
 protected:
  // Runs even when a test stops early, so the probe mode can't leak into later tests of the
  // process.
  ~KeychainProbe() override { ::unsetenv("QUORVEL_KEYCHAIN_PROBE_ONLY"); }
};

TEST_F(KeychainProbe, PrintsFourLinesInTheFixedOrderWhenTheModeIsExactlyOne) {
  keychain->put_item("local-data-key-v1", std::vector<std::uint8_t>(32, 1));
  keychain->put_item("account-refresh-v1", {kSecret.begin(), kSecret.end()});
  // This item has no line in the expected output: the probe reports four fixed items and no
  // provider entries.
  keychain->put_item("custom-provider-text-p", {kSecret.begin(), kSecret.end()});
  ::setenv("QUORVEL_KEYCHAIN_PROBE_ONLY", "1", 1);
  const native::ScopedPlatform platform;
  ::testing::internal::CaptureStderr();
  // True says that the probe mode was on, not that the items were found; two of the four report
  // -25300 because they were not put in.
  EXPECT_TRUE(qv_keychain_probe());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quorvel-p0] probe item=localData status=0\n"
            "[quorvel-p0] probe item=temporaryAudio status=-25300\n"
            "[quorvel-p0] probe item=device status=-25300\n"
            "[quorvel-p0] probe item=account status=0\n");
}

TEST_F(KeychainProbe, ReadsWithoutInteraction) {
  keychain->put_item("local-data-key-v1", {kSecret.begin(), kSecret.end()});
  // A locked keychain still answers interactive reads, so the -25308 below shows that the probe
  // asked without interaction.
  keychain->set_locked(true);
  ::setenv("QUORVEL_KEYCHAIN_PROBE_ONLY", "1", 1);
  const native::ScopedPlatform platform;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(qv_keychain_probe());
  // The first line takes 48 characters with its newline. The two after it, "[q", show that the
  // probe went on to another item after the refusal.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().substr(0, 50),
            "[quorvel-p0] probe item=localData status=-25308\n[q");
}

TEST_F(KeychainProbe, AnyOtherValueLeavesTheModeOff) {
  // The values "10" and "1 " would slip through a prefix match or a trimming number parser; the
  // mode needs exactly "1".
  for (const char* value : {"", "10", "1 ", "true", "yes", "0"}) {
    ::setenv("QUORVEL_KEYCHAIN_PROBE_ONLY", value, 1);
    const native::ScopedPlatform platform;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qv_keychain_probe()) << '"' << value << '"';
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  ::unsetenv("QUORVEL_KEYCHAIN_PROBE_ONLY");
  const native::ScopedPlatform platform;
  EXPECT_FALSE(qv_keychain_probe());
  // Covers the loop and the unset case together: with the mode off, the keychain is not read even
  // once.
  EXPECT_EQ(keychain->calls(Op::Get), 0);
}

}  // namespace
}  // namespace quorvel
