// The keychain of generic-password items under one service, as the system expects it: items named
// by account, read and written interactively or without user interaction, with the status codes of
// the macOS Security framework. Implementations: the Secret Service (libsecret) and an in-memory one
// for tests. Implementations are thread-safe; callers in the application go through the credential
// cache (credential_cache.hpp), never to an implementation directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native/qv.h"

namespace quorvel::platform {

inline constexpr std::string_view kKeychainService = "com.halvenmoor.quorvel.macos";

// Security framework result codes, the statuses every keychain layer speaks.
using KeychainStatus = std::int32_t;
namespace keychain_status {
inline constexpr KeychainStatus kSuccess = QV_KEYCHAIN_SUCCESS;
inline constexpr KeychainStatus kUserCancelled = -128;
inline constexpr KeychainStatus kAllocationFailed = QV_KEYCHAIN_ALLOCATION_FAILED;
inline constexpr KeychainStatus kNotAvailable = QV_KEYCHAIN_NOT_AVAILABLE;
inline constexpr KeychainStatus kAuthFailed = -25293;
inline constexpr KeychainStatus kNoSuchKeychain = -25295;
inline constexpr KeychainStatus kItemNotFound = QV_KEYCHAIN_ITEM_NOT_FOUND;
inline constexpr KeychainStatus kInteractionNotAllowed = -25308;
}  // namespace keychain_status

enum class Interaction { Allowed, NotAllowed };

// The fixed items of the application (provider keys are "custom-provider-<role>-<id>").
inline constexpr std::string_view kLocalDataKeyItem = QV_KEYCHAIN_ITEM_LOCAL_DATA_KEY;
inline constexpr std::string_view kTemporaryAudioKeyItem = QV_KEYCHAIN_ITEM_TEMPORARY_AUDIO_KEY;
inline constexpr std::string_view kDeviceRegistrationItem = QV_KEYCHAIN_ITEM_DEVICE_REGISTRATION;
inline constexpr std::string_view kAccountRefreshItem = QV_KEYCHAIN_ITEM_ACCOUNT_REFRESH;

// The label of an item in diagnostic lines: "localData", "temporaryAudio", "device", "account",
// and "provider" for any other name.
constexpr std::string_view keychain_item_label(std::string_view name) {
  if (name == kLocalDataKeyItem) return "localData";
  if (name == kTemporaryAudioKeyItem) return "temporaryAudio";
  if (name == kDeviceRegistrationItem) return "device";
  if (name == kAccountRefreshItem) return "account";
  return "provider";
}

struct KeychainRead {
  KeychainStatus status = keychain_status::kNotAvailable;
  std::optional<std::vector<std::uint8_t>> data;  // set only with kSuccess
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Updates the item's data, or adds the item when it does not exist.
  virtual KeychainStatus set(std::string_view name, std::span<const std::uint8_t> data, Interaction mode) = 0;
  virtual KeychainRead get(std::string_view name, Interaction mode) = 0;
  // Deletes without any mode handling.
  virtual KeychainStatus remove(std::string_view name) = 0;
};

std::unique_ptr<Keychain> make_secret_service_keychain();

}  // namespace quorvel::platform
