// Reading the answer of a Custom AI run: which object of the reply is the answer,
// and its bias, confidence, alert, summary and levels checked against the packet's
// tick and last price. Whatever cannot be read is left out with a sentence.
#include <cmath>

#include "ai/ai_text.hpp"
#include "builder/service/builder_ai.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

// A namespace-scope null, so that member can return it by reference without dangling.
const json NONE = nullptr;

// A missing key and an explicit null read the same. The reference points into obj, so obj must
// outlive its use.
const json& member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? NONE : *it;
}

// An alert key alone is enough, but a bias needs a summary or a confidence beside it; {"bias":
// "long"} alone or a level entry with price and label does not count.
bool is_answer(const json& v) {
  if (!v.is_object()) return false;
  if (v.contains("alert")) return true;
  return v.contains("bias") && (v.contains("summary") || v.contains("confidence"));
}

// The offending value as a string literal.
std::string repr(const json& v) { return pyfmt::quote(ai_text::clean_text(v, 20)); }

// Anything but text gives "", which matches none of the callers' words and so ends in their
// problem sentence.
std::string lower_trim(const json& v) {
  return v.is_string() ? pyfmt::lower_ascii(pyfmt::strip(v.get_ref<const std::string&>())) : std::string();
}

std::optional<double> finite(const json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Digits after the point of the tick written with ten decimals.
int tick_decimals(double tick) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10f", tick);
  std::string s = buf;
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return 0;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // A tick of 0.25 prints as 0.2500000000 and strips to "0.25", giving 4 - 1 - 1 = 2. A whole tick
  // keeps its point ("1."), which gives 0.
  return static_cast<int>(s.size() - dot - 1);
}

json read_bias(const json& v, json& problems) {
  const std::string w = lower_trim(v);
  if (w == "long" || w == "bullish") return "long";
  if (w == "short" || w == "bearish") return "short";
  if (w == "neutral" || w == "none" || w == "flat") return "neutral";
  problems.push_back("bias " + repr(v) + " is not long, short or neutral");
  return nullptr;
}

json read_confidence(const json& raw, json& problems) {
  // Works on a copy, because the percent sign is cut off below while the problem sentences still
  // quote raw.
  json v = raw;
  bool percent = false;
  if (v.is_string()) {
    std::string s = pyfmt::strip(v.get<std::string>());
    if (!s.empty() && s.back() == '%') {
      percent = true;
      s.pop_back();
    }
    v = s;
  }
  const auto n = ai_text::_answer_number(v);
  if (!n) {
    problems.push_back("confidence " + repr(raw) + " is not a number");
    return nullptr;
  }
  if ((percent && (*n < 0 || *n > 100)) || (!percent && (*n < 0 || *n > 100))) {
    problems.push_back("confidence " + ai_text::clean_text(raw, 20) + " is not between 0 and 1");
    return nullptr;
  }
  // Both notations end as a fraction: "70%", 70 and 0.7 all give 0.7. The percent flag matters at
  // the low end, where "1%" gives 0.01 but a bare 1 stays 1.
  if (percent || *n > 1) return *n / 100.0;
  return *n;
}

// Numbers count only when exactly 1 or 0. A missing alert arrives as null and is a problem, so an
// answer without one is found but not valid.
json read_alert(const json& v, json& problems) {
  if (v.is_boolean()) return v;
  if (v.is_string()) {
    const std::string w = lower_trim(v);
    if (w == "true" || w == "yes") return true;
    if (w == "false" || w == "no") return false;
  } else if (v.is_number()) {
    const double d = v.get<double>();
    if (d == 1) return true;
    if (d == 0) return false;
  }
  problems.push_back("alert " + repr(v) + " is not true or false");
  return nullptr;
}

json read_levels(const json& answer, const json& tick_in, const json& last_in, const json& decimals_in,
                 json& problems) {
  json out = json::array();
  const json& levels = member(answer, "levels");
  // Levels are optional: a missing, null or empty list adds no problem, even when there is no last
  // price.
  if (levels.is_null()) return out;
  if (!levels.is_array()) {
    problems.push_back("levels is not a list");
    return out;
  }
  if (levels.empty()) return out;
  std::optional<double> tick = finite(tick_in);
  // The tick is a divisor further down, so zero or a negative one counts as unknown and prices are
  // then not snapped to a grid.
  if (tick && *tick <= 0) tick.reset();
  std::optional<int> decimals;
  if (const auto d = finite(decimals_in)) decimals = static_cast<int>(std::trunc(*d));
  else if (tick) decimals = tick_decimals(*tick);
  std::optional<double> ref = finite(last_in);
  if (ref && *ref == 0) ref.reset();
  if (!ref) {
    problems.push_back("levels dropped: no last price to check them against");
    return out;
  }
  // Snapped prices are equal or at least a whole tick apart, so half a tick separates true
  // duplicates from float noise. Without a tick only practically equal prices match.
  const double near = tick ? *tick / 2 : 1e-9;
  std::vector<double> taken;
  for (size_t i = 0; i < levels.size(); ++i) {
    // Counts the accepted levels, so rejected entries use up no place. The sentence appears only
    // when entries remain after the sixth accepted one, and it makes the answer invalid although
    // the six are kept.
    if (out.size() >= MAX_LEVELS) {
      problems.push_back(std::to_string(levels.size()) + " levels, kept the first " + std::to_string(MAX_LEVELS));
      break;
    }
    const json& item = levels[i];
    const json& raw_price = item.is_object() ? member(item, "price") : item;
    const std::string label = item.is_object() ? ai_text::clean_text(member(item, "label"), LABEL_MAX) : std::string();
    const std::string name = label.empty() ? "level " + std::to_string(i + 1) : "level '" + label + "'";
    const auto n = ai_text::_answer_number(raw_price);
    if (!n) {
      problems.push_back(name + ": price " + repr(raw_price) + " is not a number");
      continue;
    }
    double price = *n;
    // Snapping comes before the band and duplicate checks, so both judge the price that is
    // returned. With a tick of 0.25, 21000.3 is 84001.2 ticks, rounds to 84001 and becomes
    // 21000.25.
    if (tick) price = pyfmt::round_to(pyfmt::round_half_even(price / *tick) * *tick, decimals.value_or(8));
    else if (decimals) price = pyfmt::round_to(price, *decimals);
    const std::string p = pyfmt::float_repr(price);
    // With a last price of 21000 the band is 1680 either way, 19320 to 22680. The absolute value
    // keeps the band positive for a negative last price.
    if (std::fabs(price - *ref) > PRICE_BAND * std::fabs(*ref) + 1e-9) {
      problems.push_back(name + ": price " + p + " is more than 8% away from the last price " + pyfmt::float_repr(*ref));
      continue;
    }
    bool dup = false;
    for (double t : taken) dup = dup || std::fabs(price - t) < near;
    if (dup) {
      problems.push_back(name + ": " + p + " duplicates another level");
      continue;
    }
    taken.push_back(price);
    out.push_back(json{{"price", price}, {"label", label}});
  }
  return out;
}

}  // namespace

std::optional<json> find_answer(std::string_view text) {
  std::optional<json> taken;
  size_t taken_start = 0, taken_end = 0;
  // Suppose the answer taken first spans offsets 50 to 65. An object from 10 to 80 ends at or
  // after 65 and replaces it, while one from 5 to 30 ends before 50 and makes the callback return
  // false.
  ai_text::walk_values(text, [&](ai_text::Decoded& d, size_t at) {
    if (!is_answer(d.value)) return true;
    if (!taken || d.end >= taken_end) {
      // The first found, or one that encloses it.
      taken = std::move(d.value);
      // Both offsets move together with the value, since the next object is compared with the span
      // now taken.
      taken_start = at;
      taken_end = d.end;
      return true;
    }
    return d.end > taken_start;  // one ending before the taken one is an earlier version
  });
  return taken;
}

// Each field is read on its own, so one bad field leaves the others usable: found is then true,
// valid false, and problems names what failed. Both exits return the same eight keys.
json parse_ai_answer(std::string_view text, const json& tick, const json& last, const json& decimals) {
  json out = {{"bias", nullptr},   {"confidence", nullptr},       {"alert", nullptr}, {"summary", ""},
              {"levels", json::array()}, {"valid", false}, {"problems", json::array()}, {"found", false}};
  const std::optional<json> answer = find_answer(text);
  if (!answer) {
    out["problems"].push_back("the answer holds no JSON object");
    return out;
  }
  json problems = json::array();
  const json& a = *answer;
  out["bias"] = read_bias(member(a, "bias"), problems);
  out["confidence"] = read_confidence(member(a, "confidence"), problems);
  out["alert"] = read_alert(member(a, "alert"), problems);
  // An absent summary adds no problem, unlike an absent bias, confidence or alert.
  out["summary"] = ai_text::clean_text(member(a, "summary"), SUMMARY_MAX);
  out["levels"] = read_levels(a, tick, last, decimals, problems);
  // Must come before the move below: a moved-from json is null and counts as empty, which would
  // make every answer valid.
  out["valid"] = problems.empty();
  out["problems"] = std::move(problems);
  out["found"] = true;
  return out;
}

bool starts_ci(std::string_view s, size_t at, std::string_view word) {
  // Requires at <= s.size(), because the subtraction is unsigned and would wrap to a huge length.
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

}  // namespace qzv::builder_ai
