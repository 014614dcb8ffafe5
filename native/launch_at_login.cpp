// The qv_ launch-at-login functions over the current login service.
#include "native/desktop/login_service.hpp"
#include "native/qv.h"

using quorvel::native::current_login_service;

extern "C" bool qv_launch_at_login_enabled(void) {
  return current_login_service()->status() == quorvel::native::kEnabled;
}

extern "C" bool qv_launch_at_login_requires_approval(void) {
  return current_login_service()->status() == quorvel::native::kRequiresApproval;
}

extern "C" bool qv_set_launch_at_login(bool enabled) {
  const auto service = current_login_service();
  const int status = service->status();
  if (enabled && status == quorvel::native::kEnabled) return true;
  if (!enabled && status == quorvel::native::kNotRegistered) return true;
  return service->request(enabled);
}
