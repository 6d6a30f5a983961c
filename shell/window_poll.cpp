/*
 * Speaks HTTP to the loopback server through libcurl: a loop fetches the queued window requests
 * until the runtime stops, and a single post reports a close request. Each poll body goes through
 * parse_poll_answer, and a non-empty batch is moved into the sink. Both transfers block the
 * calling thread, so the progress callbacks are what ends them early: the poll when the runtime
 * stops, the post when keep_waiting says no.
 */
#include "window_poll.hpp"
#include "json_depth.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace qzv::shell {

namespace {

using json = nlohmann::json;

// The poll and a post can get here on different threads; call_once makes the second wait until the
// global set-up is complete.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// number of bytes received would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Without a write function libcurl would print the body to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A result other than zero aborts the transfer, so stopping need not wait out POLL_TIMEOUT.
int abort_when_stopping(void* runtime, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Runtime*>(runtime)->stopping() ? 1 : 0;
}

// The loopback server is spoken to directly: no proxy from the environment.
void common_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its time limits, which does not go with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

std::string text_or(const json& entry, const char* key, const char* fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

std::vector<WindowRequest> parse_poll_answer(std::string_view body) {
  std::vector<WindowRequest> batch;
  // Tested on the raw text, before the parser builds anything from it.
  if (!json_depth_within(body, POLL_JSON_DEPTH_MAX)) return batch;
  json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return batch;
  auto open = doc.find("open");
  if (open == doc.end() || !open->is_array()) return batch;
  for (const json& entry : *open) {
    // An entry that is no object still counts as a request: [5] gives one "market" with an empty
    // symbol.
    if (!entry.is_object()) {
      batch.push_back({"market", ""});
      continue;
    }
    batch.push_back({text_or(entry, "kind", "market"), text_or(entry, "symbol", "")});
  }
  return batch;
}

void poll_window_requests(const ShellConfig& config, Runtime& runtime, const BatchSink& sink) {
  curl_once();
  CURL* h = curl_easy_init();  // one client for the task's life: its connection is reused
  const std::string url = config.base_address() + POLL_PATH;
  std::string body;
  while (!runtime.stopping()) {
    if (h) {
      body.clear();
      common_options(h, url, POLL_TIMEOUT);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_stopping);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &runtime);
      // The status is not looked at: an error answer without a list hands nothing over.
      if (curl_easy_perform(h) == CURLE_OK) {
        std::vector<WindowRequest> batch = parse_poll_answer(body);
        if (!batch.empty()) sink(std::move(batch));
      }
    }
    // Failed cycles pause too, so an absent server is not asked in a tight loop.
    if (!runtime.pause(POLL_PAUSE)) break;
  }
  if (h) curl_easy_cleanup(h);
}

namespace {

// The progress hook of a post without a time limit: it goes on while the caller says so.
int abort_unless_waiting(void* keep_waiting, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(keep_waiting))() ? 0 : 1;
}

}  // namespace

PostResult post_shell_event(const ShellConfig& config, const std::function<bool()>& keep_waiting) {
  curl_once();
  CURL* h = curl_easy_init();
  if (!h) return PostResult::no_answer;
  const std::string url = config.base_address() + SHELL_EVENT_PATH;
  if (keep_waiting) {
    common_options(h, url, std::chrono::milliseconds(0));  // no limit: the callback decides
    // With the overall limit switched off, connecting still gets its own limit of 2000 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(POST_TIMEOUT.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_unless_waiting);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &keep_waiting);
  } else {
    common_options(h, url, POST_TIMEOUT);
  }
  // libcurl copies neither the header list nor the body: the list is freed only after the
  // transfer, and the body is a constant.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, CLOSE_REQUESTED_BODY);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // A status above zero means that an answer began, so a transfer that broke off or timed out in
  // the middle of the body still counts as answered.
  return rc == CURLE_OK || status > 0 ? PostResult::answered : PostResult::no_answer;
}

}  // namespace qzv::shell
