// Reading a model's answer: which object of the reply is the answer (the search
// itself is the shared one of ai_text) and the check of every mark against the packet it was asked with. A mark in a
// chart always looks credible, so whatever fails is dropped with a reason.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "analytics/analytics_ai.hpp"
#include "analytics/analytics_ai_internal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::analytics_ai {

using detail::price_text;

// Only the presence of a key counts, not its value: {"bias": null} passes here and
// validate_markings reports the bad bias later. The list keys need a second one beside them:
// {"levels": [], "zones": []} counts 2 and passes, {"confidence": 0.6} counts 1 and fails.
bool looks_like_answer(const json& v) {
  if (!v.is_object()) return false;
  for (const char* k : {"bias", "summary", "analysis"})
    if (v.contains(k)) return true;
  int n = 0;
  for (const char* k : {"levels", "zones", "scenarios", "confidence"}) n += v.contains(k) ? 1 : 0;
  return n >= 2;
}

std::optional<json> parse_answer(std::string_view text) { return find_last_object(text, looks_like_answer); }

// ===========================================================================
// The marks

namespace {

struct Synonym {
  std::string_view word, kind;
};
// The words are compared with the output of lower_trim, so they must stay in lower case. A word
// that is not in the table leaves the bias empty.
constexpr Synonym BIAS_WORDS[] = {{"long", "long"},       {"short", "short"},   {"neutral", "neutral"},
                                  {"none", "neutral"},    {"flat", "neutral"},  {"bullish", "long"},
                                  {"bearish", "short"}};
// Each replacement must itself be in LEVEL_KINDS, because that check runs on the mapped word. The
// mapping loop rewrites the kind in place and goes on, so a replacement that is also a later word
// would be mapped twice.
constexpr Synonym LEVEL_SYNONYMS[] = {{"sup", "support"}, {"res", "resistance"}, {"target", "magnet"},
                                      {"poc", "magnet"},  {"npoc", "magnet"},    {"hvn", "support"}};

template <size_t N>
std::string joined(const std::array<std::string_view, N>& words) {
  std::string s;
  for (size_t i = 0; i < N; ++i) s += (i ? ", " : "") + std::string(words[i]);
  return s;
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The limit of 20 keeps a long value from the model from flooding a problem text.
std::string repr(const json& value) { return pyfmt::quote(clean_text(value, 20)); }

// A non-object or an absent key gives a shared null, so lookups can be nested without a check at
// each step. The result refers into obj, which must outlive it.
const json& member(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A whole number without a fraction, otherwise at most 2 decimals.
std::string short_number(double v) {
  // Rounding comes first, so 45.004 prints as "45" while 62.5 stays "62.5". The 1e15 limit keeps
  // the cast within int64_t.
  const double r = pyfmt::round_to(v, 2);
  if (r == std::trunc(r) && std::fabs(r) < 1e15) return std::to_string(static_cast<int64_t>(r));
  return pyfmt::float_repr(r);
}

// The limits taken from the packet plus the problems found so far. A zero tick means no price
// grid, empty bounds mean no range check, and a zero med switches off the zone width check.
struct Checker {
  double tick = 0;
  int dec = 2;
  std::optional<std::pair<double, double>> bounds;
  double med = 0;
  json problems = json::array();

  void problem(std::string text) { problems.push_back(std::move(text)); }
  std::string px(double v) const { return price_text(v, dec); }

  // Moves a price to the nearest tick, with ties to the even multiple, then rounds to dec to
  // remove the binary residue of the multiplication. With tick 0.25, 5000.30 is 20001.2 ticks, so
  // 20001 ticks, so 5000.25.
  double snap(double v) const {
    if (tick > 0) return pyfmt::round_to(pyfmt::round_half_even(v / tick) * tick, dec);
    return pyfmt::round_to(v, dec);
  }
  // With tick 0.25, prices 0.25 apart are the same and prices 0.50 apart are distinct. The 1e-9
  // margin keeps float error from pulling a gap of exactly two ticks under the limit. Without a
  // tick only equal prices match.
  bool same(double a, double b) const {
    if (tick > 0) return std::fabs(a - b) < 2 * tick - 1e-9;
    return a == b;
  }

  // On failure the problem is already recorded, so a caller just skips the mark and adds no second
  // message.
  std::optional<double> price(const json& value, const std::string& subject) {
    const auto n = _answer_number(value);
    if (!n) {
      problem(subject + ": price " + repr(value) + " is not a number");
      return std::nullopt;
    }
    // Snapping precedes the range check, so the price tested is the one that ends up in the mark.
    // Both bounds are inclusive.
    const double p = snap(*n);
    if (bounds && (p < bounds->first || p > bounds->second)) {
      problem(subject + ": price " + px(p) + " is outside the allowed range " + px(bounds->first) + "-" +
              px(bounds->second));
      return std::nullopt;
    }
    return p;
  }

  // The items of a list, at most `max`; problems for a non-list and a long list.
  std::vector<const json*> items(const json& answer, const char* key, size_t max) {
    std::vector<const json*> out;
    const json& list = member(answer, key);
    // An absent or null list is allowed and adds no problem.
    if (list.is_null()) return out;
    if (!list.is_array()) {
      problem(std::string(key) + " is not a list");
      return out;
    }
    // A list that is too long still yields its first marks, but the recorded problem makes the
    // whole result not valid.
    if (list.size() > max)
      problem(std::to_string(list.size()) + " " + key + ", kept the first " + std::to_string(max));
    // These pointers lead into the answer and hold only while it stays unchanged.
    for (size_t i = 0; i < list.size() && i < max; ++i) out.push_back(&list[i]);
    return out;
  }
};

// Looks in the packet itself first, then under `_meta`; a value that is no number at the top level
// also falls through.
std::optional<double> meta_or(const json& packet, const char* key) {
  if (const auto v = analytics_days::num(member(packet, key))) return v;
  return analytics_days::num(member(member(packet, "_meta"), key));
}

}  // namespace

// Sets up the limits from the packet, then takes levels, zones and scenarios through the same
// sequence: object, kind or side, prices, geometry where it applies, duplicates. A mark enters the
// duplicate list only once it is kept, so a dropped one never blocks a later one.
json validate_markings(const json& answer, const json& packet) {
  Checker c;
  c.tick = meta_or(packet, "tick").value_or(0.0);
  // The negated test also catches NaN, which a plain `<= 0` would let through.
  if (!(c.tick > 0)) c.tick = 0;
  // Clamping before the cast keeps the conversion to int in range; 25 becomes 20.
  if (const auto d = meta_or(packet, "decimals")) c.dec = static_cast<int>(std::clamp(*d, 0.0, 20.0));
  {
    const json* b = &member(packet, "bounds");
    if (b->is_null()) b = &member(member(packet, "_meta"), "bounds");
    const auto lo = b->is_array() && b->size() == 2 ? analytics_days::num((*b)[0]) : std::nullopt;
    const auto hi = b->is_array() && b->size() == 2 ? analytics_days::num((*b)[1]) : std::nullopt;
    // Unusable bounds fall back to a band around the last price: a last of 5000 allows 4600 to
    // 5400. Without a positive last either, prices are not range-checked.
    if (lo && hi && *lo < *hi) {
      c.bounds = std::make_pair(*lo, *hi);
    } else if (const auto last = meta_or(packet, "last"); last && *last > 0) {
      c.bounds = std::make_pair(*last * (1 - PRICE_BAND), *last * (1 + PRICE_BAND));
    }
    auto med = analytics_days::num(member(member(packet, "derived"), "medRange"));
    if (!med) med = analytics_days::num(member(member(packet, "_meta"), "medRange"));
    c.med = med.value_or(0.0);
  }

  json marks = {{"levels", json::array()}, {"zones", json::array()}, {"scenarios", json::array()}};
  json out = json::object();
  // This early result has the same keys as the normal one, so a caller can read both alike.
  if (!answer.is_object()) {
    out["valid"] = false;
    out["problems"] = json::array({"the answer holds no JSON object"});
    out["marks"] = std::move(marks);
    out["bias"] = "";
    out["confidence"] = nullptr;
    out["summary"] = "";
    out["analysis"] = "";
    return out;
  }

  // Bias and confidence.
  std::string bias;
  {
    const std::string word = detail::lower_trim(member(answer, "bias"));
    for (const Synonym& s : BIAS_WORDS)
      if (s.word == word) bias = std::string(s.kind);
    if (bias.empty()) c.problem("bias " + repr(member(answer, "bias")) + " is not long, short or neutral");
  }
  json confidence = nullptr;
  {
    const json& raw = member(answer, "confidence");
    std::optional<double> v = _answer_number(raw);
    // An answer of 72 becomes 0.72, yet the recorded problem still makes the result not valid.
    // Exactly 1 is taken as full confidence, and a value above 100 is left for the next check to
    // reject.
    if (v && *v > 1 && *v <= 100) {
      c.problem("confidence " + short_number(*v) + " read as a percentage");
      *v /= 100;
    }
    if (!v || *v < 0 || *v > 1)
      c.problem("confidence " + repr(raw) + " is not a number between 0 and 1");
    else
      confidence = pyfmt::round_to(*v, 2);
  }

  // Levels.
  std::vector<double> level_prices;
  size_t n = 0;
  for (const json* item : c.items(answer, "levels", MAX_LEVELS)) {
    // This number counts items as the model listed them, dropped ones included, so a problem text
    // points to the right entry.
    std::string subject = "level " + std::to_string(++n);
    if (!item->is_object()) {
      c.problem(subject + " is not an object");
      continue;
    }
    const std::string label = clean_text(member(*item, "label"), LABEL_MAX);
    if (!label.empty()) subject = "level '" + label + "'";
    std::string kind = detail::lower_trim(member(*item, "kind"));
    for (const Synonym& s : LEVEL_SYNONYMS)
      if (s.word == kind) kind = std::string(s.kind);
    if (!one_of(LEVEL_KINDS, kind)) {
      c.problem(subject + ": kind " + repr(member(*item, "kind")) + " is not one of " + joined(LEVEL_KINDS));
      continue;
    }
    const auto p = c.price(member(*item, "price"), subject);
    if (!p) continue;
    // The kind plays no part here: a support and a resistance at nearly one price clash, and the
    // earlier one stays.
    if (std::any_of(level_prices.begin(), level_prices.end(), [&](double q) { return c.same(*p, q); })) {
      c.problem(subject + ": " + c.px(*p) + " duplicates a level within 2 ticks");
      continue;
    }
    level_prices.push_back(*p);
    // Ids count kept levels only. If the second of three is dropped, the others become ai-l1 and
    // ai-l2.
    marks["levels"].push_back({{"id", "ai-l" + std::to_string(level_prices.size())},
                               {"price", *p},
                               {"kind", kind},
                               {"label", label.empty() ? kind : label},
                               {"why", clean_text(member(*item, "why"), WHY_MAX)},
                               {"source", clean_text(member(*item, "source"), SOURCE_MAX)}});
  }

  // Zones.
  std::vector<std::pair<double, double>> zones;
  n = 0;
  for (const json* item : c.items(answer, "zones", MAX_ZONES)) {
    std::string subject = "zone " + std::to_string(++n);
    if (!item->is_object()) {
      c.problem(subject + " is not an object");
      continue;
    }
    const std::string label = clean_text(member(*item, "label"), LABEL_MAX);
    if (!label.empty()) subject = "zone '" + label + "'";
    const std::string kind = detail::lower_trim(member(*item, "kind"));
    if (!one_of(ZONE_KINDS, kind)) {
      c.problem(subject + ": kind " + repr(member(*item, "kind")) + " is not one of " + joined(ZONE_KINDS));
      continue;
    }
    // Both edges are checked before either result is tested, so one pass reports problems with
    // both.
    const auto low = c.price(member(*item, "low"), subject + " low");
    const auto high = c.price(member(*item, "high"), subject + " high");
    if (!low || !high) continue;
    // The edges are already snapped, so a thin zone can collapse: with tick 0.25, 100.05 and
    // 100.10 both become 100.00 and the zone is dropped.
    if (!(*low < *high)) {
      c.problem(subject + ": low " + c.px(*low) + " is not below high " + c.px(*high));
      continue;
    }
    // With a median range of 50, a width of 100 passes and 100.25 is dropped.
    if (c.med > 0 && *high - *low > 2 * c.med + 1e-9) {
      c.problem(subject + ": width " + c.px(*high - *low) + " exceeds 2x the median day range (" + c.px(c.med) + ")");
      continue;
    }
    // Both edges must match; zones that overlap or share one edge are kept.
    if (std::any_of(zones.begin(), zones.end(),
                    [&](const auto& z) { return c.same(*low, z.first) && c.same(*high, z.second); })) {
      c.problem(subject + " duplicates another zone");
      continue;
    }
    zones.emplace_back(*low, *high);
    marks["zones"].push_back({{"id", "ai-z" + std::to_string(zones.size())},
                              {"low", *low},
                              {"high", *high},
                              {"kind", kind},
                              {"label", label.empty() ? kind : label},
                              {"why", clean_text(member(*item, "why"), WHY_MAX)}});
  }

  // Scenarios.
  std::vector<std::pair<std::string, double>> triggers;
  n = 0;
  for (const json* item : c.items(answer, "scenarios", MAX_SCENARIOS)) {
    std::string subject = "scenario " + std::to_string(++n);
    if (!item->is_object()) {
      c.problem(subject + " is not an object");
      continue;
    }
    const std::string side = detail::lower_trim(member(*item, "side"));
    if (!one_of(SIDES, side)) {
      c.problem(subject + ": side " + repr(member(*item, "side")) + " is not long or short");
      continue;
    }
    // From here on problem texts name the side instead of the item number.
    subject = side + " scenario";
    const auto trigger = c.price(member(*item, "trigger"), subject + " trigger");
    const auto target = c.price(member(*item, "target"), subject + " target");
    const auto inval = c.price(member(*item, "invalidation"), subject + " invalidation");
    if (!trigger || !target || !inval) continue;
    const bool is_long = side == "long";
    // A long with invalidation 4980, trigger 5000 and target 5040 passes; a short needs the
    // reverse order. Prices that become equal after snapping fail.
    const bool ordered = is_long ? (*inval < *trigger && *trigger < *target) : (*target < *trigger && *trigger < *inval);
    if (!ordered) {
      c.problem(subject + ": needs " +
                (is_long ? "invalidation < trigger < target" : "target < trigger < invalidation") + ", got trigger " +
                c.px(*trigger) + " target " + c.px(*target) + " invalidation " + c.px(*inval));
      continue;
    }
    // Only the same side clashes, so a long and a short may share a trigger. Targets and
    // invalidations are not compared.
    if (std::any_of(triggers.begin(), triggers.end(),
                    [&](const auto& t) { return t.first == side && c.same(*trigger, t.second); })) {
      c.problem(subject + ": trigger " + c.px(*trigger) + " duplicates another one");
      continue;
    }
    triggers.emplace_back(side, *trigger);
    marks["scenarios"].push_back({{"id", "ai-s" + std::to_string(triggers.size())},
                                  {"side", side},
                                  {"trigger", *trigger},
                                  {"target", *target},
                                  {"invalidation", *inval},
                                  {"note", clean_text(member(*item, "note"), NOTE_MAX)}});
  }

  // Must be read before the next line moves the problems away. False does not mean empty marks:
  // whatever passed its checks is still returned.
  out["valid"] = c.problems.empty();
  out["problems"] = std::move(c.problems);
  out["marks"] = std::move(marks);
  out["bias"] = bias;
  out["confidence"] = confidence;
  out["summary"] = clean_text(member(answer, "summary"), SUMMARY_MAX);
  out["analysis"] = clean_text(member(answer, "analysis"), ANALYSIS_MAX, true);
  return out;
}

}  // namespace qzv::analytics_ai
