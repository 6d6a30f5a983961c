// The AI level book: per account and market the newest marks and the alert
// settings, their storage, the once-a-second evaluation on the station's prints,
// the brakes on the alerts and the ring the windows and the phone read.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "analytics/ai_alerts.hpp"
#include "builder/engine/builder_node.hpp"
#include "core/user_key.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::ai_alerts {

namespace asio = boost::asio;

namespace {

// Keeps AI price marks and alert settings per account and market, and turns prints into alert
// events. An account is first read from the store on a worker; later changes go back as
// whole-record copies through a strand. A new mark list replaces the market's book, and each beat
// compares price with that book against trigger state held only in memory. What fires passes
// cooldown, a per-minute limit and a phone gap, then lands in the account's ring, from which
// pollers read by sequence number. One mutex guards the accounts, the load state and the sequence
// counter.
auto alog() { return log::get("qzv.ai_alerts"); }

// Distances in ticks compare with this tolerance.
constexpr double TOL = 0.000001;
// The cross detector's hysteresis falls short of four ticks by this much, so that
// a move of exactly four ticks counts.
constexpr double HYST_SLACK = 1e-9;
// Cooldown and phone-gap tables are pruned beyond four times the mark limit.
constexpr size_t PRUNE_FROM = 4 * MAX_MARKS;

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_zone(std::string_view kind) {
  return std::find(ZONE_KINDS.begin(), ZONE_KINDS.end(), kind) != ZONE_KINDS.end();
}

// An unlisted kind is returned as it came, so the result may view the caller's own string and must
// not outlive it.
std::string_view kind_name(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> names = {
      {"support_area", "support area"}, {"resistance_area", "resistance area"},
      {"balance_area", "balance area"}, {"target_area", "target area"},
      {"support", "support"},           {"resistance", "resistance"},
      {"magnet", "magnet"},             {"pivot", "pivot"},
      {"important_long", "long level"}, {"important_short", "short level"}};
  auto it = names.find(kind);
  return it == names.end() ? kind : it->second;
}

// Empty means the kind has no side of its own; tick() then takes the side from the direction of
// approach.
std::string_view fixed_side(std::string_view kind) {
  if (kind == "support_area" || kind == "support" || kind == "important_long") return "long";
  if (kind == "resistance_area" || kind == "resistance" || kind == "important_short") return "short";
  return {};
}

// The strict check of one settings key: empty when the value is acceptable.
std::string setting_error(const std::string& key, const json& value) {
  if (key == "closeTicks") {
    bool ok = value.is_number_integer();
    // An unsigned value beyond the int64 range would turn negative in the signed read below, so
    // the upper limit is tested unsigned first.
    if (ok && value.is_number_unsigned()) ok = value.get<uint64_t>() <= static_cast<uint64_t>(CLOSE_TICKS_MAX);
    if (ok) ok = value.get<int64_t>() >= CLOSE_TICKS_MIN && value.get<int64_t>() <= CLOSE_TICKS_MAX;
    if (ok) return {};
    return pyfmt::fill("closeTicks must be a whole number from %d to %d",
                       {pyfmt::int_repr(CLOSE_TICKS_MIN), pyfmt::int_repr(CLOSE_TICKS_MAX)});
  }
  if (key == "alerts" || key == "paint" || key == "phone") {
    if (!value.is_boolean()) return pyfmt::fill("%s must be true or false", {key});
    return {};
  }
  return pyfmt::fill("unknown setting '%s'", {pyfmt::cp_prefix(key, 40)});
}

// A span [lo, hi] against a zone, in ticks.
double zone_distance(double lo, double hi, double zlo, double zhi, double tick) {
  // Touching or overlapping spans give 0. With a zone of 100 to 102, a tick of 0.25 and a span of
  // 98.5 to 99, the gap is (100 - 99) / 0.25 = 4 ticks.
  if (hi < zlo) return (zlo - hi) / tick;
  if (lo > zhi) return (lo - zhi) / tick;
  return 0;
}

// A span [lo, hi] against a level, in ticks.
double level_distance(double lo, double hi, double level, double tick) {
  // A level inside the span counts as reached even if neither end lies on it; otherwise the nearer
  // end sets the distance.
  if (lo <= level && level <= hi) return 0;
  return std::min(std::fabs(lo - level), std::fabs(hi - level)) / tick;
}

// The close trigger on a distance: fires and disarms within the distance, re-arms
// only beyond it by REARM_TICKS.
bool close_step(bool& near, double d, int64_t close_ticks) {
  // Between the two limits the flag keeps its value, so a price hovering at the edge fires once.
  // With close_ticks 8, a distance of 8 fires and disarms; a return to 9 and back to 8 stays
  // silent unless 9 already reaches the re-arm distance.
  if (near) {
    if (d <= static_cast<double>(close_ticks) + TOL) {
      near = false;
      return true;
    }
  } else if (d >= static_cast<double>(close_ticks + REARM_TICKS) - TOL) {
    near = true;
  }
  return false;
}

// x carries the detector's state from call to call, so a call matters even when its result is
// ignored. Only a result holding the bool true is a cross; another alternative in the variant
// reads as no cross.
bool crossed(json& x, double price, double level, double hyst) {
  const auto r = builder::cross_step(x, price, level, hyst);
  const bool* b = std::get_if<bool>(&r.first);
  return b && *b;
}

// A detector that has no number under the key, or is still null, reads as 0.0, which tick() takes
// as no known side.
double num(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------
// State

namespace {

// Both flags start false, so a mark cannot fire through them until the price has been seen far
// enough away. None of this is stored.
struct MarkState {
  bool zarm = false;  // a zone's entry trigger is armed
  bool near = false;  // the close trigger is armed
  json x;             // a level's cross detector
};

// The running evaluation of one market: time and snapped price of the last beat plus the trigger
// state by mark key. Dropping it is always possible; the next beat seeds a new one without firing.
struct Track {
  std::string contract;
  int64_t at = 0;
  double last = 0;
  std::map<std::string, MarkState> marks;
};

// Times are in milliseconds and the book counts as expired from expires itself onward. rev is the
// change stamp and can run ahead of ts, because new_stamp() forces it upward.
struct MarkBook {
  int64_t ts = 0;
  int64_t expires = 0;
  json marks = json::array();
  json meta = json::object();
  int64_t rev = 0;
};

// A start of 0 means no window is open; deliver() opens one with the first event.
struct Rate {
  int64_t start = 0;
  int64_t count = 0;
  int64_t suppressed = 0;
};

// Only settings and books reach the store. Cooldowns, phone gaps, the ring and the rate window
// begin empty after a restart.
struct Account {
  std::string key;
  std::map<std::string, json> settings;  // root -> the keys that were set
  std::map<std::string, int64_t> srev;
  int64_t cleared = 0;
  std::map<std::string, MarkBook> books;
  std::map<std::string, Track> track;
  std::map<std::tuple<std::string, std::string, std::string>, int64_t> cool;
  std::map<std::pair<std::string, std::string>, int64_t> phone_at;
  std::deque<json> ring;
  int64_t newest = 0;
  Rate rate;
};

// Stored data passes the same checks as new input: bad settings keys, unreadable marks and unknown
// roots are dropped one by one, so the rest of the record still loads.
Account account_from(const std::string& key, const json& stored) {
  Account a;
  a.key = key;
  if (!stored.is_object()) return a;
  auto s = stored.find("settings");
  if (s != stored.end() && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) {
      const std::string root = read_root(it.key());
      if (root.empty() || !it.value().is_object()) continue;
      json kept = json::object();
      for (auto k = it.value().begin(); k != it.value().end(); ++k)
        if (setting_error(k.key(), k.value()).empty()) kept[k.key()] = k.value();
      a.settings[root] = std::move(kept);
    }
  }
  auto b = stored.find("books");
  if (b != stored.end() && b->is_object()) {
    for (auto it = b->begin(); it != b->end(); ++it) {
      const std::string root = read_root(it.key());
      const json& v = it.value();
      if (root.empty() || !v.is_object()) continue;
      MarkBook book;
      auto m = v.find("marks");
      if (m != v.end() && m->is_array()) {
        for (const json& raw : *m) {
          json c = _clean_mark(raw);
          if (c.is_null()) continue;
          book.marks.push_back(std::move(c));
          if (book.marks.size() >= MAX_MARKS) break;
        }
      }
      book.ts = read_whole(v.value("ts", json()), 0);
      // An expires of 0 leaves the book already expired, so its marks are neither shown nor
      // evaluated.
      book.expires = read_whole(v.value("expires", json()), 0);
      book.rev = read_whole(v.value("rev", json()), 0);
      book.meta = _clean_meta(v.value("meta", json()), root);
      a.books[root] = std::move(book);
    }
  }
  return a;
}

// Builds an independent copy, which lets save() hand it to another thread while the account goes
// on changing.
json stored_of(const Account& a) {
  json settings = json::object();
  for (const auto& [root, keys] : a.settings) settings[root] = keys;
  json books = json::object();
  for (const auto& [root, b] : a.books)
    books[root] = {{"ts", b.ts}, {"expires", b.expires}, {"marks", b.marks}, {"meta", b.meta}, {"rev", b.rev}};
  return {{"settings", std::move(settings)}, {"books", std::move(books)}};
}

// The stamp by which a poller notices that marks or settings changed. An expiry counts once it has
// passed, so a lapsed book moves the stamp without any write: with rev 1000 and expires 61000 the
// result is 1000 at 60999 and 61000 at 61000.
int64_t marks_ts(const Account& a, int64_t now) {
  int64_t t = std::max<int64_t>(0, a.cleared);
  for (const auto& kv : a.srev) t = std::max(t, kv.second);
  for (const auto& kv : a.books) {
    t = std::max(t, kv.second.rev);
    if (now >= kv.second.expires) t = std::max(t, kv.second.expires);
  }
  return t;
}

// Strictly above what marks_ts() reports now, even if the clock stands still or steps back: with a
// stamp of 5000 and a clock of 4990 the new one is 5001. Call it while the old book is still in
// the account, since that book's rev is part of the comparison.
int64_t new_stamp(const Account& a, int64_t now) { return std::max(now, marks_ts(a, now) + 1); }

// Only keys that were set are stored, so the others follow the defaults. A root without settings
// yields the plain defaults.
json merged_settings(const Account& a, const std::string& root) {
  json out = DEFAULT_SETTINGS();
  auto it = a.settings.find(root);
  if (it != a.settings.end())
    for (auto k = it->second.begin(); k != it->second.end(); ++k) out[k.key()] = k.value();
  return out;
}

// Two values that are not objects count as the same space, one against an object as different. A
// missing field compares as null.
bool same_space(const json& a, const json& b) {
  if (!a.is_object() || !b.is_object()) return a.is_object() == b.is_object();
  return a.value("symbol", json()) == b.value("symbol", json()) &&
         a.value("offsetTicks", json()) == b.value("offsetTicks", json());
}

}  // namespace

// mu guards accounts, loaded, pending and seq. deps, epoch and writer are set in the constructor
// and afterwards read without it.
struct AiLevelBook::State {
  struct Waiters {
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
  };
  Deps deps;
  int64_t epoch = 0;
  int64_t seq = 0;
  mutable std::recursive_mutex mu;
  std::map<std::string, Account> accounts;
  std::map<std::string, bool> loaded;  // key -> loaded (false: a read is pending)
  // Callers of ensure_loaded() that arrive while the first read of the same key is under way; the
  // entry exists only for the time of that read.
  std::map<std::string, std::shared_ptr<Waiters>> pending;
  std::optional<asio::strand<asio::thread_pool::executor_type>> writer;

  bool stored() const { return static_cast<bool>(deps.store.get); }

  int64_t now() const { return deps.clock_ms ? deps.clock_ms() : wall_ms(); }

  Account* find(const std::string& key) {
    auto it = accounts.find(key);
    return it == accounts.end() ? nullptr : &it->second;
  }

  // Without a store there is nothing to wait for, so each account counts as loaded from the start.
  bool is_loaded(const std::string& key) const {
    if (!stored()) return true;
    auto it = loaded.find(key);
    return it != loaded.end() && it->second;
  }

  // An exception from the store is logged and becomes nullopt, which both callers turn into an
  // empty stored value.
  std::optional<json> read(const std::string& key) const {
    try {
      return deps.store.get(std::string(KV_PREFIX) + key);
    } catch (const std::exception& e) {
      alog()->warn("{}: {}", READ_FAILED, e.what());
      return std::nullopt;
    }
  }

  // The account's record. Callers are meant to have awaited its load; one that
  // has not gets a blocking read here rather than a record that would later
  // overwrite the stored one.
  Account& need(const std::string& key) {
    // Map nodes do not move when other accounts are added, so the reference stays valid. The
    // caller must hold mu while using it.
    if (Account* a = find(key)) return *a;
    json stored_value;
    if (stored() && !is_loaded(key)) {
      alog()->debug("AI level book of an account used before its load");
      stored_value = read(key).value_or(json());
      if (!loaded.count(key)) loaded[key] = true;  // a pending read finds the record and keeps it
    }
    return accounts.emplace(key, account_from(key, stored_value)).first->second;
  }

  void save(const Account& a) {
    if (!stored() || !deps.store.set) return;
    // The record is copied here, under the caller's lock, and written later on the strand. Writes
    // therefore reach the store in the order of the saves, and a failed one is logged without
    // reaching the caller.
    auto write = [set = deps.store.set, k = std::string(KV_PREFIX) + a.key, copy = stored_of(a)] {
      try {
        set(k, copy);
      } catch (const std::exception& e) {
        alog()->warn("{}: {}", SAVE_FAILED, e.what());
      }
    };
    asio::post(*writer, std::move(write));
  }

  // ---- events -------------------------------------------------------------------

  void push(Account& a, json ev) {
    // The counter is shared by all accounts, so one account's numbers rise but may have gaps.
    ev["seq"] = ++seq;
    ev["epoch"] = epoch;
    a.ring.push_back(std::move(ev));
    while (a.ring.size() > RING_PER_USER) a.ring.pop_front();
    // Kept apart from the ring so that the position is known without looking at the events.
    a.newest = seq;
  }

  // Closes a rate window that has run out; the summary pushed, if any, joins out.
  void close_rate(Account& a, int64_t now, json& out) {
    if (a.rate.start == 0) return;
    const int64_t age = now - a.rate.start;
    // A negative age means the clock went back; the window is then closed too, instead of holding
    // alerts until the old time is reached again.
    if (age >= 0 && age < RATE_WINDOW_MS) return;
    const int64_t n = a.rate.suppressed;
    // The window is reset before the summary goes out, and the summary goes straight to push(), so
    // it neither uses up a place in the next window nor can be held back by the limit.
    a.rate = Rate{};
    if (n <= 0) return;
    json ev = json::object();
    // A placeholder; push() writes the real number.
    ev["seq"] = 0;
    ev["epoch"] = epoch;
    ev["ts"] = now;
    ev["root"] = "";
    ev["key"] = "";
    ev["kind"] = "summary";
    ev["trigger"] = "summary";
    ev["price"] = nullptr;
    ev["level"] = nullptr;
    ev["lo"] = nullptr;
    ev["hi"] = nullptr;
    ev["side"] = "";
    ev["voice"] = nullptr;
    ev["title"] = pyfmt::fill("AI levels: %d alert%s suppressed", {pyfmt::int_repr(n), n == 1 ? "" : "s"});
    ev["message"] = pyfmt::fill("More than %d AI level alerts within one minute - %d %s held back.",
                                {pyfmt::int_repr(EVENTS_PER_MINUTE), pyfmt::int_repr(n), n == 1 ? "was" : "were"});
    ev["phone"] = false;
    ev["system"] = true;
    push(a, ev);
    out.push_back(a.ring.back());
  }

  void deliver(Account& a, json ev, bool phone_on, int64_t now, json& out) {
    // Runs first so that the summary of a finished window gets a lower number than the event that
    // follows it, and so that this event is counted in a new window.
    close_rate(a, now, out);
    if (a.rate.start == 0) a.rate.start = now;
    // The first EVENTS_PER_MINUTE events of a window pass and the others are only counted. Three
    // beyond the limit leave suppressed at 3, and the summary says that 3 were held back.
    if (a.rate.count >= EVENTS_PER_MINUTE) {
      ++a.rate.suppressed;
      return;
    }
    ++a.rate.count;
    if (phone_on) {
      // The phone gap is per mark, not per trigger: a touch soon after an approach to the same
      // mark still enters the ring, but without the phone flag.
      const auto pk = std::pair{ev["root"].get<std::string>(), ev["key"].get<std::string>()};
      auto it = a.phone_at.find(pk);
      const bool gap = it != a.phone_at.end() && now - it->second >= 0 && now - it->second < PHONE_GAP_MS;
      if (!gap) {
        ev["phone"] = true;
        a.phone_at[pk] = now;
      }
    }
    push(a, std::move(ev));
    // The caller gets the copy from the ring, which already carries its sequence number.
    out.push_back(a.ring.back());
  }
};

// ---------------------------------------------------------------------------
// Construction and storage

AiLevelBook::AiLevelBook() : AiLevelBook(Deps{}) {}

AiLevelBook::AiLevelBook(Deps deps) : s_(std::make_unique<State>()) {
  s_->deps = std::move(deps);
  if (s_->stored()) {
    // Reads run on the pool and the write strand is built on it, so a store without a pool is
    // refused at construction.
    if (!s_->deps.pool) throw std::invalid_argument("AiLevelBook with a store needs the worker pool");
    s_->writer.emplace(asio::make_strand(s_->deps.pool->get_executor()));
  }
  // The start time serves as the epoch: sequence numbers begin again with each book, and a poller
  // holding another epoch learns that its position no longer applies.
  s_->epoch = s_->now();
}

// Defined here because the unique_ptr needs the complete State to destroy it.
AiLevelBook::~AiLevelBook() = default;

int64_t AiLevelBook::epoch() const { return s_->epoch; }
int64_t AiLevelBook::now_ms() const { return s_->now(); }

bool AiLevelBook::loaded(const std::string& user) const {
  std::lock_guard lock(s_->mu);
  return s_->is_loaded(user_key::user_key(user));
}

// The user is taken by value because the coroutine outlives the call that starts it. The book
// itself must outlive the coroutine, which keeps a bare pointer to the state.
tasks::Task<void> AiLevelBook::ensure_loaded(std::string user) {
  const std::string key = user_key::user_key(user);
  State* s = s_.get();
  {
    std::unique_lock lock(s->mu);
    if (s->is_loaded(key)) co_return;
    auto it = s->loaded.find(key);
    if (it != s->loaded.end()) {
      // A read is pending: wait for it.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
      timer->expires_at(asio::steady_timer::time_point::max());
      s->pending[key]->timers.push_back(timer);
      lock.unlock();
      // as_tuple hands back the error code of a cancelled wait as a value; otherwise the cancel
      // would throw here.
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The first caller marks the key as pending before the lock is released, so later callers wait
    // instead of starting a second read.
    s->loaded[key] = false;
    s->pending[key] = std::make_shared<State::Waiters>();
  }
  auto read = [s, key]() { return s->read(key); };
  // The lock is not held across the read, so other accounts stay usable while the store answers.
  std::optional<json> got = co_await tasks::on_worker(*s->deps.pool, std::move(read));
  std::shared_ptr<State::Waiters> waiters;
  {
    std::lock_guard lock(s->mu);
    // A record made meanwhile (a caller that did not wait) already holds what
    // the store had, and whatever changed since.
    if (!s->find(key)) s->accounts.emplace(key, account_from(key, got.value_or(json())));
    s->loaded[key] = true;
    waiters = std::move(s->pending[key]);
    s->pending.erase(key);
  }
  if (waiters)
    for (auto& t : waiters->timers) t->cancel();
}

void AiLevelBook::start_load(const std::string& user, const asio::any_io_executor& ex) {
  // Without an executor nothing is started and the account stays unloaded.
  if (loaded(user) || !ex) return;
  asio::co_spawn(ex, ensure_loaded(user), asio::detached);
}

tasks::Task<void> AiLevelBook::saved() {
  if (!s_->writer) co_return;
  // The strand runs its work in order, so this resumes after the saves queued before it have been
  // tried.
  co_await asio::post(*s_->writer, asio::use_awaitable);
}

json AiLevelBook::record(const std::string& user) {
  std::lock_guard lock(s_->mu);
  return stored_of(s_->need(user_key::user_key(user)));
}

// ---------------------------------------------------------------------------
// Settings and marks

json AiLevelBook::settings(const std::string& user, const std::string& root_in) {
  const std::string root = read_root(root_in);
  std::lock_guard lock(s_->mu);
  const Account& a = s_->need(user_key::user_key(user));
  return merged_settings(a, root);
}

json AiLevelBook::set_settings(const std::string& user, const std::string& root_in, const json& patch) {
  const std::string root = read_root(root_in);
  if (root.empty()) throw ValueError(std::string(ROOT_MISSING));
  if (!patch.is_object()) throw ValueError("settings must be an object");
  // The whole patch is checked before anything changes, so one bad key leaves all settings as they
  // were.
  for (auto it = patch.begin(); it != patch.end(); ++it)
    if (std::string err = setting_error(it.key(), it.value()); !err.empty()) throw ValueError(err);
  std::lock_guard lock(s_->mu);
  Account& a = s_->need(user_key::user_key(user));
  json& keys = a.settings[root];
  // A first access creates a null value, which has to become an object before keys are added. Keys
  // missing from the patch keep their earlier values.
  if (!keys.is_object()) keys = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) keys[it.key()] = it.value();
  a.srev[root] = new_stamp(a, s_->now());
  s_->save(a);
  return merged_settings(a, root);
}

json AiLevelBook::put(const std::string& user, const std::string& root_in, const json& marks, const json& meta_in,
                      std::optional<int64_t> now_ms) {
  const std::string root = read_root(root_in);
  if (root.empty()) throw ValueError(std::string(ROOT_MISSING));
  const int64_t now = now_ms ? *now_ms : s_->now();
  json kept = json::array();
  std::set<std::string> keys;
  if (marks.is_array()) {
    for (const json& raw : marks) {
      // The limit counts accepted marks only; unreadable and repeated ones take no place.
      if (kept.size() >= MAX_MARKS) break;
      json m = _clean_mark(raw);
      if (m.is_null()) continue;
      const std::string key = m["key"].get<std::string>();
      // The first mark with a key wins. Trigger state and cooldowns are looked up by key, so two
      // marks sharing one would share them.
      if (!keys.insert(key).second) continue;
      kept.push_back(std::move(m));
    }
  }
  json meta = _clean_meta(meta_in, root);
  // In seconds, hence the factor 1000 below. The minimum keeps a short interval from letting the
  // book lapse too soon.
  const int64_t life_s = std::max(TTL_INTERVALS * meta["interval"].get<int64_t>(), TTL_MIN_S);

  std::lock_guard lock(s_->mu);
  Account& a = s_->need(user_key::user_key(user));
  auto old = a.books.find(root);
  // Another symbol, offset or contract makes old prices incomparable, so the whole track goes.
  // Otherwise marks that stay on the list keep their trigger state, and sending the same list
  // again does not re-arm them.
  const bool fresh = old == a.books.end() || !same_space(old->second.meta["priceSpace"], meta["priceSpace"]) ||
                     old->second.meta["contract"] != meta["contract"];
  if (fresh) {
    a.track.erase(root);
  } else if (auto t = a.track.find(root); t != a.track.end()) {
    for (auto m = t->second.marks.begin(); m != t->second.marks.end();)
      m = keys.count(m->first) ? std::next(m) : t->second.marks.erase(m);
  }
  MarkBook book;
  book.ts = now;
  book.expires = now + life_s * 1000;
  book.marks = kept;
  book.meta = std::move(meta);
  // Taken before the old book is replaced, so that the stamp rises above the old rev.
  book.rev = new_stamp(a, now);
  a.books[root] = std::move(book);
  s_->save(a);
  return kept;
}

json AiLevelBook::marks(const std::string& user, const std::string& root_in, std::optional<int64_t> now_ms,
                        const std::optional<std::string>& contract) {
  const std::string root = read_root(root_in);
  const int64_t now = now_ms ? *now_ms : s_->now();
  std::lock_guard lock(s_->mu);
  const Account& a = s_->need(user_key::user_key(user));
  json out = json::object();
  out["ts"] = 0;
  out["paint"] = merged_settings(a, root)["paint"];
  out["marks"] = json::array();
  out["expires"] = 0;
  auto it = root.empty() ? a.books.end() : a.books.find(root);
  if (it == a.books.end()) return out;
  const MarkBook& b = it->second;
  out["ts"] = b.ts;
  out["expires"] = b.expires;
  const std::string own = str(b.meta, "contract");
  // The contract filter applies only when both the caller and the book name one. On a mismatch or
  // after expiry the marks are left out, but ts and expires are still reported.
  const bool other = contract && !own.empty() && own != *contract;
  if (now < b.expires && !other) out["marks"] = b.marks;
  return out;
}

int64_t AiLevelBook::clear(const std::string& user, const std::string& root_in, std::optional<int64_t> now_ms) {
  const std::string root = read_root(root_in);
  if (root.empty()) return 0;
  const int64_t now = now_ms ? *now_ms : s_->now();
  std::lock_guard lock(s_->mu);
  Account& a = s_->need(user_key::user_key(user));
  // The trigger state and the brakes go even when there is no book, so marks put later start
  // without old cooldowns.
  a.track.erase(root);
  std::erase_if(a.cool, [&](const auto& kv) { return std::get<0>(kv.first) == root; });
  std::erase_if(a.phone_at, [&](const auto& kv) { return kv.first.first == root; });
  auto it = a.books.find(root);
  if (it == a.books.end()) return 0;
  // An expired book is removed and the change saved as well, but its marks count as 0 in the
  // result.
  const int64_t live = now < it->second.expires ? static_cast<int64_t>(it->second.marks.size()) : 0;
  // Must come before the erase, while the book's rev still counts: with a rev of 5001 and a clock
  // of 4995 the stamp becomes 5002.
  a.cleared = new_stamp(a, now);
  a.books.erase(it);
  s_->save(a);
  return live;
}

// ---------------------------------------------------------------------------
// The beat of one market

json AiLevelBook::tick(const std::string& user, const std::string& root_in, const TickArgs& args) {
  json out = json::array();
  const std::string root = read_root(root_in);
  const int64_t now = args.now_ms ? *args.now_ms : s_->now();
  const std::optional<double> last = args.last ? read_positive(*args.last) : std::nullopt;
  const std::optional<double> tick = args.tick_size ? read_positive(*args.tick_size) : std::nullopt;
  std::lock_guard lock(s_->mu);
  const std::string key = user_key::user_key(user);
  // The beat skips an account that is not loaded yet, since need() would block on the store.
  if (!s_->is_loaded(key)) return out;
  Account& a = s_->need(key);
  // Placed before the early returns so that a due summary also goes out when there is no book or
  // no valid price.
  s_->close_rate(a, now, out);

  auto bit = a.books.find(root);
  if (root.empty() || bit == a.books.end() || !last || !tick) return out;
  const MarkBook& book = bit->second;
  if (now >= book.expires || book.marks.empty() || str(book.meta, "contract") != args.contract) {
    a.track.erase(root);
    return out;
  }

  const double t = *tick;
  const int dec = tick_decimals(t);
  const double px = snap(*last, t);
  double lo = args.lo ? read_positive(*args.lo).value_or(px) : px;
  double hi = args.hi ? read_positive(*args.hi).value_or(px) : px;
  // A missing bound falls back to px, and the span is widened to include px: with px 100 and a lo
  // of 101, lo becomes 100.
  lo = std::min(lo, px);
  hi = std::max(hi, px);

  // A new contract, a clock that went back or too long a pause starts a fresh track. It has no
  // marks, so this beat only seeds their state and a jump across the pause raises no alert.
  auto tr = a.track.find(root);
  if (tr == a.track.end() || tr->second.contract != args.contract || now < tr->second.at ||
      now - tr->second.at > GAP_RESET_MS) {
    Track fresh;
    fresh.contract = args.contract;
    fresh.at = now;
    fresh.last = px;
    tr = a.track.insert_or_assign(root, std::move(fresh)).first;
  }
  Track& track = tr->second;
  // Read before it is overwritten; the zone test below needs the price of the previous beat.
  const double prev = track.last;
  track.at = now;
  track.last = px;

  const json settings = merged_settings(a, root);
  const int64_t close_ticks = settings["closeTicks"].get<int64_t>();
  // In price units: with HYST_TICKS at four and a tick of 0.25 it is just under 1.0.
  const double hyst = (static_cast<double>(HYST_TICKS) - HYST_SLACK) * t;

  struct Fired {
    // Points into the book's marks, which stay unchanged while the lock is held in this call.
    const json* mark;
    std::string trigger;
    int from;
    double d;
  };
  std::vector<Fired> fired;
  for (const json& m : book.marks) {
    const std::string mkey = m["key"].get<std::string>();
    const std::string kind = m["kind"].get<std::string>();
    const bool zone = is_zone(kind);
    const double p = m["price"].get<double>();
    const double zlo = m["lo"].get<double>(), zhi = m["hi"].get<double>();
    auto ms = track.marks.find(mkey);
    if (ms == track.marks.end()) {
      // The first sight of a mark only sets its state, from px alone. A price already inside the
      // zone or within the close distance leaves that trigger disarmed, so a new mark does not
      // fire at once.
      MarkState st;
      if (zone) {
        const double d = zone_distance(px, px, zlo, zhi, t);
        st.zarm = d > TOL;
        st.near = d > static_cast<double>(close_ticks) + TOL;
      } else {
        builder::cross_step(st.x, px, p, hyst);
        st.near = std::fabs(px - p) / t > static_cast<double>(close_ticks) + TOL;
      }
      track.marks.emplace(mkey, std::move(st));
      continue;
    }
    MarkState& st = ms->second;
    if (zone) {
      const double d = zone_distance(lo, hi, zlo, zhi, t);
      const int from = prev > zhi ? 1 : (prev < zlo ? -1 : 0);
      // Catches a jump over the whole zone between two beats. With a zone of 100 to 101, a
      // previous price of 101.5 and a span of just 99.5, the distance is 2 ticks at a tick of
      // 0.25, yet it counts as a touch.
      const bool through = (prev > zhi && px < zlo) || (prev < zlo && px > zhi);
      bool touch = false;
      if (st.zarm && (d <= TOL || through)) {
        touch = true;
        st.zarm = false;
      } else if (!st.zarm && d >= static_cast<double>(REARM_TICKS) - TOL) {
        st.zarm = true;
      }
      // Runs on a touch as well, so that the close trigger disarms and no approach to the same
      // zone follows a beat later. The touch takes precedence when both fire.
      const bool close = close_step(st.near, d, close_ticks);
      if (touch) fired.push_back({&m, "touch", from, d});
      else if (close && d > TOL) fired.push_back({&m, "close", from, d});
    } else {
      // The side is read before the detector is fed below, as feeding it may change the side. At 0
      // the present price decides.
      const double dd = num(st.x, "d");
      const int from = dd > 0 ? 1 : dd < 0 ? -1 : (px > p ? 1 : px < p ? -1 : 0);
      // The far end of the span is fed before px, so a dip through the level that has already come
      // back is also shown to the detector.
      bool touch = false;
      if (dd > 0 && lo <= p && lo < px) touch = crossed(st.x, lo, p, hyst);
      else if (dd < 0 && hi >= p && hi > px) touch = crossed(st.x, hi, p, hyst);
      // Called even if touch is already true: the detector has to end the beat on the current
      // price.
      if (crossed(st.x, px, p, hyst)) touch = true;
      const double d = level_distance(lo, hi, p, t);
      const bool close = close_step(st.near, d, close_ticks);
      if (touch) fired.push_back({&m, "touch", from, d});
      else if (close) fired.push_back({&m, "close", from, d});
    }
  }

  // The triggers above have already moved on, so switching alerts on later does not release those
  // missed meanwhile.
  if (settings["alerts"] == true) {
    const bool phone_on = settings["phone"] == true;
    for (const Fired& f : fired) {
      const json& m = *f.mark;
      const std::string mkey = m["key"].get<std::string>();
      const std::string kind = m["kind"].get<std::string>();
      const auto ck = std::tuple{root, mkey, f.trigger};
      auto c = a.cool.find(ck);
      // Cooldown is kept per trigger, so an approach does not silence the touch that follows. A
      // stamp from the future, after the clock went back, does not block.
      if (c != a.cool.end() && now - c->second >= 0 && now - c->second < COOLDOWN_MS) continue;
      // Set before delivery, so an alert held back by the rate limit starts its cooldown too.
      a.cool[ck] = now;
      std::string side(fixed_side(kind));
      // For kinds without a fixed side, coming from above means long and from below short: a pivot
      // at 100 reached from 101 is long. The mark's own side is used only when no direction is
      // known.
      if (side.empty()) side = f.from > 0 ? "long" : f.from < 0 ? "short" : m["side"].get<std::string>();
      json voice = m["voice"];
      // The voice of these kinds follows the side just worked out, not the mark, and is null when
      // there is none.
      if (kind == "magnet" || kind == "pivot")
        voice = side == "long" ? json("importantLevelLong") : side == "short" ? json("importantLevelShort") : json();
      const std::string place = is_zone(kind) ? price_text(m["lo"].get<double>(), dec) + "-" +
                                                    price_text(m["hi"].get<double>(), dec)
                                              : price_text(m["price"].get<double>(), dec);
      std::string message;
      if (f.trigger == "touch") {
        message = "touching " + place;
      } else {
        const int64_t n = pyfmt::round_int(f.d);
        message = "approaching " + place + " (" + pyfmt::int_repr(n) + " tick" + (n == 1 ? "" : "s") + ")";
      }
      json ev = json::object();
      ev["seq"] = 0;
      ev["epoch"] = s_->epoch;
      ev["ts"] = now;
      ev["root"] = root;
      ev["key"] = mkey;
      ev["kind"] = kind;
      ev["trigger"] = f.trigger;
      ev["price"] = px;
      ev["level"] = m["price"];
      ev["lo"] = m["lo"];
      ev["hi"] = m["hi"];
      ev["side"] = side;
      ev["voice"] = voice;
      ev["title"] = "AI level: " + root + " " + std::string(kind_name(kind));
      ev["message"] = message;
      ev["phone"] = false;
      s_->deliver(a, std::move(ev), phone_on, now, out);
    }
  }

  // Entries past their period no longer hold anything back, so dropping them changes no alert. The
  // size check spares most beats the scan.
  if (a.cool.size() > PRUNE_FROM || a.phone_at.size() > PRUNE_FROM) {
    std::erase_if(a.cool, [&](const auto& kv) { return now - kv.second >= COOLDOWN_MS; });
    std::erase_if(a.phone_at, [&](const auto& kv) { return now - kv.second >= PHONE_GAP_MS; });
  }
  return out;
}

json AiLevelBook::flush(const std::string& user, std::optional<int64_t> now_ms) {
  json out = json::array();
  const int64_t now = now_ms ? *now_ms : s_->now();
  std::lock_guard lock(s_->mu);
  // Lets a summary out when no further beat arrives. It uses find(), so an account that is not in
  // memory is neither created nor read.
  if (Account* a = s_->find(user_key::user_key(user))) s_->close_rate(*a, now, out);
  return out;
}

// ---------------------------------------------------------------------------
// Polls

json AiLevelBook::events(const std::string& user, const json& since_in, const json& epoch_in, const json& limit_in) {
  const int64_t since = read_whole(since_in, -1);
  const int64_t ep = read_whole(epoch_in, -1);
  const int64_t limit = std::clamp<int64_t>(read_whole(limit_in, EVENTS_LIMIT), 1, EVENTS_LIMIT_MAX);
  // The ring is copied under the lock, and the answer is built from the copy after its release.
  std::deque<json> ring;
  int64_t newest = 0;
  {
    std::lock_guard lock(s_->mu);
    if (const Account* a = s_->find(user_key::user_key(user))) {
      ring = a->ring;
      newest = a->newest;
    }
  }
  json out = json::object();
  out["epoch"] = s_->epoch;
  out["seq"] = newest;
  out["events"] = json::array();
  out["more"] = false;
  // A poller without a position, or with one from another epoch, gets no events, only the current
  // epoch and seq to start from.
  if (ep != s_->epoch || since < 0) return out;
  for (const json& ev : ring) {
    if (ev["seq"].get<int64_t>() <= since) continue;
    // Events go out oldest first. With numbers 5, 9 and 12, since 4 and limit 2, the answer is 5
    // and 9 with more set; asking again from 9, the last one received, yields 12.
    if (static_cast<int64_t>(out["events"].size()) >= limit) {
      out["more"] = true;
      break;
    }
    out["events"].push_back(ev);
  }
  return out;
}

json AiLevelBook::phone_events(const std::string& user, const json& since_in, const json& limit_in) {
  const int64_t since = read_whole(since_in, 0);
  const int64_t limit = std::clamp<int64_t>(read_whole(limit_in, PHONE_LIMIT), 1, PHONE_LIMIT_MAX);
  std::deque<json> ring;
  {
    std::lock_guard lock(s_->mu);
    if (const Account* a = s_->find(user_key::user_key(user))) ring = a->ring;
  }
  // The pointers refer to the local copy of the ring, which lives until the answer is built.
  std::vector<const json*> picked;
  for (const json& ev : ring) {
    if (ev.value("phone", false) != true) continue;
    // One parameter serves two meanings by size: from SINCE_TS_FROM upward it is a time compared
    // with ts, below that a sequence number. At 0 nothing is filtered.
    if (since >= SINCE_TS_FROM) {
      if (ev["ts"].get<int64_t>() <= since) continue;
    } else if (since > 0 && ev["seq"].get<int64_t>() <= since) {
      continue;
    }
    picked.push_back(&ev);
  }
  json out = json::array();
  // Here the newest events win, unlike in events(): with 5 picked and limit 3 it starts at index 2
  // and returns the last three, still oldest first.
  const size_t from = picked.size() > static_cast<size_t>(limit) ? picked.size() - static_cast<size_t>(limit) : 0;
  for (size_t i = from; i < picked.size(); ++i) out.push_back(*picked[i]);
  return out;
}

json AiLevelBook::status(const std::string& user, std::optional<int64_t> now_ms) {
  const int64_t now = now_ms ? *now_ms : s_->now();
  const std::string key = user_key::user_key(user);
  {
    std::lock_guard lock(s_->mu);
    if (s_->is_loaded(key)) {
      const Account& a = s_->need(key);
      return {{"epoch", s_->epoch}, {"seq", a.newest}, {"marksTs", marks_ts(a, now)}};
    }
  }
  // Null tells the caller to ask again; the load goes on in the background, so the poll never
  // waits for the store.
  start_load(user, s_->deps.loop);
  return nullptr;
}

}  // namespace qzv::ai_alerts
