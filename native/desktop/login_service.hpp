// The stand-in for the system's login-item service of the main application: its registration
// state and the requests that change it. One process-wide current service (installed by the
// application at start-up or by a test), read by the qv_ launch-at-login functions. Implementations
// are thread-safe.
#pragma once

#include <memory>

namespace quorvel::native {

// The states as the system reports them; any other value is neither enabled nor waiting.
enum LoginServiceStatus : int { kNotRegistered = 0, kEnabled = 1, kRequiresApproval = 2 };

class LoginService {
 public:
  virtual ~LoginService() = default;
  virtual int status() = 0;
  // Registers (true) or unregisters (false) the application; true when the request reported no
  // error and succeeded.
  virtual bool request(bool enabled) = 0;
};

// The current service; until one is installed, one that is never registered and refuses requests.
std::shared_ptr<LoginService> current_login_service();
// Installs `service` (null restores the default); answers the previous one.
std::shared_ptr<LoginService> install_login_service(std::shared_ptr<LoginService> service);

}  // namespace quorvel::native
