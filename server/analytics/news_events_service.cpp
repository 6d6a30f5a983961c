// The news-marker service: demand, the hourly passes over Wikipedia and the White
// House feed, the caches on disk, and the markers of a market and a window.
#include "analytics/news_events_service.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>

#include "analytics/macro_calendar.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/tasks.hpp"
#include "platform/u8path.hpp"

namespace qzv::news_events {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::ordered_json;

namespace {

// Product roots that also get euro-area calendar entries. They are compared whole and in upper
// case, so a contract name with a month code would not match.
constexpr std::string_view EUR_ROOTS[] = {"6E", "M6E", "FDAX", "FDXM", "FDXS", "FESX"};

// Used when the configuration supplies no wall clock of its own.
int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Days since the epoch of an ISO day (no check: callers pass utc_day's form).
int64_t day_number(const std::string& iso) {
  // Text that does not hold three numbers gives 0, the same value as 1970-01-01. As an example,
  // "1970-02-01" gives 31.
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(iso.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return 0;
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}

// Checks the shape only, not whether the day exists. The fixed width matters: it makes string
// order equal to date order, which pruning and the window lookup depend on.
bool iso_day_key(const std::string& k) {
  if (k.size() != 10 || k[4] != '-' || k[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (k[i] < '0' || k[i] > '9') return false;
  return true;
}

json strings(const std::vector<std::string>& v) { return json(v); }
// Tolerant reader for cached lists: anything but an array gives an empty list, and elements that
// are not strings are skipped.
std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}
std::string str_of(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Missing, non-numeric and non-finite values all become 0, which the callers treat as "not known".
// The text "12" gives 0, while 12.7 gives 12.
int64_t num_of(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number() || it->is_boolean()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double d = it->get<double>();
  // The bound of 9e18 lies just below the largest 64-bit integer, about 9.22e18; converting a
  // larger double would be undefined behaviour.
  return std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) : 0;
}
bool flag_of(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The keys must match those read by wiki_item_of, or a field comes back empty after a restart.
json wiki_item_json(const WikiItem& i) {
  return {{"id", i.id}, {"section", i.section}, {"topics", strings(i.topics)}, {"text", i.text}, {"outlets", strings(i.outlets)}};
}
// The argument must be an object: value() throws a type error on any other kind, so load_caches
// checks first.
WikiItem wiki_item_of(const json& o) {
  WikiItem i;
  i.id = str_of(o, "id");
  i.section = str_of(o, "section");
  i.topics = strings_of(o.value("topics", json()));
  i.text = str_of(o, "text");
  i.outlets = strings_of(o.value("outlets", json()));
  return i;
}
// The counterpart is the item loop in load_caches, which reads the same keys.
json wh_item_json(const WhiteHouseItem& i) {
  return {{"id", i.id}, {"title", i.title}, {"link", i.link}, {"ts", i.ts}, {"categories", strings(i.categories)}};
}

// Memo key for a rank. Section and topics belong in it because they change the score of the same
// text. The control characters separate the parts, so that topics "ab", "c" and "a", "bc" give
// different keys. The text itself is left out, so the id has to stand for it.
std::string rank_key(const WikiItem& i) {
  std::string k = i.id + '\x1f' + i.section;
  for (const auto& t : i.topics) k += '\x1e' + t;
  return k;
}

// Turns an exception into the short word shown after "offline - ". The message is tested before
// the type, so a transport error that mentions a timeout is reported as "timeout" and not as
// "network". Leaving off the first letter matches both "Timeout" and "timeout".
std::string kind_of(const std::exception& e) {
  const std::string w = e.what();
  if (w.find("imeout") != std::string::npos || w.find("timed out") != std::string::npos) return "timeout";
  if (dynamic_cast<const TransportError*>(&e) != nullptr) return "network";
  return "error";
}

// Takes the part between "://" and the first slash, colon, question mark or hash, in lower case,
// so that a port or a path does not affect the comparison with a service's host list.
std::string host_of(const std::string& url) {
  size_t at = url.find("://");
  at = at == std::string::npos ? 0 : at + 3;
  const size_t end = url.find_first_of("/:?#", at);
  return pyfmt::lower_ascii(url.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

// A reader's answer, or the first 80 characters of its refusal.
template <class T>
struct ReadOutcome {
  // Meaningful only while the error is empty; after a refusal it is just a default-constructed
  // value.
  T value;
  std::string error;
};

// Runs a page reader on a worker while the pass waits.
template <class F>
awaitable<ReadOutcome<std::invoke_result_t<F&, const std::string&>>> read_answer(asio::thread_pool& pool,
                                                                                std::string text, F reader) {
  using T = std::invoke_result_t<F&, const std::string&>;
  // Held by a shared pointer so that copying the job does not copy the page text.
  auto body = std::make_shared<std::string>(std::move(text));
  auto job = [body, reader]() mutable {
    ReadOutcome<T> out;
    try {
      out.value = reader(*body);
    } catch (const std::exception& e) {
      out.error = pyfmt::cp_prefix(e.what(), 80);
      // An exception with an empty message would otherwise look like success, since an empty error
      // is the sign of a valid value.
      if (out.error.empty()) out.error = "error";
    }
    return out;
  };
  co_return co_await tasks::on_worker(pool, job);
}

}  // namespace

// The case of the root does not matter: "m6e" gives USD and EUR, while an unlisted root gives USD
// alone.
std::vector<std::string> marker_currencies(std::string_view root) {
  const std::string r = pyfmt::upper_ascii(root);
  for (auto e : EUR_ROOTS)
    if (r == e) return {"USD", "EUR"};
  return {"USD"};
}

// Outcome of one guarded request. The result counts only for ANSWER, which covers any HTTP status,
// and the error only for FAILURE. A default-constructed reply means that the request was not
// allowed.
struct NewsEventsService::Reply {
  enum Kind { NOT_ALLOWED, ANSWER, FAILURE } kind = NOT_ALLOWED;
  HttpResult result;
  std::string error;  // the error kind's short name
};

// State of one run of the background loop. The service, the coroutine and its completion handler
// share it, so a stopped run can finish on its own state after a new one has been started.
struct NewsEventsService::Loop {
  explicit Loop(const asio::any_io_executor& ex) : wake_timer(ex), ended(ex) {
    // This timer never expires by itself. Cancelling it is the signal that the coroutine has
    // ended, which stop() waits for.
    ended.expires_at(std::chrono::steady_clock::time_point::max());
  }
  asio::cancellation_signal signal;
  asio::steady_timer wake_timer;
  asio::steady_timer ended;
  // Remembers a wake-up that arrives during a refresh. No wait is pending then, so cancelling the
  // timer alone would have no effect and the wake-up would be lost.
  bool woken = false;
  bool cancelled = false;
  bool done = false;
};

// One pass at a time: an asynchronous lock of the event loop. The lock passes to
// the first waiter; a waiter whose wait was cancelled leaves the queue.
struct NewsEventsService::PassLock {
  // A place in the queue. Its timer has no real expiry and is ended by cancelling, either when the
  // lock is handed over or when the waiting coroutine is cancelled. Both look the same to the
  // wait, so the granted flag tells them apart.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    }
    asio::steady_timer timer;
    bool granted = false;
  };
  bool busy = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

NewsEventsService::NewsEventsService(NewsEventsConfig config)
    : cfg_(std::move(config)), pass_lock_(std::make_shared<PassLock>()) {
  // Both pointers are dereferenced later without a check, so a missing one is refused here.
  if (cfg_.settings == nullptr || cfg_.pool == nullptr)
    throw std::invalid_argument("the news-marker service needs the settings and the worker pool");
  // Runs without the mutex, because no other thread can hold the object yet.
  load_caches();
}

NewsEventsService::~NewsEventsService() = default;

int64_t NewsEventsService::wall_now() const { return cfg_.wall ? cfg_.wall() : system_now_ms(); }
// Seconds on a clock that does not jump. Demand is measured with it, so a change of the system
// time neither ends nor prolongs it.
double NewsEventsService::mono_now() const {
  if (cfg_.mono) return cfg_.mono();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A setting that is absent counts as on, and one that is present must be the boolean true. The
// text "true" therefore switches the service off, as does an unknown service name.
bool NewsEventsService::enabled(std::string_view service) const {
  const char* key = service == "calendar"     ? "news_enabled"
                    : service == WIKI_SERVICE ? "news_wiki_enabled"
                    : service == WH_SERVICE   ? "news_wh_enabled"
                                              : nullptr;
  if (key == nullptr) return false;
  const json v = cfg_.settings->get(key);
  return v.is_null() || (v.is_boolean() && v.get<bool>());
}

// Needs both the setting and the consent. A missing consent callback or one that throws counts as
// a refusal, so doubt leads to no request.
bool NewsEventsService::may(std::string_view service) const {
  if (!enabled(service) || !cfg_.consent) return false;
  try {
    return cfg_.consent(service);
  } catch (const std::exception&) {
    return false;
  }
}

// Meant for use after may() has said no: it only tells which of the two conditions failed and does
// not ask for consent again.
std::string NewsEventsService::refusal(std::string_view service) const {
  return enabled(service) ? "no consent" : "disabled in config.json";
}

// --- caches ----------------------------------------------------------------------

void NewsEventsService::load_caches() {
  // Damaged parts are skipped one by one, so a single bad record does not cost the rest of the
  // cache.
  const json w = read_json_file(u8path::to_utf8(cfg_.data_dir / WIKI_CACHE_FILE), json::object());
  if (w.is_object()) {
    wiki_fetched_at_ = num_of(w, "fetchedAt");
    wiki_run_at_ = num_of(w, "runAt");
    if (auto days = w.find("days"); days != w.end() && days->is_object()) {
      for (auto it = days->begin(); it != days->end(); ++it) {
        const json& rec = it.value();
        if (!iso_day_key(it.key()) || !rec.is_object()) continue;
        auto items = rec.find("items");
        // A day skipped here counts as not cached, so the next pass whose window includes it
        // requests it again.
        if (items == rec.end() || !items->is_array()) continue;
        WikiDay d;
        d.fetched_at = num_of(rec, "fetchedAt");
        d.final = flag_of(rec, "final");
        d.missing = flag_of(rec, "missing");
        for (const auto& i : *items)
          if (i.is_object()) d.items.push_back(wiki_item_of(i));
        // Stored day records are const and are replaced as a whole, never edited. That lets a
        // copied map share them with worker threads without holding the lock.
        wiki_days_[it.key()] = std::make_shared<const WikiDay>(std::move(d));
      }
    }
  }
  const json h = read_json_file(u8path::to_utf8(cfg_.data_dir / WH_CACHE_FILE), json::object());
  if (h.is_object()) {
    wh_fetched_at_ = num_of(h, "fetchedAt");
    wh_covered_from_ = num_of(h, "coveredFrom");
    wh_run_at_ = num_of(h, "runAt");
    if (auto items = h.find("items"); items != h.end() && items->is_array()) {
      for (const auto& o : *items) {
        if (!o.is_object()) continue;
        WhiteHouseItem i;
        i.id = str_of(o, "id");
        i.title = str_of(o, "title");
        i.link = str_of(o, "link");
        i.ts = num_of(o, "ts");
        i.categories = strings_of(o.value("categories", json()));
        // num_of gives 0 for a missing time, and an entry without a time cannot be placed in a
        // window. One without an id has no key.
        if (i.id.empty() || i.ts == 0) continue;
        // The key is read before the contents move: std::move is only a cast, and the assignment
        // runs after both sides have been evaluated. For a repeated id the later entry wins.
        wh_items_[i.id] = std::move(i);
      }
    }
  }
}

// The caller must hold the mutex. Wikipedia days go by whole days and White House entries by the
// exact millisecond: with a cutoff at noon on 2026-03-10, the day "2026-03-10" stays, but an entry
// from that morning goes.
void NewsEventsService::prune(int64_t now) {
  const int64_t cutoff = now - CACHE_KEEP_DAYS * DAY_MS;
  const std::string cut_day = utc_day(cutoff);
  for (auto it = wiki_days_.begin(); it != wiki_days_.end();) it = it->first < cut_day ? wiki_days_.erase(it) : std::next(it);
  for (auto it = wh_items_.begin(); it != wh_items_.end();) it = it->second.ts < cutoff ? wh_items_.erase(it) : std::next(it);
}

// --- demand and the loop -----------------------------------------------------------

void NewsEventsService::note_demand(std::string_view, int64_t from_ms, int64_t) {
  {
    std::lock_guard lock(mu_);
    const double t = mono_now();
    // After demand has lapsed, the earlier start is forgotten, so an old request for a long window
    // does not widen new passes.
    if (!demand_at_ || t - *demand_at_ > static_cast<double>(DEMAND_WINDOW_S)) wanted_start_.reset();
    demand_at_ = t;
    // Within one period of demand the start only moves back: requests from 500, 300 and 400 leave
    // 300. Zero means that no start was given and changes nothing.
    if (from_ms != 0) wanted_start_ = wanted_start_ ? std::min(*wanted_start_, from_ms) : from_ms;
  }
  // Called after the lock is released. The loop pointer and its timer are not guarded by the
  // mutex, so this belongs on the event loop's thread.
  wake();
}

// The limit itself still counts as active, matching the strict comparison in note_demand.
bool NewsEventsService::demand_active() const {
  std::lock_guard lock(mu_);
  return demand_at_ && mono_now() - *demand_at_ <= static_cast<double>(DEMAND_WINDOW_S);
}

// Does not interrupt a pass that is under way; the loop merely finds no demand at its next look.
void NewsEventsService::forget_demand() {
  std::lock_guard lock(mu_);
  demand_at_.reset();
  wanted_start_.reset();
}

void NewsEventsService::wake() {
  if (!loop_ || loop_->done) return;
  // Set as well as cancelling the timer, since the loop may be in the middle of a refresh and not
  // waiting.
  loop_->woken = true;
  loop_->wake_timer.cancel();
}

bool NewsEventsService::running() const { return loop_ && !loop_->done; }

void NewsEventsService::start(asio::any_io_executor ex) {
  // A second call during a run does nothing. After stop(), or once a run has ended, a new one can
  // begin.
  if (loop_ && !loop_->done) return;
  auto lp = std::make_shared<Loop>(ex);
  loop_ = lp;
  // The handler runs however the coroutine ends, and drops its exception. It sets the flag and
  // releases stop(). The coroutine uses the service itself, so stop() has to be awaited before the
  // service is destroyed.
  asio::co_spawn(ex, run(lp), asio::bind_cancellation_slot(lp->signal.slot(), [lp](std::exception_ptr) {
                   lp->done = true;
                   lp->ended.cancel();
                 }));
}

awaitable<void> NewsEventsService::stop() {
  // Taking the pointer out first makes running() false at once, and a new start() is not confused
  // with the run that is winding down.
  auto lp = std::move(loop_);
  loop_.reset();
  if (!lp || lp->done) co_return;
  // Set before the signal, so that whatever resumes from it already sees that the run is over.
  lp->cancelled = true;
  lp->signal.emit(asio::cancellation_type::all);
  lp->wake_timer.cancel();
  boost::system::error_code ec;
  // Checked again because the run may have ended meanwhile. Its cancel would then have come before
  // this wait, which would never finish.
  if (!lp->done) co_await lp->ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> NewsEventsService::run(std::shared_ptr<Loop> lp) {
  while (!lp->cancelled) {
    // Without demand the loop only ticks and requests nothing.
    if (demand_active()) {
      try {
        co_await refresh();
      } catch (const boost::system::system_error& e) {
        // An aborted operation means that the run is being stopped, so it ends quietly. Other
        // errors are logged and the loop carries on, which makes the next tick the retry.
        if (e.code() == asio::error::operation_aborted || lp->cancelled) co_return;
        log::get("qzv.news_events")->warn("news events refresh failed: {}", e.what());
      } catch (const std::exception& e) {
        if (lp->cancelled) co_return;
        log::get("qzv.news_events")->warn("news events refresh failed: {}", e.what());
      }
    }
    if (lp->cancelled) co_return;
    // A wake-up during the refresh skips the wait and leads straight to another look at the
    // demand. The pause inside each pass keeps this from causing extra requests.
    if (!lp->woken) {
      lp->wake_timer.expires_after(std::chrono::seconds(LOOP_TICK_S));
      boost::system::error_code ec;
      // The error code is ignored on purpose: expiry and cancellation both mean "look again", and
      // the loop condition handles a stop.
      co_await lp->wake_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    lp->woken = false;
  }
}

awaitable<void> NewsEventsService::lock_pass() {
  auto pl = pass_lock_;
  // Nothing suspends between the test and the assignment, so on the event loop no other coroutine
  // can take the lock in between.
  if (!pl->busy) {
    pl->busy = true;
    co_return;
  }
  auto w = std::make_shared<PassLock::Waiter>(co_await asio::this_coro::executor);
  pl->waiters.push_back(w);
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!w->granted) {
    // A cancelled waiter has to leave the queue. Otherwise unlock_pass could hand the lock to a
    // coroutine that is gone, and it would stay busy for good.
    pl->waiters.erase(std::remove(pl->waiters.begin(), pl->waiters.end(), w), pl->waiters.end());
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Must be called once by the holder; refresh does so through its Release guard.
void NewsEventsService::unlock_pass() {
  auto pl = pass_lock_;
  if (pl->waiters.empty()) {
    pl->busy = false;
    return;
  }
  auto next = pl->waiters.front();
  pl->waiters.pop_front();
  next->granted = true;  // busy stays true: the lock is handed over
  next->timer.cancel();
}

int64_t NewsEventsService::window_start(int64_t now) const {
  std::lock_guard lock(mu_);
  // Starts from the earliest wanted time, or from the default window if no request named one.
  int64_t start = wanted_start_ ? *wanted_start_ : now - DEFAULT_WINDOW_DAYS * DAY_MS;
  start = std::min(start, now);
  // One day short of the keep time, so a pass does not fetch days at the edge that prune() would
  // soon remove. With a keep time of 30 days, the start would be at most 29 days back.
  return std::max(start, now - (CACHE_KEEP_DAYS - 1) * DAY_MS);
}

awaitable<json> NewsEventsService::refresh(std::optional<int64_t> now_ms) {
  // Overlapping calls queue up here, so the run stamps and cache files are handled by one pass at
  // a time.
  co_await lock_pass();
  // Gives the lock back on every way out, including an exception or a cancellation inside a pass.
  struct Release {
    NewsEventsService* s;
    ~Release() { s->unlock_pass(); }
  } release{this};
  // Read after the lock is obtained, so a call that had to queue does not work with an outdated
  // time.
  const int64_t now = now_ms ? *now_ms : wall_now();
  const int64_t start = window_start(now);
  const int wiki = co_await wiki_pass(now, start);
  const int wh = co_await wh_pass(now, start);
  // The numbers count requests that brought an HTTP answer, whatever its status; refused and
  // failed ones are left out.
  co_return json{{"wikipedia", wiki}, {"whitehouse", wh}};
}

// --- passes -------------------------------------------------------------------------

awaitable<NewsEventsService::Reply> NewsEventsService::guarded(std::string service, std::string url, int64_t now) {
  Reply r;
  if (!may(service)) co_return r;
  bool own = false;
  const std::string host = host_of(url);
  for (const auto& [name, hosts] : service_hosts())
    if (name == service && std::find(hosts.begin(), hosts.end(), host) != hosts.end()) own = true;
  // Thrown and not returned as a reply, because a foreign host is an error in the calling code and
  // not a network condition. It is raised before anything is sent or stamped.
  if (!own) throw std::runtime_error(service + " may not fetch from " + host);
  {
    // Stamped before the request goes out, so a failed attempt also starts the refresh pause. The
    // passes later compare this stamp with their own time to learn whether they sent anything.
    std::lock_guard lock(mu_);
    (service == WIKI_SERVICE ? wiki_run_at_ : wh_run_at_) = now;
  }
  auto http = cfg_.http;
  // Captures copies of the function and the address, so the worker needs no access to the service.
  // Exceptions become a FAILURE reply and do not travel back to the pass.
  auto job = [http, url]() -> Reply {
    Reply out;
    try {
      out.result = http ? http(url, HTTP_TIMEOUT_S) : http_get(url, HTTP_TIMEOUT_S);
      out.kind = Reply::ANSWER;
    } catch (const std::exception& e) {
      out.kind = Reply::FAILURE;
      out.error = kind_of(e);
    }
    return out;
  };
  Reply got = co_await tasks::on_worker(*cfg_.pool, job);
  // The consent is asked again when the answer arrives: a withdrawal drops it.
  if (got.kind == Reply::ANSWER && !may(service)) co_return Reply{};
  co_return got;
}

awaitable<int> NewsEventsService::wiki_pass(int64_t now, int64_t start) {
  const std::string svc{WIKI_SERVICE};
  auto set_status = [this, &svc](std::string s) { set_source_status(svc, std::move(s)); };
  if (!may(svc)) {
    set_status(refusal(svc));
    co_return 0;
  }
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    // The first comparison matters when the clock has been set back: a stamp that lies in the
    // future would otherwise block passes until that time came round.
    if (wiki_run_at_ <= now && now - wiki_run_at_ < REFRESH_S * 1000) co_return 0;
    const int64_t today = day_number(utc_day(now));
    // Both ends are included, so today is part of the range even when the window starts today.
    for (int64_t d = day_number(utc_day(start)); d <= today; ++d) {
      const std::string day = utc_day(d * DAY_MS);
      auto it = wiki_days_.find(day);
      if (it == wiki_days_.end()) {
        due.push_back(day);
      } else if (!it->second->final &&
                 (today - d >= WIKI_FRESH_DAYS || now - it->second->fetched_at >= REFRESH_S * 1000)) {
        // A day that is not yet final is requested again when its record is old enough, or once
        // the day has reached the age at which its next record becomes final. Final days are left
        // alone.
        due.push_back(day);
      }
    }
  }
  int requests = 0;
  // Each batch is stored before the next is requested, so a failure ends the pass but keeps what
  // has arrived. If the batch size were 10, 23 due days would go out as 10, 10 and 3.
  for (size_t at = 0; at < due.size(); at += WIKI_BATCH) {
    const std::vector<std::string> chunk(due.begin() + static_cast<std::ptrdiff_t>(at),
                                         due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), at + WIKI_BATCH)));
    const Reply r = co_await guarded(svc, wiki_batch_url(chunk), now);
    // Possible even after the check at the top, because consent can be withdrawn while an earlier
    // batch is being fetched.
    if (r.kind == Reply::NOT_ALLOWED) {
      set_status(refusal(svc));
      break;
    }
    if (r.kind == Reply::FAILURE) {
      set_status("offline - " + r.error);
      break;
    }
    ++requests;
    if (r.result.status != 200) {
      set_status("offline - HTTP " + std::to_string(r.result.status));
      break;
    }
    auto got = co_await read_answer(*cfg_.pool, r.result.text,
                                    [](const std::string& body) { return parse_wiki_batch(body); });
    if (!got.error.empty()) {
      set_status("offline - " + got.error);
      break;
    }
    {
      // The lock covers only the merge and is released before the next co_await; a mutex held
      // across a suspension could block the event loop.
      std::lock_guard lock(mu_);
      const int64_t today = day_number(utc_day(now));
      for (const auto& day : chunk) {
        auto it = got.value.find(day);
        // A day that the answer does not mention is not recorded and stays due for a later pass.
        if (it == got.value.end()) continue;
        WikiDay rec;
        rec.fetched_at = now;
        rec.final = today - day_number(day) >= WIKI_FRESH_DAYS;
        // A day known to have no page is stored with an empty list, so it is not requested again
        // at once as an uncached day would be.
        rec.missing = !it->second.has_value();
        if (it->second) rec.items = std::move(*it->second);
        wiki_days_[day] = std::make_shared<const WikiDay>(std::move(rec));
      }
      wiki_fetched_at_ = now;
      wiki_status_ = "ok";
    }
  }
  bool sent = false;
  DayMap snapshot;
  int64_t fetched_at = 0, run_at = 0;
  {
    std::lock_guard lock(mu_);
    // Equal only if guarded() sent something in this pass: an older stamp with the same time would
    // have returned early. With nothing sent, there is nothing new to write.
    sent = wiki_run_at_ == now;
    if (sent) {
      // Done after failures too, so that the run stamp reaches the disk and the pause survives a
      // restart.
      prune(now);
      snapshot = wiki_days_;
      fetched_at = wiki_fetched_at_;
      run_at = wiki_run_at_;
    }
  }
  if (sent) {
    const std::string path = u8path::to_utf8(cfg_.data_dir / WIKI_CACHE_FILE);
    // Serialised on the worker from the shared day records: the loop only copies pointers.
    auto write = [snapshot, fetched_at, run_at, path] {
      json days = json::object();
      for (const auto& [day, rec] : snapshot) {
        json items = json::array();
        for (const auto& i : rec->items) items.push_back(wiki_item_json(i));
        days[day] = {{"fetchedAt", rec->fetched_at}, {"final", rec->final}, {"missing", rec->missing}, {"items", std::move(items)}};
      }
      return write_json_file(path, json{{"version", 1}, {"fetchedAt", fetched_at}, {"runAt", run_at}, {"days", std::move(days)}});
    };
    // Awaited while the pass lock is held, so two writes of this file cannot overlap.
    co_await tasks::on_worker(*cfg_.pool, write);
    // Computes the ranks ahead of time on the worker, so that payload_for mostly finds them in the
    // memo.
    auto warm = [this] {
      warm_scores();
      return true;
    };
    co_await tasks::on_worker(*cfg_.pool, warm);
  }
  co_return requests;
}

awaitable<int> NewsEventsService::wh_pass(int64_t now, int64_t start) {
  const std::string svc{WH_SERVICE};
  auto set_status = [this, &svc](std::string s) { set_source_status(svc, std::move(s)); };
  if (!may(svc)) {
    set_status(refusal(svc));
    co_return 0;
  }
  std::set<std::string> cached_before;
  int64_t covered = 0;
  {
    std::lock_guard lock(mu_);
    if (wh_run_at_ <= now && now - wh_run_at_ < REFRESH_S * 1000) co_return 0;
    // The ids from before this pass. Checking against the live map would not do, because the
    // entries of earlier pages are added to it along the way.
    for (const auto& [id, i] : wh_items_) cached_before.insert(id);
    covered = wh_covered_from_;
  }
  int requests = 0;
  bool joined = false, seen = false;
  int64_t oldest = 0;
  // Walks back through the feed page by page until the window is covered, known ground is reached
  // or the page limit stops it.
  for (int page = 1; page <= WH_MAX_PAGES; ++page) {
    const Reply r = co_await guarded(svc, wh_page_url(page), now);
    if (r.kind == Reply::NOT_ALLOWED) {
      set_status(refusal(svc));
      break;
    }
    if (r.kind == Reply::FAILURE) {
      set_status("offline - " + r.error);
      break;
    }
    ++requests;
    if (r.result.status != 200) {
      if (r.result.status == 404 && page > 1) break;  // the end of the feed
      set_status("offline - HTTP " + std::to_string(r.result.status));
      break;
    }
    auto got = co_await read_answer(*cfg_.pool, r.result.text, [](const std::string& body) { return parse_wh_feed(body); });
    if (!got.error.empty()) {
      set_status("offline - " + got.error);
      break;
    }
    // An empty page also ends the walk and leaves the status unchanged.
    if (got.value.empty()) break;
    {
      std::lock_guard lock(mu_);
      for (auto& i : got.value) {
        // Meeting a known entry means that the new pages connect with the cached stretch without a
        // gap.
        if (cached_before.count(i.id)) joined = true;
        oldest = seen ? std::min(oldest, i.ts) : i.ts;
        seen = true;
        wh_items_[i.id] = std::move(i);
      }
      // Only the first page sets these, as it shows that the feed can be reached; trouble on a
      // later page can still turn the status to offline.
      if (page == 1) {
        wh_fetched_at_ = now;
        wh_status_ = "ok";
      }
    }
    if (oldest <= start) break;
    // Older pages are not needed once the new entries join a cached stretch that already reaches
    // the start. With a start on day 10 and coverage from day 5, a first page back to day 18 with
    // a known entry is enough.
    if (joined && covered != 0 && covered <= start) break;
  }
  bool sent = false;
  std::shared_ptr<json> doc;
  {
    std::lock_guard lock(mu_);
    // Keeps the old coverage only if the stretches join. With coverage from day 5 and new entries
    // back to day 18, a join leaves 5; without one there may be a gap, so coverage begins at 18.
    if (seen) wh_covered_from_ = joined && covered != 0 ? std::min(covered, oldest) : oldest;
    sent = wh_run_at_ == now;
    if (sent) {
      prune(now);
      // These pointers refer into the map, so they are used only while the lock is held.
      std::vector<const WhiteHouseItem*> order;
      for (const auto& [id, i] : wh_items_) order.push_back(&i);
      // Newest first in the file; entries with equal times keep their order by id, which keeps the
      // output stable.
      std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->ts > b->ts; });
      json items = json::array();
      for (const auto* i : order) items.push_back(wh_item_json(*i));
      doc = std::make_shared<json>(json{{"version", 1},
                                        {"fetchedAt", wh_fetched_at_},
                                        {"runAt", wh_run_at_},
                                        {"coveredFrom", wh_covered_from_},
                                        {"items", std::move(items)}});
    }
  }
  if (sent) {
    const std::string path = u8path::to_utf8(cfg_.data_dir / WH_CACHE_FILE);
    // The document is complete by now and shared by pointer, so the worker can write it without
    // the lock.
    auto write = [doc, path] { return write_json_file(path, *doc); };
    co_await tasks::on_worker(*cfg_.pool, write);
  }
  co_return requests;
}

void NewsEventsService::set_source_status(std::string_view source, std::string text) {
  std::lock_guard lock(mu_);
  (source == WIKI_SERVICE ? wiki_status_ : wh_status_) = std::move(text);
}

// --- memos --------------------------------------------------------------------------

std::pair<int, int> NewsEventsService::rank_of(const WikiItem& item) {
  const std::string key = rank_key(item);
  {
    std::lock_guard lock(mu_);
    if (auto it = rank_memo_.find(key); it != rank_memo_.end()) return it->second;
  }
  // Scored without the lock, since matching is slow. Two threads may rank the same item at once,
  // which costs time but stores the same result.
  const auto rank = wiki_rank(item);
  std::lock_guard lock(mu_);
  // The memo is emptied as a whole and refills on demand. The test comes before the insert, so a
  // limit of 100 allows 101 entries.
  if (rank_memo_.size() > RANK_MEMO_MAX) rank_memo_.clear();
  rank_memo_[key] = rank;
  return rank;
}

void NewsEventsService::warm_scores() {
  DayMap days;
  {
    std::lock_guard lock(mu_);
    // Works on a copied map because rank_of takes the mutex itself. Only pointers are copied.
    days = wiki_days_;
  }
  for (const auto& [day, rec] : days)
    for (const auto& item : rec->items) rank_of(item);
}

size_t NewsEventsService::rank_memo_size() const {
  std::lock_guard lock(mu_);
  return rank_memo_.size();
}

std::vector<ArchiveRecord> NewsEventsService::archive() {
  const std::filesystem::path path = cfg_.data_dir / HISTORY_FILE;
  std::error_code ec;
  // Time and size are read before the contents. If the file changes during the load, the memo
  // carries the old stamp and the next call loads again. A missing file gives an empty list and
  // leaves the memo alone.
  const auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  {
    std::lock_guard lock(mu_);
    if (archive_memo_.valid && archive_memo_.mtime_ns == ns && archive_memo_.size == size) return archive_memo_.records;
  }
  auto records = load_archive(u8path::to_utf8(path));
  std::lock_guard lock(mu_);
  archive_memo_ = ArchiveMemo{true, ns, size, records};
  return records;
}

// --- answers ------------------------------------------------------------------------

std::string NewsEventsService::status(std::string_view source) const {
  std::lock_guard lock(mu_);
  return source == WIKI_SERVICE ? wiki_status_ : source == WH_SERVICE ? wh_status_ : std::string();
}
int64_t NewsEventsService::wiki_fetched_at() const {
  std::lock_guard lock(mu_);
  return wiki_fetched_at_;
}
int64_t NewsEventsService::wh_fetched_at() const {
  std::lock_guard lock(mu_);
  return wh_fetched_at_;
}
int64_t NewsEventsService::wh_covered_from() const {
  std::lock_guard lock(mu_);
  return wh_covered_from_;
}
int64_t NewsEventsService::run_at(std::string_view source) const {
  std::lock_guard lock(mu_);
  return source == WIKI_SERVICE ? wiki_run_at_ : source == WH_SERVICE ? wh_run_at_ : 0;
}
// Copies the day records in full, so the caller's map is independent of later passes.
std::map<std::string, WikiDay> NewsEventsService::wiki_days() const {
  std::lock_guard lock(mu_);
  std::map<std::string, WikiDay> out;
  for (const auto& [day, rec] : wiki_days_) out.emplace(day, *rec);
  return out;
}
std::map<std::string, WhiteHouseItem> NewsEventsService::wh_items() const {
  std::lock_guard lock(mu_);
  return wh_items_;
}

// Each value is read under its own lock, so a pass running meanwhile may show up in one field and
// not yet in another.
json NewsEventsService::state() const {
  json out = {{"running", running()}, {"demand", demand_active()}};
  out["wikipedia"] = {{"on", may(WIKI_SERVICE)}, {"status", status(WIKI_SERVICE)}, {"fetchedAt", wiki_fetched_at()}};
  out["whitehouse"] = {{"on", may(WH_SERVICE)}, {"status", status(WH_SERVICE)}, {"fetchedAt", wh_fetched_at()}};
  return out;
}

json NewsEventsService::payload_for(std::string_view root_in, int64_t from_ms, int64_t to_ms, const json& day_ranges,
                                    std::optional<int64_t> now_ms) {
  const std::string root = pyfmt::upper_ascii(root_in);
  const int64_t now = now_ms ? *now_ms : wall_now();
  // Zero stands for "not given" at both ends: the start falls back to the default window and the
  // end to now. Ends in the wrong order are swapped, not refused.
  int64_t from = from_ms != 0 ? from_ms : now - DEFAULT_WINDOW_DAYS * DAY_MS;
  int64_t to = to_ms != 0 ? to_ms : now;
  if (from > to) std::swap(from, to);
  const auto currencies = marker_currencies(root);

  const auto macros = macro_calendar::markers(from, to);
  std::vector<NewsMarker> all;
  for (const auto& m : macros) all.push_back(macro_marker(m));

  const bool cal_on = may(CALENDAR_SERVICE);
  bool archive_empty = true;
  if (cal_on) {
    const auto records = archive();
    archive_empty = records.empty();
    for (const auto& r : records) {
      if (r.ts < from || r.ts > to) continue;
      if (std::find(currencies.begin(), currencies.end(), r.currency) == currencies.end()) continue;
      // A US release that the macro calendar already marks would otherwise appear twice.
      if (r.currency == "USD" && macro_covers(macros, r.ts)) continue;
      all.push_back(calendar_marker(r));
    }
  }

  const bool wiki_on = may(WIKI_SERVICE), wh_on = may(WH_SERVICE);
  DayMap days;
  std::vector<WhiteHouseItem> entries;
  std::string wiki_status, wh_status;
  int64_t wiki_at = 0, wh_at = 0;
  bool wiki_empty = true, wh_empty = true;
  {
    std::lock_guard lock(mu_);
    // Wikipedia items have a date but no time, so a day touched by the window counts as a whole. A
    // window from 15:00 on 2026-03-02 to 09:00 on 2026-03-03 takes in both days.
    const std::string d0 = utc_day(from), d1 = utc_day(to);
    if (wiki_on)
      for (auto it = wiki_days_.lower_bound(d0); it != wiki_days_.end() && it->first <= d1; ++it) days.insert(*it);
    if (wh_on)
      for (const auto& [id, i] : wh_items_)
        if (i.ts >= from && i.ts <= to) entries.push_back(i);
    // Copied in the same locked block as the entries, so statuses and data belong together.
    // Ranking follows outside it, as rank_of locks again.
    wiki_status = wiki_status_;
    wh_status = wh_status_;
    wiki_at = wiki_fetched_at_;
    wh_at = wh_fetched_at_;
    wiki_empty = wiki_days_.empty();
    wh_empty = wh_items_.empty();
  }
  // An item below the reaction-day threshold can never be selected: no marker is
  // built for it (the answer is the same, the cost far lower).
  for (const auto& [day, rec] : days)
    for (const auto& item : rec->items) {
      const auto rank = rank_of(item);
      if (rank.first >= WIKI_REACT_MIN) all.push_back(wiki_marker(day, item, rank));
    }
  if (wh_on) {
    std::vector<NewsMarker> wh;
    for (const auto& i : entries) {
      const WhScore s = score_wh(i);
      wh.push_back(wh_marker(i, s, wh_rank(s.hits)));
    }
    // Merged before the selection, so entries published in the same minute compete as one marker.
    for (auto& m : merge_same_minute(wh)) all.push_back(std::move(m));
  }

  const auto selected = select_important(all, day_ranges);
  json events = json::array();
  bool wiki_selected = false;
  for (const auto& m : selected) {
    // The licence note below is added only if a Wikipedia item is really among the selected
    // markers.
    if (m.kind == "wiki") wiki_selected = true;
    events.push_back(to_json(m));
  }
  json notes = json::array();
  if (to > macro_calendar::et_to_utc_ms(macro_calendar::KNOWN_UNTIL, "23:59"))
    notes.push_back("scheduled US releases are known until " + std::string{macro_calendar::KNOWN_UNTIL});
  if (wiki_on && wiki_selected)
    notes.push_back("news items from Wikipedia 'Portal:Current events' (CC BY-SA 4.0) carry a date, not a time");

  // The order decides which reason wins: a refusal comes before an offline status, and that before
  // "loading". The prefix test relies on the passes beginning their failure texts with "offline".
  // An empty reason means that the source is in order.
  auto web_reason = [&](std::string_view svc, bool on, const std::string& st, bool empty) -> std::string {
    if (!on) return refusal(svc);
    if (st.rfind("offline", 0) == 0) return st;
    // Refers to the whole cache and not to the window: a quiet window with a filled cache gives no
    // reason.
    if (empty) return "loading";
    return "";
  };
  json sources = json::object();
  sources["macro"] = {{"on", true}, {"knownUntil", macro_calendar::KNOWN_UNTIL}};
  sources["calendar"] = {{"on", cal_on},
                         {"reason", !cal_on ? refusal(CALENDAR_SERVICE) : archive_empty ? "no archive yet" : ""}};
  sources["wikipedia"] = {{"on", wiki_on},
                          {"reason", web_reason(WIKI_SERVICE, wiki_on, wiki_status, wiki_empty)},
                          {"fetchedAt", wiki_on ? wiki_at : int64_t{0}}};
  sources["whitehouse"] = {{"on", wh_on},
                           {"reason", web_reason(WH_SERVICE, wh_on, wh_status, wh_empty)},
                           {"fetchedAt", wh_on ? wh_at : int64_t{0}}};
  return {{"ok", true}, {"root", root}, {"events", std::move(events)}, {"sources", std::move(sources)}, {"notes", std::move(notes)}};
}

}  // namespace qzv::news_events
