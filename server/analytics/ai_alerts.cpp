// AI level marks: value readers, the tick grid, the stable keys, the marks of one
// AI result, its metadata, the cleaning of stored marks and metadata, and the
// hand-over of a finished result to the level book.
#include "analytics/ai_alerts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/pyfmt.hpp"

namespace qzv::ai_alerts {

namespace {

// Turns loosely typed JSON into marks and metadata of a fixed shape. ingest drives the path: it
// checks the result, builds the metadata with result_meta, passes that into marks_from_result for
// the contract check, and gives both to the book. Every price goes through snap and price_text
// before it enters a key, so equal grid prices give equal keys. The readers answer wrong types
// with an empty value, null or a fallback, so one bad field costs at most its own mark. The clean
// functions rebuild stored data under the same length limits, and nothing here keeps state beyond
// constants.
constexpr double BAND_TOL = 0.000001;
constexpr size_t KEY_MAX = 60;
constexpr size_t LABEL_MAX = 80;
constexpr size_t SRC_MAX = 20;
constexpr size_t CONTRACT_MAX = 40;
constexpr size_t SYMBOL_MAX = 40;
constexpr size_t JOB_MAX = 40;
constexpr size_t PROVIDER_MAX = 20;
constexpr size_t MODEL_MAX = 80;
constexpr size_t TF_MAX = 4;

struct KindInfo {
  std::string_view kind;
  std::string_view code;
  std::string_view label;
  std::string_view side;   // fixed side, empty when it follows the price
  std::string_view voice;  // fixed voice, empty when none is fixed
};

// The code is the first part of a mark's key. Changing one gives the same line a new identity, so
// it no longer matches marks stored under the old code.
constexpr std::array<KindInfo, 10> KIND_TABLE = {{
    {"support_area", "za", "Demand zone", "long", "supportArea"},
    {"resistance_area", "zs", "Supply zone", "short", "resistanceArea"},
    {"balance_area", "zb", "Balance zone", "", ""},
    {"target_area", "zt", "Target zone", "", ""},
    {"support", "ls", "Support", "long", "importantLevelLong"},
    {"resistance", "lr", "Resistance", "short", "importantLevelShort"},
    {"magnet", "lm", "Magnet", "", ""},
    {"pivot", "lp", "Pivot", "", ""},
    {"important_long", "il", "Long level", "long", "importantLevelLong"},
    {"important_short", "is", "Short level", "short", "importantLevelShort"},
}};

// The pointer leads into the constant table and stays valid. marks_from_result uses it without a
// null check, so each kind it passes must have a row in the table.
const KindInfo* kind_info(std::string_view kind) {
  for (const KindInfo& k : KIND_TABLE)
    if (k.kind == kind) return &k;
  return nullptr;
}

// Answer zone kinds -> mark kinds; answer level kinds are the mark kinds.
std::string_view zone_mark_kind(std::string_view k) {
  if (k == "demand") return "support_area";
  if (k == "supply") return "resistance_area";
  if (k == "balance") return "balance_area";
  if (k == "target") return "target_area";
  return {};
}

// Narrower than the table on purpose of the check: important_long and important_short are refused
// here because marks_from_result makes them from scenarios.
bool is_level_kind(std::string_view k) {
  return k == "support" || k == "resistance" || k == "magnet" || k == "pivot";
}

std::string text_of(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into o, or to a shared null, without copying. The caller must keep o alive
// as long as it uses the result.
const json& part(const json& o, const char* key) {
  static const json none = nullptr;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// A float from the whole trimmed text, as float() reads it.
std::optional<double> text_float(const std::string& raw) {
  const std::string s = pyfmt::strip(raw);
  if (s.empty()) return std::nullopt;
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '_') t += c;  // digit grouping as float() accepts it
  const char* b = t.c_str();
  char* end = nullptr;
  const double v = std::strtod(b, &end);
  // The number must fill the whole text, so "12abc" is refused, and so is a text that held only
  // underscores.
  if (end == b || *end != '\0') return std::nullopt;
  // strtod also reads hexadecimal floats, which float() refuses.
  if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
  // strtod also accepts "inf" and "nan", so the value may not be finite; read_number and
  // read_whole check that themselves.
  return v;
}

json price_space_of(const json& ps) {
  if (!ps.is_object()) return nullptr;
  json out = json::object();
  out["symbol"] = pyfmt::cp_prefix(text_of(ps, "symbol"), SYMBOL_MAX);
  out["offsetTicks"] = read_whole(part(ps, "offsetTicks"), 0);
  out["confirmedAt"] = read_whole(part(ps, "confirmedAt"), 0);
  return out;
}

// Zero stands for no time: a missing, unreadable or real 0 all end up as null.
json as_of_of(const json& v) {
  const int64_t t = read_whole(v, 0);
  return t == 0 ? json(nullptr) : json(t);
}

std::string voice_of_side(std::string_view side) {
  if (side == "long") return "importantLevelLong";
  if (side == "short") return "importantLevelShort";
  return {};
}

}  // namespace

// Built once on the first call and shared by reference, so a caller that wants to merge settings
// has to work on a copy.
const json& DEFAULT_SETTINGS() {
  static const json d = {{"alerts", false}, {"paint", false}, {"phone", true}, {"closeTicks", CLOSE_TICKS_DEFAULT}};
  return d;
}

// ---------------------------------------------------------------------------
// Readers

std::optional<double> read_number(const json& v) {
  std::optional<double> out;
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    out = text_float(v.get<std::string>());
  }
  if (!out || !std::isfinite(*out)) return std::nullopt;
  return out;
}

std::optional<double> read_positive(const json& v) {
  auto n = read_number(v);
  if (!n || !(*n > 0)) return std::nullopt;
  return n;
}

// Text and floats lose their fraction toward zero: "12.9" gives 12 and -3.7 gives -3. Values
// outside the 64-bit range are held at its ends instead of falling back.
int64_t read_whole(const json& v, int64_t fallback) {
  if (v.is_null() || v.is_boolean()) return fallback;
  if (v.is_number_integer()) {
    // Larger unsigned values would turn negative in the conversion to int64_t.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<int64_t>();
  }
  std::optional<double> d;
  if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) d = text_float(v.get<std::string>());
  if (!d || !std::isfinite(*d)) return fallback;
  const double t = std::trunc(*d);
  // The bound sits a little below 2^63, about 9.223e18, because casting a double outside the
  // int64_t range is undefined behaviour.
  if (t >= 9.2e18) return INT64_MAX;
  if (t <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

// Blanks go before the cut, so they use up none of the allowed length.
std::string read_root(const std::string& v) {
  return pyfmt::cp_prefix(pyfmt::upper_ascii(pyfmt::strip(v)), ROOT_MAX);
}

// Without this overload a string literal would be ambiguous, since it converts equally well to
// std::string and to json. A null pointer reads as empty text.
std::string read_root(const char* v) { return read_root(std::string(v ? v : "")); }

std::string read_root(const json& v) { return v.is_string() ? read_root(v.get<std::string>()) : std::string(); }

// ---------------------------------------------------------------------------
// The tick grid

int tick_decimals(double tick) {
  if (!std::isfinite(tick) || !(tick > 0)) return 2;
  // Fixed notation of a very small or very large double runs to more than 300 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, tick, std::chars_format::fixed);
  if (res.ec != std::errc()) return 2;
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = s.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  return static_cast<int>(std::min<size_t>(frac.size(), 10));
}

// The tick must be above 0. With tick 0.25, 5000.13 has index 20000.52, rounds to 20001 and gives
// 5000.25. The final rounding removes binary noise: 3 * 0.1 becomes 0.3 instead of
// 0.30000000000000004.
double snap(double price, double tick) {
  const double idx = pyfmt::round_half_even(price / tick);
  return pyfmt::round_to(idx * tick, tick_decimals(tick));
}

// Trailing zeros stay, so 5000 with two decimals is "5000.00"; keys depend on this one spelling
// per price.
std::string price_text(double price, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, price);
  return buf;
}

// ---------------------------------------------------------------------------
// Marks of one result

json marks_from_result(const json& result, const MarksArgs& args) {
  json out = json::array();
  if (!result.is_object() || part(result, "ok") != true) return out;
  if (!args.tick || !std::isfinite(*args.tick) || !(*args.tick > 0)) return out;
  const double tick = *args.tick;
  const int dec = tick_decimals(tick);

  const std::string want_root = read_root(args.root);
  const std::string answer_root = read_root(part(result, "root"));
  // Only two known and different roots refuse the answer; a missing root on either side lets it
  // through.
  if (!want_root.empty() && !answer_root.empty() && want_root != answer_root) return out;

  const std::string want_contract = text_of(args.meta, "contract");
  const json& meta_space = part(args.meta, "priceSpace");
  // The price space in the metadata wins, and the result's own is used only when the metadata has
  // none.
  const json& space = meta_space.is_object() ? meta_space : part(result, "priceSpace");
  if (!want_contract.empty()) {
    const std::string sym = text_of(space, "symbol");
    if (!sym.empty() && sym != want_contract) return out;
    const std::string rc = text_of(result, "contract");
    if (!rc.empty() && rc != want_contract) return out;
  }

  // Without a usable last price there is no band check, and kinds without a fixed side keep an
  // empty one.
  std::optional<double> last;
  if (args.last && std::isfinite(*args.last) && *args.last > 0) last = *args.last;
  // With a last price of 5000 and a band of 0.08, prices from 4600 to 5400 pass.
  const double band_lo = last ? *last * (1 - PRICE_BAND) : 0;
  const double band_hi = last ? *last * (1 + PRICE_BAND) : 0;

  auto price_of = [&](const json& v) -> std::optional<double> {
    auto p = read_positive(v);
    if (!p) return std::nullopt;
    const double s = snap(*p, tick);
    // A price under half a tick can snap to 0, as 0.1 does on a 0.25 grid.
    if (!(s > 0)) return std::nullopt;
    // The snapped price is tested, not the raw one, and the tolerance keeps rounding noise from
    // dropping a price exactly on the edge.
    if (last && (s < band_lo - BAND_TOL || s > band_hi + BAND_TOL)) return std::nullopt;
    return s;
  };

  std::set<std::string> seen;
  auto add = [&](std::string_view kind, double price, double lo, double hi, std::string key, std::string label,
                 const json& item) {
    // The first item with a key wins, so its src is kept. The cap counts across all three lists,
    // which makes their order a priority: zones, then levels, then scenarios.
    if (seen.count(key) || out.size() >= MAX_MARKS) return;
    seen.insert(key);
    const KindInfo* k = kind_info(kind);
    std::string side(k->side);
    // A price below the last one is long, one above is short. Closer than half a tick it counts as
    // at the price and gets no side.
    if (side.empty() && last && std::fabs(price - *last) >= tick / 2) side = price < *last ? "long" : "short";
    std::string voice(k->voice);
    // Magnets and pivots take their voice from the side just derived. Balance and target zones may
    // get a side too, but their voice stays null.
    if (std::find(APPROACH_KINDS.begin(), APPROACH_KINDS.end(), kind) != APPROACH_KINDS.end())
      voice = voice_of_side(side);
    json m = json::object();
    m["key"] = pyfmt::cp_prefix(key, KEY_MAX);
    m["kind"] = std::string(kind);
    m["price"] = price;
    m["lo"] = lo;
    m["hi"] = hi;
    m["side"] = side;
    m["label"] = pyfmt::cp_prefix(label, LABEL_MAX);
    m["voice"] = voice.empty() ? json(nullptr) : json(voice);
    m["src"] = pyfmt::cp_prefix(text_of(item, "id"), SRC_MAX);
    out.push_back(std::move(m));
  };

  const json& marks = part(result, "marks");
  // The explicit reference return type avoids copying the array, and the static empty array lets
  // the loops run zero times when a list is missing.
  auto list = [&](const char* name) -> const json& {
    static const json empty = json::array();
    const json& l = part(marks, name);
    return l.is_array() ? l : empty;
  };

  for (const json& z : list("zones")) {
    if (!z.is_object()) continue;
    const std::string_view kind = zone_mark_kind(text_of(z, "kind"));
    if (kind.empty()) continue;
    auto lo = price_of(part(z, "low"));
    auto hi = price_of(part(z, "high"));
    // A zone narrower than the grid can snap to a single price, and it is dropped here.
    if (!lo || !hi || !(*lo < *hi)) continue;
    const double i_lo = pyfmt::round_half_even(*lo / tick);
    const double i_hi = pyfmt::round_half_even(*hi / tick);
    // The middle is found in tick indexes so that it lies on the grid: 5000.00 to 5000.75 at tick
    // 0.25 gives 20000 and 20003, half of the sum is 20001.5, which rounds to 20002, or 5000.50.
    const double mid = pyfmt::round_to(pyfmt::round_half_even((i_lo + i_hi) / 2) * tick, dec);
    const KindInfo* k = kind_info(kind);
    const std::string lt = price_text(*lo, dec), ht = price_text(*hi, dec);
    add(kind, mid, *lo, *hi, std::string(k->code) + "|" + lt + "|" + ht, std::string(k->label) + " " + lt + "-" + ht,
        z);
  }
  for (const json& l : list("levels")) {
    if (!l.is_object()) continue;
    const std::string kind = text_of(l, "kind");
    if (!is_level_kind(kind)) continue;
    auto p = price_of(part(l, "price"));
    if (!p) continue;
    const KindInfo* k = kind_info(kind);
    const std::string pt = price_text(*p, dec);
    // Supports at 5000.13 and 5000.20 with tick 0.25 both become "ls|5000.25", so the second is
    // skipped.
    add(kind, *p, *p, *p, std::string(k->code) + "|" + pt, std::string(k->label) + " " + pt, l);
  }
  for (const json& s : list("scenarios")) {
    if (!s.is_object()) continue;
    const std::string side = text_of(s, "side");
    if (side != "long" && side != "short") continue;
    auto p = price_of(part(s, "trigger"));
    if (!p) continue;
    const std::string_view kind = side == "long" ? "important_long" : "important_short";
    const KindInfo* k = kind_info(kind);
    const std::string pt = price_text(*p, dec);
    // The code differs from that of a plain level, so a trigger and a support at the same price
    // both remain.
    add(kind, *p, *p, *p, std::string(k->code) + "|" + pt, std::string(k->label) + " " + pt, s);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Metadata

json result_meta(const json& params, const json& result, const std::optional<std::string>& contract,
                 int64_t interval) {
  // The result's own text comes before the job's parameters; the job id below is looked up the
  // other way round.
  auto first = [&](const char* key) {
    std::string v = text_of(result, key);
    return v.empty() ? text_of(params, key) : v;
  };
  std::string root = read_root(part(result, "root"));
  if (root.empty()) root = read_root(part(params, "root"));
  std::string job = text_of(params, "job");
  if (job.empty()) job = text_of(result, "job");
  json m = json::object();
  m["root"] = root;
  m["contract"] = pyfmt::cp_prefix(contract ? *contract : text_of(result, "contract"), CONTRACT_MAX);
  m["priceSpace"] = price_space_of(part(result, "priceSpace"));
  m["asOf"] = as_of_of(part(result, "asOf"));
  m["job"] = pyfmt::cp_prefix(job, JOB_MAX);
  m["provider"] = pyfmt::cp_prefix(first("provider"), PROVIDER_MAX);
  m["model"] = pyfmt::cp_prefix(first("model"), MODEL_MAX);
  m["auto"] = part(params, "auto") == true || part(result, "auto") == true;
  m["tf"] = pyfmt::cp_prefix(first("tf"), TF_MAX);
  m["interval"] = std::max<int64_t>(0, interval);
  return m;
}

// Gives the full set of fields even when meta is not an object; the texts are then empty and the
// times null or 0.
json _clean_meta(const json& meta, const std::string& root) {
  json m = json::object();
  m["root"] = read_root(root);
  m["contract"] = pyfmt::cp_prefix(text_of(meta, "contract"), CONTRACT_MAX);
  m["priceSpace"] = price_space_of(part(meta, "priceSpace"));
  m["asOf"] = as_of_of(part(meta, "asOf"));
  m["job"] = pyfmt::cp_prefix(text_of(meta, "job"), JOB_MAX);
  m["provider"] = pyfmt::cp_prefix(text_of(meta, "provider"), PROVIDER_MAX);
  m["model"] = pyfmt::cp_prefix(text_of(meta, "model"), MODEL_MAX);
  m["auto"] = part(meta, "auto") == true;
  m["tf"] = pyfmt::cp_prefix(text_of(meta, "tf"), TF_MAX);
  m["interval"] = std::max<int64_t>(0, read_whole(part(meta, "interval"), 0));
  return m;
}

json _clean_mark(const json& mark) {
  if (!mark.is_object()) return nullptr;
  const std::string kind = text_of(mark, "kind");
  if (!kind_info(kind)) return nullptr;
  const std::string key = text_of(mark, "key");
  if (key.empty()) return nullptr;
  auto price = read_positive(part(mark, "price"));
  if (!price) return nullptr;
  // Outside the zone kinds both edges are set to the price and stored lo and hi are ignored.
  // Prices are not snapped again, as no tick is known here.
  double lo = *price, hi = *price;
  if (std::find(ZONE_KINDS.begin(), ZONE_KINDS.end(), kind) != ZONE_KINDS.end()) {
    auto l = read_positive(part(mark, "lo"));
    auto h = read_positive(part(mark, "hi"));
    if (!l || !h || !(*l < *h)) return nullptr;
    lo = *l;
    hi = *h;
  }
  const std::string side = text_of(mark, "side");
  const std::string voice = text_of(mark, "voice");
  json m = json::object();
  m["key"] = pyfmt::cp_prefix(key, KEY_MAX);
  m["kind"] = kind;
  m["price"] = *price;
  m["lo"] = lo;
  m["hi"] = hi;
  m["side"] = side == "long" || side == "short" ? side : std::string();
  m["label"] = pyfmt::cp_prefix(text_of(mark, "label"), LABEL_MAX);
  // An unknown voice becomes null but does not cost the mark.
  m["voice"] = std::find(VOICES.begin(), VOICES.end(), voice) != VOICES.end() ? json(voice) : json(nullptr);
  m["src"] = pyfmt::cp_prefix(text_of(mark, "src"), SRC_MAX);
  return m;
}

// ---------------------------------------------------------------------------
// The hand-over

json ingest(AiLevelBook& book, const std::string& user, const json& params, const json& result,
            const IngestArgs& args) {
  if (!result.is_object() || part(result, "ok") != true) return nullptr;
  const std::optional<double> tick = read_positive(part(result, "tick"));
  const json meta = result_meta(params, result, args.contract, args.interval);
  const std::string root = meta["root"].get<std::string>();
  // put throws for an empty root, so the check has to come before it.
  if (!tick || root.empty()) return nullptr;
  // A result marked valid may have no marks at all. Otherwise one non-empty list is enough, even
  // if marks_from_result later rejects its entries.
  bool readable = part(result, "markingsValid") == true;
  const json& marks = part(result, "marks");
  for (const char* name : {"levels", "zones", "scenarios"}) {
    const json& l = part(marks, name);
    if (l.is_array() && !l.empty()) readable = true;
  }
  if (!readable) return nullptr;
  MarksArgs m;
  m.root = root;
  m.tick = tick;
  m.last = args.last;
  m.meta = meta;
  // The list may be empty and is still handed to put, which then replaces the market's earlier
  // marks with none.
  return book.put(user, root, marks_from_result(result, m), meta, args.now_ms);
}

}  // namespace qzv::ai_alerts
