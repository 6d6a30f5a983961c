// What market data a strategy's evaluation needs, and the union over the strategies
// of one root, so that the builder service fetches one context per market.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "builder/engine/builder.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::field;

using builder_spec::_f;

namespace {

// A whole-number param: the default when missing or not a number, else its whole part.
int64_t whole(const json& params, std::string_view key, int64_t def) {
  // The whole part is cut toward zero, so 30.9 gives 30 and -0.5 gives 0. A value that _f can't
  // read falls back to def, the same as a missing one.
  auto x = _f(field(params, key));
  if (!x) return def;
  double t = std::trunc(*x);
  // The bounds must come before the cast, because converting a double outside the int64_t range is
  // undefined behaviour. At 9e15 there is still room for what callers do next, such as 5 * n or +
  // 1.
  if (t > 9e15) return static_cast<int64_t>(9e15);
  if (t < -9e15) return static_cast<int64_t>(-9e15);
  return static_cast<int64_t>(t);
}

// A missing param and one of the wrong type both read as empty text, so callers need only one
// test.
std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Backs the "or" rule of _merge_need, where values may be any JSON. Null, 0, empty text and empty
// containers count as false; the text "0" counts as true because only its length is looked at.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Only a JSON integer is accepted: a limit stored as 600.0 is ignored and def is used.
int64_t limit(const Engine& eng, const char* key, int64_t def) {
  auto it = eng.limits.find(key);
  return it != eng.limits.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}

// An exception_ptr gives no direct access to its message, so the exception is rethrown here and
// caught again. One not derived from std::exception still gets a log line.
void log_hook_failure(const char* table, const std::string& type, std::exception_ptr e) {
  std::string what;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown failure";
  }
  log::get("qzv.builder")->error("{}[{}] failed: {}: {}", table, type, failure_kind(e), what);
}

}  // namespace

// Reads digits followed by s or m, so "15s" gives 15 and "5m" gives 300. Anything else, such as
// "R8", gives 0, which callers must test for before they divide by the result.
int64_t _tf_seconds(std::string_view tf) {
  if (tf.size() < 2) return 0;
  char unit = tf.back();
  if (unit != 's' && unit != 'm') return 0;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < tf.size(); ++i) {
    if (tf[i] < '0' || tf[i] > '9') return 0;
    n = n * 10 + (tf[i] - '0');
    // Checked after each digit, so a long digit string is turned down before n can overflow; the
    // largest n that passes, times 60, still fits.
    if (n > 100000000) return 0;
  }
  return unit == 's' ? n : n * 60;
}

// The defaults give 5 * 26 + 5 * 9 = 175 bars. With fast at 200 the longer average leads: 5 * 200
// + 5 * 9 = 1045.
int64_t _macd_warm_up(const json& params) {
  int64_t fast = whole(params, "fast", 12), slow = whole(params, "slow", 26), sig = whole(params, "signal", 9);
  return 5 * std::max<int64_t>({1, fast, slow}) + 5 * std::max<int64_t>(1, sig);
}

namespace {

// A hook's answer is never used unchecked: a throw, a non-number or a non-finite number gives the
// ordinary cap, and the rest is held between 1 and the larger limit. So 10000 becomes 6000 under
// the default limits, and 0.5 is cut to 0 and then raised to 1.
int64_t bars_extra(const Engine& eng, const BarsHook& hook, const std::string& type, const json& params,
                   const std::string& tf) {
  const int64_t cap = limit(eng, "max_bars", 600), big = limit(eng, "max_bars_fastcandle", 6000);
  json answer;
  try {
    answer = hook(params, tf);
  } catch (...) {
    log_hook_failure("BARS_EXTRA", type, std::current_exception());
    return cap;
  }
  if (!answer.is_number()) return cap;
  double x = answer.get<double>();
  if (!std::isfinite(x)) return cap;
  return static_cast<int64_t>(std::clamp(std::trunc(x), 1.0, static_cast<double>(big)));
}

}  // namespace

// The first matching rule decides, so the order of the tests matters: the playbook test on engine
// must stay ahead of the general playbook case.
int64_t _bars_needed(std::string_view type, const json& params, const std::string& tf, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  const int64_t cap = limit(eng, "max_bars", 600), big = limit(eng, "max_bars_fastcandle", 6000);
  // A registered hook is looked up before the built-in rules and so replaces them for its type.
  if (auto h = eng.bars_extra.find(std::string(type)); h != eng.bars_extra.end())
    return bars_extra(eng, h->second, h->first, params, tf);
  const int64_t secs = _tf_seconds(tf);
  // Offset 0 still needs one bar, so offset 3 needs 4.
  if (type == "bar") return std::min(cap, whole(params, "offset", 0) + 1);
  if (type == "vwap") return 1;
  if (type == "ma") {
    int64_t n = std::max<int64_t>(1, whole(params, "length", 21));
    // A simple average needs just its own length. Other kinds ask for five lengths, at least cap
    // and at most big: with the default limits, 21 gives 600, 200 gives 1000 and 2000 gives 6000.
    if (text(field(params, "kind")) == "sma") return std::min(cap, n);
    return std::min(big, std::max(cap, 5 * n));
  }
  if (type == "playbook" && text(field(params, "engine")) == "initialBalance") {
    // Without a length in seconds the division below is impossible, so the larger limit is asked
    // for.
    if (secs == 0) return big;
    // Enough bars for 24 hours, rounded up, plus one. At 15s that is 5760 + 1 = 5761; at 5m it is
    // only 289, so cap applies.
    return std::max(cap, std::min(big, (86400 + secs - 1) / secs + 1));
  }
  if (type == "macd") return std::min(big, std::max(cap, _macd_warm_up(params)));
  if (type == "rsi" || type == "atr" || type == "meffort" || type == "swing" || type == "signals" ||
      type == "playbook")
    return cap;
  if (type == "bollinger" || type == "highlow") return std::min(cap, whole(params, "length", 20));
  if (type == "cvd") return std::min(cap, whole(params, "lookback", 20) + 1);
  if (type == "delta") return 20;
  if (type == "stats") return 1;
  if (type == "fastcandle") {
    if (secs == 0) return big;
    // A bar longer than a day would divide to 0, hence the minimum of 1.
    int64_t per_day = std::max<int64_t>(1, 86400 / secs);
    int64_t days = std::clamp<int64_t>(whole(params, "days", 5), 3, 40);
    // One day more than asked is fetched: 5 days of 60m bars give 24 * 6 = 144.
    return std::min(big, per_day * (days + 1));
  }
  return 1;
}

// Every family key of the engine starts at its default here, so needs_of and merge_needs both
// begin from a complete record.
Needs _needs_template(const std::string& root, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  Needs n;
  n.root = root;
  for (const auto& [key, spec] : eng.needs_keys) n.extra[key] = spec.def;  // json copies are deep
  return n;
}

// Malformed input does not throw here: bad nodes are skipped, and a strategy without a node array
// returns the bare template.
Needs needs_of(const json& strategy, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  const std::string root = pyfmt::upper_ascii(text(field(strategy, "root")));
  const std::string stf = text(field(strategy, "tf"));
  Needs n = _needs_template(root, &eng);
  const json& nodes = field(strategy, "nodes");
  if (!nodes.is_array()) return n;
  // Static so that params can stay a reference to a real object even when the node has none.
  static const json EMPTY = json::object();
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    const json& type_j = field(node, "type");
    if (!type_j.is_string()) continue;
    const std::string& type = type_j.get_ref<const std::string&>();
    if (!eng.type(type)) continue;
    const json& params = field(node, "params").is_object() ? field(node, "params") : EMPTY;
    if (eng.bar_type_set.count(type)) {
      // The node's own tf wins over the strategy's; with neither, no bars are requested.
      std::string tf = text(field(params, "tf"));
      if (tf.empty()) tf = stf;
      if (!tf.empty()) {
        n.ask_tf(tf, _bars_needed(type, params, tf, &eng));
        if (type == "vwap") n.liveBar.insert(tf);
        if (type == "meffort") n.meffort.insert(tf);
        if (type == "stats") n.stats.insert(tf);
      }
    }
    if (type == "price" || type == "alert" || type == "aicustom" || type == "near" || type == "anlevel") n.price = true;
    if (type == "profile") {
      if (text(field(params, "which")) == "prev")
        n.prevProfile = true;
      else
        n.profile = true;
    }
    if (type == "daylevels") n.levels = true;
    if (type == "bigtrades") n.big = true;
    if (type == "speed") n.speed = true;
    if (type == "forecast") n.forecast = true;
    if (type == "book") n.book = true;
    if (type == "pulse") {
      auto s = _f(field(params, "seconds"));
      // Clamped before the cast, as in whole. The longest window among the nodes wins, so 120 and
      // 600 give 600.
      int64_t secs = s ? static_cast<int64_t>(std::trunc(std::clamp(*s, -9e15, 9e15))) : 300;
      n.dom = std::max(n.dom, secs);
    }
    if (type == "anlevel" || type == "anctx") n.analytics = true;
    if (type == "aicustom") {
      const json& inc = field(params, "include");
      if (inc.is_array() && std::find(inc.begin(), inc.end(), json("analytics")) != inc.end()) n.analytics = true;
      const json& id = field(node, "id");
      if (id.is_string()) {
        const std::string& s = id.get_ref<const std::string&>();
        if (std::find(n.aiNodes.begin(), n.aiNodes.end(), s) == n.aiNodes.end()) n.aiNodes.push_back(s);
      }
    }
    if (type == "gex") n.gex = true;
    if (type == "news") n.news = true;
    if (auto h = eng.needs_extra.find(type); h != eng.needs_extra.end()) {
      try {
        // The hook edits n in place, so whatever it wrote before throwing stays, and the loop goes
        // on to the next node.
        h->second(params, stf, n);
      } catch (...) {
        log_hook_failure("NEEDS_EXTRA", type, std::current_exception());
      }
    }
  }
  return n;
}

// Folds one family key; a value that doesn't suit the rule leaves current as it was.
json _merge_need(const NeedsKey& key, const json& current, const json& value) {
  if (key.rule == "or") return truthy(current) || truthy(value);
  if (key.rule == "max") {
    auto v = _f(value);
    // Text is refused even if _f can read it as a number.
    if (!v || value.is_string()) return current;
    int64_t w = static_cast<int64_t>(std::trunc(std::clamp(*v, -9e15, 9e15)));
    auto c = _f(current);
    if (!c) return w;
    return std::max(static_cast<int64_t>(std::trunc(*c)), w);
  }
  if (key.rule == "union") {
    // Members of current keep their place and new ones follow in their own order, so ["a"] with
    // ["b", "a"] gives ["a", "b"].
    json out = current.is_array() ? current : json::array();
    if (value.is_array())
      for (const auto& m : value)
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    return out;
  }
  // The custom function is reached only when rule is none of the three names above.
  if (key.fn) return key.fn(current, value);
  return current;
}

// An empty list returns the template with no root. Records of two different roots throw, since one
// context can serve only one market.
Needs merge_needs(const std::vector<Needs>& list, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  Needs out = _needs_template("", &eng);
  for (const auto& n : list) {
    // Upper-casing makes "nq" and "NQ" the same root; a record without a root fits with any.
    std::string r = pyfmt::upper_ascii(n.root);
    if (!r.empty()) {
      if (out.root.empty())
        out.root = r;
      else if (out.root != r)
        throw std::invalid_argument("merge_needs: mixed roots " + out.root + " and " + r);
    }
    for (const auto& [tf, count] : n.tfs) out.ask_tf(tf, count);
    out.liveBar.insert(n.liveBar.begin(), n.liveBar.end());
    out.meffort.insert(n.meffort.begin(), n.meffort.end());
    out.stats.insert(n.stats.begin(), n.stats.end());
    out.price |= n.price;
    out.profile |= n.profile;
    out.prevProfile |= n.prevProfile;
    out.levels |= n.levels;
    out.big |= n.big;
    out.speed |= n.speed;
    out.forecast |= n.forecast;
    out.book |= n.book;
    out.dom = std::max(out.dom, n.dom);
    out.analytics |= n.analytics;
    out.gex |= n.gex;
    out.news |= n.news;
    for (const auto& id : n.aiNodes)
      if (std::find(out.aiNodes.begin(), out.aiNodes.end(), id) == out.aiNodes.end()) out.aiNodes.push_back(id);
    // Walks the engine's keys, so an extra key the engine doesn't know is dropped. The default is
    // the first operand of each fold, which matters for custom functions that add.
    for (const auto& [key, spec] : eng.needs_keys) {
      auto it = n.extra.find(key);
      if (it == n.extra.end() || it->is_null()) continue;
      out.extra[key] = _merge_need(spec, out.extra[key], *it);
    }
  }
  return out;
}

}  // namespace qzv::builder
