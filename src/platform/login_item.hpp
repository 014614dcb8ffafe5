// Launch at login on this desktop: an XDG autostart entry for the application in
// $XDG_CONFIG_HOME/autostart, written whole (temporary file, then rename) and removed by name.
// It is the login service the native layer's launch-at-login functions ask (through a
// NativeLoginBinding). Thread-safe: every
// operation takes the item's own mutex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "native/qv.h"

namespace quorvel::platform {

inline constexpr std::string_view kAutostartEntryName = "com.halvenmoor.Quorvel.desktop";

// What the native layer's launch-at-login functions ask: the registration state as the system reports
// it and the requests that change it. Implementations are thread-safe.
class LoginService {
 public:
  // The states of native/qv.h (QV_LOGIN_*); any other value is neither enabled nor waiting.
  enum Status : int {
    kNotRegistered = QV_LOGIN_NOT_REGISTERED,
    kEnabled = QV_LOGIN_ENABLED,
    kRequiresApproval = QV_LOGIN_REQUIRES_APPROVAL
  };

  virtual ~LoginService() = default;
  virtual int status() = 0;
  // Registers (true) or unregisters (false) the application; true when the request succeeded.
  virtual bool request(bool enabled) = 0;
};

class LoginItem final : public LoginService {
 public:
  // `executable` is the program the entry starts, at login, with no arguments.
  LoginItem(std::filesystem::path autostart_dir, std::filesystem::path executable);

  // The program of this process (/proc/self/exe resolved), or an empty path.
  static std::filesystem::path current_executable();

  // Enabled while the entry exists and is not switched off (Hidden or X-GNOME-Autostart-enabled).
  int status() override;
  bool request(bool enabled) override;

  const std::filesystem::path& entry_path() const { return entry_; }
  // The entry's text.
  std::string entry_text() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  Mutex mutex_;
};

}  // namespace quorvel::platform
