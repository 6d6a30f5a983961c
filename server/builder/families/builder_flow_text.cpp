// The paper companion's arithmetic and texts: sizing in contracts (with the micro
// twin when the root is too big), the split over the targets, the result of a closed
// trade, and the English and German message texts. No state, no clock.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "builder/families/builder_flow.hpp"
#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_flow {

using builder_spec::_fmt_value;

// ---------------------------------------------------------------------------
// Typed reads of stored records

namespace {

// The pointer refers into rec and is valid only while rec lives unchanged. Null stands for both a
// missing key and a rec that is no object, so the typed readers below need no check of their own
// for either.
const json* member(const json& rec, std::string_view key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> _rnum(const json& rec, std::string_view key) { return _rnum(member(rec, key)); }

// Takes JSON strings alone and converts nothing: a stored number 5 gives nullopt, not "5".
std::optional<std::string> _rtext(const json& rec, std::string_view key) {
  const json* v = member(rec, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a JSON boolean counts; 1 or "true" gives nullopt, so the caller decides what an unclear
// flag means.
std::optional<bool> _rflag(const json& rec, std::string_view key) {
  const json* v = member(rec, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> _rwhole(const json& rec, std::string_view key) {
  const json* v = member(rec, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  auto d = _rnum(rec, key);
  // A double passes only when it is whole: 3.0 gives 3, 2.5 gives nullopt. The 9e15 bound lies
  // just below 2^53, where doubles still hold each whole number exactly, and it keeps the cast
  // below in range.
  if (!d || std::trunc(*d) != *d || std::fabs(*d) > 9e15) return std::nullopt;
  return static_cast<int64_t>(*d);
}

// Reads "closed" as a list of [quantity, price] pairs. A missing list gives an empty result.
std::vector<std::pair<double, double>> _rcloses(const json& rec) {
  std::vector<std::pair<double, double>> out;
  const json* list = member(rec, "closed");
  if (!list || !list->is_array()) return out;
  for (const auto& c : *list) {
    // A malformed entry is skipped alone and the other closes still count; elements after the
    // second are ignored.
    if (!c.is_array() || c.size() < 2 || !c[0].is_number() || !c[1].is_number()) continue;
    const double q = c[0].get<double>(), px = c[1].get<double>();
    if (std::isfinite(q) && std::isfinite(px)) out.emplace_back(q, px);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Sizing and partial exits

std::string micro_twin(std::string_view root) {
  // The match is case-sensitive, so paper_size upper-cases the root before asking. An unlisted
  // root gives "", which means no twin.
  static const std::pair<const char*, const char*> TWINS[] = {
      {"ES", "MES"}, {"NQ", "MNQ"}, {"YM", "MYM"}, {"RTY", "M2K"}, {"GC", "MGC"},
      {"CL", "MCL"}, {"6E", "M6E"}, {"SI", "SIL"}, {"FDAX", "FDXS"}};
  for (const auto& [r, m] : TWINS)
    if (root == r) return m;
  return "";
}

// Picks contract and point value first, then sizes by risk: account share at risk divided by the
// loss of one contract at the stop. The size stays unset when an input is missing, while contract,
// pv and note are already filled in.
PaperSize paper_size(std::optional<double> account, double risk_pct, double reference, double stop, bool half,
                     std::string_view root_in, std::optional<double> root_pv, std::string_view mode,
                     std::optional<double> cap, double cap_pct) {
  const std::string root = pyfmt::upper_ascii(root_in);
  std::string twin = micro_twin(root);
  const config::InstrumentSpec* twin_inst = twin.empty() ? nullptr : config::find_instrument(twin);
  // A twin without an instrument in the config is treated like no twin, so twin.empty() covers
  // both cases from here on.
  if (!twin_inst) twin.clear();
  PaperSize out;
  // Mode "micro" without a twin does not stop the sizing; it goes on with the root contract and
  // carries this note.
  if (mode == "micro" && twin.empty()) out.note = "no micro contract for " + root;
  const bool micro = mode == "micro" && !twin.empty();
  out.contract = micro ? twin : root;
  const std::optional<double> twin_pv =
      twin_inst && std::isfinite(twin_inst->point_value) ? std::optional<double>(twin_inst->point_value) : std::nullopt;
  if (root_pv && !std::isfinite(*root_pv)) root_pv.reset();
  out.pv = micro ? twin_pv : root_pv;
  // Rounding removes floating-point noise, so a stop equal to the reference gives exactly 0 and is
  // turned away below instead of dividing by a tiny distance.
  const double dist = pyfmt::round_to(std::fabs(reference - stop), 10);
  const bool no_account = !account || !std::isfinite(*account) || *account <= 0;
  // The root's point value is required even for a micro contract, because the cap in size_at is
  // converted through it. !(dist > 0) also catches NaN.
  if (no_account || !root_pv || *root_pv == 0 || !out.pv || *out.pv == 0 || !(dist > 0)) {
    if (no_account && out.note.empty()) out.note = "no paper account size - size unknown";
    return out;
  }
  // With an account of 50000, 0.5 % risk, a distance of 10 and P = 20, the risk is 250 and one
  // contract loses 200: 1.25, so 1 contract. With half it is 0.625, so 0.
  auto size_at = [&](double P) -> int64_t {
    double raw = *account * risk_pct / 100.0 / (dist * P);
    if (half) raw /= 2.0;
    // The cap counts root contracts and is rescaled by point value: a cap of 40 at 10 % allows 4
    // root contracts, or 40 of a twin with a tenth of the point value.
    if (cap && std::isfinite(*cap)) raw = std::min(raw, *cap * cap_pct / 100.0 * *root_pv / P);
    // A negative liquidity reading must not become a negative contract count.
    const double s = std::floor(raw + 1e-9);
    // The 1e-9 above keeps a quotient like 2.9999999999 from losing a contract. The upper bound
    // keeps the cast within int64_t.
    return s > 0 ? static_cast<int64_t>(std::min(s, 9e15)) : 0;
  };
  out.size = size_at(*out.pv);
  // Mode "auto" changes to the twin only when the root gives no whole contract. In the example
  // above with half, P = 2 gives 6.25, so 6. Contract and pv must change together with the size,
  // or later money amounts would use the wrong point value. The twin's size can still be 0.
  if (mode == "auto" && *out.size < 1 && twin_pv && *twin_pv != 0) {
    out.size = size_at(*twin_pv);
    out.contract = twin;
    out.pv = twin_pv;
  }
  return out;
}

// The unit of the answer depends on size: without one the parts are fractions of the position,
// with one they are whole contracts held as doubles. _qty_text needs the same distinction through
// size_known.
std::array<double, 3> paper_parts(std::string_view mode, std::optional<int64_t> size, bool half, double t1_pct,
                                  double t2_pct, int64_t min_part) {
  // Non-finite percentages become 0 before the clamp, since clamping would let NaN through.
  t1_pct = std::clamp(std::isfinite(t1_pct) ? t1_pct : 0.0, 0.0, 100.0);
  t2_pct = std::clamp(std::isfinite(t2_pct) ? t2_pct : 0.0, 0.0, 100.0);
  if (!size) {
    if (mode == "q502525") return {0.5, 0.25, 0.25};
    if (mode == "q503020") return {0.5, 0.3, 0.2};
    // Target 1 is served first and target 2 gets at most what is left: 70 and 50 give 0.7, 0.3 and
    // 0. Rounding and the max remove a tiny remainder of either sign.
    const double f1 = t1_pct / 100.0, f2 = std::min(1.0 - f1, t2_pct / 100.0);
    return {f1, f2, std::max(0.0, pyfmt::round_to(1.0 - f1 - f2, 9))};
  }
  const int64_t s = *size;
  if (s <= 0) return {0, 0, 0};
  int64_t q1, q2;
  if (mode == "q502525") {
    // Small sizes are set by hand where rounding would split differently: the formula below would
    // put a single contract on target 1, not target 2, and would split 3 as 2, 1, 0 even without
    // half.
    if (s == 1) return {0, 1, 0};
    if (s == 2) return {1, 1, 0};
    if (s == 3) return half ? std::array<double, 3>{2, 1, 0} : std::array<double, 3>{1, 1, 1};
    // Halves round up and the last part takes the remainder: 5 gives 3, 1, 1 and 6 gives 3, 2, 1.
    q1 = _rhu(static_cast<double>(s) / 2.0);
    q2 = _rhu(static_cast<double>(s) / 4.0);
  } else if (mode == "q503020") {
    // The formula below would give 0, 0, 1 for one contract and 1, 1, 0 for two.
    if (s == 1) return {1, 0, 0};
    if (s == 2) return {1, 0, 1};
    // Here the first part rounds down: 5 gives 2, 2, 1.
    q1 = s / 2;
    q2 = _rhu(0.3 * static_cast<double>(s));
  } else {
    // Target 1 rounds down, target 2 rounds half up but never beyond what is left: 3 contracts at
    // 50 and 50 give 1, 2, 0.
    q1 = static_cast<int64_t>(std::floor(static_cast<double>(s) * t1_pct / 100.0 + 1e-9));
    q2 = std::min(s - q1, _rhu(static_cast<double>(s) * t2_pct / 100.0));
  }
  std::array<double, 3> parts = {static_cast<double>(q1), static_cast<double>(q2), static_cast<double>(s - q1 - q2)};
  // One non-zero part below the minimum puts the whole position on target 1: 3, 1, 1 with a
  // minimum of 2 becomes 5, 0, 0.
  if (min_part > 0)
    for (double q : parts)
      if (q > 0 && q < static_cast<double>(min_part)) return {static_cast<double>(s), 0, 0};
  return parts;
}

// ---------------------------------------------------------------------------
// Trade result

std::optional<PaperResult> paper_result(const json& pos, std::optional<double> account) {
  const auto tick = _rnum(pos, "tick"), fill = _rnum(pos, "fill");
  // Results are counted in ticks from the fill, so without a fill or a non-zero tick there is
  // none.
  if (!tick || *tick == 0 || !fill) return std::nullopt;
  // Any side other than "short", a missing one included, counts as long.
  const double d = _rtext(pos, "side") == std::optional<std::string>("short") ? -1.0 : 1.0;
  std::vector<std::pair<double, double>> closes;
  for (const auto& c : _rcloses(pos))
    if (c.first != 0) closes.push_back(c);
  double Q = 0, tl = 0, wsum = 0;
  for (const auto& [q, px] : closes) {
    Q += q;
    // Quantity-weighted ticks, positive for a gain: long from 100 with tick 0.25, one closed at
    // 101 and one at 103, gives 4 + 12 = 16, and an average exit of 102.
    tl += q * d * (px - *fill) / *tick;
    wsum += q * px;
  }
  if (closes.empty()) Q = 1.0;
  PaperResult r;
  // With nothing closed the exit is the fill itself and the result is 0 ticks.
  r.exit = closes.empty() || Q == 0 ? *fill : wsum / Q;
  const auto stop0 = _rnum(pos, "stop0");
  // Risk is measured to "stop0", not to the "stop" that _levels_text shows. In the example a stop0
  // of 99 is 4 ticks, times size 2 makes 8, so R is 16 / 8 = 2.
  const double stop_ticks = stop0 ? std::fabs(*fill - *stop0) / *tick : 0.0;
  const auto size = _rnum(pos, "size");
  // An unknown size counts as 1, which fits closes given as fractions adding up to 1.
  const double base = (size && *size != 0 ? *size : 1.0) * stop_ticks;
  r.R = base > 0 ? tl / base : 0.0;
  const auto pv = _rnum(pos, "pv");
  if (size && pv) r.usd = tl * *tick * *pv;
  // The percentage comes from money when account, size and pv are known. Otherwise it is R times
  // the risk percentage: 2 R at 0.5 % is 1 %, or 0.5 % for a half position, matching the halving
  // in size_at.
  if (r.usd && account && std::isfinite(*account) && *account > 0) {
    r.pct = *r.usd / *account * 100.0;
  } else if (auto risk = _rnum(pos, "riskPct")) {
    r.pct = r.R * *risk;
    if (_rflag(pos, "half").value_or(false)) *r.pct /= 2.0;
  }
  // Rounding comes last, so R, money and percentage are all derived from unrounded ticks.
  r.tl = pyfmt::round_to(tl, 6);
  r.R = pyfmt::round_to(r.R, 6);
  if (r.usd) r.usd = pyfmt::round_to(*r.usd, 6);
  if (r.pct) r.pct = pyfmt::round_to(*r.pct, 6);
  r.exit = pyfmt::round_to(r.exit, 8);
  return r;
}

// ---------------------------------------------------------------------------
// Texts

int64_t _rhu(double x) {
  // Halves round up, towards plus infinity: 2.5 gives 3 and -2.5 gives -2. The 1e-9 lets a product
  // just under a half still round up, and the clamp keeps the cast in range.
  const double f = std::floor(x + 0.5 + 1e-9);
  return static_cast<int64_t>(std::clamp(f, -9e15, 9e15));
}

// At most two decimals without trailing zeros: 2.50 becomes "2.5" and 3.00 becomes "3".
std::string _num_text(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

namespace {

struct Pair {
  const char* key;
  const char* en;
  const char* de;
};

// The names in braces must match those the callers pass to _word; a name without a value stays
// visible in the message.
const Pair TEMPLATES[] = {
    {"placed", "{side} {mode} {px} placed", "{side} {mode} {px} platziert"},
    {"filled", "{side} filled {px}", "{side} gefüllt {px}"},
    {"t1", "T1 {px} hit: close {q}", "T1 {px} erreicht: {q} schließen"},
    {"t2", "T2 {px} hit: close {q}", "T2 {px} erreicht: {q} schließen"},
    {"t3", "T3 {px} hit: close {q}", "T3 {px} erreicht: {q} schließen"},
    {"behind", "{t} {px} behind the fill: close {q} at {at}", "{t} {px} hinter der Füllung: {q} zu {at} schließen"},
    {"of", "{a} of {b}", "{a} von {b}"},
    {"sl", "SL {px}", "SL {px}"},
    {"slwhy", "SL {px} ({why})", "SL {px} ({why})"},
    {"stopped", "Stopped {px}: {q} left closed", "Ausgestoppt {px}: Rest {q} geschlossen"},
    {"exit", "EXIT NOW {px}: {why}", "SOFORT RAUS {px}: {why}"},
    {"cancel", "Order cancelled: {why}", "Order gestrichen: {why}"},
    {"blocked", "Blocked: {why}", "Gesperrt: {why}"},
    {"pulled", "T1 pulled to {px}", "T1 vorgezogen auf {px}"},
    {"trade", "trade {r} R", "Trade {r} R"},
    {"tstop", "time stop {t}", "Zeit-Stop {t}"},
};

const Pair MODE_WORDS[] = {{"market", "market", "Market"}, {"stop", "stop", "Stop"}, {"limit", "limit", "Limit"}};

// Kept apart from TEMPLATES because keys such as "cancel" and "exit" occur in both with different
// texts. {tk} and {ou} are supplied by _why_text, the other names by its caller.
const Pair WHY[] = {
    {"risk", "risk gate", "Risiko-Sperre"},
    {"race", "book busy", "Buch belegt"},
    {"maxopen", "position open", "Position offen"},
    {"oco", "position open (OCO)", "Position offen (OCO)"},
    {"key", "setup already traded", "Setup schon gehandelt"},
    {"noprice", "no live price", "kein Live-Kurs"},
    {"nostop", "stop unknown", "Stop unbekannt"},
    {"stopside", "stop on the wrong side", "Stop auf der falschen Seite"},
    {"noentry", "entry unknown", "Einstieg unbekannt"},
    {"chase", "{n} {tk} past entry", "{n} {tk} {ou} dem Einstieg"},
    {"maxstop", "stop {n} ticks > {m}", "Stop {n} Ticks > {m}"},
    {"not1", "target 1 unknown", "Ziel 1 unbekannt"},
    {"t1side", "target 1 on the wrong side", "Ziel 1 auf der falschen Seite"},
    {"t1min", "target 1 {n} {tk} < {m}", "Ziel 1 {n} {tk} < {m}"},
    {"rr", "RR {a} < {b}", "CRV {a} < {b}"},
    {"half", "half size unknown", "halbe Größe unbekannt"},
    {"small", "size below 1 contract", "Größe unter 1 Kontrakt"},
    {"t1first", "price reached T1 first", "Kurs erreichte zuerst T1"},
    {"ranaway", "price ran {n} {tk} past entry", "Kurs lief {n} {tk} {ou} den Einstieg"},
    {"gone", "setup gone", "Setup weg"},
    {"flat", "flat", "Flat"},
    {"cancel", "cancel", "Storno"},
    {"exit", "instant exit", "Sofortausstieg"},
    {"early", "early exit", "Frühausstieg"},
    {"rest", "rest exit", "Rest-Ausstieg"},
    {"session", "session end", "Sitzungsende"},
    {"time", "time stop", "Zeit-Stop"},
    {"rrhold", "T1 pulled to {t1}, RR {a} < {b}", "T1 vorgezogen auf {t1}, CRV {a} < {b}"},
    {"trail", "trail", "nachgezogen"},
    {"be", "+{n} {tk}", "+{n} {tk}"},
};

template <size_t N>
const Pair* find_pair(const Pair (&table)[N], std::string_view key) {
  for (const auto& p : table)
    if (key == p.key) return &p;
  return nullptr;
}

// Every {name} with a value is replaced; other braces stay as they are.
std::string fill(std::string_view tmpl, const TextValues& values) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      const size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view name = tmpl.substr(i + 1, close - i - 1);
        const std::string* v = nullptr;
        // The search runs to the end, so the last value of a repeated name wins.
        for (const auto& [k, val] : values)
          if (k == name) v = &val;
        if (v) {
          // An inserted value is not scanned again, so braces inside a reason text stay literal.
          out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    // After an unknown name only the brace is copied and the scan goes on behind it, so a
    // placeholder further in is still found.
    out += tmpl[i++];
  }
  return out;
}

}  // namespace

// An unknown key gives an empty text, while _mode_word and _why_text hand the key itself back.
std::string _word(std::string_view key, bool de, const TextValues& values) {
  const Pair* p = find_pair(TEMPLATES, key);
  if (!p) return "";
  return fill(de ? p->de : p->en, values);
}

std::string _mode_word(std::string_view mode, bool de) {
  const Pair* p = find_pair(MODE_WORDS, mode);
  if (!p) return std::string(mode);
  return de ? p->de : p->en;
}

std::string _why_text(std::string_view code, bool de, int direction, const TextValues& values) {
  const Pair* p = find_pair(WHY, code);
  if (!p) return std::string(code);
  // The singular needs the text "1" exactly; without an "n" the plural is used.
  bool one = false;
  for (const auto& [k, v] : values)
    if (k == "n") one = v == "1";
  TextValues all = values;
  // Appended after the caller's values, so these win in fill over a "tk" or "ou" passed in.
  all.emplace_back("tk", de ? (one ? "Tick" : "Ticks") : (one ? "tick" : "ticks"));
  all.emplace_back("ou", direction > 0 ? "über" : "unter");
  return fill(de ? p->de : p->en, all);
}

// Display order is by prio, then seq, but shortening drops the lowest seq first, whatever its
// prio. The limit counts code points, not bytes, which matters for the umlauts.
std::string _join(std::vector<JoinItem> items, size_t limit) {
  std::stable_sort(items.begin(), items.end(), [](const JoinItem& a, const JoinItem& b) {
    return a.prio != b.prio ? a.prio < b.prio : a.seq < b.seq;
  });
  bool dropped = false;
  while (true) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) text += " | ";
      text += items[i].text;
    }
    // Added before measuring, so the mark itself counts towards the limit.
    if (dropped) text += " ...";
    if (items.empty() || pyfmt::cp_len(text) <= limit) return text;
    // The last item is cut rather than dropped, with 4 characters kept back for the " ...": a
    // limit of 20 leaves 16 of its text.
    if (items.size() == 1)
      return pyfmt::rstrip(pyfmt::cp_prefix(items[0].text, limit >= 4 ? limit - 4 : 0)) + " ...";
    auto oldest = std::min_element(items.begin(), items.end(),
                                   [](const JoinItem& a, const JoinItem& b) { return a.seq < b.seq; });
    items.erase(oldest);
    dropped = true;
  }
}

std::string _price_text(std::optional<double> px, int64_t decimals) {
  if (!px) return "n/a";
  return _fmt_value(json(*px), "price", decimals).value_or("n/a");
}

std::string _qty_text(double q, bool size_known) {
  // Without a known size q is a fraction: 0.25 becomes "25 %".
  if (!size_known) return std::to_string(_rhu(q * 100.0)) + " %";
  return std::to_string(static_cast<int64_t>(std::llround(q)));
}

// The stop is always shown, as "n/a" when unknown, while an unknown target is left out. The
// leading separator lets the result be appended to a message.
std::string _levels_text(const json& pos, bool de, int64_t decimals) {
  std::string out = " | " + _word("sl", de, {{"px", _price_text(_rnum(pos, "stop"), decimals)}});
  if (auto t1 = _rnum(pos, "t1")) out += " | T1 " + _price_text(t1, decimals);
  if (auto t2 = _rnum(pos, "t2")) out += " | T2 " + _price_text(t2, decimals);
  return out;
}

std::string _size_text(const json& pos) {
  const auto size = _rwhole(pos, "size");
  // A missing or fractional size adds nothing to the message, not even the separator.
  if (!size) return "";
  return " | " + std::to_string(*size) + " " + _rtext(pos, "contract").value_or("");
}

}  // namespace qzv::builder_flow
