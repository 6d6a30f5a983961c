// The option service: demand, schedule, the poll loop, the Cboe download and the
// processing thread.
#include "analytics/options_flow_service.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "core/config.hpp"
#include "platform/curl_client.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"

namespace qzv::options_flow {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The lock covers lookup and registration together, because spdlog throws when a name is
// registered twice and both the loop and the processing thread log. A logger made here has no
// sinks of its own.
std::shared_ptr<spdlog::logger> log() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto l = spdlog::get("qzv.options_flow");
  if (!l) {
    l = std::make_shared<spdlog::logger>("qzv.options_flow");
    spdlog::register_logger(l);
  }
  return l;
}

// Takes printf arguments, so strings must be passed as C strings. Text beyond 511 characters is
// cut.
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// A number setting: missing, not a number or not finite gives the default.
double number_or(const json& v, double fallback) {
  if (!v.is_number() || v.is_boolean()) return fallback;
  const double d = v.get<double>();
  return std::isfinite(d) ? d : fallback;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------
// One HTTP request with libcurl, on a pool worker.

struct Transfer {
  // Borrowed, not owned: the flag must outlive the transfer. Another thread sets it and
  // on_progress reads it.
  const std::atomic<bool>* abort = nullptr;
  long status = 0;
  bool head_done = false;
  // Set at the end of the headers when the status is not 200. The first body bytes then stop the
  // transfer, and fetch treats that as a normal answer.
  bool skip_body = false;
  bool too_big = false;
  std::string body;
  std::optional<std::string> location, etag, last_modified;
};

// curl calls this once per header line. Returning the full byte count accepts the line; another
// count would end the transfer with an error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (an interim 100 or the real one): forget the headers before it.
    t->location.reset();
    t->etag.reset();
    t->last_modified.reset();
    t->head_done = false;
    const size_t sp = line.find(' ');
    // Reads the number after the first space: "HTTP/1.1 304 Not Modified" gives 304. A line
    // without a space gives 0, which counts as not 200.
    t->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
    return size * n;
  }
  // The blank line ends one header block. After an interim 100 skip_body is true for a moment, and
  // the blank line of the real 200 sets it back to false before any body arrives.
  if (line == "\r\n" || line == "\n") {
    t->head_done = true;
    t->skip_body = t->status != 200;
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  const std::string name = lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  const size_t a = value.find_first_not_of(" \t");
  const size_t b = value.find_last_not_of(" \t\r\n");
  value = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
  if (name == "location") t->location = value;
  if (name == "etag") t->etag = value;
  if (name == "last-modified") t->last_modified = value;
  return size * n;
}

// Returning 0 makes curl stop with a write error for both refusals, so the flags are what tells
// fetch which one it was. The size is tested before appending, so the body never grows past
// MAX_BYTES.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->skip_body) return 0;  // only a 200 is read
  if (t->body.size() + size * n > MAX_BYTES) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// A nonzero return makes curl give up with CURLE_ABORTED_BY_CALLBACK. curl calls this while
// waiting too, so an abort does not need incoming data.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->abort && t->abort->load() ? 1 : 0;
}

struct UrlParts {
  std::string scheme, host, port, path;  // path with its query
};

// Splits a URL with curl's own parser, so the redirect check in download reads a target as curl
// does. A part that is absent stays empty, and the port is set only when the URL names one. Scheme
// and host are lowered because they are compared exactly.
std::optional<UrlParts> parts_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  // The string from curl_url_get belongs to the caller and has to go back through curl_free.
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) == CURLUE_OK && v) {
      out = v;
      curl_free(v);
    }
  };
  get(CURLUPART_SCHEME, p.scheme);
  get(CURLUPART_HOST, p.host);
  get(CURLUPART_PORT, p.port);
  std::string path, query;
  get(CURLUPART_PATH, path);
  get(CURLUPART_QUERY, query);
  p.path = path + (query.empty() ? "" : "?" + query);
  p.scheme = lower(p.scheme);
  p.host = lower(p.host);
  return p;
}

// The target of a redirect resolved against the URL just asked.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  // Setting a URL on a handle that already holds one resolves it as a relative reference: path
  // /a/b.json with location c.json gives /a/c.json, while an absolute location replaces the base.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* v = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

// Makes one blocking request. Any HTTP status comes back as a Transfer, with a body only for 200;
// an abort, an oversized body, a timeout and a network failure are thrown as different types or
// kinds, which poll turns into different results.
Transfer fetch(const std::string& url, const std::vector<std::string>& headers, double timeout_s,
               const std::atomic<bool>* abort) {
  Transfer t;
  t.abort = abort;
  // Test runs send the Cboe hosts to a loopback fake through the client's seam;
  // the real name is still what curl checks the certificate against.
  curl_client::Get get({"https", timeout_s, ""});
  if (!get) throw DownloadError("network", "the HTTP client could not start");
  CURL* h = get.handle();
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  // curl keeps only the pointer to the header list, so the list must live until perform has
  // returned.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  get.url(url);
  get.on_body(&on_body, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // curl calls the progress function only with NOPROGRESS off; without this line a stop would not
  // interrupt a running transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = get.perform();
  // The order matters: an oversized body and a skipped one both surface as a write error, so the
  // flags are looked at before the code.
  if (rc != CURLE_OK) {
    if (t.too_big) throw OptionsError(fmt("the Cboe answer is larger than %d MB", int(MAX_BYTES / 1048576)));
    if (t.skip_body && rc == CURLE_WRITE_ERROR) {
      t.body.clear();
      return t;  // a status other than 200: its body is not read
    }
    // The flag is tested as well as the code, so another error that comes up during a stop also
    // counts as an abort and is not recorded as a failed download.
    if (rc == CURLE_ABORTED_BY_CALLBACK || (abort && abort->load())) throw DownloadAborted();
    if (rc == CURLE_OPERATION_TIMEDOUT) throw DownloadError("timeout", errbuf);
    throw DownloadError("network", errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  t.status = get.status();
  return t;
}

// 304 is absent because it has no target: it means unchanged and passes through to poll.
bool redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string allowed_origins() {
  return "https://" + std::string(CBOE_HOST) + " and https://" + std::string(CBOE_HOST_2);
}

}  // namespace

std::string url_for(std::string_view key) {
  return "https://" + std::string(CBOE_HOST) + std::string(CHAIN_PATH) + std::string(key) + ".json";
}

// ---------------------------------------------------------------------------
// The processing thread: one FIFO of jobs.

struct OptionsService::Worker : tasks::WorkerPool {
  Worker() : WorkerPool({"options-worker"}) {}
};

// Shared by the loop task, its completion handler and any posted wake, so it stays alive after
// stop has taken it out of task_. The ended timer never expires by itself and serves as a signal:
// cancelling it releases whoever waits.
struct OptionsService::LoopState {
  explicit LoopState(asio::io_context& loop) : wake_timer(loop), ended(loop) {
    ended.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::steady_timer wake_timer;
  asio::steady_timer ended;  // cancelled when the task has ended
  asio::cancellation_signal signal;
  // Cancelling wake_timer does nothing while no one waits on it, so a wake during a round is kept
  // here and makes the loop skip its pause.
  bool woken = false;
  std::atomic<bool> done{false};  // read by route threads through running()
  bool cancelled = false;
};

struct OptionsService::Processed {
  // Marks work that belongs to an ended run; poll then answers "stopped" and records neither
  // success nor error.
  bool discarded = false;
  std::string error_kind;  // empty: done
};

// Only the store is required. The clock, settings, consent and pool may be missing, and each has
// its fallback where it is used.
OptionsService::OptionsService(OptionsServiceConfig config) : cfg_(std::move(config)) {
  if (!cfg_.store) throw std::invalid_argument("the option service needs a store");
}

// Jobs hold a plain pointer to the service, so every thread is joined before the members go away.
// The workers are taken out under pool_mu_ and joined without it.
OptionsService::~OptionsService() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(pool_mu_);
    all.swap(retired_);
    if (worker_) all.push_back(std::move(worker_));
  }
  for (auto& w : all) w->join();
}

int64_t OptionsService::now() const {
  if (cfg_.clock) return cfg_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Settings

namespace {
// A missing settings source and one that throws both give null, which number_or turns into the
// default.
json setting_of(const OptionsServiceConfig& c, std::string_view key) {
  if (!c.setting) return nullptr;
  try {
    return c.setting(key);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

int OptionsService::interval_min() const {
  // The fraction is cut off first, so 7.9 counts as 7 minutes. The clamp has to come before the
  // cast, because converting a double that does not fit an int is undefined.
  const double v = std::trunc(number_or(setting_of(cfg_, "gex_poll_minutes"), 15));
  return static_cast<int>(std::clamp(v, double(POLL_MIN_MINUTES), double(POLL_MAX_MINUTES)));
}
int OptionsService::max_dte() const {
  const double v = std::trunc(number_or(setting_of(cfg_, "gex_max_dte"), DEFAULT_MAX_DTE));
  return static_cast<int>(std::clamp(v, 0.0, 400.0));
}
double OptionsService::window_pct() const {
  return std::clamp(number_or(setting_of(cfg_, "gex_window_pct"), DEFAULT_WINDOW_PCT), 1.0, 50.0);
}
double OptionsService::min_premium() const {
  return std::max(0.0, number_or(setting_of(cfg_, "opt_big_premium_min"), DEFAULT_BIG_PREMIUM));
}
int64_t OptionsService::keep_ms() const {
  // Fractions of an hour count: 0.5 gives 1,800,000 ms. A negative setting becomes 0.
  return static_cast<int64_t>(std::max(0.0, number_or(setting_of(cfg_, "options_keep_hours"), 8)) * 3'600'000.0);
}
// The longest gap across which volumes are still compared: two intervals and five minutes, so one
// missed poll is bridged. At 15 minutes this is 35 minutes, or 2,100,000 ms.
int64_t OptionsService::max_window_ms() const { return (2 * int64_t(interval_min()) + 5) * 60'000; }

// ---------------------------------------------------------------------------
// Demand and schedule

bool OptionsService::note_demand(std::string_view root) {
  const auto key = root_key(pyfmt::upper_ascii(pyfmt::strip(root)));
  if (!key) return false;
  const int64_t t = now();
  bool was_active;
  {
    std::lock_guard lock(state_mu_);
    // Tested before the new time is stored, since afterwards it would be true. Only the change
    // from idle to active needs a wake, because an active key is already in the schedule. wake
    // takes state_mu_ itself and is therefore called after the block.
    was_active = active_demand(*key, t);
    demand_[std::string(*key)] = t;
  }
  if (!was_active) wake();
  return true;
}

void OptionsService::forget_demand() {
  std::lock_guard lock(state_mu_);
  demand_.clear();
}

// The caller holds state_mu_. Demand lasts keep_ms after the last request, with the limit itself
// included.
bool OptionsService::active_demand(std::string_view key, int64_t t) const {
  auto it = demand_.find(key);
  return it != demand_.end() && t - it->second <= keep_ms();
}

// Gives the time of the next poll, or nothing without demand. A returned time may lie in the past,
// which due takes as due now. The caller must not hold state_mu_.
std::optional<int64_t> OptionsService::next_at(std::string_view key, int64_t t) {
  {
    std::lock_guard lock(state_mu_);
    if (!active_demand(key, t)) return std::nullopt;
    if (in_window(t) || last_ok_.count(key)) return next_at_locked(key, t, std::nullopt);
  }
  // Outside the window with nothing confirmed in memory: the store knows the last
  // answer (a restart). Read without the state lock.
  std::optional<int64_t> stored;
  try {
    stored = cfg_.store->latest_fetched(key);
  } catch (const std::exception& e) {
    log()->debug("options {}: stored fetch time unreadable: {}", key, e.what());
  }
  std::lock_guard lock(state_mu_);
  // Both conditions are tested again because the lock was free during the read: demand may have
  // been forgotten, or a poll may have confirmed a newer time that the stored one must not
  // replace.
  if (!active_demand(key, t)) return std::nullopt;
  if (stored && !last_ok_.count(key)) last_ok_[std::string(key)] = *stored;
  return next_at_locked(key, t, std::nullopt);
}

// The caller holds state_mu_. Inside the window the next poll comes one interval after the last
// attempt, successful or not: with 15 minutes, an attempt at 10:00 gives 10:15, and no attempt
// means now. Outside it, an answer confirmed since the window last opened is enough until the next
// opening; without one, attempts go on at the same interval.
std::optional<int64_t> OptionsService::next_at_locked(std::string_view key, int64_t t, std::optional<int64_t>) {
  const int64_t step = int64_t(interval_min()) * 60'000;
  auto at = attempt_.find(key);
  const auto after_attempt = [&]() -> int64_t { return at == attempt_.end() ? t : at->second + step; };
  if (in_window(t)) return after_attempt();
  auto ok = last_ok_.find(key);
  if (ok != last_ok_.end() && ok->second >= last_window_open(t)) return next_window_open(t);
  return after_attempt();
}

// Keeps the order of UNDERLYINGS, which is also the order in which run_once polls. Keys without
// demand have no next time and drop out.
std::vector<std::string> OptionsService::due(int64_t t) {
  std::vector<std::string> out;
  for (const auto& u : UNDERLYINGS) {
    const auto n = next_at(u.key, t);
    if (n && *n <= t) out.emplace_back(u.key);
  }
  return out;
}

std::optional<int64_t> OptionsService::last_ok(std::string_view key) const {
  std::lock_guard lock(state_mu_);
  auto it = last_ok_.find(key);
  if (it == last_ok_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<int64_t, std::string>> OptionsService::error_of(std::string_view key) const {
  std::lock_guard lock(state_mu_);
  auto it = errors_.find(key);
  if (it == errors_.end()) return std::nullopt;
  return it->second;
}

// No consent function, or one that throws, counts as a refusal, so nothing is downloaded without
// an explicit yes.
bool OptionsService::consent_ok() const {
  if (!cfg_.consent) return false;
  try {
    return cfg_.consent();
  } catch (...) {
    return false;
  }
}

json OptionsService::polling(std::string_view key, int64_t t) {
  bool has_demand;
  {
    std::lock_guard lock(state_mu_);
    has_demand = active_demand(key, t);
  }
  // running and next_at take state_mu_ themselves, so they are called after the block above has
  // released it.
  const bool active = running() && has_demand && consent_ok();
  json out = json::object();
  out["active"] = active;
  out["intervalMin"] = interval_min();
  out["nextAt"] = nullptr;
  if (active) {
    const auto n = next_at(key, t);
    if (n) out["nextAt"] = *n;
  }
  return out;
}

json OptionsService::state() {
  const int64_t t = now();
  json out = json::object();
  out["running"] = running();
  json unders = json::object();
  for (const auto& u : UNDERLYINGS) {
    json e = json::object();
    std::optional<int64_t> ok;
    std::string error;
    bool demand;
    {
      std::lock_guard lock(state_mu_);
      demand = active_demand(u.key, t);
      if (auto it = last_ok_.find(u.key); it != last_ok_.end()) ok = it->second;
      if (auto it = errors_.find(u.key); it != errors_.end()) error = it->second.second;
    }
    e["demand"] = demand;
    e["fetchedAt"] = ok ? json(*ok) : json(nullptr);
    e["error"] = error;
    // Unlike polling, this gives the scheduled time even when the loop is not running or consent
    // is missing; it depends on demand alone.
    const auto n = next_at(u.key, t);
    e["nextAt"] = n ? json(*n) : json(nullptr);
    unders[std::string(u.label)] = e;
  }
  out["underlyings"] = unders;
  return out;
}

// ---------------------------------------------------------------------------
// Start, stop, wake, the loop

bool OptionsService::running() const {
  std::lock_guard lock(state_mu_);
  return task_ && !task_->done;
}

// Does nothing while a task is still running. After a stop task_ is empty, so a fresh LoopState is
// made and no flag of the earlier run carries over.
void OptionsService::start(asio::io_context& loop) {
  {
    std::lock_guard lock(state_mu_);
    if (task_ && !task_->done) return;
    loop_ = &loop;
    task_ = std::make_shared<LoopState>(loop);
  }
  mark_loop_thread();
  auto st = task_;
  // The task carries the generation it was started in. stop raises the counter, so a task or job
  // that notices late can tell that its run is over.
  const uint64_t gen = generation_.load();
  auto body = loop_task(gen);
  // The completion handler runs however the task ends, also after an exception. It sets done
  // before cancelling ended, so a stop that wakes finds the flag set. Its copy of st keeps the
  // signal alive while the slot is bound to it.
  asio::co_spawn(loop, std::move(body),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
                   st->done = true;
                   st->ended.cancel();
                 }));
}

// May be called from any thread. Timers must not be touched by two threads at once, so the change
// runs directly when already on the loop and is posted to it otherwise. Without a task or with a
// stopped loop it does nothing.
void OptionsService::wake() {
  std::shared_ptr<LoopState> st;
  asio::io_context* loop;
  {
    std::lock_guard lock(state_mu_);
    st = task_;
    loop = loop_;
  }
  if (!st || !loop || loop->stopped()) return;
  auto set = [st] {
    if (st->done) return;
    st->woken = true;
    st->wake_timer.cancel();
  };
  if (loop->get_executor().running_in_this_thread())
    set();
  else
    asio::post(*loop, set);
}

// The steps build on each other. Raising the generation first makes any later result void; the
// abort flag then cuts a running transfer short, and taking task_ out makes running false at once.
// The worker is told to end and kept in retired_, since joining it here would block the loop. The
// wait for the task itself comes last.
awaitable<void> OptionsService::stop() {
  ++generation_;
  if (abort_) abort_->store(true);
  std::shared_ptr<LoopState> st;
  {
    std::lock_guard lock(state_mu_);
    st.swap(task_);
  }
  {
    std::lock_guard lock(pool_mu_);
    if (worker_) {
      worker_->end();
      retired_.push_back(std::move(worker_));
    }
  }
  if (st && !st->done) {
    st->cancelled = true;
    st->signal.emit(asio::cancellation_type::all);
    st->wake_timer.cancel();
    boost::system::error_code ec;
    // done is tested again because the emit may already have finished the task. A wait begun after
    // ended was cancelled would never be released.
    if (!st->done) co_await st->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return;
}

// Stops the loop, gives the processing thread up to ACLOSE_WAIT_S to finish and then closes the
// store. The worker is copied first because stop moves it out of worker_.
awaitable<void> OptionsService::aclose() {
  std::shared_ptr<Worker> kept;
  {
    std::lock_guard lock(pool_mu_);
    kept = worker_;
  }
  co_await stop();
  if (kept) {
    // Waited on a pool thread: the loop never blocks.
    auto wait = [kept] { return kept->wait_finished(ACLOSE_WAIT_S); };
    bool finished = true;
    if (cfg_.pool) {
      finished = co_await tasks::on_worker(*cfg_.pool, wait);
    } else {
      finished = wait();
    }
    if (!finished) log()->debug("options: the processing thread did not end within 5 s");
  }
  cfg_.store->close();
  // A worker released later finds the store closed and stores nothing; its thread,
  // and those of earlier stops, are joined by the destructor, never left behind.
}

// Each turn runs a poll round, works out the pause and sleeps until the timer ends or wake cancels
// it. A change of generation or a cancel can happen during any wait, so both are tested again
// before the state is used further.
awaitable<void> OptionsService::loop_task(uint64_t gen) {
  std::shared_ptr<LoopState> st;
  {
    std::lock_guard lock(state_mu_);
    st = task_;
  }
  while (generation_.load() == gen && !st->cancelled) {
    // Cleared before the round and not after it, so demand that arrives while polling leads to
    // another round at once.
    st->woken = false;
    bool refused = false;
    try {
      const std::vector<std::string> results = co_await run_once();
      // Results read "key:outcome", and the suffix tested has 8 characters. After a refusal the
      // pause is the longest one, since the due key would otherwise bring the loop back every
      // second.
      for (const auto& r : results)
        if (r.size() >= 8 && r.compare(r.size() - 8, 8, ":refused") == 0) refused = true;
    } catch (const std::exception& e) {
      if (st->cancelled || generation_.load() != gen) break;
      log()->error("options: poll round failed: {}", e.what());
    }
    if (st->cancelled || generation_.load() != gen) break;
    int pause = LOOP_MAX_SLEEP_S;
    if (!refused) {
      const int64_t t = now();
      std::optional<int64_t> earliest;
      for (const auto& u : UNDERLYINGS) {
        const auto n = next_at(u.key, t);
        if (n && (!earliest || *n < *earliest)) earliest = n;
      }
      // Whole seconds until the earliest poll, at least 1 and at most LOOP_MAX_SLEEP_S: 2,500 ms
      // gives 2, and an overdue key gives 1 rather than a loop without a pause.
      if (earliest) pause = static_cast<int>(std::clamp<int64_t>((*earliest - t) / 1000, 1, LOOP_MAX_SLEEP_S));
    }
    last_pause_s_ = pause;
    if (st->woken) continue;
    st->wake_timer.expires_after(std::chrono::seconds(pause));
    boost::system::error_code ec;
    co_await st->wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The list of due keys is taken once, and they are polled one after another. A refusal ends the
// round because consent does not depend on the key.
awaitable<std::vector<std::string>> OptionsService::run_once() {
  std::vector<std::string> out;
  for (const std::string& key : due(now())) {
    const std::string r = co_await poll(key);
    out.push_back(key + ":" + r);
    if (r == "refused") break;
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// One poll

awaitable<std::string> OptionsService::poll(std::string key) {
  // One download at a time, processing included; everything here runs on the loop.
  while (download_busy_) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  download_busy_ = true;
  // Clears the flag on every way out, including exceptions and a cancelled coroutine. If it stayed
  // set, each later poll would wait forever.
  struct Release {
    bool& b;
    ~Release() { b = false; }
  } release{download_busy_};

  // Asked before each download and before the attempt is noted, so a refusal does not push the
  // schedule back.
  if (!consent_ok()) co_return "refused";
  const uint64_t gen = generation_.load();
  const int64_t t = now();
  std::pair<std::optional<std::string>, std::optional<std::string>> val;
  {
    std::lock_guard lock(state_mu_);
    // Noted before the request, so a failure also waits a full interval before the next try. The
    // same t later stamps the error, the success and the stored snapshot.
    attempt_[key] = t;
    if (auto it = validators_.find(key); it != validators_.end()) val = it->second;
  }
  auto record_error = [&](std::string text) {
    log()->info("options {}: download failed: {}", key, text);
    std::lock_guard lock(state_mu_);
    errors_[key] = {t, std::move(text)};
  };
  Download d;
  try {
    d = co_await download(url_for(key), val.first, val.second, cfg_.download_timeout_s);
  } catch (const DownloadAborted&) {
    co_return "stopped";
  } catch (const OptionsError& e) {
    // A failure that arrives after a stop belongs to the ended run and must not appear as an error
    // of the next one.
    if (generation_.load() != gen) co_return "stopped";
    record_error(fmt("download failed (%s)", e.what()));
    co_return "error";
  } catch (const DownloadError& e) {
    if (generation_.load() != gen) co_return "stopped";
    record_error(fmt("download failed (%s)", e.kind.c_str()));
    co_return "error";
  } catch (const std::exception&) {
    if (generation_.load() != gen) co_return "stopped";
    record_error("download failed (network)");
    co_return "error";
  }
  if (generation_.load() != gen) co_return "stopped";
  // The stored snapshot is still current: the time of the last success moves on and the old error
  // goes, with nothing to parse or store.
  if (d.status == 304) {
    std::lock_guard lock(state_mu_);
    last_ok_[key] = t;
    errors_.erase(key);
    co_return "unchanged";
  }
  if (d.status != 200 || d.body.empty()) {
    std::lock_guard lock(state_mu_);
    errors_[key] = {t, fmt("Cboe answered %d", d.status)};
    co_return "error";
  }
  Processed p = co_await process(key, std::move(d.body), t, gen);
  if (p.discarded || generation_.load() != gen) co_return "stopped";
  if (!p.error_kind.empty()) {
    log()->info("options {}: processing failed: {}", key, p.error_kind);
    std::lock_guard lock(state_mu_);
    errors_[key] = {t, fmt("Cboe answer unreadable (%s)", p.error_kind.c_str())};
    co_return "error";
  }
  {
    std::lock_guard lock(state_mu_);
    // The validators are kept only after the answer has been processed and stored. Kept earlier, a
    // failed save would be followed by a 304 for data that was never stored.
    auto& v = validators_[key];
    if (d.etag) v.first = d.etag;
    if (d.last_modified) v.second = d.last_modified;
    last_ok_[key] = t;
    errors_.erase(key);
  }
  co_return "ok";
}

// Follows redirects itself, one request per turn, so that each target is checked before it is
// asked. A status other than a redirect is returned, even an error, and left for poll to judge.
awaitable<Download> OptionsService::download(std::string url, std::optional<std::string> etag,
                                             std::optional<std::string> last_modified, double timeout_s) {
  std::vector<std::string> headers = {"User-Agent: QZV/" + std::string(config::QZV_VERSION),
                                      "Accept: application/json"};
  if (etag) headers.push_back("If-None-Match: " + *etag);
  if (last_modified) headers.push_back("If-Modified-Since: " + *last_modified);
  // Each download has its own flag, so an earlier stop cannot abort a new one. The job shares
  // ownership, which keeps the flag alive for a transfer that outlasts this coroutine.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  abort_ = abort;
  for (int request = 0; request <= MAX_REDIRECTS; ++request) {
    auto job = [url, headers, timeout_s, abort] { return fetch(url, headers, timeout_s, abort.get()); };
    Transfer t;
    if (cfg_.pool) {
      t = co_await tasks::on_worker(*cfg_.pool, job);
    } else {
      t = job();
    }
    if (redirect_status(t.status)) {
      if (!t.location || t.location->empty()) throw OptionsError("Cboe sent a redirect without a target");
      const auto target = resolve(url, *t.location);
      const auto p = target ? parts_of(*target) : std::nullopt;
      // Host, scheme and port must all fit, and the port may be left out or be 443. The test runs
      // on the resolved target, so a relative redirect is judged by its full URL.
      const bool allowed = p && p->scheme == "https" && (p->host == CBOE_HOST || p->host == CBOE_HOST_2) &&
                           (p->port.empty() || p->port == "443");
      if (!allowed) throw OptionsError(fmt("Cboe redirected outside %s - not followed", allowed_origins().c_str()));
      url = *target;
      continue;
    }
    Download d;
    d.status = static_cast<int>(t.status);
    d.etag = t.etag ? t.etag : etag;
    d.last_modified = t.last_modified ? t.last_modified : last_modified;
    if (d.status == 200) d.body = std::move(t.body);
    co_return d;
  }
  throw OptionsError(fmt("Cboe redirected more than %d times - not followed", MAX_REDIRECTS));
}

// ---------------------------------------------------------------------------
// Processing

std::shared_ptr<OptionsService::Worker> OptionsService::worker() {
  std::lock_guard lock(pool_mu_);
  // Made at the first job, and again after a stop has moved the old one to retired_. The jobs of
  // an ended run thus do not hold up the next one.
  if (!worker_) worker_ = std::make_shared<Worker>();
  return worker_;
}

awaitable<OptionsService::Processed> OptionsService::process(std::string key, std::string body, int64_t fetched_at,
                                                           uint64_t gen) {
  // The result comes back through a timer of the loop, so that a stop cancels the
  // wait at once while the processing thread finishes (and discards) on its own.
  struct Pending {
    // Owned jointly by the coroutine and the job, so either may end first. The result is written
    // only by handlers posted to the coroutine's executor, so it has no lock of its own.
    explicit Pending(const asio::any_io_executor& ex) : timer(ex) {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    asio::steady_timer timer;
    std::optional<Processed> result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto pend = std::make_shared<Pending>(ex);
  // Copying the job copies this pointer, not the whole body.
  auto shared_body = std::make_shared<std::string>(std::move(body));
  Worker::Job job;
  job.run = [this, pend, ex, key, shared_body, fetched_at, gen] {
    Processed p = process_now(key, *shared_body, fetched_at, gen);
    asio::post(ex, [pend, p] {
      pend->result = p;
      pend->timer.cancel();
    });
  };
  // A job that is dropped instead of run still has to answer, otherwise the coroutine would wait
  // on a timer that never expires.
  job.drop = [pend, ex] {
    asio::post(ex, [pend] {
      Processed p;
      p.discarded = true;
      pend->result = p;
      pend->timer.cancel();
    });
  };
  worker()->submit(std::move(job));
  // The wait ends for two reasons that both look like a cancelled timer: a result, or a stop. The
  // result is looked for first, then the cancellation state is asked. On a stop the job goes on
  // alone and its answer is ignored.
  while (!pend->result) {
    boost::system::error_code ec;
    co_await pend->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (pend->result) break;
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      Processed p;
      p.discarded = true;
      co_return p;
    }
  }
  co_return *pend->result;
}

// Runs on the processing thread and hands failures back as a kind, because poll waits for a result
// and not for an exception. It reads the day, parses, computes the levels, looks for big trades,
// confirms earlier ones and saves it all in one call.
OptionsService::Processed OptionsService::process_now(const std::string& key, const std::string& body,
                                                      int64_t fetched_at, uint64_t gen) {
  Processed out;
  // A job may reach the front of the queue after a stop, and then the work is not begun.
  if (generation_.load() != gen) {
    out.discarded = true;
    return out;
  }
  try {
    // The head is read before the full parse because the day is needed to find the pending trades,
    // whose symbols parse_chain takes as a set to keep.
    const Head head = read_head(body, key);
    const std::vector<PendingTrade> pending = cfg_.store->pending_trades(key, head.day);
    std::unordered_set<std::string> keep;
    for (const auto& p : pending) keep.insert(p.symbol);
    if (cfg_.before_parse) cfg_.before_parse();
    const Chain chain = parse_chain(body, key, max_dte(), window_pct(), &keep, &head);
    GexSummary gex = compute_gex(chain, window_pct(), max_dte());
    // More than 1 % in whole numbers: of 5000 options, 51 unreadable ones give 5100 and a note,
    // while 50 give 5000 and none.
    if (chain.raw_count > 0 && chain.unparsed * 100 > chain.raw_count)
      gex.notes.push_back(fmt("%lld of %lld Cboe options were unreadable", (long long)chain.unparsed,
                              (long long)chain.raw_count));
    std::optional<VolState> prev;
    {
      std::lock_guard lock(state_mu_);
      if (auto it = vol_states_.find(key); it != vol_states_.end()) prev = it->second;
    }
    std::optional<std::unordered_map<std::string, double>> seed;
    // The stored opening values are needed only without a state for this day, as after a restart
    // or on the first poll of a new day.
    if (!prev || prev->day != chain.day) seed = cfg_.store->load_oi0(key, chain.day);
    const int64_t window = max_window_ms();
    if (prev && prev->day == chain.day && chain.quote_ts - prev->quote_ts > window)
      log()->info("options {}: {} min since the previous snapshot - new volume baseline, no big trades for that gap",
                  key, (chain.quote_ts - prev->quote_ts) / 60'000);
    TradeScan scan = detect_trades(prev ? &*prev : nullptr, chain, min_premium(), TRADES_PER_POLL,
                                   seed ? &*seed : nullptr, window);
    Verdicts verdicts;
    // Without an answer stamped on the chain's own New York day the verdicts stay empty, so the
    // pending trades are left undecided in this poll.
    if (ny_day(chain.cboe_ts) == chain.day) verdicts = confirm_trades(pending, chain);
    // The last test before anything is written: a stop during the parse leaves both the store and
    // the volume state as they were.
    if (generation_.load() != gen) {
      out.discarded = true;
      return out;
    }
    cfg_.store->save_poll(key, chain, gex, fetched_at, scan.rows, scan.trades, verdicts);
    {
      std::lock_guard lock(state_mu_);
      // The new baseline replaces the old one only after the save. If saving throws, the next poll
      // compares with the old volumes again, so the change in between is not lost.
      vol_states_[key] = std::move(scan.state);
    }
    // The interval is measured on fetch times, so the sweep runs only along with a successful save
    // and needs no timer.
    if (fetched_at - last_sweep_ >= SWEEP_EVERY_MS) {
      last_sweep_ = fetched_at;
      cfg_.store->sweep(fetched_at);
    }
    log()->info("options {}: {} of {} options, spot {:.2f}, {}, {} big trades", key, chain.size(), chain.raw_count,
                chain.spot, gex.regime.value_or("no regime"), scan.trades.size());
  } catch (const OptionsError&) {
    out.error_kind = "OptionsError";
  } catch (const StoreError&) {
    out.error_kind = "storage";  // our own file, not Cboe's answer
  } catch (const std::exception&) {
    out.error_kind = "processing";
  }
  return out;
}

}  // namespace qzv::options_flow
