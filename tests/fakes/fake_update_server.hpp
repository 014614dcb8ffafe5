// A loopback update endpoint over plain HTTP: any GET below "/updates/" answers the manifest the
// test set (204 when it set none); GET "/package" answers the package bytes the way the test chose,
// whole with or without a length, cut short, or stalled after its first bytes. Thread-safe; the
// server runs on its own thread until it goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fakes {

class FakeUpdateServer {
 public:
  enum class Delivery { WithLength, WithoutLength, Truncated, Stalled };

  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // The address of the package, for the manifest's "url".
  std::string package_url() const { return origin() + "/package"; }

  void set_manifest(std::optional<std::string> body);
  void set_package(std::string bytes, Delivery delivery = Delivery::WithLength);

  // The targets of the manifest requests, and the request headers of the last one.
  std::vector<std::string> manifest_targets() const;
  std::vector<std::pair<std::string, std::string>> last_manifest_headers() const;
  int package_requests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::fakes
