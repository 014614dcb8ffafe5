// A certificate authority made at test time (EC P-256 keys through OpenSSL): its certificate for
// the client to trust, and server identities it signs for chosen DNS names or IP addresses.
// Pure values; any thread.
#pragma once

#include <string>
#include <vector>

namespace quorvel::fakes {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  static TestCa create(const std::string& common_name = "Quorvel Test CA");

  const std::string& certificate_pem() const { return authority_.certificate_pem; }
  // A server certificate valid for `names` (entries that parse as IP addresses become IP entries).
  TlsIdentity issue(const std::vector<std::string>& names) const;

 private:
  explicit TestCa(TlsIdentity authority) : authority_(std::move(authority)) {}
  TlsIdentity authority_;
};

}  // namespace quorvel::fakes
