#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qzv::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string cert_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  std::string s = bio_text(b);
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bio_text(b);
  BIO_free(b);
  return s;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer_cert, const std::string& issuer_cn) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  if (issuer_cert) {
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(c, name);
  }
  (void)issuer_cn;
  return c;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(std::string common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert(keys_->key, common_name, nullptr, common_name);
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(keys_->cert, keys_->key, EVP_sha256()) > 0, "signing the CA");
  pem_ = cert_pem(keys_->cert);
}

TestCa::~TestCa() = default;

IssuedCert TestCa::issue(const std::vector<std::string>& host_names) const {
  EVP_PKEY* key = new_key();
  const std::string cn = host_names.empty() ? "localhost" : host_names.front();
  X509* c = new_cert(key, cn, keys_->cert, "");
  std::string san;
  for (const auto& h : host_names) san += "DNS:" + h + ",";
  san += "IP:127.0.0.1";
  add_ext(c, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c, keys_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(c, keys_->cert, NID_subject_alt_name, san);
  add_ext(c, keys_->cert, NID_authority_key_identifier, "keyid:always");
  const bool signed_ok = X509_sign(c, keys_->key, EVP_sha256()) > 0;
  IssuedCert out;
  if (signed_ok) {
    out.cert_pem = cert_pem(c) + pem_;
    out.key_pem = key_pem(key);
  }
  X509_free(c);
  EVP_PKEY_free(key);
  check(signed_ok, "signing a server certificate");
  return out;
}

}  // namespace qzv::testing
