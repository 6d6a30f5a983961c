#pragma once
// The network seam for libcurl clients: the host map as CURLOPT_CONNECT_TO (curl
// still sends the real name in SNI and Host and checks the certificate against
// it) and the extra trust anchors added to curl's OpenSSL context. Header-only, so
// that only the modules that link libcurl pull curl in. With no seam installed
// (qzv-server) nothing is set.
#include <curl/curl.h>

#include <memory>

#include "platform/net_seam.hpp"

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
    if (!seam_ || !h) return;
    for (const auto& entry : seam_->curl_connect_to()) list_ = curl_slist_append(list_, entry.c_str());
    if (list_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, list_);
    if (!seam_->extra_ca_pem().empty()) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &CurlOverrides::on_ssl_context);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(seam_.get()));
    }
  }

 private:
  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* data) {
    static_cast<const Overrides*>(data)->add_trust(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  }
  std::shared_ptr<const Overrides> seam_;
  curl_slist* list_ = nullptr;
};

}  // namespace qzv::net_seam
