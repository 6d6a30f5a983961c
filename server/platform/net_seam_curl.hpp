#pragma once
// The network seam for libcurl clients: the host map as CURLOPT_CONNECT_TO (curl
// still sends the real name in SNI and Host and checks the certificate against
// it) and the extra trust anchors added to curl's OpenSSL context. Header-only, so
// that only the modules that link libcurl pull curl in. With no seam installed
// (qzv-server) only the system's anchors are set, on Windows (platform/tls_trust.hpp),
// where curl's own CA setting does not reach them.
#include <curl/curl.h>

#include <memory>

#include "platform/net_seam.hpp"
#include "platform/tls_trust.hpp"

namespace qzv::net_seam {

// Lives as long as the easy handle it was applied to.
class CurlOverrides {
 public:
  CurlOverrides() = default;
  CurlOverrides(const CurlOverrides&) = delete;
  CurlOverrides& operator=(const CurlOverrides&) = delete;
  ~CurlOverrides() {
    if (list_) curl_slist_free_all(list_);
  }

  void apply(CURL* h) {
    seam_ = current();
    if (!h) return;
    extra_ca_ = seam_ && !seam_->extra_ca_pem().empty();
    if (extra_ca_ || tls_trust::curl_needs_system_roots) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlOverrides::on_ssl_context);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(this));
    }
    if (!seam_) return;
    for (const auto& entry : seam_->curl_connect_to()) list_ = curl_slist_append(list_, entry.c_str());
    if (list_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, list_);
  }

 private:
  // The system's anchors where curl does not find them itself, then the seam's.
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* data) {
    const auto* self = static_cast<const CurlOverrides*>(data);
    if (tls_trust::curl_needs_system_roots) tls_trust::add_system_roots(static_cast<SSL_CTX*>(ssl_ctx));
    if (self->extra_ca_) self->seam_->add_trust(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  }
  bool extra_ca_ = false;
  std::shared_ptr<const Overrides> seam_;
  curl_slist* list_ = nullptr;
};

}  // namespace qzv::net_seam
