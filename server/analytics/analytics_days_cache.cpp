// The days service: candle series per market in memory, tail refreshes, back-off,
// a pool of two fetch threads and the last eight finished answers.
#include "analytics/analytics_days_cache.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/core/demangle.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <thread>
#include <typeinfo>

#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_days {

namespace asio = boost::asio;

namespace {

// The body sits behind a shared pointer to const, so a kept answer and the replies built from it
// can share one string without copying it.
AnalyticsDays::Bytes bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

bool known_tf(std::string_view tf) {
  for (const Timeframe& t : TIMEFRAMES)
    if (t.name == tf) return true;
  return false;
}

// typeid on the reference gives the thrown type, not std::exception itself, and the namespaces are
// cut off: boost::system::system_error becomes system_error.
std::string type_name(const std::exception& e) {
  std::string name = boost::core::demangle(typeid(e).name());
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// The fetch pool: two named threads, one queue; jobs not begun at the end are
// dropped (their drop runs instead).

struct AnalyticsDays::Pool : tasks::WorkerPool {
  Pool() : WorkerPool({"analytics-0", "analytics-1"}) {}
};

// ---------------------------------------------------------------------------
// The per-market lock: awaited on the event loop, never blocking it.

class AnalyticsDays::Lock {
 public:
  bool held = false;
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
  // Clears held first, then wakes the longest waiter by cancelling its timer. The woken coroutine
  // tests held again in lock_for, because another request may have taken the lock before it
  // resumes.
  void release() {
    held = false;
    if (!waiters.empty()) waiters.front()->cancel();
  }
};

namespace {
// Releases the lock on whichever way the scope is left, early co_return and exceptions included.
// keep holds the lock object alive even if locks_ was cleared meanwhile.
struct Held {
  std::shared_ptr<void> keep;
  std::function<void()> release;
  ~Held() {
    if (release) release();
  }
};
}  // namespace

// Returns with held already set, so the caller owes one release(); get hands that duty to Held.
tasks::Task<std::shared_ptr<AnalyticsDays::Lock>> AnalyticsDays::lock_for(std::string root) {
  auto ex = co_await asio::this_coro::executor;
  const void* owner = &asio::query(ex, asio::execution::context);
  if (owner != locks_owner_) {
    // A call from another event loop starts a fresh table.
    locks_.clear();
    locks_owner_ = owner;
  }
  std::shared_ptr<Lock>& slot = locks_[root];
  if (!slot) slot = std::make_shared<Lock>();
  // An own copy of the pointer, because the slot may vanish from the table while this coroutine is
  // suspended below.
  std::shared_ptr<Lock> lock = slot;
  while (lock->held) {
    // A timer at the maximum time point serves as a signal: it does not expire by itself, and
    // release() ends the wait by cancelling it. redirect_error turns that cancellation into an
    // error code instead of an exception.
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    lock->waiters.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    lock->waiters.remove(timer);
  }
  lock->held = true;
  co_return lock;
}

// ---------------------------------------------------------------------------

struct AnalyticsDays::Refreshed {
  // Holds either error or all three series. full is also set when a tail refresh was asked for but
  // had to fall back to the whole history.
  Series daily, m15, m5;
  bool full = false;
  std::exception_ptr error;
};

AnalyticsDays::AnalyticsDays(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.fetch) {
    deps_.fetch = [](const std::string& symbol, const std::string& exchange, const std::string& interval,
                     int64_t count, double timeout_s, bool adjust) {
      return tvdata::fetch_ohlcv(symbol, exchange, interval, count, false, timeout_s, adjust);
    };
  }
}

// Jobs capture this, so their threads must be joined before the members go. stop() moves the
// current pool into retired_, and the list is swapped out so that the joins run without pool_mu_
// held.
AnalyticsDays::~AnalyticsDays() {
  stop();
  std::vector<std::shared_ptr<Pool>> all;
  {
    std::lock_guard lock(pool_mu_);
    all.swap(retired_);
  }
  // Running fetches end within their own time-outs; their threads are joined here.
  for (auto& p : all) p->join();
}

// Monotonic seconds, used for ages, back-off and eviction, so that a change of the system clock
// cannot stretch or shorten them. Times that go into answers come from wall_ms.
double AnalyticsDays::mono() const {
  if (deps_.mono) return deps_.mono();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t AnalyticsDays::wall_ms() const {
  if (deps_.wall_ms) return deps_.wall_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Created on first use, and again after stop(), which leaves pool_ empty.
std::shared_ptr<AnalyticsDays::Pool> AnalyticsDays::pool() {
  std::lock_guard lock(pool_mu_);
  if (!pool_) pool_ = std::make_shared<Pool>();
  return pool_;
}

void AnalyticsDays::stop() {
  // Raised before the pool is ended, so that a running job finds its generation outdated at its
  // next request.
  ++generation_;
  std::shared_ptr<Pool> p;
  {
    std::lock_guard lock(pool_mu_);
    p = std::move(pool_);
    pool_.reset();
    if (p) retired_.push_back(p);
  }
  // No wait for running fetches: they see the new generation before their next
  // request; queued ones are dropped at once.
  if (p) p->end();
}

// entries_ has no mutex here, unlike index_, so this belongs on the event loop that changes the
// table.
bool AnalyticsDays::has_entry(std::string_view root) const {
  return entries_.count(pyfmt::upper_ascii(root)) != 0;
}

int64_t AnalyticsDays::splice_from_ms(std::string_view root) const {
  auto it = entries_.find(pyfmt::upper_ascii(root));
  return it == entries_.end() ? 0 : it->second->splice_from;
}

// Copies two shared pointers under index_mu_, which lets tv_price_at read prices without touching
// entries_ or the market's lock.
void AnalyticsDays::publish(const std::string& root, const Entry& entry) {
  std::lock_guard lock(index_mu_);
  index_[root] = Published{entry.m5, entry.m15};
}

void AnalyticsDays::forget(const std::string& root) {
  std::lock_guard lock(index_mu_);
  index_.erase(root);
}

// Close of the candle that covers the moment, from the 5-minute series first and the 15-minute
// series as fallback. Empty when the market is not published or neither series covers the time.
std::optional<double> AnalyticsDays::tv_price_at(std::string_view root, int64_t ts_ms) const {
  Published p;
  {
    const std::string key = pyfmt::upper_ascii(root);
    std::lock_guard lock(index_mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    p = it->second;
  }
  // The series are immutable: bisected outside the lock.
  const int64_t t = pyfmt::floor_div(ts_ms, int64_t{1000});
  for (const auto& [s, len] : {std::pair{p.m5.get(), int64_t{300}}, std::pair{p.m15.get(), int64_t{900}}}) {
    if (!s || s->ts.empty()) continue;
    // The candle before the first one that starts after t is the candidate. With starts 600, 900,
    // 1200 and t = 1000 that is 900, which covers 900 to 1199. If 900 were the last start and t =
    // 1250, the length test fails and the 15-minute candle from 900, reaching to 1799, can answer.
    auto it = std::upper_bound(s->ts.begin(), s->ts.end(), t);
    if (it == s->ts.begin()) continue;
    const size_t i = static_cast<size_t>(it - s->ts.begin()) - 1;
    if (t < s->ts[i] + len && std::isfinite(s->close[i])) return s->close[i];
  }
  return std::nullopt;
}

// Joins a short fresh tail to the kept history. No value means the two cannot be joined and
// refresh must fetch the full history; an empty tail leaves the old series as it is.
std::optional<CandleSeries> AnalyticsDays::merge_tail(const CandleSeries* old, const CandleSeries& tail, double tick) {
  if (!old || old->size() == 0) return std::nullopt;
  if (tail.size() == 0) return *old;
  // At least one shared candle time or an overlap is required. Even a tail starting right after
  // the last old candle is turned down, as nothing could then be compared for a roll.
  if (tail.ts.front() > old->ts.back()) return std::nullopt;
  // Count of old candles kept; from there on the tail replaces them. Old starts 0, 300, 600, 900,
  // 1200 with a tail from 300 to 1500 give cut = 1 and finished = 3: the opens at 300 and 600 are
  // compared, and the result has 1 + 5 = 6 candles.
  const size_t cut = static_cast<size_t>(std::lower_bound(old->ts.begin(), old->ts.end(), tail.ts.front()) -
                                         old->ts.begin());
  // The last two old candles may have been unfinished. A moved open of a finished
  // candle is a contract roll: the feed shifted the whole adjusted history, and a
  // patchwork of both bases would look plausible and lie off by the roll gap.
  const size_t finished = old->size() >= 2 ? old->size() - 2 : 0;
  size_t j = 0;
  for (size_t i = cut; i < finished; ++i) {
    while (j < tail.size() && tail.ts[j] < old->ts[i]) ++j;
    // Half a tick absorbs rounding: with a tick of 0.25 a difference of 0.125 passes and 0.25 does
    // not. An old candle with no partner in the tail is not compared and drops out of the result.
    if (j < tail.size() && tail.ts[j] == old->ts[i] && std::fabs(tail.open[j] - old->open[i]) > tick / 2.0)
      return std::nullopt;
  }
  CandleSeries out;
  const size_t n = cut + tail.size();
  out.ts.reserve(n);
  out.open.reserve(n);
  out.high.reserve(n);
  out.low.reserve(n);
  out.close.reserve(n);
  out.volume.reserve(n);
  for (size_t i = 0; i < cut; ++i)
    out.push(old->ts[i], old->open[i], old->high[i], old->low[i], old->close[i], old->volume[i]);
  for (size_t i = 0; i < tail.size(); ++i)
    out.push(tail.ts[i], tail.open[i], tail.high[i], tail.low[i], tail.close[i], tail.volume[i]);
  return out;
}

// Turns a caught exception into the status and text for the client. Handlers are tried in order,
// so std::exception has to stay behind the specific types.
AnalyticsError AnalyticsDays::translate(const Spec& spec, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AnalyticsError& e) {
    return e;
  } catch (const tvdata::TradingViewUnreachable&) {
    return AnalyticsError(503, "tv_unreachable", std::string(TV_UNREACHABLE), spec.root);
  } catch (const tvdata::TradingViewError& e) {
    return AnalyticsError(502, "tv_rejected", "TradingView refused " + spec.tv() + " (" + e.what() + ")", spec.root);
  } catch (const std::exception& e) {
    return AnalyticsError(500, "internal", "analytics failed (" + type_name(e) + ")", spec.root);
  } catch (...) {
    return AnalyticsError(500, "internal", "analytics failed (unknown)", spec.root);
  }
}

// Runs the blocking requests on the pool while the coroutine waits on a timer. Failures come back
// in Refreshed::error, and the entry itself is left unchanged; get stores the result.
tasks::Task<AnalyticsDays::Refreshed> AnalyticsDays::refresh(const Spec& spec, int days, const Entry& entry,
                                                             bool full) {
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : timer(ex, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<Refreshed> result;
  };
  auto ex = co_await asio::this_coro::executor;
  // Shared with the job, which may finish after this coroutine's frame is gone.
  auto pending = std::make_shared<Pending>(ex);
  // Called on a pool thread, so it posts to the executor: the result and the timer are then
  // touched from the event loop and not from the fetch thread.
  auto deliver = [pending, ex](Refreshed r) {
    asio::post(ex, [pending, r = std::move(r)]() mutable {
      pending->result = std::move(r);
      pending->timer.cancel();
    });
  };
  const uint64_t gen = generation_.load();
  Fetch fetch = deps_.fetch;
  // Pointers to the immutable series are copied here, so the job does not read the entry from
  // another thread.
  const Series old_d = entry.daily, old_15 = entry.m15, old_5 = entry.m5;
  // A refetch keeps the greatest depth loaded so far: a request for 5 days on an entry with 20
  // loads 20 again.
  const int depth = std::max(days, entry.depth_days);
  Pool::Job job;
  job.run = [this, spec, gen, fetch, old_d, old_15, old_5, depth, full, deliver] {
    Refreshed r;
    try {
      auto get = [&](const char* interval, int64_t count) {
        // A stop since the refresh began ends it before the next request.
        if (generation_.load() != gen) throw AnalyticsError(503, "tv_unreachable", std::string(SHUTTING_DOWN), spec.root);
        return clean_series(fetch(spec.symbol, spec.exchange, interval, count, FETCH_TIMEOUT_S, spec.adjust));
      };
      bool done = false;
      // The first tail that cannot be merged skips the remaining tail requests. The results are
      // stored after all three merges succeed, so one refresh does not mix spliced and refetched
      // series.
      if (!full) {
        auto m5 = merge_tail(old_5.get(), get("5m", TAIL_BARS_5M), spec.tick);
        if (m5) {
          auto m15 = merge_tail(old_15.get(), get("15m", TAIL_BARS_15M), spec.tick);
          if (m15) {
            // The daily candles last: should the trading day change between two
            // requests, every intraday candle still finds its daily candle.
            auto d = merge_tail(old_d.get(), get("1d", TAIL_BARS_1D), spec.tick);
            if (d) {
              r.m5 = std::make_shared<const CandleSeries>(std::move(*m5));
              r.m15 = std::make_shared<const CandleSeries>(std::move(*m15));
              r.daily = std::make_shared<const CandleSeries>(std::move(*d));
              done = true;
            }
          }
        }
      }
      if (!done) {
        // Just the 5-minute depth follows the request; the 15-minute and daily series are fetched
        // for MAX_DAYS. That is why a deeper request later needs a full refresh.
        r.m5 = std::make_shared<const CandleSeries>(
            get("5m", std::min<int64_t>(tvdata::MAX_BARS, (depth + 3) * BARS_PER_DAY_5M)));
        r.m15 = std::make_shared<const CandleSeries>(
            get("15m", std::min<int64_t>(tvdata::MAX_BARS, (MAX_DAYS + 3) * BARS_PER_DAY_15M)));
        r.daily = std::make_shared<const CandleSeries>(get("1d", MAX_DAYS + 15));
        r.full = true;
      }
    } catch (...) {
      r = Refreshed{};
      r.error = std::current_exception();
    }
    deliver(std::move(r));
  };
  // Runs in place of run for a job that was not begun, so the waiting coroutine still gets a
  // result and does not hang.
  job.drop = [spec, deliver] {
    Refreshed r;
    r.error = std::make_exception_ptr(AnalyticsError(503, "tv_unreachable", std::string(SHUTTING_DOWN), spec.root));
    deliver(std::move(r));
  };
  pool()->submit(std::move(job));
  // If the result is already here, its cancel has been spent, and a wait started now would have
  // nothing to end it.
  if (!pending->result) {
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  while (!pending->result) {
    // A cancelled wait before the result arrived: wait again (the job always delivers).
    pending->timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(*pending->result);
}

// Checks the request, evicts idle markets, refreshes under the market's lock, then renders outside
// it. After a failed refresh the old candles are still served, with the error passed to render;
// without any candles the error itself is the answer.
tasks::Task<AnalyticsDays::Answer> AnalyticsDays::get(std::string root, int days, int64_t row_ticks, double va_pct,
                                                      std::string tf) {
  root = pyfmt::upper_ascii(root);
  if (!known_tf(tf)) co_return Answer{400, bytes_of(AnalyticsError(400, "bad_request", std::string(TF_ERROR), root).body())};
  Spec spec;
  try {
    spec = spec_for(root);
  } catch (const std::exception&) {
    co_return Answer{404, bytes_of(AnalyticsError(404, "unknown_root", "no Analytics data for '" + root + "'", root).body())};
  }
  // Taken before the lock is awaited, which lets queued requests share one refresh. If two arrive
  // at 100 and the first finishes at 103, the second computes an age of -3 and finds the data
  // fresh. A failure is shared the same way through fail_at.
  const double now = mono();
  // A market unasked for two hours goes when another market is requested.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first != root && now - it->second->used_at > EVICT_AFTER_S) {
      const std::string gone = it->first;
      // Kept answers and the published prices go together with the entry.
      answers_.erase(std::remove_if(answers_.begin(), answers_.end(),
                                    [&](const Kept& k) { return std::get<0>(k.key) == gone; }),
                     answers_.end());
      forget(gone);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }

  std::optional<AnalyticsError> stale;
  Series daily, m15, m5;
  int64_t fetched = 0, version = 0;
  std::shared_ptr<Entry> e;
  {
    std::shared_ptr<Lock> lock = co_await lock_for(root);
    Held held{lock, [lock] { lock->release(); }};
    std::shared_ptr<Entry>& slot = entries_[root];
    if (!slot) slot = std::make_shared<Entry>();
    // Own reference: while this request is suspended, another one may evict the entry from the
    // map.
    e = slot;
    e->used_at = now;
    const bool need_full = !e->daily || e->depth_days < days || now - e->full_at > HISTORY_TTL_S;
    const double limit = e->live ? LIVE_TTL_S : IDLE_TTL_S;
    const bool need = need_full || now - e->tail_at > limit;
    // Within the back-off no new request is sent; the remembered error stands in for the result.
    if (need && e->fail && now - e->fail_at < FAIL_BACKOFF_S) {
      stale = *e->fail;
    } else if (need) {
      Refreshed r = co_await refresh(spec, days, *e, need_full);
      if (r.error) {
        AnalyticsError err = translate(spec, r.error);
        log::get("qzv.analytics_days")->info("analytics {}: {}", root, err.message);
        e->fail = err;
        e->fail_at = mono();
        stale = std::move(err);
      } else {
        e->daily = r.daily;
        e->m15 = r.m15;
        e->m5 = r.m5;
        e->tail_at = mono();
        // Also true after a failed merge, so the history's age restarts then too. A spliced tail
        // renews tail_at alone.
        if (r.full) {
          e->full_at = e->tail_at;
          e->depth_days = std::max(days, e->depth_days);
        }
        e->fetched_ms = wall_ms();
        // The counter is shared by all markets, so an entry recreated after eviction does not get
        // an old version number again.
        e->version = ++versions_;
        e->fail.reset();
        publish(root, *e);
      }
    }
    if (!e->daily) {
      if (stale) co_return Answer{stale->status, bytes_of(stale->body())};
      co_return Answer{503, bytes_of(AnalyticsError(503, "tv_unreachable", "no data yet", root).body())};
    }
    // Snapshot taken under the lock. Rendering then works on immutable series, while another
    // request may already refresh the market.
    daily = e->daily;
    m15 = e->m15;
    m5 = e->m5;
    fetched = e->fetched_ms;
    version = e->version;
  }

  // The version is part of the key, so answers built before a refresh no longer match and age out
  // of the list.
  const Key key{root, days, row_ticks, va_pct, version, tf};
  // Answers built on a failed refresh are neither looked up nor kept, because their body depends
  // on the error as well as on the key.
  if (!stale) {
    for (const Kept& k : answers_)
      if (k.key == key) {
        e->splice_from = k.splice_from;
        co_return Answer{200, k.body};
      }
  }

  const int64_t now_s = pyfmt::floor_div(wall_ms(), int64_t{1000});
  // Captured by value, since it runs on a worker thread; the copied pointers keep the series alive
  // until render is done.
  auto build = [spec, daily, m15, m5, days, row_ticks, va_pct, now_s, fetched, stale, tf] {
    return render(spec, *daily, *m15, *m5, days, row_ticks, va_pct, now_s, fetched, stale ? &*stale : nullptr, tf);
  };
  Rendered r;
  std::optional<Answer> failed;
  try {
    r = co_await tasks::on_worker(*deps_.workers, build);
  } catch (const AnalyticsError& err) {
    failed = Answer{err.status, bytes_of(err.body())};
  } catch (const std::exception& err) {
    log::get("qzv.analytics_days")->error("analytics {}: payload failed ({}: {})", root, type_name(err), err.what());
    const AnalyticsError t = translate(spec, std::current_exception());
    failed = Answer{t.status, bytes_of(t.body())};
  }
  if (failed) co_return *failed;
  // Chooses between LIVE_TTL_S and IDLE_TTL_S for the next request's tail check.
  e->live = r.live;
  Bytes body = bytes_of(std::move(r.body));
  if (!stale) {
    // The oldest answer goes first by time of insertion; a hit does not move an answer back.
    answers_.push_back(Kept{key, body, r.splice_from});
    while (answers_.size() > PAYLOAD_CACHE) answers_.pop_front();
  }
  e->splice_from = r.splice_from;
  co_return Answer{200, body};
}

}  // namespace qzv::analytics_days
