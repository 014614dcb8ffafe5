// The qv_ launch-at-login functions over the login service the application installed; without one
// the application is never registered and every request is refused.
#include <optional>
#include <shared_mutex>

#include "base/mutex.hpp"
#include "native/qv.h"

namespace {

// Held shared by every call and exclusively by an installation, so that an installation returns only
// when no call uses the previous service any more.
quorvel::SharedMutex calls;
std::optional<qv_login_service> installed_service QV_GUARDED_BY(calls);

int status_locked() QV_REQUIRES_SHARED(calls) {
  return installed_service && installed_service->status ? installed_service->status(installed_service->context)
                                                        : QV_LOGIN_NOT_REGISTERED;
}

}  // namespace

extern "C" void qv_install_login_service(const qv_login_service* service) {
  quorvel::WriterLock lock(calls);
  if (service) installed_service = *service;
  else installed_service.reset();
}

extern "C" bool qv_launch_at_login_enabled(void) {
  quorvel::ReaderLock lock(calls);
  return status_locked() == QV_LOGIN_ENABLED;
}

extern "C" bool qv_launch_at_login_requires_approval(void) {
  quorvel::ReaderLock lock(calls);
  return status_locked() == QV_LOGIN_REQUIRES_APPROVAL;
}

extern "C" bool qv_set_launch_at_login(bool enabled) {
  quorvel::ReaderLock lock(calls);
  const int status = status_locked();
  if (enabled && status == QV_LOGIN_ENABLED) return true;
  if (!enabled && status == QV_LOGIN_NOT_REGISTERED) return true;
  return installed_service && installed_service->request &&
         installed_service->request(installed_service->context, enabled);
}
