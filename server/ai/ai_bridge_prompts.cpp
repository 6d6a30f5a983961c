// Prompt texts, the context cut to a character budget, the token estimate and
// the checks that read a model's answer: bias, three-candle forecast, setup.
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "ai/ai_bridge.hpp"
#include "ai/ai_bridge_internal.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::ai_bridge {

// The bias line requested here is what parse_bias looks for, so its wording and the three values
// must stay within the pattern and words of BIAS_WORDS.
const std::string SYSTEM_PROMPT =
    "You are an order flow analyst reviewing a futures chart. You get a screenshot of the chart plus the exact numbers behind it (bars, footprint, delta, profile, DOM, tape). Answer in the language of the user's question. Be concrete and short:" "\n"
    "1. Context: trend, where price sits versus VWAP / POC / value area / prior day levels." "\n"
    "2. Order flow: delta behaviour, absorption, imbalances, big trades, tape speed." "\n"
    "3. Scenarios: the bullish and the bearish case with the levels that invalidate each." "\n"
    "4. Risk: what would make this read wrong." "\n"
    "Never give financial advice or a trade recommendation framed as certainty; describe what the data shows." "\n"
    "Start with ONE line before everything else, in English even when the rest of your answer is in another language: \"bias: long\", \"bias: short\" or \"bias: none\" - the side the data in this packet currently favours, and none whenever the flow is balanced or the picture is unclear. That line is a summary of what follows, not a recommendation. It comes FIRST so it survives an answer that gets cut short.";

// The C+ lines must keep the shape validate_forecast matches, and the setup line the shape
// validate_setup reads. The atr14 and minute limits stand here as plain text, so changing a
// SETUP_* constant does not change what the model is told; edit both together.
const std::string FORECAST_SYSTEM_PROMPT =
    "You forecast the next three candles of a futures contract from order flow data." "\n"
    "You receive one compact JSON packet and, when attached, a picture of the same chart as the trader sees it (candles, profile, delta panes, marks). Read prices from the packet, not from the picture. Distances named *Ticks are in TICKS, everything else is PRICE. \"bars\" are fixed order arrays [hhmm,open,high,low,close,volume,delta,cumulativeDelta], newest last. A \"_dropped\" list names sections that did not fit - they are unknown to you, not empty." "\n"
    "Answer with EXACTLY these three lines first, one per candle, nothing before them:" "\n"
    "C+1 dir=<up|down|flat> conf=<0.00-1.00> range=<low>-<high>" "\n"
    "C+2 dir=<up|down|flat> conf=<0.00-1.00> range=<low>-<high>" "\n"
    "C+3 dir=<up|down|flat> conf=<0.00-1.00> range=<low>-<high>" "\n"
    "C+1 is the next candle of the packet's timeframe, C+2 the one after it. \"range\" is that candle's expected low-high, low first, written with the instrument's price decimals." "\n"
    "HARD CONSTRAINT: C+1 OPENS AT \"price\" from the packet, so its range MUST contain that value - low <= price <= high. A range lying entirely above or below the current price is impossible and counts as a wrong answer. Every later candle starts inside the previous one's range. Size the ranges on atr14 from the packet: a single candle rarely travels more than about one atr14, so a range wider than twice atr14 is wrong as well." "\n"
    "Then one line \"why:\" and at most three short lines starting with \"- \"." "\n"
    "Last, exactly ONE setup line for a SMALL intraday trade on the packet's timeframe:" "\n"
    "setup: long entry=<price> stop=<price> target=<price> valid=<minutes>" "\n"
    "or the same starting with \"setup: short\", or \"setup: none\". Give a setup only when the picture and the numbers both show a clear trading zone; otherwise write setup: none. A setup keeps the entry within one atr14 of \"price\", the stop 0.15 to 1.5 atr14 away from the entry, the target at least as far from the entry as the stop and at most 4 atr14 away, and valid between 5 and 60 minutes. setup: none is a legitimate and expected answer." "\n"
    "dir=flat with a narrow range is a legitimate and expected answer whenever the flow is balanced - do not invent a direction to look decisive, lower conf instead." "\n"
    "Write nothing outside the three C+ lines, the why block and the setup line: no preamble, no summary, no disclaimer, no markdown headings, no tables. Refer only to fields present in the packet.";

namespace detail {

// Throws std::logic_error when the pattern does not compile. The patterns here are function-local
// statics, so a bad one shows up at the first call of the function that owns it, not at program
// start.
Regex::Regex(std::string_view pattern, uint32_t options) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a search run over text with malformed UTF-8 instead of failing on
  // it. Match offsets are byte offsets, even in UTF mode.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    throw std::logic_error(std::string("bad pattern: ") + reinterpret_cast<const char*>(msg));
  }
  // The result can be ignored: if no JIT code could be made, pcre2_match falls back to the
  // interpreter and finds the same matches.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

// Takes a start offset rather than a shortened view, so ^ and \b at the start position still see
// the text before it. The offsets returned count from the beginning of subject.
std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       md, nullptr);
  std::optional<Match> out;
  // The match data is sized from the pattern, so zero (too few slots) cannot occur. A negative
  // code covers both "no match" and a matching error, and both come back as an empty optional.
  if (rc > 0) {
    Match m;
    uint32_t n = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (uint32_t i = 0; i < n; ++i) {
      // A group that took no part in the match still gets an entry, which keeps the list index
      // equal to the group number in the pattern.
      if (ov[2 * i] == PCRE2_UNSET)
        m.groups.push_back(std::nullopt);
      else
        m.groups.push_back(std::make_pair(static_cast<size_t>(ov[2 * i]), static_cast<size_t>(ov[2 * i + 1])));
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

// Collects non-overlapping matches from left to right. The loop condition includes subject.size(),
// so an empty match at the very end can still be found.
std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> all;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    size_t b = m->begin(), e = m->end();
    all.push_back(std::move(*m));
    // An empty match would be found again at the same place forever, so the position then moves
    // one byte past it.
    pos = e > b ? e : e + 1;
  }
  return all;
}

// Formats in two passes: the first only measures, the second writes. Output that is empty or fails
// to format gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and ap
  // stays fresh for the writing pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // vsnprintf also writes a terminating zero, hence the extra byte, which the second resize
    // removes again.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

}  // namespace detail

using detail::format;
using detail::Regex;

namespace {

// Both marks are written by fill_template and searched for by estimate_tokens, which would
// misjudge the split if a prompt were built with other marks.
constexpr std::string_view CONTEXT_MARK = "\n\n--- CHART CONTEXT (JSON) ---\n";
constexpr std::string_view QUESTION_MARK = "\n\n--- QUESTION ---\n";
constexpr std::string_view TRUNCATED_TAIL = "...\"truncated\"";

// The single place that fixes the order system, context, question. The 64 spare bytes cover the
// two marks, which take 31 and 19.
std::string fill_template(std::string_view system, std::string_view context_text, std::string_view question) {
  std::string out;
  out.reserve(system.size() + context_text.size() + question.size() + 64);
  out += system;
  out += CONTEXT_MARK;
  out += context_text;
  out += QUESTION_MARK;
  out += question;
  return out;
}

std::string_view question_or_default(std::string_view question) {
  return question.empty() ? DEFAULT_QUESTION : question;
}

// A number that is a JSON number and no boolean.
std::optional<double> number_of(const json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Zero, negative and non-finite values count as absent. validate_setup relies on this because it
// divides by the tick size and scales its limits by atr14.
std::optional<double> positive_number(const json& v) {
  auto d = number_of(v);
  if (!d || !std::isfinite(*d) || *d <= 0) return std::nullopt;
  return d;
}

// A string is returned without quotes; anything else becomes its JSON text, so a number 5 in a
// "_dropped" list turns into the name "5".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_out::compact(v);
}

}  // namespace

std::string serialize_context(const json& context) { return json_out::compact(context); }

size_t context_chars(const json& context) { return pyfmt::cp_len(serialize_context(context)); }

// max_chars limits the context text alone; system text, marks and question come on top. With
// max_chars 100 and a context of 250 characters, the first 100 are kept and the 14 characters of
// TRUNCATED_TAIL follow, so the cut context is no longer valid JSON. build_capped_prompt drops
// whole sections instead.
std::string build_prompt(std::string_view question, const json& context, int64_t max_chars,
                         std::string_view system) {
  std::string text = serialize_context(context);
  // A negative limit cast straight to size_t would become huge and switch the cut off, so it is
  // treated as zero.
  size_t cap = max_chars > 0 ? static_cast<size_t>(max_chars) : 0;
  if (pyfmt::cp_len(text) > cap) text = pyfmt::cp_prefix(text, cap) + std::string(TRUNCATED_TAIL);
  return fill_template(system, text, question_or_default(question));
}

// Removes whole sections, starting at the end of priority, until the serialized context fits the
// budget. Sections that priority does not name are never removed, so the result can still exceed
// the budget once the named ones are gone. A context that is not an object yields an empty object.
FitResult fit_context(const json& context, int64_t budget, const std::vector<std::string>& priority) {
  FitResult res;
  json kept = json::object();
  if (context.is_object()) {
    for (auto it = context.begin(); it != context.end(); ++it) {
      // The old "_dropped" list is kept apart from the sections and carried into res.dropped, so
      // names from an earlier fit survive and the list is written anew below.
      if (it.key() == "_dropped") continue;
      kept[it.key()] = it.value();
    }
    auto d = context.find("_dropped");
    if (d != context.end()) {
      if (d->is_array()) {
        for (const auto& item : *d) res.dropped.push_back(text_of(item));
      } else if (d->is_string()) {
        res.dropped.push_back(d->get<std::string>());
      }
    }
  }
  std::vector<std::string> order;
  for (const auto& name : priority)
    if (kept.contains(name)) order.push_back(name);

  // With priority bars, tape, dom, the first round tries everything, the next goes without dom,
  // then without tape as well. Each round either returns or shortens order, so the loop ends.
  for (;;) {
    json candidate = kept;
    // The list of dropped names goes in before measuring because it uses up budget too.
    if (!res.dropped.empty()) candidate["_dropped"] = res.dropped;
    if (order.empty() || static_cast<int64_t>(context_chars(candidate)) <= budget) {
      res.context = std::move(candidate);
      return res;
    }
    kept.erase(order.back());
    res.dropped.push_back(order.back());
    order.pop_back();
  }
}

// Gives the context whatever the system text, marks and question leave over, and shortens the
// question only as a last resort. With max_chars 1000 and 400 characters of overhead, the context
// gets 600. If its fixed sections need 650, the prompt is 50 too long and a question of 120
// characters is cut to 70.
CappedPrompt build_capped_prompt(std::string_view question, const json& context, int64_t max_chars,
                                 std::string_view system, const std::vector<std::string>& priority) {
  std::string q(question_or_default(question));
  int64_t overhead = static_cast<int64_t>(pyfmt::cp_len(fill_template(system, "", q)));
  auto fit = fit_context(context, std::max<int64_t>(0, max_chars - overhead), priority);
  std::string ctx_text = serialize_context(fit.context);
  std::string prompt = fill_template(system, ctx_text, q);
  int64_t len = static_cast<int64_t>(pyfmt::cp_len(prompt));
  int64_t qlen = static_cast<int64_t>(pyfmt::cp_len(q));
  if (len > max_chars && qlen > 1) {
    int64_t overflow = len - max_chars;
    // At least one character of the question stays, so the prompt can still exceed max_chars when
    // system text and fixed sections alone are too long.
    q = pyfmt::cp_prefix(q, static_cast<size_t>(std::max<int64_t>(1, qlen - overflow)));
    prompt = fill_template(system, ctx_text, q);
  }
  // The context returned is the one serialized into the prompt, so a caller can see exactly which
  // sections the model received.
  return {std::move(prompt), std::move(fit.dropped), std::move(fit.context)};
}

// Splits the prompt at the marks because prose and JSON are counted at different rates. With 400
// characters of system text, 3000 of context and 100 of question, the estimate is 500 /
// TEXT_CHARS_PER_TOKEN + 3000 / CONTEXT_CHARS_PER_TOKEN, rounded once at the end. The marks are
// not counted, and a prompt without the context mark is treated as prose throughout.
int64_t estimate_tokens(std::string_view prompt) {
  auto at = prompt.find(CONTEXT_MARK);
  if (at == std::string_view::npos)
    return pyfmt::round_int(static_cast<double>(pyfmt::cp_len(prompt)) / TEXT_CHARS_PER_TOKEN);
  std::string_view head = prompt.substr(0, at);
  std::string_view rest = prompt.substr(at + CONTEXT_MARK.size());
  std::string_view ctx = rest, tail;
  auto q = rest.find(QUESTION_MARK);
  if (q != std::string_view::npos) {
    ctx = rest.substr(0, q);
    tail = rest.substr(q + QUESTION_MARK.size());
  }
  double est = static_cast<double>(pyfmt::cp_len(head) + pyfmt::cp_len(tail)) / TEXT_CHARS_PER_TOKEN +
               static_cast<double>(pyfmt::cp_len(ctx)) / CONTEXT_CHARS_PER_TOKEN;
  return pyfmt::round_int(est);
}

// ---------------------------------------------------------------------------
// Bias

namespace {

// word must be in lower case because parse_bias compares it exactly with the lowered match; result
// is the value handed to the caller.
struct BiasWord {
  std::string_view word;
  std::string_view result;
};
// Feeds both the pattern and the lookup, so a new word needs only an entry here. Words enter the
// pattern unescaped and must hold no regex special characters. An umlaut other than \xC3\xA4 would
// also need handling in lower_word.
constexpr BiasWord BIAS_WORDS[] = {
    {"long", "long"},          {"bullish", "long"},      {"lang", "long"},
    {"bullisch", "long"},      {"aufw\xC3\xA4rts", "long"}, {"aufwaerts", "long"},
    {"steigend", "long"},      {"short", "short"},       {"bearish", "short"},
    {"kurz", "short"},         {"baerisch", "short"},    {"b\xC3\xA4risch", "short"},
    {"abw\xC3\xA4rts", "short"}, {"abwaerts", "short"},  {"fallend", "short"},
    {"none", "none"},          {"neutral", "none"},      {"flat", "none"},
    {"kein", "none"},          {"keine", "none"},        {"keiner", "none"},
    {"seitw\xC3\xA4rts", "none"}, {"seitwaerts", "none"},
};

std::string bias_pattern() {
  std::string alts;
  for (const auto& w : BIAS_WORDS) {
    if (!alts.empty()) alts += '|';
    alts += w.word;
  }
  // Tolerates list, quote, heading and bold marks: in "**Bias:** long" the leading class takes the
  // first stars and the class after the colon takes the others. The final \b rejects "longer" and
  // makes the order of the words irrelevant, since "kein" fails on "keine" and the next
  // alternative is tried.
  return "^[\\s\\-*_>#]*(?:bias|tendenz|richtung)[\\s*_]*[:=][\\s*_]*(" + alts + ")\\b";
}

// Lower case of the value words: ASCII and the one umlaut they hold.
std::string lower_word(std::string s) {
  s = pyfmt::lower_ascii(s);
  // Caseless matching also accepts the capital umlaut, which ASCII lowering leaves alone. Both
  // forms take two bytes, so the replacement does not shift the rest of the word.
  for (size_t at = s.find("\xC3\x84"); at != std::string::npos; at = s.find("\xC3\x84", at))
    s.replace(at, 2, "\xC3\xA4");
  return s;
}

}  // namespace

// The first matching line wins, wherever it stands in the text. An empty result means no bias line
// was found, which differs from "none", where the model did answer.
std::string parse_bias(std::string_view text) {
  static const Regex re(bias_pattern(), PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_UCP);
  auto m = re.search(text);
  if (!m) return {};
  std::string word = lower_word(m->str(text, 1));
  for (const auto& w : BIAS_WORDS)
    if (w.word == word) return std::string(w.result);
  return {};
}

// ---------------------------------------------------------------------------
// Forecast check

namespace {
// Accepts 5, 5.25 and .5 but no sign. It holds one capture group, so its three uses in the
// forecast pattern become groups 3, 4 and 5; another group added here would shift them.
constexpr const char* NUM = "(\\d*\\.?\\d+)";
}

// Checks the first three C+ lines and reports every problem found rather than stopping at one.
// Candles are returned in text order even when they fail a check, so callers must look at "valid"
// before using them.
json validate_forecast(std::string_view text, const json& context) {
  static const Regex re(std::string("^\\s*C\\+([123])\\s+dir=(up|down|flat)\\s+conf=") + NUM +
                            "\\s+range=" + NUM + "\\s*-\\s*" + NUM,
                        PCRE2_CASELESS | PCRE2_MULTILINE);
  auto lines = re.find_all(text);
  json problems = json::array();
  json candles = json::array();
  if (lines.size() < 3) problems.push_back(format("expected three C+ lines, found %d", static_cast<int>(lines.size())));

  // Both values are optional: without a price or a positive atr14 the checks that need it are
  // skipped, whereas validate_setup refuses the answer in that case.
  std::optional<double> price;
  std::optional<double> atr;
  if (context.is_object()) {
    if (auto p = context.find("price"); p != context.end()) price = number_of(*p);
    if (auto d = context.find("derived"); d != context.end() && d->is_object()) {
      if (auto a = d->find("atr14"); a != d->end()) {
        auto v = number_of(*a);
        if (v && *v > 0) atr = v;
      }
    }
  }

  for (size_t i = 0; i < lines.size() && i < 3; ++i) {
    const auto& m = lines[i];
    int n = std::stoi(m.str(text, 1));
    std::string dir = pyfmt::lower_ascii(m.str(text, 2));
    double conf = std::strtod(m.str(text, 3).c_str(), nullptr);
    double low = std::strtod(m.str(text, 4).c_str(), nullptr);
    double high = std::strtod(m.str(text, 5).c_str(), nullptr);
    candles.push_back({{"n", n}, {"dir", dir}, {"conf", conf}, {"low", low}, {"high", high}});
    std::string tag = "C+" + std::to_string(n);
    // Equal bounds are refused as well, so a candle of zero width is a problem even with dir=flat.
    if (!(low < high)) problems.push_back(format("%s low %.2f is not below high %.2f", tag.c_str(), low, high));
    if (conf < 0 || conf > 1) problems.push_back(format("%s conf %.2f outside 0..1", tag.c_str(), conf));
    if (price) {
      double p = *price;
      // Catches ranges on the wrong scale: at a price of 5000, a range wholly below 4500 or wholly
      // above 5500 is reported. The else keeps such a C+1 from also being reported for missing the
      // open. Only C+1 must contain the price, bounds included.
      if (high < 0.9 * p || low > 1.1 * p)
        problems.push_back(format("%s range %.2f-%.2f is not near the price %.2f", tag.c_str(), low, high, p));
      else if (n == 1 && !(low <= p && p <= high))
        problems.push_back(format("%s must contain the open %.2f, got %.2f-%.2f", tag.c_str(), p, low, high));
    }
    // With atr14 at 10, a width of 20 passes and 20.25 does not.
    if (atr && high - low > 2 * *atr)
      problems.push_back(format("%s width %.2f exceeds 2x atr14 (%.2f)", tag.c_str(), high - low, *atr));
  }
  bool valid = problems.empty() && candles.size() == 3;
  return {{"valid", valid}, {"problems", problems}, {"candles", candles}};
}

// ---------------------------------------------------------------------------
// Setup check

namespace {

// missing means the key was not found, bad that it was found without a readable number. value
// counts only for ok, and shown is filled only for bad.
struct Field {
  enum class State { missing, bad, ok } state = State::missing;
  double value = 0;
  std::string shown;
};

// The value of `key` in a setup line's field text (first occurrence only).
Field read_field(std::string_view fields, const char* key) {
  static const Regex key_re("\\b(entry|stop|target|valid)\\s*[=:]\\s*", PCRE2_CASELESS | PCRE2_UCP);
  // The lookaheads refuse a number that is only part of something longer: "5,000.25" would
  // otherwise be read as 5. A full stop or comma followed by a blank or the end of the text is
  // allowed as punctuation.
  static const Regex num_re("(\\d+(?:\\.\\d+)?|\\.\\d+)(?![A-Za-z0-9])(?![.,]\\S)", PCRE2_ANCHORED);
  // Same rule as for prices, plus an optional minute unit, so "45", "45min" and "45 minutes" all
  // give 45 while "2h" is refused.
  static const Regex valid_re(
      "(\\d+(?:\\.\\d+)?|\\.\\d+)(?:\\s*(?:minutes|minute|mins|min|m))?(?![A-Za-z0-9])(?![.,]\\S)",
      PCRE2_ANCHORED | PCRE2_CASELESS);
  Field f;
  size_t pos = 0;
  for (;;) {
    auto m = key_re.search(fields, pos);
    if (!m) return f;
    pos = m->end() > m->begin() ? m->end() : m->begin() + 1;
    // key must be given in lower case. Other keys are passed over; the first hit for the wanted
    // one decides the result, good or bad.
    if (pyfmt::lower_ascii(m->str(fields, 1)) != key) continue;
    size_t at = m->end();
    const Regex& vr = std::string_view(key) == "valid" ? valid_re : num_re;
    auto v = vr.search(fields, at);
    if (v && v->begin() == at) {
      double d = std::strtod(v->str(fields, 1).c_str(), nullptr);
      // A digit string too long for a double becomes infinity in strtod and is reported as bad.
      if (std::isfinite(d)) {
        f.state = Field::State::ok;
        f.value = d;
        return f;
      }
    }
    f.state = Field::State::bad;
    std::string_view rest = fields.substr(at);
    // Picks the word after the separator for the problem message. In "entry= stop=5000" the entry
    // has no value, so "stop=5000" is shown for it, while stop itself is still read correctly.
    size_t b = rest.find_first_not_of(" \t\r\n\f\v");
    std::string word;
    if (b != std::string_view::npos) {
      size_t e = rest.find_first_of(" \t\r\n\f\v", b);
      word = std::string(rest.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    }
    if (word.empty())
      f.shown = "(empty)";
    else if (pyfmt::cp_len(word) > 16)
      f.shown = pyfmt::cp_prefix(word, 16) + "...";
    else
      f.shown = word;
    return f;
  }
}

}  // namespace

// Works in stages, each needing the one before: find the line, read its fields, read the packet
// values, snap the prices to ticks, check the distances. Any failure returns a null setup with the
// problems found up to the end of that stage.
json validate_setup(std::string_view text, const json& context) {
  // Accepts the same kind of decoration as the bias line plus a list number, so "2) **Setup:**
  // long entry=..." matches. Group 2 is the rest of the line, which read_field searches.
  static const Regex line_re(
      "^[\\s\\-*_>#`]*(?:\\d{1,2}[.)][\\s*_`]*)?setup[\\s*_`]*[:=][\\s*_`]*(long|short|none)\\b([^\\n]*)",
      PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_UCP);
  auto fail = [](json problems) { return json{{"setup", nullptr}, {"problems", std::move(problems)}}; };

  auto all = line_re.find_all(text);
  if (all.empty()) return fail(json::array({"no setup line"}));
  // The last setup line counts, in keeping with the prompt, which asks for it at the end.
  const auto& m = all.back();
  std::string side = pyfmt::lower_ascii(m.str(text, 1));
  // A deliberate "none" uses the same path as a failure; SETUP_NONE_TEXT as the only problem tells
  // the two apart.
  if (side == "none") return fail(json::array({std::string(SETUP_NONE_TEXT)}));
  std::string fields = m.str(text, 2);
  // The pattern stops at the line feed, so text with CRLF line ends leaves a carriage return on
  // the last field.
  if (!fields.empty() && fields.back() == '\r') fields.pop_back();

  json problems = json::array();
  const char* keys[] = {"entry", "stop", "target", "valid"};
  Field f[4];
  for (int i = 0; i < 4; ++i) {
    f[i] = read_field(fields, keys[i]);
    if (f[i].state == Field::State::bad)
      problems.push_back(format("%s %s is not a number", keys[i], f[i].shown.c_str()));
    else if (f[i].state == Field::State::missing && i < 3)
      problems.push_back(format("setup without %s", keys[i]));
  }
  std::optional<double> tick, price, atr;
  int decimals = 6;
  if (context.is_object()) {
    if (auto p = context.find("tickSize"); p != context.end()) tick = positive_number(*p);
    if (auto p = context.find("price"); p != context.end()) price = positive_number(*p);
    if (auto d = context.find("derived"); d != context.end() && d->is_object())
      if (auto a = d->find("atr14"); a != d->end()) atr = positive_number(*a);
    if (auto d = context.find("decimals"); d != context.end() && d->is_number_integer()) {
      int64_t v = d->get<int64_t>();
      if (v >= 0 && v <= 10) decimals = static_cast<int>(v);
    }
  }
  if (!tick) problems.push_back("no tick size in the packet");
  if (!price) problems.push_back("no price in the packet");
  if (!atr) problems.push_back("no atr14 in the packet");
  // Everything below dereferences tick, price and atr and uses the three prices, so nothing may
  // continue past this point with a problem open.
  if (!problems.empty()) return fail(problems);

  double snapped[3];
  for (int i = 0; i < 3; ++i) {
    // Moves each price to the tick grid: with a tick of 0.25, 5000.30 is 20001.2 steps, which
    // becomes 20001 and so 5000.25. Rounding to decimals then removes binary noise such as
    // 0.30000000000000004. All later checks and the returned setup use these snapped prices.
    double steps = f[i].value / *tick;
    if (!std::isfinite(steps)) return fail(json::array({format("%s is not a usable price", keys[i])}));
    snapped[i] = pyfmt::round_to(pyfmt::round_half_even(steps) * *tick, decimals);
  }
  double entry = snapped[0], stop = snapped[1], target = snapped[2];
  // A millionth of a tick of slack, so a distance exactly on a limit is not refused because of
  // floating-point error.
  double eps = *tick * 0.000001;
  // The strings it returns are temporaries that live until the end of the full expression, so
  // c_str() is valid inside the format call but must not be stored.
  auto r = [](double v) { return pyfmt::float_repr(v); };

  // Strict on purpose of order: with a tick of 0.25, an entry of 5000.30 and a stop of 5000.20
  // both snap to 5000.25 and the setup is refused.
  if (side == "long" && !(stop < entry && entry < target))
    problems.push_back(format("long needs stop < entry < target, got %s / %s / %s", r(stop).c_str(),
                              r(entry).c_str(), r(target).c_str()));
  if (side == "short" && !(target < entry && entry < stop))
    problems.push_back(format("short needs target < entry < stop, got %s / %s / %s", r(target).c_str(),
                              r(entry).c_str(), r(stop).c_str()));
  if (std::fabs(entry - *price) > SETUP_NEAR_ATR * *atr + eps)
    problems.push_back(format("entry %s is more than %.1f x atr14 (%s) from the price %s", r(entry).c_str(),
                              SETUP_NEAR_ATR, r(*atr).c_str(), r(*price).c_str()));
  double risk = std::fabs(entry - stop);
  double reward = std::fabs(target - entry);
  if (risk < SETUP_STOP_MIN_ATR * *atr - eps || risk > SETUP_STOP_MAX_ATR * *atr + eps)
    problems.push_back(format("stop distance %s is outside %.2f-%.1f x atr14 (%s)",
                              r(pyfmt::round_to(risk, decimals)).c_str(), SETUP_STOP_MIN_ATR,
                              SETUP_STOP_MAX_ATR, r(*atr).c_str()));
  // Measured against this setup's own risk, while the other distance limits scale with atr14.
  if (reward < SETUP_MIN_RR * risk - eps)
    problems.push_back(format("target distance %s is shorter than the stop distance %s",
                              r(pyfmt::round_to(reward, decimals)).c_str(),
                              r(pyfmt::round_to(risk, decimals)).c_str()));
  if (reward > SETUP_TARGET_MAX_ATR * *atr + eps)
    problems.push_back(format("target distance %s is more than %.0f x atr14 (%s)",
                              r(pyfmt::round_to(reward, decimals)).c_str(), SETUP_TARGET_MAX_ATR,
                              r(*atr).c_str()));
  double valid = f[3].state == Field::State::ok ? f[3].value : SETUP_VALID_DEFAULT;
  // The limits are printed with %d and must therefore stay int constants, just as those printed
  // with %.1f, %.2f or %.0f must stay floating point.
  if (valid < SETUP_VALID_MIN || valid > SETUP_VALID_MAX)
    problems.push_back(format("valid %s min is outside %d-%d", r(valid).c_str(), SETUP_VALID_MIN, SETUP_VALID_MAX));
  if (!problems.empty()) return fail(problems);

  // Reached only with no problems left. The minutes are rounded after the range check, so 30.4 is
  // checked as given and returned as 30.
  json setup = {{"side", side},
                {"entry", entry},
                {"stop", stop},
                {"target", target},
                {"validMin", pyfmt::round_int(valid)}};
  return {{"setup", setup}, {"problems", json::array()}};
}

}  // namespace qzv::ai_bridge
