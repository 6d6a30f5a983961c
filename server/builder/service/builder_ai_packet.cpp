// The packet of a Custom AI run: the evaluation context of one market written as
// the compact whitelist a model reads, with its own number, price and text forms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "ai/ai_text.hpp"
#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_internal.hpp"
#include "builder/engine/builder_node.hpp"
#include "core/config.hpp"
#include "core/sessions.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace detail {

// The one gate through which loose JSON becomes a number. Booleans, non-finite values and strings
// with anything after the number give none: " 12.5 " reads as 12.5, "12abc" as nothing.
std::optional<double> number_of(const json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number()) {
    const double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string s = pyfmt::strip(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The end pointer must reach the end of the text, or a number with trailing characters would
    // pass for its first part.
    if (end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Integers pass untouched, whole floats lose their fraction and other values are rounded to six
// places: 5.0 becomes 5 and 0.1234567 becomes 0.123457. Anything that is no number becomes null.
json number_json(const json& v) {
  if (v.is_number_integer()) return v;
  const auto d = number_of(v);
  if (!d) return nullptr;
  // The bound keeps the cast within int64_t, whose largest value is about 9.22e18; a cast beyond
  // that is undefined.
  if (*d == std::trunc(*d) && std::fabs(*d) < 9.0e18) return static_cast<int64_t>(*d);
  return pyfmt::round_to(*d, 6);
}

// Zero counts as no price and becomes null. Without usable decimals it rounds to eight places; a
// whole result is written as an integer, so 21000.00 appears as 21000.
json price_json(const json& v, std::optional<int> decimals) {
  const auto d = number_of(v);
  if (!d || *d == 0) return nullptr;
  const double r = pyfmt::round_to(*d, decimals && *decimals >= 0 ? *decimals : 8);
  if (r == std::trunc(r) && std::fabs(r) < 1e15) return static_cast<int64_t>(r);
  return r;
}

std::string short_text(const json& v, size_t limit) { return ai_text::quote_safe(v, 4 * limit, limit); }

}  // namespace detail

using detail::number_json;
using detail::number_of;
using detail::price_json;
using detail::short_text;

namespace {

// These bounds keep foreign nested data from swelling the packet: how deep containers may go, how
// many keys and items each keeps, and how long a text may be.
constexpr size_t NESTED_DEPTH = 3;
constexpr size_t NESTED_KEYS = 40;
constexpr size_t NESTED_ITEMS = 20;
constexpr size_t NESTED_TEXT = 80;
constexpr size_t REASON_MAX = 80;
// Dropped at every level that nested() visits, whatever their value.
const std::set<std::string, std::less<>> HIDDEN_KEYS = {"feed", "message", "dom", "tapeSpeed",
                                                        "mEffort", "deepStats", "view"};
constexpr const char* WEEKDAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// One shared null that the lookups return by reference. A chain such as at(part(p), "x") therefore
// needs no checks on the way, and no reference points to a temporary.
const json NONE = nullptr;

// A member of an object, null for anything else.
const json& at(const json& obj, std::string_view key) {
  if (!obj.is_object()) return NONE;
  const auto it = obj.find(key);
  return it == obj.end() ? NONE : *it;
}
const json& part(const builder::JsonPtr& p) { return p ? *p : NONE; }

// Keys are copied into text that a model reads, so only 1 to 32 characters from a short list pass.
// Quotes, colons, braces and line breaks are refused.
bool safe_key(std::string_view k) {
  if (k.empty() || k.size() > 32) return false;
  for (char c : k) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_. /+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// A stamp that the calendar can place, or none.
std::optional<sessions::ExchangeTime> exchange_of(const json& t) {
  const auto d = number_of(t);
  // The stamp is in milliseconds, so this allows about 7,900 years either side of 1970 and keeps
  // the cast below in range.
  if (!d || std::fabs(*d) > 2.5e14) return std::nullopt;
  try {
    return sessions::to_exchange(static_cast<int64_t>(*d));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string date_md(const sessions::ExchangeTime& e) { return two(e.month) + "-" + two(e.day); }
std::string clock_hm(const sessions::ExchangeTime& e) { return two(e.hour) + ":" + two(e.minute); }
std::string clock_hms(const sessions::ExchangeTime& e) { return clock_hm(e) + ":" + two(e.second); }
std::string full(const sessions::ExchangeTime& e) {
  return std::to_string(e.year) + "-" + date_md(e) + " " + clock_hms(e);
}
std::string full(const WallTime& w) {
  return std::to_string(w.year) + "-" + two(w.month) + "-" + two(w.day) + " " + two(w.hour) + ":" + two(w.minute) +
         ":" + two(w.second);
}

// The nested-value rule for foreign nested data.
json nested(const json& v, size_t depth) {
  if (v.is_null() || v.is_boolean()) return v;
  if (v.is_number()) return number_json(v);
  if (v.is_string()) return short_text(v, NESTED_TEXT);
  // Plain values are handled above and pass at any depth; a container at depth 3 turns into null.
  // Starting from 0, that leaves three levels of objects or arrays.
  if (depth >= NESTED_DEPTH) return nullptr;
  if (v.is_object()) {
    json out = json::object();
    // The limit counts the keys written, not those visited, so refused and hidden keys do not use
    // up the allowance.
    for (auto it = v.begin(); it != v.end() && out.size() < NESTED_KEYS; ++it) {
      if (!safe_key(it.key()) || HIDDEN_KEYS.count(it.key())) continue;
      out[it.key()] = nested(it.value(), depth + 1);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (size_t i = 0; i < v.size() && i < NESTED_ITEMS; ++i) out.push_back(nested(v[i], depth + 1));
    return out;
  }
  return nullptr;
}

// The first finite non-zero number of the candidates, as given.
json first_nonzero(std::initializer_list<json> values) {
  for (const json& v : values) {
    const auto d = number_of(v);
    // A JSON number is returned as it came, keeping its integer or float type; a numeric string
    // such as "0.25" is converted.
    if (d && *d != 0) return v.is_number() ? v : json(*d);
  }
  return nullptr;
}

json opt_json(const std::optional<double>& d) { return d ? json(*d) : json(nullptr); }

// Writes the packet section by section into out_. instrument() has to run first because it sets
// decimals_, which every price() call uses, and tf_ has to be set before bars(). A section without
// data adds a line to unavailable_ instead of a key. One object serves one build, since build()
// moves out_ away.
class PacketBuilder {
 public:
  // Keeps references to the context and the rights, so both must outlive the builder. A missing or
  // non-object packet becomes the shared null, and lookups in it then give null.
  PacketBuilder(const builder::EvalContext& ctx, const json& rights, int64_t now)
      : ctx_(ctx), rights_(rights), now_(now), pk_(ctx.aiPacket && ctx.aiPacket->is_object() ? *ctx.aiPacket : NONE) {}

  json build(const std::vector<std::string>& include) {
    out_ = json::object();
    instrument();
    const std::string tf = short_text(at(pk_, "timeframe"), 12);
    tf_ = tf;
    out_["timeframe"] = tf.empty() ? json(nullptr) : json(tf);
    clock();
    quote();
    // Sections are written in the order of this list, and a key that matches no branch adds
    // nothing.
    for (const std::string& key : include) {
      if (key == "bars") bars();
      else if (key == "profile") profile();
      else if (key == "levels") levels();
      else if (key == "bigtrades") big_trades();
      else if (key == "news") news();
      else if (key == "analytics") analytics();
      else if (key == "research") unavailable_.push_back("research: AI Analytics day/scalp levels were removed (1.9.108)");
    }
    if (!unavailable_.empty()) out_["unavailable"] = unavailable_;
    return std::move(out_);
  }

 private:
  const builder::EvalContext& ctx_;
  const json& rights_;
  int64_t now_;
  const json& pk_;
  json out_;
  json unavailable_ = json::array();
  // Stays empty when no source gives usable decimals; price() then rounds to eight places.
  std::optional<int> decimals_;
  std::string tf_;

  json price(const json& v) const { return price_json(v, decimals_); }

  // Most fields try the context first, then the packet, then the built-in instrument table, and
  // take the first usable value.
  void instrument() {
    const json& inst = at(pk_, "instrument");
    std::string root = pyfmt::upper_ascii(pyfmt::strip(short_text(ctx_.root.empty() ? at(inst, "root") : json(ctx_.root), 12)));
    root = pyfmt::cp_prefix(root, 12);
    // Null for a root the table does not know, which is why each use of spec below is guarded.
    const config::InstrumentSpec* spec = config::find_instrument(root);
    json i = json::object();
    std::string symbol = short_text(json(ctx_.symbol), 24);
    if (symbol.empty()) symbol = short_text(at(inst, "symbol"), 24);
    if (symbol.empty()) symbol = short_text(json(root), 24);
    i["symbol"] = symbol;
    i["root"] = root;
    std::string label = short_text(at(inst, "label"), 60);
    if (label.empty() && spec) label = short_text(json(spec->label), 60);
    i["label"] = label;
    i["tickSize"] = first_nonzero({opt_json(ctx_.tick), at(inst, "tickSize"), spec ? json(spec->tick_size) : NONE});
    json dec = nullptr;
    // Unlike tick size and point value, zero is a valid answer here, so the first value that is a
    // number wins. The limit below keeps the later cast to int in range.
    for (const json& v : {opt_json(ctx_.decimals), at(inst, "decimals"), spec ? json(spec->price_decimals) : NONE}) {
      const auto d = number_of(v);
      if (d && std::fabs(*d) < 1e6) {
        dec = static_cast<int64_t>(std::trunc(*d));
        break;
      }
    }
    if (dec.is_number()) decimals_ = static_cast<int>(dec.get<int64_t>());
    i["decimals"] = dec;
    i["pointValue"] = first_nonzero({opt_json(ctx_.pointValue), at(inst, "pointValue"), spec ? json(spec->point_value) : NONE});
    std::string exchange = short_text(at(inst, "exchange"), 12);
    if (exchange.empty() && spec) exchange = short_text(json(spec->exchange), 12);
    i["exchange"] = exchange;
    json rth = nullptr;
    const json& r = at(inst, "rth");
    // An array in the packet wins even when it is empty, and rth then stays null; the table's
    // hours step in only when there is no array.
    json list = r.is_array() ? r : (spec ? json::array({spec->rth_start, spec->rth_end}) : NONE);
    if (list.is_array() && !list.empty()) {
      rth = json::array();
      for (size_t k = 0; k < list.size() && k < 2; ++k) rth.push_back(short_text(list[k], 5));
    }
    i["rth"] = rth;
    out_["instrument"] = std::move(i);
  }

  void clock() {
    json c = json::object();
    try {
      const auto e = sessions::to_exchange(now_);
      c["exchange"] = full(e);
      c["tz"] = e.abbrev.empty() ? std::string("CT") : e.abbrev;
      // The index is clamped, so an unexpected weekday cannot read outside the seven names; 0 is
      // Monday.
      c["weekday"] = WEEKDAYS[std::clamp(e.weekday, 0, 6)];
      c["utc"] = full(wall_of(now_));
    } catch (const std::exception&) {
      // Replaces the whole object, so a failure halfway does not leave some fields filled and
      // others missing.
      c = {{"exchange", nullptr}, {"tz", "CT"}, {"weekday", nullptr}, {"utc", nullptr}};
    }
    out_["clock"] = std::move(c);
  }

  void quote() {
    const json& live = part(ctx_.live);
    const json& pq = at(pk_, "quote");
    // Live data replaces the packet's quote as a whole for last, bid and ask, without mixing field
    // by field. The sizes below come from the packet in either case.
    const json& src = live.is_object() ? live : pq;
    json q = json::object();
    for (const char* k : {"last", "bid", "ask"}) q[k] = price(at(src, k));
    for (const char* k : {"bidSize", "askSize"}) {
      json n = number_json(at(pq, k));
      if (n.is_number() && n.get<double>() == 0) n = nullptr;
      q[k] = n;
    }
    // The key exists only with live data, and anything but a literal true reads as false.
    if (live.is_object()) q["fresh"] = at(live, "fresh") == true;
    out_["quote"] = std::move(q);
  }

  // Timestamps of the context's rows of the packet's timeframe that carry no
  // measured order flow.
  std::set<int64_t> flowless() const {
    std::set<int64_t> out;
    if (!ctx_.bars) return out;
    const auto it = ctx_.bars->find(tf_);
    if (it == ctx_.bars->end() || !it->second) return out;
    for (const auto& r : it->second->rows)
      if (r && r->flow == 0) out.insert(r->ts);
    // The bar still forming is kept apart from the finished rows, so it needs its own check.
    if (it->second->liveBar && it->second->liveBar->flow == 0) out.insert(it->second->liveBar->ts);
    return out;
  }

  void bars() {
    const json& list = at(pk_, "bars");
    if (!list.is_array() || list.empty()) {
      unavailable_.push_back("bars: no bars for this timeframe yet");
      return;
    }
    const int64_t tf_ms = timeframe_ms(tf_);
    // Minutes are enough when bars fall on whole minutes: 300000 ms gives "09:35". A 30000 ms bar,
    // or a timeframe without a known length, gets seconds, as rows could otherwise share a label.
    const bool with_seconds = tf_ms <= 0 || tf_ms % 60000 != 0;
    const std::set<int64_t> no_flow = flowless();
    json rows = json::array();
    std::optional<std::string> last_date;
    // Starts far enough in to keep the last MAX_BARS entries, so a long list loses its front.
    for (size_t k = list.size() > MAX_BARS ? list.size() - MAX_BARS : 0; k < list.size(); ++k) {
      const json& b = list[k];
      if (!b.is_object()) continue;
      const auto e = exchange_of(at(b, "t"));
      if (!e) continue;
      // The dereference is sound because exchange_of succeeded, which requires number_of to have
      // found a value for the same field.
      const int64_t t = static_cast<int64_t>(*number_of(at(b, "t")));
      std::string time = with_seconds ? clock_hms(*e) : clock_hm(*e);
      const std::string date = date_md(*e);
      // The date is written on the first row and whenever it changes, so rows of one day read
      // "03-14 09:30", "09:31" and so on.
      if (!last_date || *last_date != date) time = date + " " + time;
      last_date = date;
      const bool measured = !no_flow.count(t);
      json row = json::array({time, price(at(b, "o")), price(at(b, "h")), price(at(b, "l")), price(at(b, "c")),
                              number_json(at(b, "v"))});
      // Unmeasured flow is written as null, because a zero would read as balanced buying and
      // selling.
      for (const char* f : {"delta", "cvd", "buy", "sell"}) row.push_back(measured ? number_json(at(b, f)) : json(nullptr));
      row.push_back(price(at(b, "vwap")));
      rows.push_back(std::move(row));
    }
    out_["bars"] = std::move(rows);
  }

  void profile() {
    const json& sp = at(pk_, "sessionProfile");
    json p = json::object();
    if (sp.is_object()) {
      for (const char* k : {"poc", "vah", "val"}) p[k] = price(at(sp, k));
      p["total"] = number_json(at(sp, "total"));
      json top = json::array();
      const json& levels = at(sp, "topLevels");
      if (levels.is_array()) {
        // The limit applies to the entries looked at, so one dropped for lack of a price is not
        // replaced by a later one.
        for (size_t k = 0; k < levels.size() && k < MAX_TOP_LEVELS; ++k) {
          const json& l = levels[k];
          json pr = price(at(l, "price"));
          if (pr.is_null()) continue;
          top.push_back(json::array({pr, number_json(at(l, "bid")), number_json(at(l, "ask")), number_json(at(l, "total"))}));
        }
      }
      if (!top.empty()) p["topLevels"] = std::move(top);
    } else {
      // The fallback profile from the context supplies the three prices only; total and top levels
      // come from the packet alone.
      const json& session = at(part(ctx_.profile), "session");
      if (!session.is_object()) {
        unavailable_.push_back("sessionProfile: no session profile yet");
        return;
      }
      for (const char* k : {"poc", "vah", "val"}) p[k] = price(at(session, k));
    }
    out_["sessionProfile"] = std::move(p);
  }

  void levels() {
    const json& pl = at(pk_, "dailyLevels");
    // The packet's levels win whenever they are an object, even if some fields are missing; the
    // two sources are not combined.
    const json& src = pl.is_object() ? pl : part(ctx_.levels);
    if (!src.is_object()) {
      unavailable_.push_back("dailyLevels: no day levels yet");
      return;
    }
    json d = json::object();
    for (const char* k : {"open", "high", "low", "prevOpen", "prevHigh", "prevLow", "prevClose"}) d[k] = price(at(src, k));
    out_["dailyLevels"] = std::move(d);
  }

  void big_trades() {
    const json& pb = at(pk_, "bigTrades");
    const json& list = pb.is_array() ? pb : part(ctx_.big);
    if (!list.is_array()) {
      unavailable_.push_back("bigTrades: no big trade data");
      return;
    }
    json rows = json::array();
    // Keeps the entries at the end of the list. Rows without a placeable time or a price are then
    // skipped, so fewer than MAX_BIG may remain.
    for (size_t k = list.size() > MAX_BIG ? list.size() - MAX_BIG : 0; k < list.size(); ++k) {
      const json& m = list[k];
      const auto e = exchange_of(at(m, "ts"));
      json p = price(at(m, "p"));
      if (!e || p.is_null()) continue;
      const auto side = number_of(at(m, "s"));
      // The sign alone decides the side; zero or no number gives null.
      json side_word = side && *side > 0 ? json("buy") : side && *side < 0 ? json("sell") : json(nullptr);
      rows.push_back(json::array({clock_hms(*e), p, number_json(at(m, "q")), side_word, kind_of(m)}));
    }
    out_["bigTrades"] = std::move(rows);
    // A threshold key present in the packet decides even when its value is null. The context's
    // value is used only if the key is absent.
    out_["bigTradeThreshold"] =
        pk_.is_object() && pk_.contains("bigTradeThreshold") ? number_json(pk_["bigTradeThreshold"]) : number_json(part(ctx_.bigThreshold));
  }

  static std::string kind_of(const json& m) {
    const json& k = at(m, "k");
    const std::string code = k.is_string() ? k.get<std::string>() : std::string();
    std::string word = "big";
    if (code == "abs") word = "absorption";
    else if (code == "init") word = "initiative";
    else if (code == "stop") word = "stop run";
    else if (code == "sweep") word = "sweep";
    else if (code == "ice") word = "iceberg";
    // The separate flag adds to the word, so "abs" with the flag gives "absorption+iceberg"; code
    // "ice" already says it and is not doubled.
    if (at(m, "ice") == true && word != "iceberg") word += "+iceberg";
    return word;
  }

  void news() {
    const json& pn = at(pk_, "news");
    const json& cn = part(ctx_.news);
    json events = json::array();
    json mins = nullptr;
    if (pn.is_array()) {
      events = pn;
      // The minutes come from the same source as the events, so the two cannot disagree about
      // which calendar they describe.
      if (pk_.contains("minsToNextNews")) mins = pk_["minsToNextNews"];
    } else if (cn.is_object()) {
      if (at(cn, "events").is_array()) events = cn["events"];
      mins = at(cn, "minsToNext");
    }
    // An empty calendar that exists still writes the section with empty lists. The note is for the
    // case where no events came and the context has no news object.
    if (events.empty() && !cn.is_object()) {
      unavailable_.push_back("news: the economic calendar is off");
      return;
    }
    struct Row {
      int64_t t;
      json row;
    };
    std::vector<Row> past, next;
    for (const json& ev : events) {
      const auto e = exchange_of(at(ev, "ts"));
      if (!e) continue;
      const int64_t t = static_cast<int64_t>(*number_of(at(ev, "ts")));
      // Titles go through their own quoting helper and the other texts are cut short, since these
      // words come from outside and end up in front of the model.
      json row = json::array({date_md(*e) + " " + clock_hm(*e), short_text(at(ev, "currency"), 6),
                              short_text(at(ev, "impact"), 10), ai_text::_quoted_title(at(ev, "title")),
                              short_text(at(ev, "forecast"), 20), short_text(at(ev, "previous"), 20),
                              short_text(at(ev, "actual"), 20)});
      (t <= now_ ? past : next).push_back({t, std::move(row)});
    }
    const auto by_time = [](const Row& a, const Row& b) { return a.t < b.t; };
    // A stable sort keeps events with the same time in the order they were given.
    std::stable_sort(past.begin(), past.end(), by_time);
    std::stable_sort(next.begin(), next.end(), by_time);
    json p = json::array(), n = json::array();
    // Of the past events the latest are kept, and of the coming ones the soonest, so both lists
    // close in on the present.
    for (size_t k = past.size() > MAX_NEWS_PAST ? past.size() - MAX_NEWS_PAST : 0; k < past.size(); ++k) p.push_back(past[k].row);
    for (size_t k = 0; k < next.size() && k < MAX_NEWS_NEXT; ++k) n.push_back(next[k].row);
    out_["news"] = json{{"past", std::move(p)}, {"next", std::move(n)}};
    const auto m = whole_number(mins);
    out_["minsToNextNews"] = m ? json(*m) : json(nullptr);
  }

  void analytics() {
    const json& a = part(ctx_.analytics);
    // Checked before the data is looked at, so without the right not even a stored reason gets
    // into the packet. A missing "tv" counts as no.
    if (at(rights_, "tv") != true) {
      unavailable_.push_back("analytics: the TradingView notice is not accepted - open Analytics from the dashboard once");
      return;
    }
    if (!a.is_object()) {
      unavailable_.push_back("analytics: no Analytics data for this market yet");
      return;
    }
    // Only an explicit false ends here; data without an "ok" field goes on.
    if (at(a, "ok") == false) {
      std::string reason = short_text(at(a, "reason"), REASON_MAX);
      unavailable_.push_back("analytics: " + (reason.empty() ? std::string("not available") : reason));
      return;
    }
    json levels = json::object();
    const json& src = at(a, "levels");
    if (src.is_object()) {
      size_t seen = 0;
      // Here seen counts every key visited, refused ones included, unlike the limit in nested().
      for (auto it = src.begin(); it != src.end() && seen < MAX_ANALYTICS_LEVELS; ++it, ++seen) {
        if (!safe_key(it.key())) continue;
        json p = price(it.value());
        if (!p.is_null()) levels[it.key()] = std::move(p);
      }
    }
    const json& derived = at(a, "derived");
    json age = nullptr;
    const auto as_of = number_of(at(a, "asOf"));
    // Age in whole minutes from millisecond stamps: 180000 ms gives 3. A stamp ahead of now is
    // held at 0, and a missing or zero stamp leaves the age null.
    if (as_of && *as_of != 0)
      age = std::max<int64_t>(0, pyfmt::round_int((static_cast<double>(now_) - *as_of) / 60000.0));
    out_["analytics"] = json{{"levels", std::move(levels)},
                             {"derived", derived.is_object() ? nested(derived, 0) : json::object()},
                             {"priceSpaceOk", at(a, "priceSpaceOk") == true},
                             {"ageMin", age}};
  }
};

}  // namespace

// Null means the default set, and a value that is neither string nor array selects nothing. The
// final pass over INCLUDE_KEYS fixes the order, drops unknown names and removes repeats, so "
// News,bars,news" gives bars and news once each.
std::vector<std::string> include_keys(const json& include) {
  if (include.is_null()) return DEFAULT_INCLUDE;
  std::vector<std::string> items;
  if (include.is_string()) {
    const std::string& s = include.get_ref<const std::string&>();
    size_t from = 0;
    for (;;) {
      const size_t comma = s.find(',', from);
      // On the last item comma is npos; the count is then huge and substr stops at the end of the
      // string.
      items.push_back(pyfmt::lower_ascii(pyfmt::strip(s.substr(from, comma - from))));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  } else if (include.is_array()) {
    for (const json& v : include)
      if (v.is_string()) items.push_back(pyfmt::lower_ascii(pyfmt::strip(v.get<std::string>())));
  }
  std::vector<std::string> out;
  for (const std::string& k : INCLUDE_KEYS)
    if (std::find(items.begin(), items.end(), k) != items.end()) out.push_back(k);
  return out;
}

// The result holds its own values, so the context may change or go away once this returns.
json build_ai_context(const builder::EvalContext& ctx, const json& include, const json& rights, int64_t now) {
  PacketBuilder b(ctx, rights, now);
  return b.build(include_keys(include));
}

}  // namespace qzv::builder_ai
