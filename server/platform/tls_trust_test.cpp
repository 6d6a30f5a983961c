#include "platform/tls_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace qzv::tls_trust {
namespace {

// A client context gets the system's anchors: on Windows from the certificate
// store, since OpenSSL's default paths there name the build machine's folders
// and leave a context with none (every secure connection then fails its check).
TEST(TlsTrust, AClientContextGetsTheSystemsAnchors) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(add_system_roots(ctx.get()), Anchors::some);
#ifdef _WIN32
  const int loaded = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
  EXPECT_GT(loaded, 0);
  // Each connection's context takes them again; one context twice keeps one copy each.
  EXPECT_EQ(add_system_roots(ctx.get()), Anchors::some);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get()))), loaded);
#endif
  EXPECT_EQ(add_system_roots(nullptr), Anchors::unreadable);
}

}  // namespace
}  // namespace qzv::tls_trust
