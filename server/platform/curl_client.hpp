#pragma once
// The libcurl set-up that the station's plain HTTP clients share: one easy handle
// for GET requests that follows no redirect (a caller that takes one checks its
// target itself), checks the peer's certificate and name, raises no signal (it
// runs on worker threads), bounds the whole request by a time-out and carries
// the network seam (the test runs' host map and trust anchors). Options that only
// one client needs (headers, an error buffer, a progress callback) are set on
// handle() by that client.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/net_seam_curl.hpp"

namespace qzv::curl_client {

struct GetOptions {
  const char* protocols = "https";  // the schemes the request may use
  double timeout_s = 30;
  std::string user_agent;  // empty: no User-Agent header
};

using BodyCallback = size_t (*)(char* data, size_t size, size_t n, void* user);

class Get {
 public:
  explicit Get(const GetOptions& options);
  Get(const Get&) = delete;
  Get& operator=(const Get&) = delete;

  // False when curl could not make a handle; nothing else may be called then.
  explicit operator bool() const { return static_cast<bool>(handle_); }
  CURL* handle() const { return handle_.get(); }

  // The address of the next request (the handle keeps every other option).
  void url(const std::string& address);
  void on_body(BodyCallback fn, void* user);
  CURLcode perform();
  // The status of the last answer (0 when none came).
  long status() const;

 private:
  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
  net_seam::CurlOverrides seam_;
};

}  // namespace qzv::curl_client
