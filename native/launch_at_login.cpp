// The qv_ launch-at-login functions over the current login service, and the installation of the
// application's service through the flat interface.
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "native/desktop/login_service.hpp"
#include "native/qv.h"

namespace {

// A service the application handed over as a table of functions.
class TableLoginService final : public quorvel::native::LoginService {
 public:
  explicit TableLoginService(const qv_login_service& table) : table_(table) {}
  int status() override { return table_.status ? table_.status(table_.context) : quorvel::native::kNotRegistered; }
  bool request(bool enabled) override { return table_.request && table_.request(table_.context, enabled); }

 private:
  const qv_login_service table_;
};

// Held shared by every call and exclusively by an installation, so that an installation returns only
// when no call uses the previous service any more.
std::shared_mutex calls;

}  // namespace

extern "C" void qv_install_login_service(const qv_login_service* service) {
  std::unique_lock lock(calls);
  quorvel::native::install_login_service(service ? std::make_shared<TableLoginService>(*service) : nullptr);
}

using quorvel::native::current_login_service;

extern "C" bool qv_launch_at_login_enabled(void) {
  std::shared_lock lock(calls);
  return current_login_service()->status() == quorvel::native::kEnabled;
}

extern "C" bool qv_launch_at_login_requires_approval(void) {
  std::shared_lock lock(calls);
  return current_login_service()->status() == quorvel::native::kRequiresApproval;
}

extern "C" bool qv_set_launch_at_login(bool enabled) {
  std::shared_lock lock(calls);
  const auto service = current_login_service();
  const int status = service->status();
  if (enabled && status == quorvel::native::kEnabled) return true;
  if (!enabled && status == quorvel::native::kNotRegistered) return true;
  return service->request(enabled);
}
