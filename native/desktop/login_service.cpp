/*
 * Holds the process-wide login service in a mutex-guarded slot that starts with a fallback which
 * reports itself unregistered and refuses every request. Installing swaps the slot and hands back
 * the old service.
 */
#include "native/desktop/login_service.hpp"

#include <mutex>
#include <utility>

namespace quorvel::native {
namespace {

class NoLoginService final : public LoginService {
 public:
  int status() override { return kNotRegistered; }
  bool request(bool) override { return false; }
};

std::mutex current_mutex;

std::shared_ptr<LoginService>& current_slot() {
  static std::shared_ptr<LoginService> current = std::make_shared<NoLoginService>();
  return current;
}

}  // namespace

std::shared_ptr<LoginService> current_login_service() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

std::shared_ptr<LoginService> install_login_service(std::shared_ptr<LoginService> service) {
  // Null is replaced before the swap, so the slot never holds null and callers can use the result
  // unchecked.
  if (!service) service = std::make_shared<NoLoginService>();
  std::lock_guard lock(current_mutex);
  return std::exchange(current_slot(), std::move(service));
}

}  // namespace quorvel::native
