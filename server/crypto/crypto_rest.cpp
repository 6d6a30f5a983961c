// The REST transport of the crypto feed: one GET through libcurl with the
// certificate checks on, the User-Agent header and the request time-out.
#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "crypto/crypto.hpp"
#include "platform/pyfmt.hpp"
#include "platform/net_seam_curl.hpp"

namespace qzv::crypto {

namespace {

// Larger answers are cut off as unreadable (a page of 1000 rows is far below).
constexpr size_t MAX_BODY_BYTES = 32 * 1024 * 1024;

// One instance lives on the stack of curl_get for a single transfer. The body, header and progress
// callbacks all reach it through the user pointers set there, so it must stay in place until
// curl_easy_perform returns.
struct Transfer {
  RestAnswer answer;
  const std::atomic<bool>* abort = nullptr;
  bool too_big = false;
};

// Collects the body chunk by chunk and tests the limit before appending, so the string never grows
// past it. Returning less than the chunk's length makes libcurl end the transfer with a write
// error; too_big then lets curl_get name the cause.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->answer.body.size() + len > MAX_BODY_BYTES) {
    t->too_big = true;
    return 0;
  }
  t->answer.body.append(data, len);
  return len;
}

// libcurl calls this once per complete header line, the status line included. The name is compared
// in upper case, so "retry-after: 120" is found as well and leaves "120".
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = pyfmt::upper_ascii(pyfmt::strip(line.substr(0, colon)));
    if (name == "RETRY-AFTER") t->answer.retry_after = pyfmt::strip(line.substr(colon + 1));
  } else if (line.rfind("HTTP/", 0) == 0) {
    t->answer.retry_after.reset();  // a new answer (after a 100 Continue) starts its own headers
  }
  return len;
}

// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which curl_get reports as the
// station closing. With a null abort pointer only the time-out or a failure ends it early.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort && t->abort->load() ? 1 : 0;
}

}  // namespace

// Blocks the calling thread until the transfer ends. A failed transfer comes back as status 0 with
// network_error set; an HTTP error such as 429 counts as a completed transfer and keeps its
// status, body and Retry-After.
RestAnswer curl_get(const std::string& url, const std::atomic<bool>* abort) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Transfer t;
  t.abort = abort;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    t.answer.network_error = "the HTTP client could not start";
    return t.answer;
  }
  CURL* h = curl.get();
  // Test runs only: the seam's host map and extra CA (nothing in qzv-server).
  net_seam::CurlOverrides seam;
  seam.apply(h);
  // Starts empty so that the failure path can tell whether libcurl wrote a message; if not, the
  // general text of the error code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(REQUEST_TIMEOUT_S * 1000.0);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as its own 3xx answer, so no request goes to an address the caller did
  // not name.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this line on_progress would never run and the abort
  // flag would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.too_big)
      t.answer.network_error = "the answer is too large";
    else if (rc == CURLE_ABORTED_BY_CALLBACK)
      t.answer.network_error = "station closing";
    else
      t.answer.network_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Part of an answer may have arrived before the failure; clearing it keeps a cut-off body from
    // being read as a whole one.
    t.answer.status = 0;
    t.answer.body.clear();
    return t.answer;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<int>(status);
  return t.answer;
}

}  // namespace qzv::crypto
