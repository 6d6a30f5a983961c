// The account hub client and the HTTP exchange under it (libcurl).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/auth.hpp"
#include "core/sync_wire.hpp"
#include "platform/crypto.hpp"
#include "platform/host_check.hpp"
#include "platform/pyfmt.hpp"
#include "platform/net_seam_curl.hpp"

namespace qzv::auth {

namespace {

// Folds ASCII letters only, which is enough for header names: "Retry-After" matches "retry-after".
bool iequals(std::string_view a, std::string_view b) {
  return pyfmt::lower_ascii(a) == pyfmt::lower_ascii(b);
}

// Walks the list in arrival order, so the first of several equal names wins. A header sent without
// a value and a missing header both give the empty string; callers cannot tell them apart.
std::string find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Hub calls may start on several worker threads at once, so the process-wide libcurl set-up goes
// through call_once: the first caller runs it and the others wait until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one exchange. http_exchange keeps it on its stack and hands its address to the
// three callbacks below, which libcurl runs inside curl_easy_perform on the same thread. So the
// fields need no lock; only the flag behind abort is touched by another thread.
struct Transfer {
  HttpAnswer answer;
  size_t max_bytes = 0;
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t last_dl = 0, last_ul = 0;
  std::chrono::duration<double> idle_limit{6.0};
  // Both flags record why on_progress stopped the transfer. libcurl reports the same callback
  // abort for either, so http_exchange needs them to tell a time-out from a requested end.
  bool idle_timeout = false;
  const std::atomic<bool>* abort = nullptr;
  bool aborted = false;
};

// Keeps what still fits under max_bytes and drops the rest, yet reports the full length as
// consumed, since a smaller count would make libcurl fail the transfer. With a limit of 10, 8
// bytes held and a chunk of 5, room is 2: two bytes are appended and 5 is returned. A cut answer
// therefore ends as a success with a shortened body.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max_bytes > t->answer.body.size() ? t->max_bytes - t->answer.body.size() : 0;
  t->answer.body.append(data, std::min(len, room));
  return len;
}

// libcurl calls this once per header line, with a buffer that is not null-terminated, hence the
// view with an explicit length. "Retry-After: 30" is stored as the pair "Retry-After" and "30";
// the blank line that closes the block has no colon and is passed over.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->answer.headers.clear();  // a new answer (after 100 Continue) starts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->answer.headers.emplace_back(pyfmt::strip(line.substr(0, colon)),
                                   pyfmt::strip(line.substr(colon + 1)));
  }
  return len;
}

// Ends a transfer that waited longer than the time-out for any byte.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // The abort flag is looked at before the byte counters, so a transfer that is still moving can
  // be stopped too. A non-zero return makes libcurl end the exchange.
  if (t->abort && t->abort->load()) {
    t->aborted = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  // Movement in either direction restarts the idle clock, so a long upload is not taken for a
  // silent hub. With a limit of 6 s, an answer that delivers a byte every 5 s passes this check
  // for as long as it lasts; total_s is the bound for that case.
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress > t->idle_limit) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

// Sorts libcurl codes into the short names that callers see as kind_name. idle_timeout is asked
// first because a stop by on_progress arrives as a callback abort, which would otherwise fall
// through to "network error".
std::string network_kind(CURLcode code, bool idle_timeout) {
  if (idle_timeout || code == CURLE_OPERATION_TIMEDOUT) return "timeout";
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "name lookup failed";
    case CURLE_COULDNT_CONNECT:
      return "no connection";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return "TLS error";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "bad address";
    default:
      return "network error";
  }
}

// Turns both ways an answer can be unusable, broken JSON and JSON of another type such as an
// array, into the unreadable kind, so parser exceptions do not reach the callers of HubClient.
json parse_object(const HttpAnswer& answer, std::string_view not_object_text) {
  json doc;
  try {
    doc = json_out::parse(answer.body);
  } catch (const std::exception&) {
    throw HubError(HubError::Kind::unreadable, "the hub answer is not JSON", "unreadable answer");
  }
  if (!doc.is_object())
    throw HubError(HubError::Kind::unreadable, std::string(not_object_text), "unreadable answer");
  return doc;
}

json request_object(std::initializer_list<std::pair<const char*, json>> fields) {
  // Starts from an explicit object because a default json value is null, which an empty field list
  // would otherwise leave as the result.
  json doc = json::object();
  for (const auto& [k, v] : fields) doc[k] = v;
  return doc;
}

bool in(std::string_view route, const auto& table) {
  return std::find(std::begin(table), std::end(table), route) != std::end(table);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string HttpAnswer::header(std::string_view name) const { return find_header(headers, name); }

// The parameters carry the same names as the members; inside the initialiser list the name in
// brackets is the parameter, so each text is moved into its member. The body below must stay clear
// of those names, as they would mean the moved-from parameters.
HubError::HubError(Kind kind, std::string message, std::string kind_name, int status,
                   HeaderList headers, std::string body)
    : std::runtime_error(std::move(message)),
      kind(kind),
      kind_name(std::move(kind_name)),
      status(status),
      headers(std::move(headers)),
      body(std::move(body)) {}

std::string HubError::header(std::string_view name) const { return find_header(headers, name); }

// Sets up one handle, runs it to the end on the calling thread and discards it, so no connection
// or option carries over to the next call. Any received status is returned as an answer; judging
// it is left to HubClient::post.
HttpAnswer http_exchange(const HttpCall& call) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw HubError(HubError::Kind::network, "the HTTP client could not start", "network error");
  CURL* h = curl.get();
  // Test runs only: the seam's host map and extra CA (nothing in qzv-server).
  net_seam::CurlOverrides seam;
  seam.apply(h);

  Transfer t;
  t.max_bytes = call.max_bytes;
  t.idle_limit = std::chrono::duration<double>(call.timeout_s);
  // The idle clock must start here: a default time point lies at the clock's epoch, and the first
  // progress tick without bytes could then count as a time-out.
  t.last_progress = std::chrono::steady_clock::now();
  t.abort = call.abort;

  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go. The list itself is not
  // copied by the handle and has to live until the transfer ends, which the unique_ptr below
  // ensures.
  for (const auto& [k, v] : call.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

  char errbuf[CURL_ERROR_SIZE] = {0};
  // Rounded up and held at 1 ms or more, because libcurl reads 0 as "use the default" and not as
  // "at once". For example 0.0004 s becomes 1 ms and 6.0 s becomes 6000 ms.
  auto timeout_ms = static_cast<long>(std::max(1.0, std::ceil(call.timeout_s * 1000.0)));
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Limits the handle to web addresses; any other scheme, such as file, fails and is reported as
  // "bad address".
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a secret never follows a redirect
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would not work reliably in a process
  // with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Calls to this computer skip a proxy configured in the environment, which would otherwise
  // receive them and look for the address on its own side.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  if (call.total_s > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(1.0, std::ceil(call.total_s * 1000.0))));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default in libcurl. Without this line on_progress would not run, and
  // both the idle time-out and the abort flag would have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so call.body must stay unchanged until curl_easy_perform
    // returns. The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Tested before the code is translated, so that a requested stop is reported as "aborted" and
    // not as a network error.
    if (t.aborted) throw HubError(HubError::Kind::network, "aborted", "aborted");
    std::string kind = network_kind(rc, t.idle_timeout);
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (t.idle_timeout) detail = "no answer within the time-out";
    throw HubError(HubError::Kind::network, kind + ": " + detail, kind);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.answer.status = static_cast<int>(status);
  return std::move(t.answer);
}

// ---------------------------------------------------------------------------

int clamp_iterations(const json& iterations) {
  int64_t n = 0;
  // Booleans are taken as 1 and 0, and the clamp at the end makes both 1.
  if (iterations.is_boolean()) {
    n = iterations.get<bool>() ? 1 : 0;
  } else if (iterations.is_number_integer() || iterations.is_number_unsigned()) {
    // An unsigned value is capped before the cast: a number above INT64_MAX would otherwise turn
    // negative and be clamped to 1 instead of 1,000,000.
    if (iterations.is_number_unsigned())
      n = static_cast<int64_t>(std::min<uint64_t>(iterations.get<uint64_t>(), INT64_MAX));
    else
      n = iterations.get<int64_t>();
  } else if (iterations.is_number_float()) {
    double d = iterations.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument("iterations is not a number");
    // Casting a double outside the int64 range is undefined, so far-out values are pinned first.
    // Others lose their fraction: 1234.9 gives 1234.
    n = d >= 9e18 ? INT64_MAX : d <= -9e18 ? INT64_MIN : static_cast<int64_t>(d);
  } else if (iterations.is_string()) {
    std::string text = pyfmt::strip(iterations.get<std::string>());
    size_t i = 0;
    bool neg = false;
    // One leading sign is accepted. A sign alone, or a text that is empty after stripping, is
    // refused by the next line.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    if (i == text.size()) throw std::invalid_argument("iterations is not a number");
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("iterations is not a number");
      // Stops adding digits before n could overflow, while the remaining characters are still
      // checked. By then n is far above the upper limit, so the dropped digits cannot change the
      // clamped result. "-5" ends as -5 and becomes 1.
      if (n < INT64_MAX / 10) n = n * 10 + (text[i] - '0');
    }
    if (neg) n = -n;
  } else {
    throw std::invalid_argument("iterations is not a number");
  }
  return static_cast<int>(std::clamp<int64_t>(n, ITERATIONS_MIN, ITERATIONS_MAX));
}

// The salt and iterations come from HubClient::challenge, and the result is the key for proof().
// The count is read first, so when both values are bad the iteration error is the one raised.
std::string derive_key(std::string_view password, std::string_view salt_b64, const json& iterations) {
  int iters = clamp_iterations(iterations);
  std::string salt;
  try {
    salt = sync_wire::b64_decode(salt_b64);
  } catch (const sync_wire::WrapError&) {
    throw std::invalid_argument("the salt is not base64url");
  }
  return crypto::pbkdf2_sha256(password, salt, iters, 32);
}

// The HMAC runs over the decoded nonce bytes, not over their base64url text; both ends must agree
// on this or the proofs differ. A new nonce gives a new proof from the same key.
std::string proof(std::string_view key, std::string_view nonce_b64) {
  std::string nonce;
  try {
    nonce = sync_wire::b64_decode(nonce_b64);
  } catch (const sync_wire::WrapError&) {
    throw std::invalid_argument("the nonce is not base64url");
  }
  return sync_wire::b64(crypto::hmac_sha256(key, nonce));
}

// ---------------------------------------------------------------------------

HubClient::HubClient(std::string base_url, double timeout_s) : timeout_s_(timeout_s) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The paths passed to post() begin with a slash, so the base must not end in one: "host//" is
  // stored as "host".
  base_url_ = std::move(base_url);
}

// The general form for everything but sync. only_200 defaults to true and must be switched off
// here; total_s stays 0, so only the idle limit ends a slow answer.
HttpAnswer HubClient::post(std::string_view path, std::string body, const std::atomic<bool>* abort) const {
  SyncPost general;
  general.only_200 = false;
  return post(path, std::move(body), abort, general);
}

HttpAnswer HubClient::post(std::string_view path, std::string body, const std::atomic<bool>* abort,
                           const SyncPost& sync) const {
  // Proofs, device keys and the tunnel secret all pass here: plain http only to
  // this computer, whatever config.json says.
  if (host_check::plain_http_elsewhere(base_url_))
    throw HubError(HubError::Kind::network, std::string(NEEDS_HTTPS), std::string(NEEDS_HTTPS));
  HttpCall call;
  call.abort = abort;
  call.method = "POST";
  call.url = base_url_ + std::string(path);
  call.headers = {{"Content-Type", "application/json"}};
  call.body = std::move(body);
  call.timeout_s = timeout_s_;
  call.total_s = sync.total_s;
  HttpAnswer answer = http_exchange(call);
  // A 204 is an answer for the general calls but a refusal for sync. Redirects are not followed,
  // so a 302 arrives here as well and is raised as "HTTP 302".
  const bool answered = sync.only_200 ? answer.status == 200 : answer.status >= 200 && answer.status <= 299;
  if (!answered) {
    std::string kind = "HTTP " + std::to_string(answer.status);
    // The refusal carries the hub's headers and body along, since callers such as sync_refusal get
    // only the exception to work from.
    throw HubError(HubError::Kind::http, "the hub answered " + kind, kind, answer.status,
                   std::move(answer.headers), std::move(answer.body));
  }
  return answer;
}

json HubClient::post_json(std::string_view path, const json& request) const {
  json_out::Style style;
  style.ensure_ascii = true;
  style.allow_nan = false;
  return parse_object(post(path, json_out::dump(request, style)), "the hub answer is not an object");
}

Challenge HubClient::challenge(const std::string& user) const {
  json a = post_json("/api/v1/challenge", request_object({{"user", user}}));
  // A missing field, one of another type and an empty text are treated alike, and the message
  // names the field.
  auto text = [&](const char* key) {
    auto it = a.find(key);
    if (it == a.end() || !it->is_string() || it->get<std::string>().empty())
      throw HubError(HubError::Kind::unreadable, std::string("the challenge lacks ") + key, "unreadable answer");
    return it->get<std::string>();
  };
  Challenge ch;
  ch.nonce = text("nonce");
  ch.salt = text("salt");
  auto it = a.find("iterations");
  // Checks the type only and keeps the value as sent. Whether a text really is a number is decided
  // later by clamp_iterations, which throws std::invalid_argument instead of HubError.
  if (it == a.end() || !(it->is_number() || it->is_string()))
    throw HubError(HubError::Kind::unreadable, "the challenge lacks iterations", "unreadable answer");
  ch.iterations = *it;
  return ch;
}

// nonce must be the one from the challenge that proof was computed over. The parameter proof hides
// the free function of that name in this body.
json HubClient::login(const std::string& user, const std::string& nonce, const std::string& proof,
                      const std::string& hwid, const std::string& ver) const {
  return post_json("/api/v1/login", request_object({{"user", user},
                                                    {"nonce", nonce},
                                                    {"proof", proof},
                                                    {"hwid", hwid},
                                                    {"ver", ver}}));
}

json HubClient::tunnel_key(const std::string& user, const std::string& nonce, const std::string& proof,
                           bool fresh) const {
  return post_json("/api/v1/tunnel/key",
                   request_object({{"user", user}, {"nonce", nonce}, {"proof", proof}, {"fresh", fresh}}));
}

json HubClient::support_send(const std::string& user, const std::string& hwid, const std::string& body) const {
  return post_json("/api/v1/support/send", request_object({{"user", user}, {"hwid", hwid}, {"body", body}}));
}

json HubClient::support_messages(const std::string& user, const std::string& hwid, int64_t since) const {
  return post_json("/api/v1/support/messages",
                   request_object({{"user", user}, {"hwid", hwid}, {"since", since}}));
}

json HubClient::ai_reports(const std::string& user, const std::string& hwid, int64_t since) const {
  return post_json("/api/v1/ai/reports", request_object({{"user", user}, {"hwid", hwid}, {"since", since}}));
}

// Only the request is JSON. The answer body is returned as raw bytes without parsing, which is why
// this uses post() and not post_json().
std::string HubClient::ai_image(const std::string& user, const std::string& hwid,
                                const std::string& name) const {
  json_out::Style style;
  style.ensure_ascii = true;
  return post("/api/v1/ai/image",
              json_out::dump(request_object({{"user", user}, {"hwid", hwid}, {"name", name}}), style))
      .body;
}

// Accepts all eight routes, including the two that carry a proof; sync_call narrows this to the
// data routes.
std::string HubClient::sync_request(std::string_view route, const json& payload) {
  if (!in(route, SYNC_ROUTES)) throw std::invalid_argument(std::string(UNKNOWN_SYNC_ROUTE));
  return sync_wire::wire_bytes(payload);
}

json HubClient::post_sync(std::string_view route, const json& payload, const std::atomic<bool>* abort) const {
  // Encoding comes first because it also checks the route, so an unknown name throws before it can
  // become part of the address.
  std::string bytes = sync_request(route, payload);
  SyncPost sync;
  // The same number now limits both each silence and the whole call: with 30 s, an answer still
  // trickling in at 30 s is ended and reported as "timeout".
  sync.total_s = timeout_s_;
  return parse_object(post("/api/v1/sync/" + std::string(route), std::move(bytes), abort, sync),
                      "the hub answer is not an object");
}

json HubClient::sync_call(std::string_view route, const json& payload, const std::atomic<bool>* abort) const {
  // "key" and "wipe" are refused here although sync_request knows them; they go through sync_key
  // and sync_wipe, which take the nonce and proof as arguments.
  if (!in(route, SYNC_DATA_ROUTES)) throw std::invalid_argument(std::string(UNKNOWN_SYNC_ROUTE));
  return post_sync(route, payload, abort);
}

// Passes no abort flag, as sync_wipe does, so a started call ends only by its answer, a failure or
// the time limit.
json HubClient::sync_key(const std::string& user, const std::string& nonce, const std::string& proof,
                         const std::string& hwid) const {
  return post_sync("key", request_object({{"user", user}, {"nonce", nonce}, {"proof", proof}, {"hwid", hwid}}));
}

json HubClient::sync_wipe(const std::string& user, const std::string& nonce, const std::string& proof,
                          const std::string& hwid) const {
  return post_sync("wipe", request_object({{"user", user}, {"nonce", nonce}, {"proof", proof}, {"hwid", hwid}}));
}

// ---------------------------------------------------------------------------

json SyncRefusal::to_json() const {
  // Every field is written even at its default, so a reader finds all six keys.
  json doc = json::object();
  doc["status"] = status;
  doc["code"] = code;
  doc["error"] = error;
  doc["retry"] = retry;
  doc["json"] = json_body;
  doc["oldHub"] = old_hub;
  return doc;
}

}  // namespace qzv::auth
