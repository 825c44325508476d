// The test servers' certificate: an EC P-256 key and a self-signed X.509 v3
// certificate for IP 127.0.0.1, marked as a CA so that it is its own trust
// anchor.
#include "testing_support/http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace testing_support {
namespace {

// One deleter for the three handle types below; unique_ptr does not call it for null.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Parses `value` in the syntax of OpenSSL's configuration files and appends the result to `cert`.
bool add_certificate_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate because it signs itself. The "hash" value is
  // computed from the subject's public key, so the key must be set beforehand.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext() stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

TestCertificate TestCertificate::make(const std::filesystem::path& folder) {
  TestCertificate out{folder / "cert.pem", folder / "key.pem"};
  std::unique_ptr<EVP_PKEY, OpenSslFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, OpenSslFree> cert(X509_new());
  if (!key || !cert) {
    ADD_FAILURE() << "Cannot make a test key or certificate";
    return out;
  }
  X509* x = cert.get();
  // Versions count from 0, so 2 means v3, which extensions require. Validity starts an hour ago,
  // which tolerates a clock slightly behind, and ends in 30 days.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr && X509_set_pubkey(x, key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1;
  // The name is copied into the issuer, so its entry has to be added first.
  ok = ok && X509_set_issuer_name(x, name) == 1;
  ok = ok && add_certificate_extension(x, NID_basic_constraints, "critical,CA:TRUE");
  ok = ok && add_certificate_extension(x, NID_key_usage, "critical,digitalSignature,keyCertSign");
  ok = ok && add_certificate_extension(x, NID_ext_key_usage, "serverAuth");
  ok = ok && add_certificate_extension(x, NID_subject_key_identifier, "hash");
  // Clients that connect to an IP address match it against this entry, not against the common
  // name.
  ok = ok && add_certificate_extension(x, NID_subject_alt_name, "IP:127.0.0.1");
  // Signed last, because the signature covers all the fields set above; on success the result is
  // its length, not 1.
  ok = ok && X509_sign(x, key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "Cannot build the test certificate";
    return out;
  }
  std::unique_ptr<std::FILE, OpenSslFree> cert_file(std::fopen(out.cert_file.c_str(), "wb"));
  std::unique_ptr<std::FILE, OpenSslFree> key_file(std::fopen(out.key_file.c_str(), "wb"));
  // With no cipher given, the key is written unencrypted and loads without a passphrase. Both
  // files are flushed when their handles close on return.
  if (!cert_file || !key_file || PEM_write_X509(cert_file.get(), x) != 1 ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ADD_FAILURE() << "Cannot write the test certificate into " << folder;
  }
  return out;
}

}  // namespace testing_support
