/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and hands them out as PEM text. create()
 * builds a self-signed authority and issue() signs server certificates with it; both go through
 * new_cert(), which leaves issuer, extensions and signature to them. The signature has to come
 * last, since it covers all the other fields. OpenSSL objects live only within a call, in owning
 * pointers, and a failed check() throws, which releases them on the way out.
 */
#include "tests/fakes/test_ca.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvel::fakes {
namespace {

// One deleter for the three OpenSSL types; the overload is picked by the pointer's type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
// BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase, so the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
  // The BIO reads the string in place without copying it, so pem has to outlive it, as it does
  // within this call.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

// The context names issuer and subject so that values such as "hash" can be worked out from the
// subject's public key, which must therefore be set already. X509_add_ext stores a copy, hence the
// free afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert new_cert(EVP_PKEY* subject_key, const std::string& common_name, long serial,
              std::chrono::seconds valid_from = std::chrono::seconds(-3600),
              std::chrono::seconds valid_until = std::chrono::seconds(24L * 3600)) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both limits are offsets in seconds from the current time: the defaults of -3600 and 86400 give
  // a certificate valid since an hour ago and for another day.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(valid_until.count()));
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

bool is_ip(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

const TestCa& TestCa::shared() {
  // Initialised once even when several threads come first together; if create() throws, the next
  // call tries again.
  static const TestCa authority = create();
  return authority;
}

TestCa TestCa::create(const std::string& common_name) {
  Key key = new_key();
  Cert cert = new_cert(key.get(), common_name, 1);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, or 0 on failure, so success is a positive number and
  // not 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return TestCa({cert_pem(cert.get()), key_pem(key.get())});
}

TlsIdentity TestCa::issue(const std::vector<std::string>& names, const Issue& how) const {
  // Shared by all authorities of the process, so no two issued certificates have the same serial;
  // the first gets 101.
  static std::atomic<long> serial{100};
  // The authority is parsed from its PEM text on every call, so concurrent calls share no OpenSSL
  // object.
  const Key ca_key = read_key(authority_.private_key_pem);
  const Cert ca_cert = read_cert(authority_.certificate_pem);
  Key key = new_key();
  Cert cert = new_cert(key.get(), names.empty() ? "server" : names.front(), ++serial, how.valid_from, how.valid_until);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) == 1, "issuer");
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    // The names a.test and b.test give "DNS:a.test,DNS:b.test"; a name that parses as an IP
    // address gets the prefix IP: instead, because clients match addresses only against such
    // entries.
    alt_names += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  if (how.alt_names && !alt_names.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt_names);
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign");
  return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace quorvel::fakes
