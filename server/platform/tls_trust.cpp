#include "platform/tls_trust.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace qzv::tls_trust {

#ifdef _WIN32
namespace {

// The certificates of the store's "ROOT", read once: a context per connection
// then only takes references.
const std::vector<X509*>& store_roots() {
  static std::vector<X509*> roots;
  static bool opened = false;
  static std::once_flag once;
  std::call_once(once, [] {
    HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (!store) return;
    opened = true;
    for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c;
         c = ::CertEnumCertificatesInStore(store, c)) {
      const unsigned char* der = c->pbCertEncoded;
      if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) roots.push_back(x);
    }
    ::CertCloseStore(store, 0);
  });
  static const std::vector<X509*> none;
  return opened ? roots : none;
}

}  // namespace

Anchors add_system_roots(SSL_CTX* ctx) {
  X509_STORE* store = ctx ? SSL_CTX_get_cert_store(ctx) : nullptr;
  if (!store) return Anchors::unreadable;
  const auto& roots = store_roots();
  // A certificate the store holds already is refused, and stays.
  for (X509* x : roots) X509_STORE_add_cert(store, x);
  const STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  return objs && sk_X509_OBJECT_num(objs) > 0 ? Anchors::some : Anchors::none;
}

#else

Anchors add_system_roots(SSL_CTX* ctx) {
  if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) return Anchors::unreadable;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const STACK_OF(X509_OBJECT)* objs = store ? X509_STORE_get0_objects(store) : nullptr;
  // A bundle file loads at once; a hashed folder's certificates load when asked for.
  if (objs && sk_X509_OBJECT_num(objs) > 0) return Anchors::some;
  const char* dir = X509_get_default_cert_dir();
  std::error_code ec;
  if (dir && std::filesystem::is_directory(dir, ec) && !std::filesystem::is_empty(dir, ec)) return Anchors::some;
  return Anchors::none;
}

#endif

}  // namespace qzv::tls_trust
