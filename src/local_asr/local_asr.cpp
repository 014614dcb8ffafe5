#include "src/local_asr/local_asr.hpp"

#include <sys/stat.h>

namespace quorvel::local_asr {

LocalAsr::LocalAsr(std::filesystem::path models_root, local_model::PackageTable table)
    : models_root_(std::move(models_root)), shared_(std::make_shared<Shared>(std::move(table))) {}

std::filesystem::path LocalAsr::package_dir() const { return models_root_ / local_model::kPackageName; }

bool LocalAsr::ready() const {
  std::lock_guard lock(shared_->stamp_mutex);
  return local_model::check_ready(package_dir(), shared_->table, shared_->stamp_cache);
}

ModelStatus LocalAsr::stored_status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

ModelStatus LocalAsr::status_request() const {
  ModelStatus status = stored_status();
  if (shared_->downloading.load(std::memory_order_acquire)) return status;
  if (ready()) {
    status.state = ModelState::Ready;
    status.error.reset();
    return status;
  }
  struct stat info {};
  if (::stat(package_dir().c_str(), &info) != 0) {
    if (status.state == ModelState::Ready) status.state = ModelState::NotInstalled;
    return status;
  }
  status.state = ModelState::Error;
  status.error = "MODEL_INTEGRITY_FAILED";
  return status;
}

}  // namespace quorvel::local_asr
