#include "platform/curl_client.hpp"

#include <mutex>

namespace qzv::curl_client {

namespace {
CURL* make_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}
}  // namespace

Get::Get(const GetOptions& options) : handle_(make_handle(), &curl_easy_cleanup) {
  CURL* h = handle_.get();
  if (!h) return;
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options.protocols);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout_s * 1000.0));
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  seam_.apply(h);
}

void Get::url(const std::string& address) { curl_easy_setopt(handle_.get(), CURLOPT_URL, address.c_str()); }

void Get::on_body(BodyCallback fn, void* user) {
  curl_easy_setopt(handle_.get(), CURLOPT_WRITEFUNCTION, fn);
  curl_easy_setopt(handle_.get(), CURLOPT_WRITEDATA, user);
}

CURLcode Get::perform() { return curl_easy_perform(handle_.get()); }

long Get::status() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace qzv::curl_client
