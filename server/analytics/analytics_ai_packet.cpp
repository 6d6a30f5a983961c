// The AI day packet: one market's days, profiles, levels, option levels and news
// as the compact object a model reads, its shorter tiers for local models, and
// the one cleaning of outside text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_internal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_ai {

using analytics_days::num;

// ===========================================================================
// Shared forms

namespace detail {

// Whole results are stored as integers, so 5000.0 is written as 5000 and 5000.25 stays a fraction.
// The 9.0e15 limit stays below 2^53, where a double still holds whole numbers exactly and the cast
// cannot overflow; larger or non-finite values stay doubles.
json price_json(double value, int decimals) {
  const double r = pyfmt::round_to(value, decimals);
  if (std::isfinite(r) && std::fabs(r) < 9.0e15 && r == std::trunc(r)) return json(static_cast<int64_t>(r));
  return json(r);
}

// The precision is clamped to 0 to 20 because it comes in as a plain int. With 20 decimals the
// buffer still leaves room for 42 characters before the point; snprintf cuts a longer text instead
// of writing past the end.
std::string price_text(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), value);
  return buf;
}

std::string lower_trim(const json& value) { return pyfmt::lower_ascii(pyfmt::strip(scalar_text(value))); }

// Both sides are lowered in ASCII, so letters outside ASCII must match exactly. An empty needle is
// found in any text.
bool contains_ci(std::string_view text, std::string_view needle) {
  return pyfmt::lower_ascii(text).find(pyfmt::lower_ascii(needle)) != std::string::npos;
}

}  // namespace detail

using detail::price_json;

// ===========================================================================
// The packet

namespace {

constexpr int64_t DAY_MS = 86400000;
// Day number of 1970-01-01 in the numbering that iso and parse_iso use. Adding it turns days since
// 1970 into such a number, and subtracting it goes back, as news_block does for dated events.
constexpr int64_t EPOCH_ORDINAL = 719163;
constexpr int64_t MS_LIMIT = 253402300799000;  // 9999-12-31, the last stamp a clock text can show
constexpr std::array<const char*, 7> WEEKDAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Reads a millisecond stamp, or nothing when the value is no number or lies outside the limit on
// either side. The range test must come before the cast, since casting a double that int64 cannot
// hold is undefined. Zero passes here; callers that take 0 as missing test for it themselves.
std::optional<int64_t> stamp_of(const json& v) {
  const auto d = num(v);
  if (!d || std::fabs(*d) > static_cast<double>(MS_LIMIT)) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::string two(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

// "YYYY-MM-DD" and "HH:MM" of an instant shifted into local time.
std::string date_of(int64_t ms) { return analytics_days::iso(pyfmt::floor_div(ms, DAY_MS) + EPOCH_ORDINAL); }
std::string hhmm_of(int64_t ms) {
  // A floored remainder keeps instants before 1970 inside the day: -60000 ms becomes 86340000,
  // which is minute 1439 and prints as 23:59. A plain % would give a negative minute.
  const int64_t m = pyfmt::floor_mod(ms, DAY_MS) / 60000;
  return two(m / 60) + ":" + two(m % 60);
}

// Zones without a short form here keep their full name, so "UTC" stays "UTC".
std::string tz_label(const std::string& name) {
  if (name == "America/Chicago") return "CT";
  if (name == "America/New_York") return "ET";
  if (name == "Europe/Berlin") return "Berlin";
  return name;
}

std::string text_or_empty(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference, so the object passed in must outlive the result; a missing key or a
// non-object gives one shared null. Callers can therefore compare directly, and a test such as
// field(x, "ok") == false is met by an explicit false but not by a missing key.
const json& field(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::optional<double> fnum(const json& obj, const char* key) { return num(field(obj, key)); }

// Reading a payload: null stays absent, a text is parsed, an object is used.
std::optional<json> read_payload(const json& payload) {
  if (payload.is_string()) {
    json v = json_out::parse_keep_surrogates(payload.get_ref<const std::string&>());
    // A text that parses to an array, number or null is treated the same as an absent payload.
    if (v.is_object()) return v;
    return std::nullopt;
  }
  if (payload.is_object()) return payload;
  return std::nullopt;
}

// The pricing and clock rules of one market, filled once in build_context and then passed to each
// block, so that prices and times come out in one form throughout the packet. A tick of 0 means
// the tick is unknown; snap then falls back to plain decimals and profile_of yields nothing.
struct Market {
  double tick = 0;
  int dec = 2;
  int64_t row = 1;
  std::string tz_name;
  std::string label;
  analytics_days::DayZone zone = analytics_days::DayZone::utc();

  json price(double v) const { return price_json(v, dec); }
  // Moves a price to the nearest tick multiple. With tick 0.25 and two decimals, 5000.30 / 0.25 =
  // 20001.2, rounded to 20001, gives 5000.25; an exact half goes to the even multiple, so 5000.125
  // gives 5000. The outer rounding removes the binary residue of the multiplication.
  double snap(double v) const {
    if (tick > 0) return pyfmt::round_to(pyfmt::round_half_even(v / tick) * tick, dec);
    return pyfmt::round_to(v, dec);
  }
  json snapped(const std::optional<double>& v) const { return v ? price(snap(*v)) : json(nullptr); }
  // Shifts an instant by the zone's offset at that same instant, so a change of offset during the
  // year is followed. The result is no longer a true instant: pass it to date_of and hhmm_of,
  // never back into code that expects UTC.
  int64_t local(int64_t ms) const { return ms + static_cast<int64_t>(zone.offset_s(ms)) * 1000; }
  // MM-DD HH:MM, or HH:MM without the date, on the market's clock.
  std::string clock(int64_t ms, bool with_date = true) const {
    const int64_t l = local(ms);
    if (!with_date) return hhmm_of(l);
    return date_of(l).substr(5) + " " + hhmm_of(l);
  }
  // 2026-09-28T14:05Z (09:05 CT)
  std::string stamp(int64_t ms) const {
    return date_of(ms) + "T" + hhmm_of(ms) + "Z (" + hhmm_of(local(ms)) + " " + label + ")";
  }
};

// From 100 upwards, in either sign, the fraction is dropped: 1234.6 becomes 1235. Smaller volumes
// keep two decimals, so 0.456 becomes 0.46 and not 0.
json volume_json(double v) {
  if (std::fabs(v) >= 100) return json(pyfmt::round_int(v));
  return json(pyfmt::round_to(v, 2));
}

json round_json(const std::optional<double>& v, int digits) {
  return v ? json(pyfmt::round_to(*v, digits)) : json(nullptr);
}

// Turns "2026-09-28" into "Mon 09-28". WEEKDAYS starts on Monday, so weekday_of must return 0 for
// Monday. A date that does not parse is shown as it came, cut to ten code points.
std::string day_label(const json& day) {
  const std::string date = text_or_empty(day, "date");
  if (const auto ord = analytics_days::parse_iso(date))
    return std::string(WEEKDAYS[analytics_days::weekday_of(*ord)]) + " " + date.substr(5);
  return pyfmt::cp_prefix(date, 10);
}

// Only a JSON true marks a day as partial; a missing flag or a number 1 counts as a completed day,
// which then enters the ATR and the median range.
bool partial(const json& day) { return field(day, "partial") == true; }

// Takes its vector by value because it sorts it. An even count averages the two middle values, so
// 10, 20, 30, 40 gives 25. The empty case must return first, as n / 2 - 1 would wrap around.
std::optional<double> median(std::vector<double> v) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Rows of a profile can be turned into prices only with a known tick, so without one the result is
// empty and the callers' tests on poc, vah and val fail quietly.
analytics_days::ProfilePrices profile_of(const Market& m, const json& profile) {
  if (!(m.tick > 0)) return {};
  return analytics_days::profile_prices(profile, m.row, m.tick, m.dec);
}

// (VAL, VAH) of the volume profile, else of the time profile.
std::optional<std::pair<double, double>> value_area(const Market& m, const json& day) {
  for (const char* key : {"vp", "tpo"}) {
    const auto pp = profile_of(m, field(day, key));
    if (pp.val && pp.vah) return std::make_pair(*pp.val, *pp.vah);
  }
  return std::nullopt;
}

// Both edges belong to the area: with 4990 to 5010, a price of 5010 is "inside" and 5010.25 is
// "above". The pair must be ordered low, high, as value_area returns it.
std::optional<std::string> where(double price, const std::optional<std::pair<double, double>>& va) {
  if (!va) return std::nullopt;
  if (price > va->second) return "above";
  if (price < va->first) return "below";
  return "inside";
}

// A named price for the levels list. The label is the cleaned text that is shown, while the kind
// stays raw because it serves for matching names; the price is already snapped when the struct is
// filled.
struct Level {
  std::string label;
  std::string kind;
  double price;
};

// The standing notes of a days answer that the legend already explains.
bool standing_note(const std::string& note, const json& answer) {
  using namespace analytics_days;
  if (note == NOTE_ADJUSTED || note == NOTE_VOLUME || note == NOTE_VP || note == NOTE_VP_EARLIER) return true;
  const auto delay = fnum(answer, "delayMin");
  // Rebuilds the delay note with the answer's own whole minutes and compares the full text, so a
  // note with another number is kept as news to the reader. NOTE_DELAY must contain "%d": without
  // it, find returns npos and replace throws.
  std::string d(NOTE_DELAY);
  const auto at = d.find("%d");
  d.replace(at, 2, std::to_string(delay ? static_cast<int64_t>(*delay) : 0));
  return note == d;
}

// Past news rows kept by importance: a tier-1 release weighs 2, a market
// reaction 1; the highest weight wins, ties go to the later row; the kept rows
// stay in time order.
template <typename Row>
std::vector<Row> important(const std::vector<Row>& rows, size_t n, const std::function<int(const Row&)>& weight) {
  if (rows.size() <= n) return rows;
  // Indices are sorted instead of rows, so the original order can be restored after the cut. With
  // weights 2, 0, 1, 0 and n = 3 the ranking is 0, 2, 3, 1: row 3 beats row 1 as the later one,
  // and rows 0, 2, 3 come out in that order. The input must already be in time order.
  std::vector<size_t> idx(rows.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const int wa = weight(rows[a]), wb = weight(rows[b]);
    if (wa != wb) return wa > wb;
    return a > b;
  });
  idx.resize(n);
  std::sort(idx.begin(), idx.end());
  std::vector<Row> out;
  for (size_t i : idx) out.push_back(rows[i]);
  return out;
}

// Depends on the row layout built in news_block: column 2 is the rank and column 4 the reaction.
// Weights run from 0 to 3. compact_context applies the same function to finished packet rows, so
// moving a column changes both selections.
int news_weight(const json& row) {
  int w = 0;
  if (row.is_array() && row.size() >= 5) {
    if (row[2] == "T1") w += 2;
    const auto r = num(row[4]);
    if (r && *r >= REACTED) w += 1;
  }
  return w;
}

// Builds the option levels and, through trades_out, the option trades from one payload. The basis
// decides how much is given: with one, flip, walls, zones and history are filled in and trades
// carry a price; without one, those prices are withheld while regime, total and trades remain. The
// caller reads neither out parameter's earlier value, as both are set on each path.
json gex_block(const Market& m, const json& opt, bool& placed, json& trades_out, int64_t now_ms) {
  json g = json::object();
  placed = false;
  // The unavailable form is the one that carries the key "available". build_context and
  // compact_context both recognise the full form by that key's absence, so do not add it below.
  if (field(opt, "available") == false) {
    g["available"] = false;
    const std::string reason = field(opt, "reason").is_string() ? clean_text(opt["reason"], 160) : std::string();
    g["reason"] = reason.empty() ? clean_text(std::string(NO_OPTION_DATA), 160) : reason;
    trades_out = nullptr;
    return g;
  }
  const auto basis = fnum(opt, "basis");
  // A basis of 0 is a valid value and still places the levels; what matters is that the number is
  // there.
  placed = basis.has_value();
  g["underlying"] = text_or_empty(opt, "underlying");
  if (const auto as_of = stamp_of(field(opt, "asOf")); as_of && *as_of != 0) g["asOf"] = m.clock(*as_of);
  const auto delay = fnum(opt, "delayMin");
  g["delayMin"] = delay ? pyfmt::round_int(*delay) : 0;
  g["regime"] = field(opt, "regime").is_string() ? json(opt["regime"]) : json(nullptr);
  const auto total = fnum(opt, "totalGex");
  // Stored in billions with two decimals, so 2,340,000,000 becomes 2.34.
  g["totalBn"] = total ? json(pyfmt::round_to(*total / 1e9, 2)) : json(nullptr);
  if (placed) {
    for (const char* key : {"flip", "callWall", "putWall"}) g[key] = m.snapped(fnum(opt, key));
  } else {
    g["withheld"] = WITHHELD;
  }
  g["basis"] = basis ? price_json(*basis, m.dec) : json(nullptr);
  // Without a basis there is nothing current to vouch for.
  g["basisOk"] = placed && field(opt, "basisOk") == true;
  if (placed) {
    struct Zone {
      double price;
      int64_t gexm;
    };
    std::vector<Zone> zones;
    const json& zs = field(opt, "zones");
    if (zs.is_array()) {
      for (const json& z : zs) {
        const auto p = fnum(z, "price");
        const auto gx = fnum(z, "gex");
        if (!p || !gx) continue;
        // Zone sizes are kept in whole millions: 152,400,000 becomes 152. The ranking below works
        // on these rounded values, so zones that round alike keep their payload order.
        zones.push_back({m.snap(*p), pyfmt::round_int(*gx / 1e6)});
      }
    }
    // Size is compared without its sign, so a large negative zone outranks a small positive one.
    // After the cut the survivors are sorted again by price, the order in which they are shown.
    std::stable_sort(zones.begin(), zones.end(),
                     [](const Zone& a, const Zone& b) { return std::llabs(a.gexm) > std::llabs(b.gexm); });
    if (zones.size() > MAX_GEX_ZONES) zones.resize(MAX_GEX_ZONES);
    std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) { return a.price < b.price; });
    json zrows = json::array();
    for (const Zone& z : zones) zrows.push_back(json::array({m.price(z.price), z.gexm}));
    g["zones"] = std::move(zrows);

    json hist = json::array();
    const json& hs = field(opt, "history");
    if (hs.is_array()) {
      for (const json& h : hs) {
        const auto ts = stamp_of(field(h, "ts"));
        if (!ts || *ts == 0) continue;
        json row = json::array({m.clock(*ts), m.snapped(fnum(h, "callWall")), m.snapped(fnum(h, "putWall")),
                                m.snapped(fnum(h, "flip")), pyfmt::cp_prefix(text_or_empty(h, "regime"), 3)});
        if (!hist.empty()) {
          const json& prev = hist.back();
          // A row that differs from the last kept one only in its time is skipped. The list thus
          // holds changes, each under the time at which that state was first seen. Comparing with
          // the last kept row means a state that returns later is listed again.
          if (prev[1] == row[1] && prev[2] == row[2] && prev[3] == row[3] && prev[4] == row[4]) continue;
        }
        hist.push_back(std::move(row));
      }
    }
    // A single row shows no change, so the history is left out. The test on the start index below
    // avoids an unsigned wrap when there are fewer rows than the limit.
    if (hist.size() > 1) {
      json tail = json::array();
      for (size_t i = hist.size() > MAX_GEX_HIST ? hist.size() - MAX_GEX_HIST : 0; i < hist.size(); ++i)
        tail.push_back(hist[i]);
      g["hist"] = std::move(tail);
    }
  }
  std::vector<std::string> basis_notes, other_notes;
  const json& ns = field(opt, "notes");
  if (ns.is_array()) {
    for (const json& n : ns) {
      if (!n.is_string()) continue;
      std::string t = clean_text(n, 160);
      (detail::contains_ci(t, "basis") ? basis_notes : other_notes).push_back(std::move(t));
    }
  }
  // Two places are shared by both lists, and notes that mention the basis take them first, since
  // they qualify the placed prices. compact_context later looks for such a note by the same word.
  json notes = json::array();
  for (auto* list : {&basis_notes, &other_notes})
    for (const std::string& t : *list)
      if (notes.size() < 2) notes.push_back(t);
  g["notes"] = std::move(notes);

  // Option trades.
  struct Trade {
    // The source row is held by pointer into opt, which outlives the list. Stamp and premium are
    // copied out because filtering and both sorts use them.
    int64_t ts;
    double premium;
    const json* src;
  };
  std::vector<Trade> trades;
  const json& ts_list = field(opt, "trades");
  if (ts_list.is_array()) {
    for (const json& t : ts_list) {
      const auto ts = stamp_of(field(t, "ts"));
      const auto prem = fnum(t, "premium");
      if (!ts || *ts == 0 || !prem) continue;
      trades.push_back({*ts, *prem, &t});
    }
  }
  // The window is measured back from the later of now and the newest trade. Trades stamped ahead
  // of the given clock therefore stay in, and they move the start of the window forward with them.
  int64_t ref = now_ms;
  for (const Trade& t : trades) ref = std::max(ref, t.ts);
  std::erase_if(trades, [&](const Trade& t) { return t.ts < ref - TRADE_WINDOW_MS; });
  // First the largest premiums are chosen, then the chosen ones go back into time order. Cutting
  // before the first sort would drop trades by position instead of size.
  std::stable_sort(trades.begin(), trades.end(), [](const Trade& a, const Trade& b) { return a.premium > b.premium; });
  if (trades.size() > MAX_TRADES) trades.resize(MAX_TRADES);
  std::stable_sort(trades.begin(), trades.end(), [](const Trade& a, const Trade& b) { return a.ts < b.ts; });
  json rows = json::array();
  for (const Trade& t : trades) {
    const json& s = *t.src;
    const std::string right = pyfmt::cp_prefix(text_or_empty(s, "right"), 1);
    const std::string expiry = text_or_empty(s, "expiry");
    const auto dte = fnum(s, "dte");
    const auto dvol = fnum(s, "dvol");
    std::string status = clean_text(field(s, "status"), 1000);
    status = status.empty() ? "unclear" : pyfmt::cp_prefix(status, 8);
    const json& conf = field(s, "confirmed");
    const bool confirmed = conf == true || (num(conf) && *num(conf) != 0);
    // The column order is a contract: compact_context ranks these rows by column 7, the premium in
    // millions, where 2,640,000 is written as 2.6. The size test on the expiry keeps substr(5)
    // within the text, turning "2026-09-28" into "09-28".
    rows.push_back(json::array({
        m.clock(t.ts),
        right,
        round_json(fnum(s, "strike"), 2),
        placed ? m.snapped(fnum(s, "price")) : json(nullptr),
        expiry.size() >= 6 ? pyfmt::cp_prefix(expiry.substr(5), 5) : std::string(),
        dte ? static_cast<int64_t>(std::clamp(*dte, -1e9, 1e9)) : int64_t{0},
        dvol ? volume_json(*dvol) : json(nullptr),
        pyfmt::round_to(t.premium / 1e6, 1),
        status,
        confirmed ? 1 : 0,
        pyfmt::cp_prefix(clean_text(field(s, "side"), 1000), 3),
        round_json(fnum(s, "delta"), 2),
    }));
  }
  trades_out = std::move(rows);
  return g;
}

// One event on its way into the packet: the finished row, a plain short title used for nextT1, and
// a UTC millisecond key for sorting. The key never reaches the output.
struct NewsRow {
  json row;
  std::string plain;
  int64_t key;
};

// Sorts events into past and coming ones, trims each list, and hands the first coming tier-1
// release back through next_t1. That parameter is left untouched when there is none.
json news_block(const Market& m, const json& news, int64_t now_ms, std::optional<json>& next_t1) {
  const std::string today = date_of(m.local(now_ms));
  std::vector<NewsRow> past, next;
  const json& events = field(news, "events");
  if (events.is_array()) {
    for (const json& e : events) {
      if (!e.is_object()) continue;
      std::string time;
      int64_t key = 0;
      bool is_past = false;
      const auto ts = stamp_of(field(e, "ts"));
      // An event counts as timed unless "timed" is explicitly false. One without a usable stamp
      // falls through to its date, and one with neither is dropped.
      if (ts && field(e, "timed") != false) {
        time = m.clock(*ts);
        key = *ts;
        is_past = *ts <= now_ms;
      } else if (field(e, "date").is_string() && !e["date"].get_ref<const std::string&>().empty()) {
        const std::string date = pyfmt::cp_prefix(e["date"].get_ref<const std::string&>(), 10);
        time = date.size() >= 10 ? date.substr(5, 5) : date;
        // Comparing text is enough because ISO dates sort like the days they name. An event with a
        // date but no clock time counts as past for the whole of the market's current day.
        is_past = date <= today;
        // A dated event is sorted at local midnight of its day, converted to UTC so that it
        // compares with real stamps. A date that does not parse keeps key 0 and so sorts before
        // stamps after 1970.
        if (const auto ord = analytics_days::parse_iso(date))
          key = m.zone.local_to_utc_ms((*ord - EPOCH_ORDINAL) * DAY_MS);
      } else {
        continue;
      }
      const std::string kind = pyfmt::cp_prefix(text_or_empty(e, "kind"), 10);
      std::string rank;
      // Headline kinds are ranked by score and other kinds by tier, with different letters: a
      // headline of score 1 is "S1" and is not mistaken for the "T1" that news_weight and next_t1
      // look for. A tier of 0 gives no rank.
      const bool headline = std::find(HEADLINE_KINDS.begin(), HEADLINE_KINDS.end(), kind) != HEADLINE_KINDS.end();
      if (headline) {
        if (const auto s = fnum(e, "score")) rank = "S" + std::to_string(static_cast<int64_t>(std::clamp(*s, -1e9, 1e9)));
      } else if (const auto t = fnum(e, "tier"); t && static_cast<int64_t>(*t) != 0) {
        rank = "T" + std::to_string(static_cast<int64_t>(std::clamp(*t, -1e9, 1e9)));
      }
      NewsRow r{json::array({time, kind, rank, _quoted_title(field(e, "title")), round_json(fnum(e, "reaction"), 2)}),
                clean_text(field(e, "title"), 60), key};
      (is_past ? past : next).push_back(std::move(r));
    }
  }
  const auto by_key = [](const NewsRow& a, const NewsRow& b) { return a.key < b.key; };
  std::stable_sort(past.begin(), past.end(), by_key);
  std::stable_sort(next.begin(), next.end(), by_key);
  past = important<NewsRow>(past, MAX_NEWS_PAST, [](const NewsRow& r) { return news_weight(r.row); });
  // The list is in time order, so the cut keeps the nearest events. The search for T1 runs after
  // it and therefore sees just the events that the packet also shows.
  if (next.size() > MAX_NEWS_NEXT) next.resize(MAX_NEWS_NEXT);
  for (const NewsRow& r : next) {
    if (r.row[2] == "T1") {
      next_t1 = json::array({r.row[0], r.plain});
      break;
    }
  }
  json out = json::object();
  out["past"] = json::array();
  for (const NewsRow& r : past) out["past"].push_back(r.row);
  out["next"] = json::array();
  for (const NewsRow& r : next) out["next"].push_back(r.row);
  json off = json::array();
  const json& sources = field(news, "sources");
  if (sources.is_object()) {
    for (auto it = sources.begin(); it != sources.end(); ++it)
      if (it->is_object() && field(*it, "on") == false) off.push_back(it.key());
  }
  // Names the sources that are explicitly switched off, so that an empty list of events can be
  // told apart from a source that was not asked. The key is absent when none is off.
  if (!off.empty()) out["off"] = std::move(off);
  return out;
}

json bars_block(const Market& m, const json& bars) {
  const char* cols[] = {"t", "o", "h", "l", "c"};
  size_t n = SIZE_MAX;
  for (const char* c : cols) {
    const json& col = field(bars, c);
    // The shortest of the five columns sets the row count, so each index below exists in all of
    // them. One missing column gives 0 and no bars at all; the volume column is optional and is
    // checked for each row.
    n = std::min(n, col.is_array() ? col.size() : size_t{0});
  }
  json rows = json::array();
  if (n == 0 || n == SIZE_MAX) return rows;
  const json& v = field(bars, "v");
  std::string prev_date;
  for (size_t i = n > MAX_BARS ? n - MAX_BARS : 0; i < n; ++i) {
    const auto t = stamp_of(bars["t"][i]);
    std::string label;
    if (t) {
      const std::string d = date_of(m.local(*t));
      // The date is written on the first row and again when the local day changes; other rows show
      // just HH:MM. compact_context relies on this difference in length to recover the date of a
      // row after cutting the rows before it.
      label = (rows.empty() || d != prev_date) ? m.clock(*t) : m.clock(*t, false);
      prev_date = d;
    }
    const std::optional<double> vol = v.is_array() && i < v.size() ? num(v[i]) : std::nullopt;
    rows.push_back(json::array({label, m.snapped(num(bars["o"][i])), m.snapped(num(bars["h"][i])),
                                m.snapped(num(bars["l"][i])), m.snapped(num(bars["c"][i])),
                                vol ? volume_json(*vol) : json(nullptr)}));
  }
  return rows;
}

}  // namespace

// Reads the three payloads, fixes the market rules, then builds header, day rows, levels, option
// and news blocks. Derived values come after these because they read the finished levels and gex.
// Sections without content are left out of the result instead of being written empty. An absent
// days payload does not throw; it yields a packet with null prices.
AiPacket build_context(const json& days_payload, const json& options_payload, const json& news_payload,
                       const json& live, std::string_view tf_arg, std::optional<int64_t> now_opt) {
  // Passing the time in makes the result repeatable, since age, the trade window and the split of
  // news all depend on it.
  const int64_t now_ms = now_opt ? *now_opt
                                 : std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  const json answer = read_payload(days_payload).value_or(json::object());
  std::optional<json> options = read_payload(options_payload);
  std::optional<json> news = read_payload(news_payload);
  // A failed days answer ends the build, as the rest hangs on it. Failed options or news just lose
  // their blocks, a few lines below.
  if (field(answer, "ok") == false) {
    const std::string code = text_or_empty(answer, "code");
    const std::string error = text_or_empty(answer, "error");
    throw AnalyticsError(502, code.empty() ? "no_data" : code, error.empty() ? "no Analytics data" : error,
                         text_or_empty(answer, "root"));
  }
  if (options && field(*options, "ok") == false) options.reset();
  if (news && field(*news, "ok") == false) news.reset();
  const std::optional<json> live_obj = live.is_object() ? std::optional<json>(live) : std::nullopt;

  // Header.
  Market m;
  m.tick = fnum(answer, "tick").value_or(0.0);
  // A missing key keeps the default of two decimals, while a key that holds no number means 0. The
  // clamp to 20 matches the limit in price_text.
  if (answer.contains("priceDecimals")) {
    const auto d = num(answer["priceDecimals"]);
    m.dec = d ? static_cast<int>(std::clamp(*d, 0.0, 20.0)) : 0;
  }
  const auto rt = fnum(answer, "rowTicks");
  m.row = rt && *rt != 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::clamp(*rt, -1e9, 1e9))) : 1;
  m.tz_name = field(answer, "tz").is_string() ? answer["tz"].get<std::string>() : "UTC";
  m.label = tz_label(m.tz_name);
  try {
    m.zone = analytics_days::zone(m.tz_name);
  } catch (const std::exception&) {
    m.zone = analytics_days::DayZone::utc();
  }

  std::string tf = "1d";
  const auto known_tf = [](std::string_view t) {
    return std::any_of(analytics_days::TIMEFRAMES.begin(), analytics_days::TIMEFRAMES.end(),
                       [&](const auto& x) { return x.name == t; });
  };
  // The caller's timeframe wins, then the answer's own, then "1d"; a name not listed in TIMEFRAMES
  // is passed over at each step.
  if (known_tf(tf_arg))
    tf = std::string(tf_arg);
  else if (known_tf(text_or_empty(answer, "tf")))
    tf = text_or_empty(answer, "tf");

  // These pointers refer into answer, which is const and lives to the end of the function.
  // Replacing or copying it midway would leave days, running, ref, shown and completed pointing at
  // the wrong data.
  std::vector<const json*> days;
  if (field(answer, "days").is_array())
    for (const json& d : answer["days"])
      if (d.is_object()) days.push_back(&d);

  const json* splice = nullptr;
  // The first object wins: the caller's live data, then the answer's splice, then its live part.
  // It is chosen whole, without filling gaps from the others.
  for (const json* cand : {live_obj ? &*live_obj : nullptr, &field(answer, "splice"), &field(answer, "live")})
    if (cand && cand->is_object()) {
      splice = cand;
      break;
    }
  const bool station = splice && field(*splice, "source") == "station" && field(*splice, "tail") != "tradingview";

  // Only the newest day can be the running one. ref is that day or else the newest completed one,
  // so later code can read the current day without asking which case it is.
  const json* running = !days.empty() && partial(*days.back()) ? days.back() : nullptr;
  static const json empty_day = json::object();
  const json& ref = running ? *running : (days.empty() ? empty_day : *days.back());

  // The price falls back step by step: station price, the day's last, the day's close. It is
  // snapped once here, so the gaps and the equality tests below work on the same price that is
  // shown.
  std::optional<double> last = station ? fnum(*splice, "last") : std::nullopt;
  if (!last) last = fnum(ref, "last");
  if (!last) last = fnum(ref, "c");
  if (last) last = m.snap(*last);

  int64_t as_of = 0;
  if (station) as_of = stamp_of(field(*splice, "lastTs")).value_or(0);
  if (as_of == 0) as_of = stamp_of(field(answer, "asOf")).value_or(0);
  const auto delay = fnum(answer, "delayMin");

  // Ranges, ATR and bounds.
  const size_t first_shown = days.size() > MAX_DAY_ROWS ? days.size() - MAX_DAY_ROWS : 0;
  const std::vector<const json*> shown(days.begin() + static_cast<std::ptrdiff_t>(first_shown), days.end());
  std::vector<const json*> completed;
  // Taken from all days, not just the shown ones, so the ATR can reach further back than the table
  // of rows.
  for (const json* d : days)
    if (!partial(*d)) completed.push_back(d);

  std::optional<double> med_range;
  {
    std::vector<double> done, all;
    for (const json* d : shown) {
      const auto h = fnum(*d, "h"), l = fnum(*d, "l");
      if (!h || !l) continue;
      all.push_back(*h - *l);
      if (!partial(*d)) done.push_back(*h - *l);
    }
    // Completed days are preferred because a running day's range is still growing; it is used when
    // no completed day has a high and a low.
    med_range = median(done.empty() ? all : done);
  }
  // The true range stretches the day to the previous close: high 110, low 100 and a previous close
  // of 95 give 110 - 95 = 15, not 10. The ATR is the plain mean of the newest ATR_DAYS such
  // values. A day without a previous close has just high minus low, which is used when there is no
  // true range at all.
  std::optional<double> atr;
  size_t atr_days = 0;
  {
    std::vector<double> trs;
    std::optional<double> plain, prev_close;
    for (const json* d : completed) {
      const auto h = fnum(*d, "h"), l = fnum(*d, "l");
      if (h && l) {
        if (!prev_close)
          plain = *h - *l;
        else
          trs.push_back(std::max(*h, *prev_close) - std::min(*l, *prev_close));
      }
      // A missing close clears the value, so the next day is not measured against an older close
      // across the gap.
      prev_close = fnum(*d, "c");
    }
    if (trs.empty() && plain) trs.push_back(*plain);
    if (!trs.empty()) {
      const size_t from = trs.size() > ATR_DAYS ? trs.size() - ATR_DAYS : 0;
      double sum = 0;
      for (size_t i = from; i < trs.size(); ++i) sum += trs[i];
      atr_days = trs.size() - from;
      atr = sum / static_cast<double>(atr_days);
    }
  }
  json bounds = nullptr;
  {
    std::optional<double> lo, hi;
    for (const json* d : shown) {
      if (const auto l = fnum(*d, "l")) lo = std::min(lo.value_or(*l), *l);
      if (const auto h = fnum(*d, "h")) hi = std::max(hi.value_or(*h), *h);
    }
    if (lo && hi && last) {
      // The bounds are the extremes of the shown days widened by one median range, then limited to
      // a band of PRICE_BAND around the last price.
      const double pad = med_range.value_or(0.0);
      double low = std::max(*lo - pad, *last * (1 - PRICE_BAND));
      double high = std::min(*hi + pad, *last * (1 + PRICE_BAND));
      if (m.tick > 0) {
        // Rounds inwards so that both bounds are real ticks within the limits: with tick 0.25 a
        // low of 5000.10 becomes 5000.25 and a high of 5010.10 becomes 5010. The 1e-9 keeps a
        // price that already lies on a tick from moving a full tick through binary error.
        low = std::ceil(low / m.tick - 1e-9) * m.tick;
        high = std::floor(high / m.tick + 1e-9) * m.tick;
      }
      const double l = pyfmt::round_to(low, m.dec), h = pyfmt::round_to(high, m.dec);
      if (l < h) bounds = json::array({price_json(l, m.dec), price_json(h, m.dec)});
    }
  }

  json p = json::object();
  p["root"] = text_or_empty(answer, "root");
  p["label"] = text_or_empty(answer, "label");
  p["tf"] = tf;
  // The answer's own number (0 when missing), so that a whole tick stays whole.
  const json tick_json = fnum(answer, "tick") ? answer["tick"] : json(0);
  p["tick"] = tick_json;
  p["decimals"] = m.dec;
  p["last"] = last ? m.price(*last) : json(nullptr);
  p["asOf"] = as_of != 0 ? json(m.stamp(as_of)) : json(nullptr);
  // A stamp slightly ahead of the clock gives an age of 0, not a negative one.
  p["ageMin"] = as_of != 0 ? json(std::max<int64_t>(0, pyfmt::round_int(static_cast<double>(now_ms - as_of) / 60000.0)))
                           : json(nullptr);
  p["now"] = m.stamp(now_ms);
  p["tz"] = m.label;
  p["delayMin"] = station ? int64_t{0} : (delay ? pyfmt::round_int(*delay) : int64_t{0});
  p["source"] = station ? "station" : "tradingview";
  p["sessionNote"] = clean_text(field(answer, "sessionNote"), 120);
  p["runningDay"] = running ? json(day_label(*running)) : json(nullptr);
  p["bounds"] = bounds;

  json notes = json::array();
  if (field(answer, "notes").is_array())
    for (const json& n : answer["notes"]) {
      if (!n.is_string() || standing_note(n.get<std::string>(), answer)) continue;
      if (notes.size() < MAX_NOTES) notes.push_back(clean_text(n, 200));
    }
  if (!notes.empty()) p["notes"] = std::move(notes);

  // Day rows.
  json day_rows = json::array();
  for (const json* d : shown) {
    const json* dp = d;
    const bool run = dp == running;
    const auto vp = profile_of(m, field(*dp, "vp"));
    const auto tpo = profile_of(m, field(*dp, "tpo"));
    const auto pj = [&](const std::optional<double>& v) { return v ? m.price(*v) : json(nullptr); };
    const auto vol = fnum(*dp, "v");
    // Twelve columns: label, open, high, low, close, volume, then point of control, upper and
    // lower value edge for the volume profile and again for the time profile. For the running day
    // the close column holds its last price.
    day_rows.push_back(json::array({day_label(*dp), m.snapped(fnum(*dp, "o")), m.snapped(fnum(*dp, "h")),
                                    m.snapped(fnum(*dp, "l")), m.snapped(fnum(*dp, run ? "last" : "c")),
                                    vol ? volume_json(*vol) : json(nullptr), pj(vp.poc), pj(vp.vah), pj(vp.val),
                                    pj(tpo.poc), pj(tpo.vah), pj(tpo.val)}));
  }

  // Levels.
  std::vector<Level> levels;
  if (field(answer, "levels").is_array()) {
    for (const json& lv : answer["levels"]) {
      const auto price = fnum(lv, "price");
      if (!price) continue;
      const std::string kind = text_or_empty(lv, "kind");
      const json& lab = field(lv, "label");
      // An empty text, null, false or 0 does not count as a label; the kind is shown in its place.
      const bool has_label = lab.is_string() ? !lab.get_ref<const std::string&>().empty()
                                             : !(lab.is_null() || lab == false || lab == 0);
      levels.push_back({clean_text(has_label ? lab : json(kind), LABEL_MAX), kind, m.snap(*price)});
    }
  }
  std::stable_sort(levels.begin(), levels.end(), [](const Level& a, const Level& b) { return a.price < b.price; });

  // Option levels, trades and news.
  json gex = nullptr, trades = nullptr;
  bool placed = false;
  if (options) gex = gex_block(m, *options, placed, trades, now_ms);
  const bool gex_long = gex.is_object() && !gex.contains("available");
  std::optional<json> next_t1;
  json news_obj = nullptr;
  if (news) news_obj = news_block(m, *news, now_ms, next_t1);

  // Derived values.
  json der = json::object();
  if (atr && *atr != 0) {
    der["atr"] = m.price(*atr);
    der["atrDays"] = atr_days;
  }
  if (med_range && *med_range != 0) der["medRange"] = m.price(*med_range);
  if (running && atr && *atr != 0) {
    const auto h = fnum(*running, "h"), l = fnum(*running, "l");
    if (h && l) der["rangeUsed"] = pyfmt::round_to((*h - *l) / *atr, 2);
  }
  // With a running day this is the newest completed one; otherwise ref is the newest completed day
  // and this is the one before it. Either way it is the day before ref.
  const json* prior = days.size() >= 2 ? days[days.size() - 2] : nullptr;
  if (prior && last) {
    const auto pva = value_area(m, *prior);
    if (const auto w = where(*last, pva)) der["lastVsPdValue"] = *w;
    if (running)
      if (const auto o = fnum(*running, "o"))
        if (const auto w = where(*o, pva)) der["openVsPdValue"] = *w;
    const auto rva = value_area(m, ref);
    if (pva && rva) {
      // The areas must be fully apart to count as a move: 4980 to 5000 followed by 5005 to 5020 is
      // "higher", while a shared edge at 5000 still counts as "overlapping".
      if (rva->first > pva->second)
        der["valueMigration"] = "higher";
      else if (rva->second < pva->first)
        der["valueMigration"] = "lower";
      else
        der["valueMigration"] = "overlapping";
    }
    if (const auto pc = fnum(*prior, "c")) der["chgVsPdc"] = m.price(*last - *pc);
  }
  if (gex_long && last) {
    const std::pair<const char*, const char*> walls[] = {
        {"callWall", "toCallWall"}, {"putWall", "toPutWall"}, {"flip", "toFlip"}};
    for (const auto& [key, name] : walls) {
      // Withheld levels are absent from gex, so they drop out here. The gap is level minus last: a
      // wall at 5040 with last 5000 and an ATR of 50 gives 40 and 0.8, and a negative value means
      // the level lies below.
      const auto v = num(field(gex, key));
      if (!v) continue;
      const double gap = *v - *last;
      der[name] = json::array({m.price(gap), atr && *atr != 0 ? json(pyfmt::round_to(gap / *atr, 2)) : json(nullptr)});
    }
  }
  if (last) {
    const Level *above = nullptr, *below = nullptr;
    for (const Level& lv : levels) {
      if (!(pyfmt::lower_ascii(lv.kind) == "npoc" || detail::contains_ci(lv.label, "npoc"))) continue;
      // Strict comparisons leave out a level exactly at the last price, so it appears on neither
      // side.
      if (lv.price > *last && (!above || lv.price < above->price)) above = &lv;
      if (lv.price < *last && (!below || lv.price > below->price)) below = &lv;
    }
    if (above) der["nPocAbove"] = json::array({m.price(above->price), above->label});
    if (below) der["nPocBelow"] = json::array({m.price(below->price), below->label});
  }
  std::map<std::string, double> named;
  for (const Level& lv : levels) {
    // Each level is filed under its kind and under each part of a label split at "/", so "PDH/ONH"
    // answers to both names. emplace keeps the first entry, and as levels are sorted by price, the
    // lowest price wins when a name repeats. Keys are upper case, so lookup needs upper-case
    // names.
    named.emplace(pyfmt::upper_ascii(lv.kind), lv.price);
    size_t at = 0;
    while (at <= lv.label.size()) {
      const size_t slash = std::min(lv.label.find('/', at), lv.label.size());
      named.emplace(pyfmt::upper_ascii(pyfmt::strip(lv.label.substr(at, slash - at))), lv.price);
      at = slash + 1;
    }
  }
  const auto lookup = [&](std::string_view name) -> std::optional<double> {
    const auto it = named.find(std::string(name));
    return it == named.end() ? std::nullopt : std::optional<double>(it->second);
  };
  {
    const auto onh = lookup("ONH"), onl = lookup("ONL");
    const auto pc = prior ? fnum(*prior, "c") : std::nullopt;
    if (onh && onl && pc && *onh > *onl) {
      // Measures how far the previous close lies below the overnight high, as a share of the
      // overnight range. With 5020, 4980 and a close of 4985 this is 35 / 40 = 0.875, so "long":
      // most of the range lies above the close. The share can leave 0 to 1 when the close is
      // outside the range.
      const double share = (*onh - *pc) / (*onh - *onl);
      der["onInventory"] = share >= 0.75 ? "long" : share <= 0.25 ? "short" : "mixed";
    }
  }
  if (last) {
    std::vector<std::pair<std::string, double>> refs;
    if (gex_long)
      for (const char* key : {"callWall", "putWall", "flip"})
        if (const auto v = num(field(gex, key))) refs.emplace_back(key, *v);
    for (size_t i = 0; i < POSITION_LEVELS.size(); ++i) {
      const std::string name(POSITION_LEVELS[i]);
      std::optional<double> price = lookup(name);
      // The first six entries of POSITION_LEVELS must stand in this order: the previous day's
      // high, low, close, point of control, upper and lower value edge. The index picks the
      // fallback when the levels list lacks the name, so reordering that table would attach prices
      // to the wrong names.
      if (!price && prior && i < 6) {
        if (i < 3) {
          const auto v = fnum(*prior, i == 0 ? "h" : i == 1 ? "l" : "c");
          if (v) price = m.snap(*v);
        } else {
          for (const char* key : {"vp", "tpo"}) {
            const auto pp = profile_of(m, field(*prior, key));
            if (!pp.poc) continue;
            price = i == 3 ? pp.poc : i == 4 ? pp.vah : pp.val;
            break;
          }
        }
      }
      if (price) refs.emplace_back(name, *price);
    }
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    json pos = json::array();
    for (const auto& [name, price] : refs) {
      const double gap = *last - price;
      // Within half a tick the price is "at" the level: under 0.125 for a tick of 0.25. Otherwise
      // the word tells where the last price lies as seen from the level, and the distance is given
      // without a sign.
      const bool at = m.tick > 0 ? std::fabs(gap) < m.tick / 2 : std::fabs(gap) < 1e-9;
      pos.push_back(json::array(
          {name, at ? "at" : gap > 0 ? "above" : "below", at ? json(0) : m.price(std::fabs(gap))}));
    }
    der["position"] = std::move(pos);
  }
  if (next_t1) der["nextT1"] = *next_t1;

  if (!der.empty()) p["derived"] = std::move(der);
  if (!day_rows.empty()) p["days"] = std::move(day_rows);
  if (!levels.empty()) {
    json rows = json::array();
    for (const Level& lv : levels) rows.push_back(json::array({lv.label, m.price(lv.price)}));
    p["levels"] = std::move(rows);
  }
  if (!gex.is_null()) p["gex"] = std::move(gex);
  if (tf != "1d" && field(answer, "bars").is_object()) {
    json rows = bars_block(m, answer["bars"]);
    if (!rows.empty()) p["bars"] = std::move(rows);
  }
  if (!trades.is_null()) p["optionTrades"] = std::move(trades);
  if (!news_obj.is_null()) p["news"] = std::move(news_obj);

  // Values for the calling code rather than the model, such as the stamp in raw milliseconds;
  // packet_of removes this part again.
  json meta = json::object();
  meta["root"] = p["root"];
  meta["tf"] = tf;
  meta["asOfMs"] = as_of;
  meta["last"] = p["last"];
  meta["tick"] = tick_json;
  meta["decimals"] = m.dec;
  meta["bounds"] = bounds;
  meta["medRange"] = med_range && *med_range != 0 ? m.price(*med_range) : json(nullptr);
  meta["source"] = p["source"];
  json space = nullptr;
  const json& ps = field(answer, "priceSpace");
  if (ps.is_object()) {
    const auto whole = [&](const char* key) -> json {
      const auto v = fnum(ps, key);
      return v ? json(static_cast<int64_t>(std::clamp(*v, -9e15, 9e15))) : json(nullptr);
    };
    space = json{{"symbol", detail::scalar_text(field(ps, "symbol"))},
                 {"offsetTicks", whole("offsetTicks")},
                 {"confirmedAt", whole("confirmedAt")}};
  }
  meta["priceSpace"] = space;
  std::string contract;
  // Asks for the source alone, unlike the station flag, which also looks at the tail. The contract
  // is thus taken from a station splice even when the header names the other source.
  if (splice && field(*splice, "source") == "station")
    contract = detail::scalar_text(field(*splice, "symbol"));
  else if (ps.is_object())
    contract = detail::scalar_text(field(ps, "symbol"));
  meta["contract"] = contract;
  p["_meta"] = std::move(meta);
  return p;
}

json packet_of(const json& packet) {
  json out = json::object();
  if (!packet.is_object()) return out;
  for (auto it = packet.begin(); it != packet.end(); ++it)
    if (it.key() != "_meta") out[it.key()] = it.value();
  return out;
}

// ===========================================================================
// Compact tiers

namespace {

json last_rows(const json& rows, size_t n) {
  json out = json::array();
  for (size_t i = rows.size() > n ? rows.size() - n : 0; i < rows.size(); ++i) out.push_back(rows[i]);
  return out;
}

// Price of a row's column as a number (rows from the packet hold numbers or null).
std::optional<double> col(const json& row, size_t i) {
  return row.is_array() && i < row.size() ? num(row[i]) : std::nullopt;
}

// The n rows nearest to `last` by the price in column i (ties keep their order),
// then sorted by that price.
json nearest(const json& rows, size_t n, size_t i, double last) {
  // Rows without a price count as infinitely far away, so they are cut first and any that remain
  // go to the end. With prices 4990, 5005 and 5030, last 5000 and n = 2, the choice is 5005 then
  // 4990, returned as 4990, 5005.
  std::vector<size_t> idx(rows.size());
  for (size_t k = 0; k < idx.size(); ++k) idx[k] = k;
  const auto dist = [&](size_t k) {
    const auto p = col(rows[k], i);
    return p ? std::fabs(*p - last) : std::numeric_limits<double>::infinity();
  };
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return dist(a) < dist(b); });
  if (idx.size() > n) idx.resize(n);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const auto pa = col(rows[a], i), pb = col(rows[b], i);
    if (pa && pb) return *pa < *pb;
    return pa.has_value() && !pb;
  });
  json out = json::array();
  for (size_t k : idx) out.push_back(rows[k]);
  return out;
}

}  // namespace

// Shortens a copy of a finished packet, section by section, and leaves the input as it was. It
// reads rows by column number, so it depends on the layouts made above. Without a last price,
// levels and zones cannot be ranked by distance and stay uncut.
json compact_context(const json& packet, const CompactLimits& lim) {
  json p = packet;
  if (!p.is_object()) return p;
  const auto last = num(field(p, "last"));
  if (p.contains("days") && p["days"].is_array()) p["days"] = last_rows(p["days"], lim.days);
  if (p.contains("bars") && p["bars"].is_array() && !p["bars"].empty()) {
    const json all = p["bars"];
    json kept = last_rows(all, lim.bars);
    const size_t first = all.size() - kept.size();
    if (!kept.empty() && kept[0].is_array() && !kept[0].empty() && kept[0][0].is_string()) {
      const std::string t = kept[0][0].get<std::string>();
      if (pyfmt::cp_len(t) <= 5) {
        // Cutting may leave a first bar with a bare HH:MM. The loop walks back through the full
        // list to the nearest dated label and borrows its first five characters: "09-28 08:30"
        // turns "14:05" into "09-28 14:05". The form k-- > 0 lets the unsigned index reach 0 and
        // then stop.
        for (size_t k = first + 1; k-- > 0;) {
          const json& r = all[k];
          if (r.is_array() && !r.empty() && r[0].is_string() && pyfmt::cp_len(r[0].get<std::string>()) > 5) {
            kept[0][0] = r[0].get<std::string>().substr(0, 5) + " " + t;
            break;
          }
        }
      }
    }
    p["bars"] = std::move(kept);
  }
  if (last && p.contains("levels") && p["levels"].is_array()) p["levels"] = nearest(p["levels"], lim.levels, 1, *last);
  if (p.contains("optionTrades") && p["optionTrades"].is_array()) {
    const json& rows = p["optionTrades"];
    std::vector<size_t> idx(rows.size());
    for (size_t k = 0; k < idx.size(); ++k) idx[k] = k;
    // Ranks by premium, then sorts the kept indices to restore the time order of the packet. Equal
    // premiums favour the earlier trade.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t b) { return col(rows[a], 7).value_or(0) > col(rows[b], 7).value_or(0); });
    if (idx.size() > lim.option_trades) idx.resize(lim.option_trades);
    std::sort(idx.begin(), idx.end());
    json out = json::array();
    for (size_t k : idx) out.push_back(rows[k]);
    p["optionTrades"] = std::move(out);
  }
  if (p.contains("news") && p["news"].is_object()) {
    json& n = p["news"];
    if (n.contains("past") && n["past"].is_array()) {
      const std::vector<json> rows(n["past"].begin(), n["past"].end());
      n["past"] = important<json>(rows, lim.news_past, news_weight);
    }
    if (n.contains("next") && n["next"].is_array()) {
      json next = json::array();
      for (size_t i = 0; i < n["next"].size() && i < lim.news_next; ++i) next.push_back(n["next"][i]);
      n["next"] = std::move(next);
    }
  }
  if (p.contains("gex") && p["gex"].is_object() && !p["gex"].contains("available")) {
    json& g = p["gex"];
    if (last && g.contains("zones") && g["zones"].is_array()) g["zones"] = nearest(g["zones"], lim.zones, 0, *last);
    if (g.contains("hist")) {
      if (lim.hist == 0)
        g.erase("hist");
      else if (g["hist"].is_array())
        g["hist"] = last_rows(g["hist"], lim.hist);
    }
    if (g.contains("notes")) {
      // Keeps the first note about the basis, because it limits how far the option prices can be
      // relied on; other notes are dropped in the short tiers.
      json keep = nullptr;
      if (g["notes"].is_array())
        for (const json& t : g["notes"])
          if (t.is_string() && detail::contains_ci(t.get<std::string>(), "basis")) {
            keep = json::array({t});
            break;
          }
      if (keep.is_null())
        g.erase("notes");
      else
        g["notes"] = std::move(keep);
    }
    if (lim.gex_compact) {
      json small = json::object();
      for (auto it = g.begin(); it != g.end(); ++it) {
        const bool listed = std::find(GEX_COMPACT.begin(), GEX_COMPACT.end(), it.key()) != GEX_COMPACT.end();
        // A basisOk of false is kept even if the list does not name it, so the warning survives in
        // the smallest form, while a true value can go.
        if (listed || (it.key() == "basisOk" && it.value() == false)) small[it.key()] = it.value();
      }
      g = std::move(small);
    }
  }
  return p;
}

}  // namespace qzv::analytics_ai
