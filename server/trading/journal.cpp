// The trading journal: records, pictures, the index, notes, excursions and figures.
#include "trading/journal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/fsutil.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"
#include "platform/u8path.hpp"
#include "trading/trading.hpp"

namespace qzv::journal {

namespace fs = std::filesystem;

namespace {

// The eight bytes that open a PNG file. None of them is zero, so the view built from the literal
// keeps its full length.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr int64_t DAY_MS = 86400000;
// 9999-12-31 23:59:59 UTC; every zone's offset lies within two days of it.
constexpr int64_t LAST_UTC_SECOND = 253402300799;
// Added to the last UTC second to get a time that lies past year 9999 in local time too;
// last_stamp() needs such an upper bound for its search.
constexpr int64_t ZONE_SLACK_S = 2 * 86400;

// Looks up a key without throwing: a non-object or a missing key gives a shared null. The result
// is a reference into obj or to that static value, so obj has to outlive it.
const json& member(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Gives a value for finite numbers alone. Strings, booleans, null and infinities give none, so
// callers can add a default with value_or().
std::optional<double> finite(const json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

json opt(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

int64_t whole_or(const json& v, int64_t fallback) { return whole_of(v).value_or(fallback); }

// A time field of a request: none when absent or null, else a whole number
// within the stamp range, or a refusal.
std::optional<int64_t> stamp_of(const json& req, const char* key) {
  const json& v = member(req, key);
  // Null counts as absent, so callers can put their own default in with value_or().
  if (v.is_null()) return std::nullopt;
  // A fraction is cut off and not refused: 1000.9 is taken as 1000.
  const std::optional<int64_t> t = whole_of(v);
  if (!t || !stamp_in_range(*t)) throw JournalError(whole_number_text(key));
  return t;
}

// A missing key and a value of another type both read as empty text, so the callers need one test
// for "not there".
std::string text(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Adding 0.0 turns a negative zero into a plain one, so that "-0.0" does not get into the records.
double r2(double v) { return pyfmt::round_to(v, 2) + 0.0; }

// Lower case only; an id with capital hex digits is therefore not a valid id.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The two platforms take the arguments in opposite order and report failure differently. The
// result is false when the time cannot be converted.
bool local_tm(std::time_t secs, std::tm& tm) {
#ifdef _WIN32
  return localtime_s(&tm, &secs) == 0;
#else
  return localtime_r(&secs, &tm) != nullptr;
#endif
}

std::string local_compact(int64_t ms) {
  // Floor division keeps stamps before 1970 in the right second: -1 ms belongs to second -1, not
  // to second 0.
  const std::time_t secs = static_cast<std::time_t>(pyfmt::floor_div(ms, int64_t{1000}));
  std::tm tm{};
  local_tm(secs, tm);
  char buf[32];
  // Eight digits, a hyphen and six digits: new_id() builds its ids from this form, valid_id()
  // checks for it, and local_day() takes the first eight characters.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string local_day(int64_t ms) { return local_compact(ms).substr(0, 8); }

// Cuts the symbol at the first blank, so "NQ 09-26" gives "NQ". Without a blank, find_first_of
// returns npos and substr keeps the whole text.
std::string upper_root(const std::string& symbol) {
  const size_t sp = symbol.find_first_of(" \t");
  return pyfmt::upper_ascii(symbol.substr(0, sp));
}

// A trade without a picture stores an empty image name, so an empty text counts as no picture.
bool has_picture(const json& moment) { return moment.is_object() && !text(moment, "image").empty(); }

// One record file as read from the folder.
struct Loaded {
  // missing means there is no file, damaged that it cannot be read as a JSON object, and foreign
  // that the record inside carries another id. rec is filled for ok alone.
  enum Kind { missing, damaged, foreign, ok } kind = missing;
  json rec;
  Damage damage;
};

// Reads one file and turns failures of reading and parsing into a kind instead of an exception, so
// that one bad file does not stop load_index() from reading the others.
Loaded load_file(const fs::path& dir, const std::string& stem) {
  const fs::path path = dir / u8path::from_utf8(stem + ".json");
  Loaded out;
  std::error_code ec;
  // Taken before the read, so a damage report has the size even when reading fails.
  const auto size = fs::file_size(path, ec);
  out.damage.file = stem + ".json";
  out.damage.size = ec ? 0 : size;
  std::string error;
  auto bytes = fsutil::read_file(path, &error);
  if (!bytes) {
    // A failed read has two causes: the file is not there, which is no damage, or it exists and
    // cannot be read.
    if (!fs::exists(path, ec)) return out;
    out.kind = Loaded::damaged;
    out.damage.error = error;
    return out;
  }
  try {
    json rec = json_out::parse(*bytes);
    if (!rec.is_object()) {
      out.kind = Loaded::damaged;
      out.damage.error = std::string("the file holds a JSON ") + rec.type_name() + ", not a record";
      return out;
    }
    // A record under another record's name (a copy) is foreign here.
    if (text(rec, "id") != stem) {
      out.kind = Loaded::foreign;
      return out;
    }
    out.kind = Loaded::ok;
    out.rec = std::move(rec);
  } catch (const std::exception& e) {
    out.kind = Loaded::damaged;
    out.damage.error = e.what();
  }
  return out;
}

// When a file was last seen: files that did not index are read again only
// after they changed.
std::pair<uintmax_t, fs::file_time_type> stamp_of_file(const fs::path& p) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p, ec);
  const auto mtime = fs::last_write_time(p, ec);
  // On an error the pair falls back to zero and the default time, a value that can still be
  // compared.
  return {ec ? 0 : size, ec ? fs::file_time_type{} : mtime};
}

}  // namespace

// Turns a JSON number into a whole one by cutting off the fraction: 12.9 gives 12 and -12.9 gives
// -12. What is no number or does not fit gives none.
std::optional<int64_t> whole_of(const json& v) {
  // Tested first, because is_number_integer() is also true for unsigned values, and reading one
  // above the signed maximum as int64_t would wrap to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // The bound lies just below 2^63, about 9.22e18, so the cast stays within what int64_t can hold.
  if (auto d = finite(v); d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
  return std::nullopt;
}

int64_t last_stamp() {
  // The last second whose local year is at most 9999; a time the platform cannot
  // place counts as beyond it.
  auto fits = [](int64_t secs) {
    // tm_year counts from 1900, hence the addition.
    std::tm tm{};
    return local_tm(static_cast<std::time_t>(secs), tm) && tm.tm_year + 1900 <= 9999;
  };
  // Binary search with a fixed rule: lo is a second that fits and hi one that does not. The range
  // halves in each step until the two are neighbours, about 38 steps, and lo is then the last
  // second that fits.
  int64_t lo = 0, hi = LAST_UTC_SECOND + ZONE_SLACK_S;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  // The last second counts in full, up to its final millisecond.
  return lo * 1000 + 999;
}

// The upper limit depends on the local zone, because local_compact() has to write the year with
// four digits for the ids to keep their length.
bool stamp_in_range(int64_t ms) { return ms >= 0 && ms <= last_stamp(); }

std::string whole_number_text(std::string_view field) { return std::string(field) + " has to be a whole number"; }

// Accepts "J", eight digits, a hyphen, six digits, a hyphen and 4 to 12 lower-case hex digits.
// Separators and dots cannot occur, so an accepted id names a file directly in the journal folder.
// The digits are not checked to be a real date.
bool valid_id(std::string_view id) {
  // The length is tested first, so that the fixed positions 9 and 16 exist when they are read.
  if (id.size() < 21 || id.size() > 29 || id[0] != 'J' || id[9] != '-' || id[16] != '-') return false;
  for (size_t i = 1; i < 9; ++i)
    if (!is_digit(id[i])) return false;
  for (size_t i = 10; i < 16; ++i)
    if (!is_digit(id[i])) return false;
  for (size_t i = 17; i < id.size(); ++i)
    if (!is_hex(id[i])) return false;
  return true;
}

// Takes bare base64 or a data URL and returns the decoded bytes when they start like a PNG and are
// within the size limit. Every failure gives the same empty result.
std::optional<std::string> decode_image(std::string_view raw) {
  // body is a view into this string, so t has to stay unchanged until the decoding is done.
  std::string t = pyfmt::strip(raw);
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  if (body.starts_with("data:")) {
    // Up to the first comma stands the header of the data URL. It has to mention base64, because
    // the rest is decoded as such.
    const size_t comma = body.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    if (body.substr(0, comma).find("base64") == std::string_view::npos) return std::nullopt;
    body = body.substr(comma + 1);
  }
  auto bytes = crypto::base64_decode(body);
  if (!bytes || !bytes->starts_with(PNG_SIGNATURE) || bytes->size() > MAX_IMAGE_BYTES) return std::nullopt;
  return bytes;
}

// ---- excursions and figures ------------------------------------------------------------------

json excursions(std::span<const int64_t> ts, std::span<const double> px, int64_t entry_ts, int64_t exit_ts,
                const std::string& side, int64_t qty, double entry_px, double point_value, double tick_size,
                const json& fills) {
  json out = json::object();
  // These keys are present as null from the start, so an early return still hands out a record
  // that says "unknown" rather than zero.
  for (const char* k : {"maxProfit", "maxProfitPts", "maxProfitTs", "maxDrawdown", "maxDrawdownPts", "maxDrawdownTs"})
    out[k] = nullptr;
  out["ticks"] = 0;
  const size_t n = std::min(ts.size(), px.size());
  // Prices that start after the entry may have missed the extreme, so no figure is given instead
  // of one that is too small. The negated comparison also catches a NaN entry price.
  if (!(entry_px > 0) || n == 0 || exit_ts < entry_ts || ts[0] > entry_ts) return out;
  // ts has to be sorted ascending. The two searches take in the ticks at both ends: for stamps 10,
  // 20, 20, 30 with entry and exit at 20, from is 1 and to is 3.
  const size_t from = static_cast<size_t>(std::lower_bound(ts.begin(), ts.begin() + n, entry_ts) - ts.begin());
  const size_t to = static_cast<size_t>(std::upper_bound(ts.begin(), ts.begin() + n, exit_ts) - ts.begin());
  if (from >= to) return out;
  // Keeps the divisions below away from zero; without a tick size the tick figures equal the
  // points.
  const double tick = tick_size > 0 ? tick_size : 1.0;
  const bool is_long = side == "long";
  struct Leg {
    int64_t t;
    // Signed quantity: positive for a buy, negative for a sell.
    int64_t q;
    double p;
  };
  std::vector<Leg> legs;
  if (fills.is_array())
    for (const json& f : fills) {
      const int64_t q = whole_or(member(f, "qty"), 0);
      const double p = finite(member(f, "price")).value_or(0.0);
      // A fill without a positive quantity and price would distort the average price, so it is
      // skipped.
      if (q <= 0 || !(p > 0)) continue;
      const bool buy = pyfmt::lower_ascii(text(f, "side")) == "buy";
      legs.push_back({whole_or(member(f, "ts"), 0), buy ? q : -q, p});
    }
  // A stable sort, so fills with the same stamp keep the order in which they were given.
  std::stable_sort(legs.begin(), legs.end(), [](const Leg& a, const Leg& b) { return a.t < b.t; });
  out["ticks"] = static_cast<int64_t>(to - from);
  // Without fills, or without a money value per point, the entry price and the full quantity stand
  // in for the replay. With a point value of 0 the money figures come out as 0, while points and
  // ticks still hold.
  if (legs.empty() || !(point_value > 0)) {
    size_t hi = from, lo = from;
    for (size_t i = from; i < to; ++i) {
      // Strict comparisons keep the first tick at each extreme, so the time is the earliest one.
      if (px[i] > px[hi]) hi = i;
      if (px[i] < px[lo]) lo = i;
    }
    // A price that did not move in favour gives 0 and not a negative profit. Example: long 2 from
    // 100 with a point value of 20, a high of 103 and a low of 99 gives a profit of 3 * 40 = 120
    // and a drawdown of -1 * 40 = -40.
    const double fav = std::max(0.0, is_long ? px[hi] - entry_px : entry_px - px[lo]);
    const double adv = std::max(0.0, is_long ? entry_px - px[lo] : px[hi] - entry_px);
    const double scale = static_cast<double>(qty) * point_value;
    out["maxProfit"] = r2(fav * scale);
    out["maxProfitPts"] = pyfmt::round_to(fav, 4) + 0.0;
    out["maxProfitTicks"] = pyfmt::round_to(fav / tick, 1) + 0.0;
    out["maxProfitTs"] = ts[is_long ? hi : lo];
    // The drawdown is stored as a negative amount, the profit as a positive one.
    out["maxDrawdown"] = r2(-adv * scale);
    out["maxDrawdownPts"] = pyfmt::round_to(-adv, 4) + 0.0;
    out["maxDrawdownTicks"] = pyfmt::round_to(-adv / tick, 1) + 0.0;
    out["maxDrawdownTs"] = ts[is_long ? lo : hi];
    return out;
  }
  // State of the replay: the signed open position, its average price and the result already locked
  // in. best and worst start at 0, the result at entry, so a trade that was not in profit at any
  // tick keeps best at 0 without a time.
  int64_t pos = 0;
  double avg = 0, realised = 0, best = 0, worst = 0;
  std::optional<int64_t> best_ts, worst_ts;
  size_t next = 0;
  bool done = false;  // flat again: later legs are ignored
  for (size_t i = from; i < to; ++i) {
    // All fills up to and including the stamp of this tick are applied before it is valued, so a
    // tick in the same millisecond as a fill sees the new position.
    while (!done && next < legs.size() && legs[next].t <= ts[i]) {
      const Leg& l = legs[next++];
      if (pos == 0 || (pos > 0) == (l.q > 0)) {
        const double a = static_cast<double>(std::llabs(pos)), b = static_cast<double>(std::llabs(l.q));
        // Average weighted by quantity: 1 at 100 and 1 more at 102 give 101.
        avg = (avg * a + l.p * b) / (a + b);
        pos += l.q;
      } else {
        // Closes no more than is open. If a fill is larger than the position, as with a sell of 3
        // against a long of 2, the surplus is dropped and the trade ends flat instead of turning
        // round.
        const int64_t closing = std::min(std::llabs(l.q), std::llabs(pos));
        const double dir = pos > 0 ? 1.0 : -1.0;
        // dir turns the sign for a short: sold at 100 and bought back at 98 gives (98 - 100) * -1
        // = 2 points of profit.
        realised += (l.p - avg) * static_cast<double>(closing) * dir * point_value;
        pos += pos > 0 ? -closing : closing;
        if (pos == 0) done = true;
      }
    }
    // Locked-in part plus the open part at this tick's price. The sign of pos covers both
    // directions, and before the first fill the sum is 0.
    const double result = realised + (px[i] - avg) * static_cast<double>(pos) * point_value;
    if (result > best) {
      best = result;
      best_ts = ts[i];
    }
    if (result < worst) {
      worst = result;
      worst_ts = ts[i];
    }
  }
  out["maxProfit"] = r2(best);
  out["maxProfitTs"] = best_ts ? json(*best_ts) : json(nullptr);
  out["maxDrawdown"] = r2(worst);
  out["maxDrawdownTs"] = worst_ts ? json(*worst_ts) : json(nullptr);
  // Points can be worked back from money while there are at most two fills, normally one in and
  // one out. With scaling in or out there is no single size to divide by, so the point and tick
  // figures are null.
  const bool plain = legs.size() <= 2 && qty > 0;
  // A best result of 120 with 2 contracts at 20 per point is 120 / 40 = 3 points, or 12 ticks of
  // 0.25.
  const double per = static_cast<double>(qty) * point_value;
  out["maxProfitPts"] = plain ? json(pyfmt::round_to(best / per, 4) + 0.0) : json(nullptr);
  out["maxProfitTicks"] = plain ? json(pyfmt::round_to(best / per / tick, 1) + 0.0) : json(nullptr);
  out["maxDrawdownPts"] = plain ? json(pyfmt::round_to(worst / per, 4) + 0.0) : json(nullptr);
  out["maxDrawdownTicks"] = plain ? json(pyfmt::round_to(worst / per / tick, 1) + 0.0) : json(nullptr);
  return out;
}

// Combines three sources into the figures of one trade: the result of the round, the excursions
// from ticks, and the highest and lowest result seen while it was open. Ticks come first, the seen
// values fill in, and the final result widens either limit if it lies outside.
json figures(const json& round, const json& exc, std::optional<double> peak, std::optional<double> trough) {
  const double pnl = finite(member(round, "pnl")).value_or(0.0);
  const std::optional<double> fee_given = finite(member(round, "commission"));
  const double fee = fee_given.value_or(0.0);
  // A net that was sent wins over the computed one. A missing commission counts as 0 in the sum
  // but is written as null below, so that "unknown" stays visible.
  const double net = finite(member(round, "pnlNet")).value_or(pnl - fee);
  const json& p = member(round, "priced");
  // A trade counts as priced unless the field is exactly false; older or partial records without
  // it are treated as priced.
  const bool priced = !(p.is_boolean() && !p.get<bool>());

  std::optional<double> best;
  json best_pts = nullptr, best_ticks = nullptr, best_ts = nullptr;
  std::string source;
  if (priced && finite(member(exc, "maxProfit"))) {
    best = finite(member(exc, "maxProfit"));
    source = "ticks";
    best_pts = member(exc, "maxProfitPts");
    best_ticks = member(exc, "maxProfitTicks");
    best_ts = member(exc, "maxProfitTs");
  } else if (peak) {
    // The best result is at least 0, since the trade started there.
    best = std::max(*peak, 0.0);
    source = "seen";
  }
  // The closing price may lie beyond the ticks that were found. With a best of 80 and a result of
  // 100 the best becomes 100, and the points, ticks and time are cleared because they described
  // the 80.
  if (best && priced && pnl > *best) {
    best = r2(pnl);
    best_pts = best_ticks = best_ts = nullptr;
    source = "result";
  }
  std::optional<double> worst;
  json worst_pts = nullptr, worst_ticks = nullptr, worst_ts = nullptr;
  if (priced && finite(member(exc, "maxDrawdown"))) {
    worst = finite(member(exc, "maxDrawdown"));
    worst_pts = member(exc, "maxDrawdownPts");
    worst_ticks = member(exc, "maxDrawdownTicks");
    worst_ts = member(exc, "maxDrawdownTs");
  } else if (trough && *trough < 0) {
    // A seen low of 0 or more is no drawdown, so worst stays empty in that case.
    worst = r2(*trough);
  }
  // The same rule downwards: a final loss deeper than the lowest value found replaces it.
  if (worst && priced && pnl < *worst) {
    worst = r2(pnl);
    worst_pts = worst_ticks = worst_ts = nullptr;
  }
  json out = json::object();
  out["pnl"] = pnl;
  out["pnlNet"] = priced ? json(r2(net)) : json(nullptr);
  out["commission"] = fee_given ? json(r2(fee)) : json(nullptr);
  out["priced"] = priced;
  out["maxProfit"] = opt(best);
  out["maxProfitPts"] = best_pts;
  out["maxProfitTicks"] = best_ticks;
  out["maxProfitTs"] = best_ts;
  out["maxDrawdown"] = opt(worst);
  out["maxDrawdownPts"] = worst_pts;
  out["maxDrawdownTicks"] = worst_ticks;
  out["maxDrawdownTs"] = worst_ts;
  out["peakSeenPnl"] = opt(peak);
  out["troughSeenPnl"] = opt(trough);
  out["excursionSource"] = best ? source : std::string();
  out["maxClosePnl"] = nullptr;
  out["giveback"] = nullptr;
  out["efficiency"] = nullptr;
  if (best && priced) {
    // The net result if the trade had been closed at its best moment. With a best of 120, a fee of
    // 6 and a result of 80, this is 114, the net is 74 and the giveback 40.
    const double mcp = r2(*best - fee);
    out["maxClosePnl"] = mcp;
    // Limited to what could be given back: a trade that went from 20 in profit to a loss of 50
    // without fees gave back 20, not 70.
    out["giveback"] = r2(std::min(std::max(mcp - net, 0.0), std::max(mcp, 0.0)));
    // The share of the best result that was kept, here 80 / 120 = 0.667. Without a profit on the
    // way, or with a loss as large as the best or larger, the ratio says nothing and stays null.
    if (*best > 0 && pnl > -*best) out["efficiency"] = pyfmt::round_to(std::min(pnl / *best, 1.0), 3);
  }
  return out;
}

// ---- the journal -------------------------------------------------------------------------------

Journal::Journal(fs::path dir, store::Store* store, Clock clock)
    : dir_(std::move(dir)), store_(store), clock_(std::move(clock)) {}

// Uses the clock handed to the constructor when there is one, so the stamps can be controlled from
// outside.
int64_t Journal::now() const { return clock_ ? clock_() : trading::now_ms(); }

// Local time of the entry plus six random hex digits, 23 characters in all. The random part can
// repeat within one second, so open_entry() checks for an existing file.
std::string Journal::new_id(int64_t entry_ts) const {
  return "J" + local_compact(entry_ts) + "-" + crypto::hex(crypto::random_bytes(3));
}

// Read from the store on each call and not cached. Without a store, or with values of the wrong
// type, the journal is off and its notes are silent.
json Journal::mode() {
  json v = store_ ? store_->get_kv(std::string(MODE_KEY), nullptr) : json(nullptr);
  const json& on = member(v, "on");
  std::string notes = text(v, "notes");
  if (notes != "silent" && notes != "popup") notes = "silent";
  return json{{"on", on.is_boolean() && on.get<bool>()}, {"notes", notes}};
}

// An argument that is not given leaves its setting as it is. The lock spans reading and writing,
// so two changes at the same time do not lose one another.
json Journal::set_mode(std::optional<bool> on, std::optional<std::string> notes) {
  std::lock_guard lock(mu_);
  json m = mode();
  if (notes) {
    const std::string n = pyfmt::lower_ascii(pyfmt::strip(*notes));
    // Refused before anything is stored, so a bad value leaves the old mode in place.
    if (n != "silent" && n != "popup") throw JournalError("notes has to be one of silent, popup");
    m["notes"] = n;
  }
  if (on) m["on"] = *on;
  if (store_) store_->set_kv(std::string(MODE_KEY), json{{"on", m["on"]}, {"notes", m["notes"]}, {"updated", now()}});
  return m;
}

// Brings the maps in memory in line with the folder. Rows without a file are dropped, new files
// are read, and files already indexed are not read again, because write_record() refreshes their
// rows. Files that gave no row are remembered with size and time. The caller holds mu_.
void Journal::load_index() {
  std::set<std::string> wanted, others;
  std::error_code ec;
  // The error code form does not throw: when the folder does not exist, the loop ends at once and
  // both sets stay empty.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = u8path::to_utf8(it->path().filename());
    // Skips pictures, temporary files and a file called just ".json". Names ending in ".json.tmp"
    // do not match, so a leftover of a broken write is not taken for a record.
    if (!name.ends_with(".json") || name.size() == 5) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    (valid_id(stem) ? wanted : others).insert(stem);
  }
  std::erase_if(index_, [&](const auto& kv) { return !wanted.count(kv.first); });
  std::erase_if(damaged_, [&](const auto& kv) { return !wanted.count(kv.first); });
  std::erase_if(strays_, [&](const auto& kv) { return !others.count(kv.first); });
  // This map covers both kinds of names, so an entry goes when the name is in neither set.
  std::erase_if(unread_, [&](const auto& kv) { return !wanted.count(kv.first) && !others.count(kv.first); });
  auto unchanged = [&](const std::string& stem) {
    auto u = unread_.find(stem);
    return u != unread_.end() && u->second == stamp_of_file(dir_ / u8path::from_utf8(stem + ".json"));
  };
  for (const std::string& id : wanted) {
    if (index_.count(id) || unchanged(id)) continue;
    // Taken before the file is read. If the file changes during the read, the stored stamp no
    // longer matches and the next call reads it again.
    const auto seen = stamp_of_file(dir_ / u8path::from_utf8(id + ".json"));
    Loaded l = load_file(dir_, id);
    if (l.kind == Loaded::ok) {
      index_[id] = summary(l.rec);
      damaged_.erase(id);
      unread_.erase(id);
      continue;
    }
    if (l.kind == Loaded::damaged) note_damage(id, l.damage);
    // Damaged and foreign files are remembered. A file that vanished between listing and reading
    // is not, so it is read normally should it come back.
    if (l.kind != Loaded::missing) unread_[id] = seen;
  }
  // Records under names that are no valid id (older versions made such ids):
  // listed by their file name so that they can still be deleted.
  for (const std::string& stem : others) {
    if (strays_.count(stem) || unchanged(stem)) continue;
    const auto seen = stamp_of_file(dir_ / u8path::from_utf8(stem + ".json"));
    Loaded l = load_file(dir_, stem);
    // Only what a journal wrote: its ids start with "J" and its records carry a status.
    if (l.kind == Loaded::ok && stem.starts_with('J') && member(l.rec, "status").is_string()) {
      json row = summary(l.rec);
      // The file name is added to the row, since the name, and not an id of the valid form, is
      // what remove() finds it by.
      row["file"] = stem + ".json";
      strays_[stem] = std::move(row);
      unread_.erase(stem);
    } else if (l.kind != Loaded::missing) {
      unread_[stem] = seen;
    }
  }
}

// Moves an id from the index to the damaged list, so it does not show up in both. The log gets one
// warning per file name, however often the file is met again.
void Journal::note_damage(const std::string& id, Damage damage) {
  index_.erase(id);
  if (warned_.insert(damage.file).second)
    log::get("qzv.trade")->warn("journal record {} is damaged ({} bytes): {} - it was kept as it is", damage.file,
                                damage.size, damage.error);
  // Comes last because it moves the damage away, and the log line above still reads it.
  damaged_[id] = std::move(damage);
}

// Reads the full record from disk. An invalid id is turned down before a path is built from it.
// With strict, damage becomes a DamagedError; without it, a damaged record looks like an absent
// one. The caller holds mu_, since damaged_ may change.
std::optional<json> Journal::read_record(const std::string& id, bool strict) {
  if (!valid_id(id)) return std::nullopt;
  Loaded l = load_file(dir_, id);
  if (l.kind == Loaded::ok) {
    // The file could be read again, so an earlier damage report no longer applies.
    damaged_.erase(id);
    return std::move(l.rec);
  }
  if (l.kind == Loaded::damaged) {
    note_damage(id, l.damage);
    if (strict) throw DamagedError(id);
  }
  return std::nullopt;
}

// Sets updated and version in the caller's record too, so what the caller returns matches the
// file. The text goes to a temporary name first and then replaces the record.
void Journal::write_record(json& record) {
  record["updated"] = now();
  record["version"] = VERSION;
  const std::string id = text(record, "id");
  auto r = fsutil::replace_file(dir_ / u8path::from_utf8(id + ".json"), json_out::compact(record),
                                dir_ / u8path::from_utf8(id + ".json.tmp"));
  // Thrown before the index is touched, so the index does not show a state that is not on disk.
  if (!r.ok) throw WriteError(r.error);
  index_[id] = summary(record);
}

// Returns false when there is nothing to write or the kind is unknown, and true once the file is
// there; a failed write throws. image_path() and remove() build the same name, so the pattern has
// to change in all three places.
bool Journal::write_image(const std::string& id, const std::string& kind, const std::optional<std::string>& bytes) {
  if (!bytes || bytes->empty() || (kind != "entry" && kind != "exit")) return false;
  const std::string name = id + "_" + kind + ".png";
  auto r = fsutil::replace_file(dir_ / u8path::from_utf8(name), *bytes, dir_ / u8path::from_utf8(name + ".tmp"));
  if (!r.ok) throw WriteError(r.error);
  return true;
}

json Journal::state() {
  std::lock_guard lock(mu_);
  load_index();
  const json m = mode();
  // Both sides go through local_day(), so "today" changes at local midnight and not at midnight
  // UTC.
  const std::string today = local_day(now());
  int64_t count = 0, on_today = 0, open = 0;
  // Rows under older names count like the others; damaged records are in neither map and are left
  // out.
  for (const auto* rows : {&index_, &strays_})
    for (const auto& [id, row] : *rows) {
      ++count;
      if (local_day(whole_or(member(row, "entryTs"), 0)) == today) ++on_today;
      if (text(row, "status") == "open") ++open;
    }
  return json{{"on", m["on"]},  {"notes", m["notes"]}, {"dir", u8path::to_utf8(dir_)},
              {"count", count}, {"today", on_today},   {"open", open}};
}

std::optional<json> Journal::get(const std::string& id) {
  std::lock_guard lock(mu_);
  return read_record(id);
}

// Finds the newest open record of a symbol whose account name or key is in names. It searches the
// index, so records under older names are not considered.
std::optional<json> Journal::find_open(const std::set<std::string>& names, const std::string& symbol) {
  std::lock_guard lock(mu_);
  load_index();
  const json* best = nullptr;
  for (const auto& [id, row] : index_) {
    if (text(row, "status") != "open" || text(row, "symbol") != symbol) continue;
    if (!names.count(text(row, "account")) && !names.count(text(row, "accountKey"))) continue;
    if (!best || whole_or(member(row, "entryTs"), 0) > whole_or(member(*best, "entryTs"), 0)) best = &row;
  }
  if (!best) return std::nullopt;
  // The index holds summaries, so the full record is read from disk. Damage gives none instead of
  // an exception, which lets open_entry() go on with a new record. text() returns a copy of the
  // id, so it stays usable when note_damage() erases the row that best points to.
  return read_record(text(*best, "id"), false);
}

std::vector<json> Journal::list(int64_t limit, int64_t days, const std::string& account, const std::string& symbol,
                                const std::string& status) {
  std::lock_guard lock(mu_);
  load_index();
  // 0 days means no limit, and negative values count as one day.
  const int64_t since = days == 0 ? 0 : now() - std::max<int64_t>(days, 1) * DAY_MS;
  const std::string acct = pyfmt::strip(account), sym = pyfmt::upper_ascii(pyfmt::strip(symbol));
  std::vector<json> rows;
  for (const auto* found : {&index_, &strays_})
    for (const auto& [id, row] : *found) {
      // A record under an older id carries the stamp that made the id: no day
      // window hides it.
      if (days != 0 && found == &index_ && whole_or(member(row, "entryTs"), 0) < since) continue;
      // The account has to match exactly, by name or by key. The symbol matches in either case of
      // letters, by root or in full, so "nq" finds "NQ 09-26".
      if (!acct.empty() && text(row, "account") != acct && text(row, "accountKey") != acct) continue;
      if (!sym.empty() && pyfmt::upper_ascii(text(row, "root")) != sym &&
          pyfmt::upper_ascii(text(row, "symbol")) != sym)
        continue;
      if (!status.empty() && text(row, "status") != status) continue;
      rows.push_back(row);
    }
  std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
    const int64_t ea = whole_or(member(a, "entryTs"), 0), eb = whole_or(member(b, "entryTs"), 0);
    if (ea != eb) return ea > eb;
    // Records with the same entry time are ordered by id, which keeps the list in the same order
    // from call to call.
    return text(a, "id") > text(b, "id");
  });
  // The limit is forced into 1 to 5000, so 0 or a negative number still gives one row.
  rows.resize(std::min<size_t>(rows.size(), static_cast<size_t>(std::clamp<int64_t>(limit, 1, 5000))));
  // Damaged records have no fields a filter could test, so they appear in an unfiltered list
  // alone. They are added after the limit was applied, so the list can be longer than limit.
  if (acct.empty() && sym.empty() && status.empty())
    for (const auto& [id, d] : damaged_) rows.push_back(json{{"id", id}, {"damaged", true}});
  return rows;
}

// Works on rows as list() returns them. The figures cover closed and priced trades; open ones are
// counted, and rows of damaged records have no status and fall out.
json Journal::stats(const std::vector<json>& rows) {
  int64_t open = 0;
  std::vector<const json*> closed;
  for (const json& r : rows) {
    const std::string st = text(r, "status");
    if (st == "open") ++open;
    const json& priced = member(r, "priced");
    if (st == "closed" && !(priced.is_boolean() && !priced.get<bool>())) closed.push_back(&r);
  }
  json s = json::object();
  s["trades"] = static_cast<int64_t>(closed.size());
  s["open"] = open;
  // The same keys as in the full result, set to zero or null, so that readers need no special case
  // and nothing is divided by zero.
  if (closed.empty()) {
    s["wins"] = 0;
    s["losses"] = 0;
    s["winRate"] = 0.0;
    s["net"] = 0.0;
    s["gross"] = 0.0;
    s["fees"] = 0.0;
    s["avgGiveback"] = nullptr;
    s["avgEfficiency"] = nullptr;
    s["avgMaxDrawdown"] = nullptr;
    s["avgDurationMs"] = 0;
    s["best"] = 0.0;
    s["worst"] = 0.0;
    return s;
  }
  int64_t wins = 0, losses = 0;
  double net = 0, gross = 0, fees = 0, dur = 0, best = 0, worst = 0;
  double gb = 0, eff = 0, dd = 0;
  int64_t ngb = 0, neff = 0, ndd = 0;
  for (size_t i = 0; i < closed.size(); ++i) {
    const json& r = *closed[i];
    // The net result counts, or the gross one when there is no net.
    const double v = finite(member(r, "pnlNet")).value_or(finite(member(r, "pnl")).value_or(0.0));
    if (v > 0) ++wins;
    if (v < 0) ++losses;
    net += v;
    gross += finite(member(r, "pnl")).value_or(0.0);
    fees += finite(member(r, "commission")).value_or(0.0);
    dur += static_cast<double>(whole_or(member(r, "durationMs"), 0));
    // The first trade sets both limits. Starting from 0 would show a best of 0 for a list of
    // nothing but losses.
    best = i == 0 ? v : std::max(best, v);
    worst = i == 0 ? v : std::min(worst, v);
    // These three figures can be null in a record, so each average has its own counter and divides
    // by the records that have the value.
    if (auto g = finite(member(r, "giveback"))) gb += *g, ++ngb;
    if (auto e = finite(member(r, "efficiency"))) eff += *e, ++neff;
    if (auto d = finite(member(r, "maxDrawdown"))) dd += *d, ++ndd;
  }
  const double n = static_cast<double>(closed.size());
  s["wins"] = wins;
  s["losses"] = losses;
  // Flat trades are neither wins nor losses but are part of n: one win, one loss and one flat
  // trade give 33.3.
  s["winRate"] = pyfmt::round_to(static_cast<double>(wins) * 100.0 / n, 1);
  s["net"] = r2(net);
  s["gross"] = r2(gross);
  s["fees"] = r2(fees);
  s["avgGiveback"] = ngb ? json(r2(gb / static_cast<double>(ngb))) : json(nullptr);
  s["avgEfficiency"] = neff ? json(pyfmt::round_to(eff / static_cast<double>(neff), 3)) : json(nullptr);
  s["avgMaxDrawdown"] = ndd ? json(r2(dd / static_cast<double>(ndd))) : json(nullptr);
  s["avgDurationMs"] = static_cast<int64_t>(dur / n);
  s["best"] = r2(best);
  s["worst"] = r2(worst);
  return s;
}

// Starts a record, or finds the open one that the request repeats. The second value is true when a
// new record was made.
std::pair<json, bool> Journal::open_entry(const json& req, const std::optional<std::string>& image,
                                          const json& market, const std::string& kind) {
  const std::string name = pyfmt::strip(text(req, "account"));
  std::string key = pyfmt::strip(text(req, "accountKey"));
  if (key.empty()) key = name;
  const std::string symbol = pyfmt::strip(text(req, "symbol"));
  if (name.empty() || symbol.empty()) throw JournalError("account and symbol are required");
  const int64_t t = now();
  // A bad stamp throws here, before the lock is taken and before a file is written.
  const int64_t entry_ts = stamp_of(req, "entryTs").value_or(t);
  const std::string side = pyfmt::lower_ascii(text(req, "side")) == "long" ? "long" : "short";
  const json& late_v = member(req, "late");
  const bool late = late_v.is_boolean() && late_v.get<bool>();

  std::lock_guard lock(mu_);
  // find_open() locks mu_ again while it is held here, so mu_ has to be a recursive mutex. Holding
  // it over search and write keeps two requests for the same entry from making two records.
  if (auto open = find_open({name, key}, symbol)) {
    const int64_t open_ts = whole_or(member(*open, "entryTs"), 0);
    const bool near = std::llabs(open_ts - entry_ts) <= OPEN_DEDUPE_MS;
    // The same trade is a request on the same side whose entry is close in time. A late request
    // also matches an open record that began earlier, whatever the distance.
    if (text(*open, "side") == side && (near || (late && open_ts <= entry_ts))) {
      json rec = std::move(*open);
      // A repeated request may bring the picture the first one lacked. A picture that is already
      // there is not replaced.
      if (image && !has_picture(member(rec, "entry"))) {
        const std::string id = text(rec, "id");
        if (write_image(id, "entry", image)) {
          rec["entry"]["image"] = id + "_entry.png";
          written_or_undone(rec, {dir_ / u8path::from_utf8(id + "_entry.png")});
        }
      }
      return {rec, false};
    }
  }
  std::string id = new_id(entry_ts);
  std::error_code ec;
  while (fs::exists(dir_ / u8path::from_utf8(id + ".json"), ec)) id = new_id(entry_ts);
  json context = member(req, "context").is_object() ? member(req, "context") : json::object();
  json rec = json::object();
  rec["id"] = id;
  rec["version"] = VERSION;
  rec["status"] = "open";
  rec["account"] = name;
  rec["accountKey"] = key;
  rec["kind"] = kind;
  rec["symbol"] = symbol;
  rec["root"] = upper_root(symbol);
  rec["side"] = side;
  // A missing quantity and a negative one are both stored as 0.
  rec["qty"] = std::max<int64_t>(0, whole_or(member(req, "qty"), 0));
  rec["entryTs"] = entry_ts;
  // The exit fields exist as null from the start, and close_entry() fills them in later.
  rec["exitTs"] = nullptr;
  rec["durationMs"] = nullptr;
  rec["entryPx"] = opt(finite(member(req, "entryPx")));
  rec["exitPx"] = nullptr;
  rec["tf"] = pyfmt::cp_prefix(text(req, "tf"), MAX_TF_CHARS);
  rec["late"] = late;
  // The picture is written before the record, because the record names it only if it was written.
  // If the record then fails, written_or_undone() removes the picture.
  const bool pic = write_image(id, "entry", image);
  rec["entry"] = json{{"ts", entry_ts}, {"image", pic ? id + "_entry.png" : ""}, {"context", context},
                      {"market", market.is_object() ? market : json::object()}};
  rec["exit"] = nullptr;
  rec["notes"] = json{{"setup", ""}, {"grade", ""}, {"tags", json::array()}, {"text", ""}, {"updated", 0}};
  rec["created"] = t;
  rec["updated"] = t;
  if (pic)
    written_or_undone(rec, {dir_ / u8path::from_utf8(id + "_entry.png")});
  else
    write_record(rec);
  return {rec, true};
}

std::pair<json, bool> Journal::close_entry(const json& record, const json& req, const std::optional<std::string>& image,
                                           const std::optional<json>& round, const json& exc, const json& market) {
  std::lock_guard lock(mu_);
  const std::string id = text(record, "id");
  // The copy on disk wins over the one passed in, so notes saved since the caller read the record
  // are kept. The caller's copy is used when there is no file.
  json rec = read_record(id).value_or(record);
  // Closing twice changes nothing: the second call returns the stored record and false.
  if (text(rec, "status") == "closed") return {rec, false};
  const int64_t t = now();
  const int64_t exit_ts = stamp_of(req, "exitTs").value_or(t);
  // Checked together with the exit time before the picture is written, so a refused request leaves
  // no file behind.
  const std::optional<int64_t> peak_ts = stamp_of(req, "peakSeenTs"), trough_ts = stamp_of(req, "troughSeenTs");
  const std::optional<double> peak = finite(member(req, "peakSeenPnl"));
  const std::optional<double> trough = finite(member(req, "troughSeenPnl"));
  json result;
  if (round) {
    // Values of the round trip replace what was noted at the entry, except where the round has
    // null; the noted value then stays.
    for (const char* k : {"entryTs", "exitTs", "entryPx", "exitPx", "side", "qty"})
      if (round->contains(k) && !(*round)[k].is_null()) rec[k] = (*round)[k];
    rec["fills"] = round->value("fills", json::array());
    rec["roundFound"] = true;
    result = *round;
  } else {
    rec["exitTs"] = exit_ts;
    rec["exitPx"] = opt(finite(member(req, "exitPx")));
    rec["roundFound"] = false;
    const bool sent = req.is_object() && req.contains("pnl") && finite(req["pnl"]).has_value();
    // Without a round trip the result sent by the caller serves as gross and net. If none was
    // sent, the trade is unpriced: the 0.0 is a placeholder, and figures() turns the net into
    // null.
    result = json{{"pnl", sent ? req["pnl"] : json(0.0)}, {"pnlNet", sent ? req["pnl"] : json(0.0)},
                  {"priced", sent}};
  }
  // Read after the round was merged in, so the duration runs from the entry time that ends up in
  // the record.
  const int64_t entry_ts = whole_or(member(rec, "entryTs"), 0);
  rec["durationMs"] = std::max<int64_t>(0, whole_or(member(rec, "exitTs"), exit_ts) - entry_ts);
  const json f = figures(result, exc, peak, trough);
  // Copies the figures by their own names, so a key added in figures() reaches the record without
  // a change here; summary() has its own list.
  for (auto it = f.begin(); it != f.end(); ++it) rec[it.key()] = it.value();
  // A time of 0 is treated like a missing one. The optional is read just when its value is not 0,
  // so it is not read while empty.
  rec["peakSeenTs"] = peak_ts.value_or(0) ? json(*peak_ts) : json(nullptr);
  rec["troughSeenTs"] = trough_ts.value_or(0) ? json(*trough_ts) : json(nullptr);
  const json& ctx = member(req, "context");
  const bool pic = write_image(id, "exit", image);
  // This stamp is the exit time of the request, or now, while exitTs in the record may have come
  // from the round trip.
  rec["exit"] = json{{"ts", exit_ts}, {"image", pic ? id + "_exit.png" : ""},
                     {"context", ctx.is_object() ? ctx : json::object()},
                     {"market", market.is_object() ? market : json::object()}};
  rec["status"] = "closed";
  if (pic)
    written_or_undone(rec, {dir_ / u8path::from_utf8(id + "_exit.png")});
  else
    write_record(rec);
  return {rec, true};
}

// Changes the fields that are present in the request and leaves the others. A refusal throws
// before write_record(), so the stored record stays as it was.
std::optional<json> Journal::note(const std::string& id, const json& fields) {
  std::lock_guard lock(mu_);
  auto rec = read_record(id);
  if (!rec) return std::nullopt;
  json notes = member(*rec, "notes").is_object() ? (*rec)["notes"] : json::object();
  auto has = [&](const char* k) { return fields.is_object() && fields.contains(k); };
  auto str = [&](const char* k) { return pyfmt::strip(trading::text_of(fields[k])); };
  if (has("setup")) notes["setup"] = pyfmt::cp_prefix(str("setup"), MAX_SETUP_CHARS);
  if (has("grade")) {
    // The first character decides: "b+" becomes "B", while "excellent" becomes "E" and is refused.
    // An empty text clears the grade.
    const std::string g = pyfmt::cp_prefix(pyfmt::upper_ascii(str("grade")), 1);
    if (!g.empty() && g != "A" && g != "B" && g != "C" && g != "D")
      throw JournalError("grade has to be A, B, C, D or empty");
    notes["grade"] = g;
  }
  if (has("tags")) {
    std::vector<std::string> raw;
    const json& v = fields["tags"];
    // Tags in an array may contain blanks. A plain text is split at commas and white space, so "a,
    // b" gives "a", an empty piece and "b".
    if (v.is_array()) {
      for (const json& e : v) raw.push_back(trading::text_of(e));
    } else {
      std::string cur;
      for (char c : trading::text_of(v)) {
        if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          raw.push_back(cur);
          cur.clear();
        } else {
          cur += c;
        }
      }
      // The last piece has no separator after it and has to be added by hand.
      raw.push_back(cur);
      // Empty pieces go before the limit below is applied, or they would use up places.
      std::erase_if(raw, [](const std::string& s) { return s.empty(); });
    }
    if (raw.size() > MAX_TAGS) raw.resize(MAX_TAGS);
    json tags = json::array();
    std::set<std::string> seen;
    for (const std::string& r : raw) {
      // Shortened before the duplicate test, so two long tags that agree in their first
      // MAX_TAG_CHARS characters become one.
      const std::string t = pyfmt::cp_prefix(pyfmt::strip(r), MAX_TAG_CHARS);
      if (t.empty() || !seen.insert(t).second) continue;
      tags.push_back(t);
    }
    notes["tags"] = std::move(tags);
  }
  if (has("text")) notes["text"] = pyfmt::cp_prefix(str("text"), MAX_NOTE_CHARS);
  notes["updated"] = now();
  (*rec)["notes"] = std::move(notes);
  write_record(*rec);
  return rec;
}

// Deletes a record and its pictures and reports the outcome as a value. Records under older names
// can be deleted by their name, with or without ".json".
Deleted Journal::remove(const std::string& given) {
  std::lock_guard lock(mu_);
  std::string id = given;
  if (!valid_id(id) && id.ends_with(".json")) id.resize(id.size() - 5);
  // Comes before the check below, which relies on strays_ matching the folder.
  load_index();
  // Only a valid id, or the name of a record file the folder listing gave: an
  // outside text never reaches a path on its own.
  if (!valid_id(id) && !strays_.count(id)) return Deleted::bad_id;
  const fs::path file = dir_ / u8path::from_utf8(id + ".json");
  std::error_code ec;
  // Damaged and foreign records are not in the index, so the file itself is looked for as well;
  // this makes them deletable.
  if (!index_.count(id) && !strays_.count(id) && !fs::exists(file, ec)) return Deleted::missing;
  // The record file first: while it stays, its pictures stay with it.
  fsutil::remove_file(file);
  // Success is judged by whether the file is gone. If it is still there, the pictures and the rows
  // in memory stay untouched and the call can be repeated.
  if (fs::exists(file, ec)) return Deleted::in_use;
  fsutil::remove_file(dir_ / u8path::from_utf8(id + "_entry.png"));
  fsutil::remove_file(dir_ / u8path::from_utf8(id + "_exit.png"));
  index_.erase(id);
  strays_.erase(id);
  damaged_.erase(id);
  // Forgetting the stamp too means that a later file under the same name is read afresh.
  unread_.erase(id);
  return Deleted::done;
}

// Returns a copy, so the caller can use it after the lock is released.
std::map<std::string, Damage> Journal::damaged() {
  std::lock_guard lock(mu_);
  load_index();
  return damaged_;
}

// For a record that names a picture just written. If the record cannot be saved, the picture is
// removed again and the error goes on to the caller.
void Journal::written_or_undone(json& record, std::initializer_list<fs::path> pictures) {
  try {
    write_record(record);
  } catch (const WriteError&) {
    // The record does not name the new picture: it must not stay behind.
    for (const fs::path& p : pictures) fsutil::remove_file(p);
    throw;
  }
}

// Id and kind are checked before a path is built from them, and the file has to exist. It reads
// nothing but dir_, so it takes no lock.
std::optional<fs::path> Journal::image_path(const std::string& id, const std::string& kind) {
  if (!valid_id(id) || (kind != "entry" && kind != "exit")) return std::nullopt;
  const fs::path p = dir_ / u8path::from_utf8(id + "_" + kind + ".png");
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Builds the index row that list(), state() and stats() work on. A missing field becomes null, so
// the rows have the same keys, and large parts such as fills and contexts stay out to keep the
// index small.
json Journal::summary(const json& rec) {
  json s = json::object();
  for (const char* k : {"id", "status", "account", "accountKey", "kind", "symbol", "root", "side", "qty", "entryTs",
                        "exitTs", "durationMs", "entryPx", "exitPx", "pnl", "commission", "pnlNet", "priced",
                        "maxProfit", "maxProfitPts", "maxDrawdown", "maxDrawdownPts", "maxClosePnl", "giveback",
                        "efficiency", "peakSeenPnl", "troughSeenPnl", "excursionSource", "tf", "late", "roundFound",
                        "created", "updated"})
    s[k] = member(rec, k);
  const json& n = member(rec, "notes");
  // n may be the shared null of member(). The lookup in n runs just when the test found a value of
  // the right type, which proves that n is an object with that key.
  s["notes"] = json{{"setup", member(n, "setup").is_string() ? n["setup"] : json("")},
                    {"grade", member(n, "grade").is_string() ? n["grade"] : json("")},
                    {"tags", member(n, "tags").is_array() ? n["tags"] : json::array()},
                    {"text", pyfmt::cp_prefix(text(n, "text"), SUMMARY_TEXT_CHARS)}};
  s["hasEntryImage"] = has_picture(member(rec, "entry"));
  s["hasExitImage"] = has_picture(member(rec, "exit"));
  return s;
}

}  // namespace qzv::journal
