// An in-memory keychain for tests, with failure injection and a record of the interaction flags
// of every access. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/gateway/credential_store.hpp"

namespace quorvel::fakes {

// Keeps keychain items in a map behind one mutex and logs each read, write and remove before its
// outcome is decided, so failed and refused accesses show up too. Tests seed and inspect items
// with put() and item(), which leave no log entry, and inject failures with fail_reads_with() and
// refuse_writes().
class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Access {
    std::string operation;  // "read", "write", "remove"
    std::string item;
    bool interactive;
  };

  std::optional<std::string> read(std::string_view item, bool interactive) override {
    std::lock_guard lock(mutex_);
    accesses_.push_back({"read", std::string(item), interactive});
    // A non-empty code makes reads throw even for stored items, until fail_reads_with() is given
    // an empty one.
    if (!read_failure_.empty()) throw Failure(read_failure_);
    const auto it = items_.find(std::string(item));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  bool write(std::string_view item, std::string_view bytes, bool interactive) override {
    std::lock_guard lock(mutex_);
    accesses_.push_back({"write", std::string(item), interactive});
    // A refusal is told by the result, not by an exception, and the old value stays.
    if (refuse_writes_) return false;
    items_[std::string(item)] = std::string(bytes);
    return true;
  }

  bool remove(std::string_view item) override {
    std::lock_guard lock(mutex_);
    // remove() takes no interaction flag, so false is logged.
    accesses_.push_back({"remove", std::string(item), false});
    items_.erase(std::string(item));
    // Also true when there was no such item.
    return true;
  }

  std::optional<std::string> item(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    items_[name] = std::move(bytes);
  }
  void fail_reads_with(std::string code) {
    std::lock_guard lock(mutex_);
    read_failure_ = std::move(code);
  }
  void refuse_writes(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_writes_ = refuse;
  }
  std::vector<Access> accesses() const {
    std::lock_guard lock(mutex_);
    return accesses_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::vector<Access> accesses_;
  std::string read_failure_;
  bool refuse_writes_ = false;
};

}  // namespace quorvel::fakes
