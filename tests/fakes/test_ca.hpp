// A certificate authority made at test time (EC P-256 keys through OpenSSL): its certificate for
// the client to trust, and server identities it signs for chosen DNS names or IP addresses.
// Pure values; any thread.
#pragma once

#include <chrono>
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
  // One authority for the whole test process, made at its first use.
  static const TestCa& shared();

  const std::string& certificate_pem() const { return authority_.certificate_pem; }
  // How a server certificate is made: by default its names are subject alternative names and it is
  // valid from an hour ago for a day.
  struct Issue {
    bool alt_names = true;                   // false: only the first name, as the subject's common name
    std::chrono::seconds valid_from{-3600};  // relative to now
    std::chrono::seconds valid_until{24 * 3600};
  };

  // A server certificate valid for `names` (entries that parse as IP addresses become IP entries).
  TlsIdentity issue(const std::vector<std::string>& names) const { return issue(names, Issue{}); }
  TlsIdentity issue(const std::vector<std::string>& names, const Issue& how) const;

 private:
  explicit TestCa(TlsIdentity authority) : authority_(std::move(authority)) {}
  TlsIdentity authority_;
};

}  // namespace quorvel::fakes
