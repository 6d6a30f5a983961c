// The crypto feed: stream task, REST choke point, seeding, merges and the hourly
// refresh of the daily candles.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <thread>

#include "crypto/crypto_internal.hpp"
#include "platform/ws_client.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::crypto {

using detail::index_of;
using detail::logger;
using detail::upper_root;

namespace asio = boost::asio;

namespace {

// Steady time for the pacing and the consent interval, so that setting the system clock neither
// stretches nor skips a wait. Ban pauses use wall_now instead.
double mono_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Negative waits count as 0.
std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, s)));
}

// A setting read as a whole number: integers, numbers (cut towards zero),
// booleans and decimal texts; the fallback for anything else.
int64_t whole_setting(const config::Settings& s, std::string_view key, int64_t fallback) {
  const json v = s.get(key);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return fallback;
    // The clamp keeps the value inside the range of int64_t, where the cast is defined: 2.9 gives
    // 2, -2.9 gives -2 and 1e30 gives 9e18.
    return static_cast<int64_t>(std::clamp(std::trunc(d), -9e18, 9e18));
  }
  if (v.is_string()) {
    const std::string t = pyfmt::strip(v.get_ref<const std::string&>());
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // An empty text or a sign alone holds no digits and gives the fallback.
    if (i == t.size()) return fallback;
    int64_t n = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return fallback;
      // Once n has reached INT64_MAX / 10, further digits are dropped instead of overflowing. The
      // result is then no longer exact, but it stays far above the upper limits the callers clamp
      // to.
      if (n < INT64_MAX / 10) n = n * 10 + (t[i] - '0');
    }
    return neg ? -n : n;
  }
  return fallback;
}

}  // namespace

// ---------------------------------------------------------------------------

CryptoFeed::CryptoFeed(CryptoDeps deps)
    : d_(std::move(deps)),
      get_(d_.rest_get ? d_.rest_get : RestGet(&curl_get)),
      stream_tasks_(d_.loop),
      daily_tasks_(d_.loop),
      deep_tasks_(d_.loop),
      reseed_tasks_(d_.loop) {
  // Checked once here, because the methods dereference these three without asking again.
  if (!d_.hub || !d_.settings || !d_.pool) throw std::invalid_argument("the crypto feed needs its hub, settings and pool");
  for (auto& s : slots_) s = std::make_unique<PairSlot>();
  stream_handle_ = std::make_shared<StreamHandle>();
}

// Cancels and awaits nothing: it sets the flag, wakes a request waiting for its turn and closes
// the connection. The tasks have to be over by other means before the members go.
CryptoFeed::~CryptoFeed() {
  stop_ = true;
  pace_cv_.notify_all();
  stream_handle_->close();
}

// Consent fails closed: without a callback, or when the callback throws a standard exception, the
// answer is no.
bool CryptoFeed::allowed() const {
  if (!d_.allowed) return false;
  try {
    return d_.allowed();
  } catch (const std::exception&) {
    return false;
  }
}

double CryptoFeed::wall_now() const {
  if (d_.wall_s) return d_.wall_s();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Workers read the slot while the event loop may replace it. They take a copy of the pointer under
// the lock and keep using that one contract, comparing it with the slot again before they write
// old prints.
hub::StatePtr CryptoFeed::state_of(size_t index) const {
  std::lock_guard lk(states_mu_);
  return slots_[index]->state;
}

void CryptoFeed::set_state(size_t index, hub::StatePtr st) {
  std::lock_guard lk(states_mu_);
  slots_[index]->state = std::move(st);
}

// Worker jobs change the counters and the loaded flag in st->hist through this, so that the writes
// happen on the event loop.
void CryptoFeed::to_loop(std::function<void()> fn) const { asio::post(d_.loop, std::move(fn)); }

int64_t CryptoFeed::history_hours() const {
  // Text settings count too: "48" gives 48 hours, "500" is cut to 168. A value of 0 makes
  // seed_pair skip the minute candles but not the daily ones.
  return std::clamp<int64_t>(whole_setting(*d_.settings, "crypto_history_hours", HISTORY_HOURS_DEFAULT), 0,
                             HISTORY_HOURS_MAX);
}

int64_t CryptoFeed::print_hours() const {
  // A value of 0 switches the lookback off: requests are ignored and deep_status answers "off".
  return std::clamp<int64_t>(whole_setting(*d_.settings, "crypto_print_hours", PRINT_HOURS_DEFAULT), 0,
                             PRINT_HOURS_MAX);
}

int64_t CryptoFeed::print_max_requests() const {
  // The lower limit is 1, so an enabled lookback can send at least one request.
  return std::clamp<int64_t>(whole_setting(*d_.settings, "crypto_print_max_requests", PRINT_REQUESTS_DEFAULT), 1,
                             PRINT_REQUESTS_MAX);
}

double CryptoFeed::pause_until() const {
  std::lock_guard lk(ban_mu_);
  return ban_.pause_until;
}

int CryptoFeed::ban_code() const {
  std::lock_guard lk(ban_mu_);
  return ban_.code;
}

// Both sides are wall-clock seconds. With no ban entered pause_until is 0 and the answer is false.
bool CryptoFeed::ban_pause_runs() const { return wall_now() < pause_until(); }

std::optional<int64_t> CryptoFeed::first_agg_id(std::string_view root) const {
  auto i = index_of(upper_root(root));
  if (!i) return std::nullopt;
  // The slot holds 0 until a seeding or lookback page has been read, and again after
  // reseed_symbol; that is reported as no id.
  const int64_t v = slots_[*i]->first_agg_id.load();
  return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

// ---- start and stop ---------------------------------------------------------------

void CryptoFeed::start() {
  if (!allowed()) return;
  // Cleared before the tasks are spawned, since their loops test it first. seeded_ is left as it
  // is, so a restart after a completed seeding connects without seeding again.
  stop_ = false;
  if (stream_tasks_.running() == 0) stream_tasks_.spawn("crypto stream", [this] { return run(); });
  if (daily_tasks_.running() == 0) daily_tasks_.spawn("crypto daily refresh", [this] { return daily_loop(); });
  if (deep_tasks_.running() == 0) deep_tasks_.spawn("crypto deep prints", [this] { return deep_loop(); });
}

void CryptoFeed::halt() {
  // The flag goes first: whatever the following calls wake or cancel then finds it set and ends
  // instead of carrying on. A transfer under way sees it too, as request hands it to the REST
  // call.
  stop_ = true;
  pace_cv_.notify_all();
  stream_handle_->close();
  stream_tasks_.cancel_all();
  daily_tasks_.cancel_all();
  deep_tasks_.cancel_all();
  reseed_tasks_.cancel_all();
  connected_ = false;
}

Task<void> CryptoFeed::stop() {
  // halt only asks the tasks to end; the waits below make sure that none of them, reseeds
  // included, still uses the feed when this returns.
  halt();
  co_await stream_tasks_.wait_all();
  co_await daily_tasks_.wait_all();
  co_await deep_tasks_.wait_all();
  co_await reseed_tasks_.wait_all();
  connected_ = false;
}

// ---- stream -------------------------------------------------------------------------

void CryptoFeed::ensure_symbols() {
  for (size_t i = 0; i < PAIRS.size(); ++i) {
    hub::StatePtr st = d_.hub->ensure_symbol(crypto_symbol(PAIRS[i].root));
    // The slot is written only when the hub gave another contract, so an unchanged one does not
    // look reloaded to a running lookback.
    if (st && state_of(i) != st) set_state(i, st);
  }
}

bool CryptoFeed::handle(std::string_view stream, const json& data) {
  const size_t at = stream.find('@');
  // Splits a name such as "btcusdt@aggTrade" at the sign. Names of another form, other kinds and
  // unknown pairs are ignored, not counted as malformed.
  if (at == std::string_view::npos || at == 0 || !data.is_object()) return true;
  const std::string_view kind = stream.substr(at + 1);
  if (kind != "aggTrade" && kind != "bookTicker") return true;
  const Pair* pair = pair_of_stream(stream.substr(0, at));
  if (!pair) return true;
  const size_t index = *index_of(pair->root);

  // A message without a field it needs is skipped and counted: one bad message
  // must not drop the stream of all ten pairs.
  auto skip = [&](const char* why) {
    const int64_t n = ++malformed_;
    // Logs the first skipped message and then each hundredth, so that a lasting format change does
    // not flood the log.
    if (n == 1 || n % 100 == 0)
      logger()->info("crypto stream message of {} skipped ({}; {} so far)", std::string(stream), why, n);
    return false;
  };
  // Accepts a JSON number or a text that is a number from end to end; anything else counts as
  // missing, so the callers need a single check.
  auto num = [&](const char* key) -> std::optional<double> {
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    if (it->is_number()) {
      const double v = it->get<double>();
      return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (!it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };

  try {
    if (kind == "aggTrade") {
      auto p = num("p"), q = num("q"), t = num("T");
      auto m = data.find("m");
      if (!p || !q || !t || m == data.end() || !m->is_boolean()) return skip("a field is missing or unreadable");
      // The time arrives as a double, and casting one beyond the range of int64_t is undefined.
      if (!(std::abs(*t) < 9.0e18)) return skip("the trade time is out of range");
      hub::StatePtr st = d_.hub->ensure_symbol(crypto_symbol(pair->root));
      if (!st) return skip("no contract");
      // The hub may have replaced the contract since the last message. Updating the slot here is
      // what lets workers that hold the old one notice the reload.
      if (state_of(index) != st) set_state(index, st);
      // As in parse_agg_row, a true m means the aggressor sold, so live and fetched prints carry
      // the same sign.
      st->add_trade(static_cast<int64_t>(*t), *p, scale_qty(*q, pair->scale), m->get<bool>() ? -1 : 1);
    } else {
      auto b = num("b"), bq = num("B"), a = num("a"), aq = num("A");
      if (!b || !bq || !a || !aq) return skip("a field is missing or unreadable");
      hub::StatePtr st = d_.hub->ensure_symbol(crypto_symbol(pair->root));
      if (!st) return skip("no contract");
      if (state_of(index) != st) set_state(index, st);
      // No time is read from the quote message; it is stamped with the feed's wall clock in whole
      // milliseconds.
      st->add_quote(*b, *a, scale_qty(*bq, pair->scale), scale_qty(*aq, pair->scale),
                    static_cast<int64_t>(std::floor(wall_now() * 1000.0)));
    }
  } catch (const std::exception& e) {
    // An exception from the hub or the contract costs this one message; let through, it would end
    // stream_once and force a reconnect.
    return skip(e.what());
  }
  return true;
}

// Each round asks for consent, seeds if that is still due, streams until the connection ends and
// waits before the next round. Leaving the loop ends the task, and only start brings it back.
Task<void> CryptoFeed::run() {
  bool cancelled = false;
  while (!stop_ && !cancelled) {
    if (!allowed()) {
      logger()->info("crypto feed does not connect without consent to Binance");
      connected_ = false;
      break;
    }
    if (!seeded_) {
      ensure_symbols();
      auto job = [this] { return seed_history(); };
      const bool any = co_await detail::worker_job(*d_.pool, job);
      // False after a seeding that brought nothing or was cut short. The stream connects all the
      // same, and the seeding is tried again at the next reconnect or by daily_loop.
      seeded_ = any;
    }
    if (stop_) break;
    if (!allowed()) continue;  // the check above ends the task
    try {
      co_await stream_once();
    } catch (const boost::system::system_error& e) {
      // An aborted operation counts as a cancellation only while stopping; otherwise it is a
      // connection failure like others and leads to a reconnect.
      if (e.code() == boost::asio::error::operation_aborted && stop_)
        cancelled = true;
      else
        logger()->info("crypto stream failed: {} - reconnecting in {} s", e.what(), d_.reconnect_delay_s);
    } catch (const std::exception& e) {
      logger()->info("crypto stream failed: {} - reconnecting in {} s", e.what(), d_.reconnect_delay_s);
    }
    connected_ = false;
    if (stop_ || cancelled) break;
    if (!allowed()) continue;
    // The wait also follows a normal close by the exchange, so a server that keeps closing is not
    // hammered. A false result means the wait was cut off and ends the task.
    if (!co_await tasks::sleep_for(seconds(d_.reconnect_delay_s))) break;
  }
  connected_ = false;
}

Task<void> CryptoFeed::stream_once() {
  ws::StreamOptions opt;
  opt.ping_s = d_.stream_ping_s;
  opt.message_limit = STREAM_MESSAGE_LIMIT;
  opt.connect_timeout_s = REQUEST_TIMEOUT_S;
  const std::string url = d_.endpoints.stream + stream_path();
  std::shared_ptr<ws::StreamClient> client = co_await ws::connect_stream(d_.loop, url, opt);
  // Whatever ends this call (a close, a failure, a cancellation) ends the connection.
  struct Closer {
    // Closer holds its own references, so its destructor does not touch the feed, which may be
    // gone by the time the coroutine is torn down.
    std::shared_ptr<StreamHandle> handle;
    std::shared_ptr<ws::StreamClient> client;
    ~Closer() {
      handle->client.reset();
      client->close_now();
    }
  } closer{stream_handle_, client};
  stream_handle_->client = client;
  // Asked again because connecting takes time: a stop in that span found no client in the handle
  // to close, and consent may have been withdrawn. Returning here lets Closer end the connection.
  if (stop_ || !allowed()) co_return;
  connected_ = true;
  logger()->info("crypto stream connected: {} pairs", PAIRS.size());
  double last_check = mono_now();
  bool open = true;
  while (open && !stop_) {
    std::optional<std::string> msg = co_await client->read();
    // No message means the connection has ended; run then decides whether to connect again.
    if (!msg) break;
    const double now = mono_now();
    if (now - last_check >= d_.consent_recheck_s) {
      last_check = now;
      // The message that finds consent withdrawn is dropped: the loop ends before it is parsed or
      // applied.
      if (!allowed()) {
        logger()->info("crypto stream closed: no consent to Binance");
        open = false;
        continue;
      }
    }
    json doc = json_out::parse_or_discarded(*msg, false);
    if (doc.is_discarded() || !doc.is_object()) {
      const int64_t n = ++malformed_;
      if (n == 1 || n % 100 == 0) logger()->info("crypto stream message that is not a JSON object skipped ({} so far)", n);
      continue;
    }
    auto s = doc.find("stream");
    auto data = doc.find("data");
    // Objects without a stream name and data, such as replies that carry no market data, are
    // passed over without being counted.
    if (s == doc.end() || !s->is_string() || data == doc.end()) continue;
    handle(s->get_ref<const std::string&>(), *data);
  }
}

// ---- REST -----------------------------------------------------------------------------

bool CryptoFeed::wait_pacing() {
  std::unique_lock lk(pace_mu_);
  // Loops because a wake-up may come early or from halt: each round looks at the stop flag and
  // works out the remaining wait anew. False means stopping, and nothing may be sent.
  for (;;) {
    if (stop_) return false;
    const double wait = next_send_at_ - mono_now();
    if (wait <= 0) return true;
    pace_cv_.wait_for(lk, seconds(wait));
  }
}

json CryptoFeed::request(const std::string& path) {
  // Both questions come before the lock so that a caller who may not send fails at once and does
  // not queue behind a transfer of up to 15 s.
  if (stop_) throw FeedStopping();
  if (!allowed()) throw ConsentMissing();
  // Held until the answer is read, which keeps requests strictly one after another. The ban is
  // looked up only after this, so a thread that waited here sees one entered by the request before
  // it.
  std::lock_guard net(net_mu_);
  // Asked again: a thread that waited for the lock must not send after a withdrawal.
  if (!allowed()) throw ConsentMissing();
  if (stop_) throw FeedStopping();
  {
    // The ban lock is released again before the transfer, so that pause_until and ban_code, which
    // the event loop asks for, do not wait for the network.
    std::lock_guard lk(ban_mu_);
    if (wall_now() < ban_.pause_until)
      throw BinanceBanned(ban_.code, ban_.pause_until,
                          "Binance pause after HTTP " + std::to_string(ban_.code) + " still runs - nothing sent");
  }
  if (!wait_pacing()) throw FeedStopping();
  // Sets the next send time however the request ends, by return or by exception. It is declared
  // after the network lock and so destroyed before it, which means the next thread already finds
  // the pause in place.
  struct Pacer {
    CryptoFeed* f;
    ~Pacer() {
      std::lock_guard lk(f->pace_mu_);
      f->next_send_at_ = mono_now() + f->d_.print_pause_s;
    }
  } pacer{this};

  const RestAnswer answer = get_(d_.endpoints.rest + path, &stop_);
  // Ban answers first: no handler of network errors may swallow them.
  if (answer.status == 429 || answer.status == 418) {
    std::lock_guard lk(ban_mu_);
    // The ladder moves before the exception leaves, so each later request fails at the check above
    // without sending until the pause is over.
    const double pause = ban_.enter(answer.status, answer.retry_after, wall_now());
    logger()->warn("Binance answered HTTP {} ({}): no request for {} s (Retry-After {}, own step {} s)",
                   answer.status, answer.status == 418 ? "address banned" : "rate limit", pyfmt::float_repr(pause),
                   answer.retry_after ? *answer.retry_after : std::string("none"), pyfmt::float_repr(ban_.step_s));
    throw BinanceBanned(answer.status, ban_.pause_until,
                        "Binance answered HTTP " + std::to_string(answer.status) + " - paused for " +
                            pyfmt::float_repr(pause) + " s");
  }
  if (answer.status == 0) {
    // stop_ also aborts the transfer, and an abort gives status 0. Telling the two apart keeps a
    // shutdown from being logged as a network failure.
    if (stop_) throw FeedStopping();
    throw NetworkError(answer.network_error.empty() ? std::string("no answer") : answer.network_error);
  }
  // Only 2xx answers carry data; a redirect counts as an error as well.
  if (answer.status < 200 || answer.status >= 300)
    throw HttpStatusError(answer.status, "Binance answered HTTP " + std::to_string(answer.status));
  json doc = json_out::parse_or_discarded(answer.body, false);
  if (doc.is_discarded()) throw NetworkError("the answer is not JSON");
  return doc;
}

// Pages backwards from the newest candle. For 1440 minute candles the first request asks for 1000
// and the second for 440 that end just before the oldest of the first.
std::vector<hub::Candle> CryptoFeed::klines(std::string_view symbol, std::string_view interval, int wanted,
                                            int scale) {
  // Keyed by open time, which sorts the candles oldest first and removes duplicates, although the
  // pages arrive newest first.
  std::map<int64_t, hub::Candle> by_time;
  std::optional<int64_t> end_time;
  int got = 0;
  while (got < wanted) {
    const int limit = std::min(KLINES_MAX, wanted - got);
    json page;
    try {
      page = request(klines_path(symbol, interval, limit, end_time));
    } catch (const BinanceBanned&) {
      // Bans and stops leave the method and discard what was collected, so the callers cut their
      // work short; other failures keep the candles read so far.
      throw;
    } catch (const FeedStopping&) {
      throw;
    } catch (const std::exception& e) {
      logger()->info("candles {} {}: {} - keeping {} candles", std::string(symbol), std::string(interval), e.what(),
                     by_time.size());
      break;
    }
    if (!page.is_array() || page.empty()) break;
    int usable = 0;
    int64_t oldest = INT64_MAX;
    for (const auto& row : page) {
      auto c = parse_kline(row, scale);
      if (!c) continue;
      ++usable;
      oldest = std::min(oldest, c->ts);
      by_time[c->ts] = *c;  // a later row of one open time wins
    }
    // Without a readable row there is no time to page back from, and got would not grow, so the
    // loop could not end.
    if (usable == 0) break;
    got += usable;
    // A page shorter than asked for means that the exchange has no older candles. The page's own
    // size counts here, so unreadable rows do not look like the end.
    if (static_cast<int>(page.size()) < limit) break;
    // One millisecond before the oldest open time, so the next page does not bring that candle
    // again.
    end_time = oldest - 1;
  }
  std::vector<hub::Candle> out;
  out.reserve(by_time.size());
  for (auto& [ts, c] : by_time) out.push_back(c);
  return out;
}

// ---- seeding and merges -----------------------------------------------------------------

int64_t CryptoFeed::merge_old_prints(std::string_view root, const hub::StatePtr& st, std::vector<AggRow> rows) {
  auto index = index_of(upper_root(root));
  if (!index || !st) return 0;
  // seed_pair already holds this lock when it calls here, so the lock has to stay re-entrant.
  std::lock_guard pair_lock(slots_[*index]->lock);
  // Rows go into the arrays directly: the live prints' entry check applies to them too.
  const double tick = st->tick_size();
  // The quantity is checked in the clamped form in which it is stored below, as the print arrays
  // hold 32-bit quantities.
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [tick](const AggRow& r) {
                              return hub::refuse_print(r.ts, r.price, std::clamp<int64_t>(r.qty, 1, INT32_MAX), tick)
                                  .has_value();
                            }),
             rows.end());
  // The lookback collects newer pages first, while the arrays run from old to new. Rows of equal
  // time keep the order they came in.
  std::stable_sort(rows.begin(), rows.end(), [](const AggRow& a, const AggRow& b) { return a.ts < b.ts; });
  if (state_of(*index) != st) return 0;  // the contract was reloaded meanwhile
  int64_t merged = 0;
  {
    // Held from the snapshot to the rebuild, because the new arrays are made from that snapshot
    // and then replace the current ones.
    auto guard = st->merge_guard();
    const market::PrintSnapshot snap = st->prints();
    const market::PrintView held = snap.view();
    if (!held.empty()) {
      // Only rows older than the first held print may go in front, which keeps the time order and
      // adds no print twice. With the first held print at 1000, rows at 990, 1000 and 1010 leave
      // just the one at 990.
      const int64_t first = held.t[0];
      rows.erase(std::remove_if(rows.begin(), rows.end(), [first](const AggRow& r) { return r.ts >= first; }),
                 rows.end());
    }
    const int64_t cap = config::tunable_int(*d_.settings, "max_ticks_per_symbol", hub::DEFAULT_MAX_TICKS);
    if (cap > 0) {
      const int64_t room = cap - static_cast<int64_t>(held.size());
      if (room <= 0) return 0;
      // When space is short the newest rows stay, so no gap opens before the held prints: with a
      // cap of 100, 70 held and 50 rows, the oldest 20 rows go.
      if (static_cast<int64_t>(rows.size()) > room) rows.erase(rows.begin(), rows.end() - room);
    }
    if (rows.empty()) return 0;
    const size_t total = rows.size() + held.size();
    // Twice the size leaves space for live prints. With a cap the buffer need not exceed what the
    // cap and its cutting margins allow, but it keeps at least one free place.
    size_t capacity = std::max(hub::INITIAL_PRINT_CAPACITY, 2 * total);
    if (cap > 0)
      capacity = std::max({hub::INITIAL_PRINT_CAPACITY,
                           std::min(2 * total, static_cast<size_t>(cap + hub::CUT_BATCH + hub::CUT_OVERDUE + 1)),
                           total + 1});
    // A new buffer is filled and then swapped in, old rows first and the held prints after them;
    // the arrays in the snapshot are only read.
    auto arrays = std::make_shared<market::PrintBuffer>(capacity);
    for (const auto& r : rows)
      arrays->push(r.ts, r.price, static_cast<int32_t>(std::clamp<int64_t>(r.qty, 1, INT32_MAX)),
                   static_cast<int8_t>(r.side));
    for (size_t i = 0; i < held.size(); ++i) arrays->push(held.t[i], held.p[i], held.q[i], held.s[i]);
    st->swap_print_arrays(arrays);
    merged = static_cast<int64_t>(rows.size());
    st->refresh_big_threshold();
    st->rebuild();
  }
  // merged and st are captured by value, as this runs on the event loop after the method has
  // returned.
  to_loop([st, merged] { st->hist.tick_count += merged; });
  return merged;
}

bool CryptoFeed::seed_pair(std::string_view root_in) {
  const std::string root = upper_root(root_in);
  auto index = index_of(root);
  if (!index) return false;
  const Pair& pair = PAIRS[*index];
  hub::StatePtr st = state_of(*index);
  if (!st) return false;
  // Kept during the downloads too, so that a lookback merge cannot slip in between the checks
  // below and the seeding they decide on.
  std::lock_guard pair_lock(slots_[*index]->lock);
  auto candles = st->minute_hist();
  const bool has_candles = candles && !candles->empty();
  const bool has_prints = st->tick_count() > 0;
  // Nothing to fetch, but the loaded flag is still set for windows that wait for it. The answer is
  // false because nothing new came.
  if (has_candles && has_prints) {
    to_loop([st] { st->hist.loaded = true; });
    return false;
  }
  // Candles and prints are seeded separately: a pair that already has one of them gets only the
  // other, and a failure of one does not stop the other.
  if (!has_candles) {
    try {
      // One candle per minute: 24 hours make 1440 candles, and the maximum of 168 hours makes
      // 10080, read in eleven requests.
      const int64_t minutes = history_hours() * 60;
      if (minutes > 0) {
        auto rows = klines(pair.exchange_symbol, "1m", static_cast<int>(minutes), pair.scale);
        st->add_hist_bars("1m", rows);
        const int64_t n = static_cast<int64_t>(rows.size());
        // Counts the minute candles only; the daily ones are not part of bar_count.
        to_loop([st, n] { st->hist.bar_count = n; });
      }
      auto daily = klines(pair.exchange_symbol, "1d", DAILY_BARS, pair.scale);
      st->add_hist_bars("1d", daily);
    } catch (const BinanceBanned&) {
      throw;
    } catch (const FeedStopping&) {
      throw;
    } catch (const std::exception& e) {
      logger()->info("candles of {} not seeded: {}", crypto_symbol(root), e.what());
    }
  }
  if (!has_prints) {
    try {
      const json page = request(agg_trades_path(pair.exchange_symbol));
      std::vector<AggRow> rows;
      int64_t smallest = 0;
      if (page.is_array()) {
        for (const auto& r : page) {
          auto row = parse_agg_row(r, pair.scale);
          if (!row) continue;
          // The first readable row sets the smallest id, since the starting 0 would lie below real
          // ids and never be replaced.
          if (rows.empty() || row->id < smallest) smallest = row->id;
          rows.push_back(*row);
        }
      }
      // Hands the lookback its starting point. An id of 0 stands for unknown in the slot, so it is
      // not stored.
      if (!rows.empty() && smallest > 0) slots_[*index]->first_agg_id = smallest;
      // Posted before merge_old_prints posts its increment, so the count restarts at 0 and then
      // receives the merged rows.
      to_loop([st] { st->hist.tick_count = 0; });
      merge_old_prints(root, st, std::move(rows));
    } catch (const BinanceBanned&) {
      throw;
    } catch (const FeedStopping&) {
      throw;
    } catch (const std::exception& e) {
      logger()->info("prints of {} not seeded: {}", crypto_symbol(root), e.what());
    }
  }
  // Also done when the print merge returned early, so that candles added above are taken up
  // without any new prints.
  st->refresh_big_threshold();
  st->rebuild();
  // Marked loaded also when nothing arrived, so that no window waits for ever.
  to_loop([st] { st->hist.loaded = true; });
  auto now_candles = st->minute_hist();
  // Asks what the pair holds now, so it is also true when only one of the two was there before and
  // the fetch of the other failed.
  return (now_candles && !now_candles->empty()) || st->tick_count() > 0;
}

bool CryptoFeed::seed_history() {
  bool any = false;
  for (const auto& pair : PAIRS) {
    if (stop_) break;
    try {
      if (seed_pair(pair.root)) any = true;
    } catch (const BinanceBanned& e) {
      logger()->warn("crypto seeding stopped: {}", e.what());
      // False even if earlier pairs were seeded, so seeded_ stays unset and a later run covers the
      // rest. Pairs that already hold candles and prints return early there and cost no request.
      return false;
    } catch (const FeedStopping&) {
      // A stop answers with what was reached so far, unlike a ban.
      break;
    } catch (const std::exception& e) {
      logger()->info("seeding of {} failed: {} - it starts live only", crypto_symbol(pair.root), e.what());
    }
  }
  return any;
}

// ---- hourly refresh -------------------------------------------------------------------

void CryptoFeed::refresh_daily() {
  for (size_t i = 0; i < PAIRS.size() && !stop_; ++i) {
    hub::StatePtr st = state_of(i);
    // A pair whose contract was never created has nothing to refresh.
    if (!st) continue;
    try {
      auto rows = klines(PAIRS[i].exchange_symbol, "1d", DAILY_BARS, PAIRS[i].scale);
      // A failed fetch keeps the bars the pair has.
      if (!rows.empty()) st->add_hist_bars("1d", rows);
    } catch (const BinanceBanned& e) {
      logger()->warn("daily candle refresh skipped: {}", e.what());
      // The pause or the missing consent holds for the whole feed, so the remaining pairs would
      // fail in the same way.
      return;
    } catch (const FeedStopping&) {
      return;
    } catch (const std::exception& e) {
      logger()->info("daily candles of {} not refreshed: {}", crypto_symbol(PAIRS[i].root), e.what());
    }
  }
}

Task<void> CryptoFeed::daily_loop() {
  // Waits first, so the first refresh comes one period after the start, when the seeding has
  // normally fetched the daily candles already.
  while (co_await tasks::sleep_for(seconds(d_.daily_refresh_s)) && !stop_) {
    try {
      if (!seeded_) {
        // The only retry of a seeding cut short by a ban while the stream stays up.
        auto job = [this] { return seed_history(); };
        const bool any = co_await detail::worker_job(*d_.pool, job);
        // Only ever set to true here, so an empty result does not undo a seeding that run
        // completed in the meantime.
        if (any) seeded_ = true;
      } else {
        auto job = [this] { refresh_daily(); };
        co_await detail::worker_job(*d_.pool, job);
      }
    } catch (const std::exception& e) {
      // A failed round is logged and the loop goes on, so one error does not end the refresh for
      // the rest of the session.
      logger()->info("daily candle refresh failed: {}", e.what());
    }
  }
}

}  // namespace qzv::crypto
