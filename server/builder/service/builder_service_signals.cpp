// Shared signals and chart levels: what a strategy with Share Signals on shows in
// the chart and heatmap windows of its market. The signal index per (account,
// market) is filled from builder.sqlite at its first read and then kept up by the
// delivery; the chart-level memory is kept by the live tick only. Both answers are
// built from memory, so the windows may ask every few seconds.
#include <algorithm>
#include <cmath>
#include <set>

#include "builder/engine/builder.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/service/builder_service.hpp"
#include "core/config.hpp"
#include "core/user_key.hpp"
#include "platform/json_writer.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

namespace {

constexpr size_t NAME_KEEP = 60;
constexpr auto& field = _field;
constexpr auto& text_field = _text_field;

std::string market_of(std::string_view text) { return pyfmt::upper_ascii(pyfmt::strip(text)); }

// A whole number of a value that is a number (not a boolean) or a whole text.
std::optional<int64_t> whole(const json& v) {
  if (v.is_boolean() || v.is_null()) return std::nullopt;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  const int64_t none = INT64_MIN;
  const int64_t got = _int(v, none);
  if (got == none) return std::nullopt;
  return got;
}

std::string text_of(const json& event, const char* key) {
  const json& v = field(event, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json_out::compact(v);
}

int64_t ts_of(const json& signal) {
  const json& ts = field(signal, "ts");
  return ts.is_number_integer() ? ts.get<int64_t>() : 0;
}

// The signal's text as the builder answers write it: UTF-8, or with non-ASCII
// escaped when a stored text holds a lone surrogate. A signal has no number that is
// not finite, so nothing else can fail.
std::string encode(const json& signal) {
  json_out::Style plain;
  plain.allow_nan = false;
  plain.strict_utf8 = true;
  try {
    return json_out::dump(signal, plain);
  } catch (const json_out::Utf8Error&) {
    json_out::Style ascii;
    ascii.allow_nan = false;
    ascii.ensure_ascii = true;
    ascii.escape_surrogates = true;
    return json_out::dump(signal, ascii);
  }
}

IndexedSignal indexed(json signal) {
  IndexedSignal out;
  out.ts = ts_of(signal);
  out.text = encode(signal);
  out.signal = std::move(signal);
  return out;
}

// A signal's sort key (ts, id) beside the signal it belongs to.
struct Keyed {
  int64_t ts;
  const std::string* id;
  const IndexedSignal* item;
};

bool keyed_before(const Keyed& a, const Keyed& b) { return a.ts != b.ts ? a.ts < b.ts : *a.id < *b.id; }

std::vector<Keyed> keyed(const SignalEntry& entry, int64_t from = INT64_MIN) {
  std::vector<Keyed> out;
  out.reserve(entry.items.size());
  for (const auto& [id, item] : entry.items)
    if (item.ts >= from) out.push_back({item.ts, &id, &item});
  return out;
}

// Keeps the SIGNAL_KEEP greatest by (ts, id).
void cap_entry(SignalEntry& entry) {
  if (entry.items.size() <= SIGNAL_KEEP) return;
  std::vector<Keyed> all = keyed(entry);
  const size_t drop = all.size() - SIGNAL_KEEP;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop), all.end(), keyed_before);
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (size_t i = 0; i < drop; ++i) gone.push_back(*all[i].id);
  for (const auto& id : gone) entry.items.erase(id);
}

bool within(int64_t a, int64_t b, int64_t ms) { return a - b <= ms && b - a <= ms; }

// An object built member by member in the given order, without the pair arrays an
// initializer list makes (the levels answer builds hundreds of rows every few seconds).
struct Row {
  json j = json(json::value_t::object);
  explicit Row(size_t n) { j.get_ref<json::object_t&>().reserve(n); }
  Row& add(const char* key, json value) {
    j.get_ref<json::object_t&>().emplace_back(key, std::move(value));
    return *this;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The signal record

std::string signal_id(const json& event) {
  return std::to_string(whole(field(event, "epoch")).value_or(0)) + "-" +
         std::to_string(whole(field(event, "seq")).value_or(0));
}

json _signal_of(const json& event) {
  const json& price = field(event, "price");
  const bool finite =
      price.is_number() && !price.is_boolean() && (!price.is_number_float() || std::isfinite(price.get<double>()));
  const int64_t bar = whole(field(event, "barTs")).value_or(0);
  const std::string side = text_field(event, "side");
  return json{{"id", signal_id(event)},
              {"ts", whole(field(event, "ts")).value_or(0)},
              {"barTs", bar != 0 ? json(bar) : json(nullptr)},
              {"price", finite ? price : json(nullptr)},
              {"side", side == "long" || side == "short" || side == "none" ? side : std::string("none")},
              {"title", text_of(event, "title")},
              {"message", text_of(event, "message")},
              {"strategyId", text_of(event, "strategyId")},
              {"strategyName", text_of(event, "strategyName")},
              {"tf", text_of(event, "tf")}};
}

bool _is_signal(const json& event) {
  if (field(event, "share") != json(true)) return false;
  const json& system = field(event, "system");
  return system.is_null() || system == json(false);
}

// ---------------------------------------------------------------------------
// The signal index

void BuilderService::_index_signal(const std::string& user_key, const json& event) {
  const std::string market = market_of(text_field(event, "root"));
  if (market.empty() || user_key.empty()) return;
  std::lock_guard lock(mu_);
  SignalEntry& entry = signal_index_[{user_key, market}];
  json sig = _signal_of(event);
  const std::string id = sig["id"];
  entry.items[id] = indexed(std::move(sig));
  cap_entry(entry);
}

void BuilderService::_each_signal(std::string_view account, std::string_view market_in,
                                  std::optional<int64_t> since, const json& limit_in, std::optional<int64_t> now_in,
                                  const std::function<void(const IndexedSignal&)>& fn) {
  const std::string key = user_key::user_key(account);
  const std::string market = market_of(market_in);
  if (key.empty() || market.empty() || !config::find_instrument(market)) return;
  const int64_t now = now_in ? *now_in : _now();
  const int64_t floor = now - SIGNAL_WINDOW_MS;
  const int64_t from = since ? std::max(floor, *since) : floor;
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(_int(limit_in, SIGNAL_LIMIT), 1, SIGNAL_LIMIT));
  const std::pair<std::string, std::string> where{key, market};

  bool loaded = false;
  {
    std::lock_guard lock(mu_);
    auto it = signal_index_.find(where);
    loaded = it != signal_index_.end() && it->second.loaded;
  }
  if (!loaded) {
    // The file is read outside the lock; two first reads at once merge the same
    // rows, and what the delivery put in meanwhile wins over the stored copy.
    std::vector<json> stored = store_->signal_events(key, market, floor, static_cast<int64_t>(SIGNAL_KEEP));
    std::vector<std::pair<std::string, IndexedSignal>> read;
    read.reserve(stored.size());
    for (const auto& row : stored) {
      if (!_is_signal(row)) continue;
      json sig = _signal_of(row);
      std::string id = sig["id"];
      read.emplace_back(std::move(id), indexed(std::move(sig)));
    }
    std::lock_guard lock(mu_);
    SignalEntry& entry = signal_index_[where];
    for (auto& [id, item] : read) entry.items.emplace(id, std::move(item));
    entry.loaded = true;
    cap_entry(entry);
  }

  std::lock_guard lock(mu_);
  SignalEntry& entry = signal_index_[where];
  std::erase_if(entry.items, [&](const auto& kv) { return kv.second.ts < floor; });
  std::vector<Keyed> picked = keyed(entry, from);
  const size_t first = picked.size() > limit ? picked.size() - limit : 0;
  // Only the newest `limit` need their order: the rest is split off unsorted.
  std::nth_element(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(first), picked.end(), keyed_before);
  std::sort(picked.begin() + static_cast<std::ptrdiff_t>(first), picked.end(), keyed_before);
  for (size_t i = first; i < picked.size(); ++i) fn(*picked[i].item);
}

std::vector<json> BuilderService::signals(std::string_view account, std::string_view market,
                                          std::optional<int64_t> since, const json& limit, std::optional<int64_t> now) {
  std::vector<json> out;
  _each_signal(account, market, since, limit, now, [&out](const IndexedSignal& s) { out.push_back(s.signal); });
  return out;
}

std::string BuilderService::signals_text(std::string_view account, std::string_view market,
                                         std::optional<int64_t> since, const json& limit, std::optional<int64_t> now) {
  std::string out = "[";
  _each_signal(account, market, since, limit, now, [&out](const IndexedSignal& s) {
    if (out.size() > 1) out += ',';
    out += s.text;
  });
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------
// Chart levels

void BuilderService::_note_chart(_UserState& st, const std::string& sid, const json& strategy,
                                 const builder::EvalResult& result, const builder::EvalContext& ctx, int64_t tick_now) {
  std::lock_guard lock(mu_);
  if (field(strategy, "share") == json(false)) {
    st.chart.erase(sid);
    return;
  }
  int64_t data_now = tick_now;
  if (ctx.dataNow && std::isfinite(*ctx.dataNow) && *ctx.dataNow >= 1)
    data_now = static_cast<int64_t>(std::trunc(*ctx.dataNow));
  const int64_t seen = _now();
  const std::string root = market_of(text_field(strategy, "root"));
  std::map<std::string, std::string> missing;
  const json decimals = ctx.decimals ? json(*ctx.decimals) : json(nullptr);
  const auto rows = builder::chart_levels(strategy, result, decimals, &missing);

  json prev = json::object();
  if (auto it = st.chart.find(sid); it != st.chart.end() && text_field(it->second, "root") == root)
    prev = field(it->second, "lines").is_object() ? it->second["lines"] : json::object();

  json lines = json::object();
  for (const auto& row : rows) {
    int64_t since = data_now;
    const json& old = field(prev, row.nodeId.c_str());
    if (old.is_object() && field(old, "price").is_number() && old["price"].get<double>() == row.price)
      since = _int(field(old, "since"), data_now);
    lines[row.nodeId] = json{{"price", row.price}, {"since", since}, {"seen", seen}};
  }
  for (const auto& [node, reason] : missing) {
    if (reason != "unknown") continue;  // hidden: the line goes at once
    const json& old = field(prev, node.c_str());
    if (old.is_object() && seen - _int(field(old, "seen"), 0) <= CHART_FRESH_MS) lines[node] = old;
  }
  if (lines.empty())
    st.chart.erase(sid);
  else
    st.chart[sid] = json{{"root", root}, {"lines", std::move(lines)}};
}

namespace {

// The rows of the levels answer, as trees (levels()) or as their finished text
// (levels_text()): the same members in the same order. `Out` is a row's form.
struct TreeRows {
  using Out = json;
  static json chart(const std::string& id, const std::string& sid, const std::string& name, const std::string& node,
                    const json& price, builder::ChartView view, int64_t since) {
    Row row(10);
    row.add("id", id)
        .add("strategyId", sid)
        .add("strategyName", name)
        .add("nodeId", node)
        .add("kind", "chart")
        .add("price", price)
        .add("label", std::move(view.label))
        .add("style", std::move(view.style))
        .add("colour", std::move(view.colour))
        .add("since", since);
    return std::move(row.j);
  }
  static json paper(const std::string& owner, const std::string& sid, const std::string& name,
                    const std::string& node, const json& pos, const std::string& symbol) {
    Row row(15);
    row.add("id", owner)
        .add("strategyId", sid)
        .add("strategyName", name)
        .add("nodeId", node)
        .add("kind", "paper")
        .add("side", field(pos, "side"))
        .add("state", field(pos, "state"))
        .add("symbol", symbol)
        .add("size", field(pos, "size"))
        .add("entry", field(pos, "entry"))
        .add("stop", field(pos, "stop"))
        .add("t1", field(pos, "t1"))
        .add("t2", field(pos, "t2"))
        .add("t3", field(pos, "t3"))
        .add("since", field(pos, "since"));
    return std::move(row.j);
  }
};

// The builder answers' form (compact, UTF-8, no NaN): a text that is not UTF-8 or a
// number that is not finite throws, and the caller falls back to the trees.
const json_out::Style& answer_style() {
  static const json_out::Style st = [] {
    json_out::Style s;
    s.allow_nan = false;
    s.strict_utf8 = true;
    return s;
  }();
  return st;
}

// Keys are written as they stand (plain ASCII); values through the encoder.
struct TextRows {
  using Out = std::string;
  static void text(std::string& out, std::string_view v) { json_out::append_string(out, v, answer_style()); }
  static void value(std::string& out, const json& v) { json_out::append(out, v, answer_style()); }
  static void head(std::string& out, const std::string& id, const std::string& sid, const std::string& name,
                   const std::string& node, const char* kind) {
    out += "{\"id\":";
    text(out, id);
    out += ",\"strategyId\":";
    text(out, sid);
    out += ",\"strategyName\":";
    text(out, name);
    out += ",\"nodeId\":";
    text(out, node);
    out += ",\"kind\":\"";
    out += kind;
    out += '"';
  }
  static std::string chart(const std::string& id, const std::string& sid, const std::string& name,
                           const std::string& node, const json& price, const builder::ChartView& view,
                           int64_t since) {
    std::string out;
    out.reserve(256);
    head(out, id, sid, name, node, "chart");
    out += ",\"price\":";
    value(out, price);
    out += ",\"label\":";
    text(out, view.label);
    out += ",\"style\":";
    text(out, view.style);
    out += ",\"colour\":";
    text(out, view.colour);
    out += ",\"since\":";
    out += std::to_string(since);
    out += '}';
    return out;
  }
  static std::string paper(const std::string& owner, const std::string& sid, const std::string& name,
                           const std::string& node, const json& pos, const std::string& symbol) {
    std::string out;
    out.reserve(384);
    head(out, owner, sid, name, node, "paper");
    out += ",\"side\":";
    value(out, field(pos, "side"));
    out += ",\"state\":";
    value(out, field(pos, "state"));
    out += ",\"symbol\":";
    text(out, symbol);
    for (const char* k : {"size", "entry", "stop", "t1", "t2", "t3", "since"}) {
      out += ",\"";
      out += k;
      out += "\":";
      value(out, field(pos, k));
    }
    out += '}';
    return out;
  }
};

// A row with what it sorts by: (strategy name case-folded, id).
template <class R>
struct Ranked {
  const std::string* folded;
  std::string id;
  R row;
};

template <class R>
struct LevelLists {
  std::vector<Ranked<R>> paper, lines;
};

// The levels of a market: the chart rows under the service lock, the paper rows
// after it (the paper books' lock is a leaf, never taken inside the service lock),
// each list sorted by (name case-folded, id) and cut to LEVELS_LIMIT. `folded`
// holds the folded names the rows point at.
template <class Rows>
LevelLists<typename Rows::Out> level_rows(BuilderService& svc, std::string_view account, std::string_view market_in,
                                          std::optional<int64_t> now_in,
                                          std::map<std::string, std::string>& folded) {
  using R = typename Rows::Out;
  LevelLists<R> out;
  const std::string key = user_key::user_key(account);
  const std::string market = market_of(market_in);
  if (key.empty() || market.empty() || !config::find_instrument(market)) return out;
  const int64_t now = now_in ? *now_in : svc._now();
  _UserState& st = svc._state(key);

  std::map<std::string, std::string> shown;  // strategy id -> cleaned name
  std::optional<std::pair<int64_t, std::string>> served;
  std::shared_ptr<builder_flow::PaperBooks> books;
  {
    std::lock_guard lock(svc.lock());
    for (const auto& [sid, s] : st.armed) {
      if (market_of(text_field(s, "root")) != market || field(s, "share") == json(false)) continue;
      shown[sid] = _clean(field(s, "name"), NAME_KEEP);
    }
    // The rows point at their strategy's folded name, filled in after the lock.
    for (const auto& kv : shown) folded[kv.first];
    for (const auto& [sid, name] : shown) {
      auto rec = st.chart.find(sid);
      if (rec == st.chart.end() || text_field(rec->second, "root") != market) continue;
      const json& kept = field(rec->second, "lines");
      const json& nodes = field(st.armed.at(sid), "nodes");
      if (!nodes.is_array()) continue;
      const std::string* fold = &folded[sid];
      for (const auto& n : nodes) {
        const json& type = field(n, "type");
        if (!type.is_string() || type.get_ref<const std::string&>() != "chartlevel") continue;
        const std::string node = text_field(n, "id");
        const json& line = field(kept, node.c_str());
        if (!line.is_object() || !within(_int(field(line, "seen"), 0), now, CHART_FRESH_MS)) continue;
        std::string id = sid + ":" + node;
        R row = Rows::chart(id, sid, name, node, field(line, "price"), builder::chart_view_of(&n),
                            _int(field(line, "since"), 0));
        out.lines.push_back({fold, std::move(id), std::move(row)});
      }
    }
    if (auto it = st.served.find(market); it != st.served.end()) served = it->second;
    books = st.paper;
  }

  for (const auto& [sid, name] : shown) folded[sid] = builder_flow::casefold(name);

  const bool live = served && within(served->first, now, CHART_FRESH_MS) && served->second != "simulated";
  if (!shown.empty() && live && books) {
    std::set<std::string> ids;
    for (const auto& kv : shown) ids.insert(kv.first);
    const json open = books->open_levels(market, ids);
    for (const auto& pos : open) {
      std::string owner = text_field(pos, "owner");
      const auto colon = owner.find(':');
      if (colon == std::string::npos) continue;
      const std::string sid = owner.substr(0, colon), node = owner.substr(colon + 1);
      auto name = shown.find(sid);
      if (name == shown.end()) continue;
      if (!field(pos, "entry").is_number() || !field(pos, "stop").is_number() || !field(pos, "since").is_number())
        continue;
      const std::string symbol = text_field(pos, "symbol");
      R row = Rows::paper(owner, sid, name->second, node, pos, symbol.empty() ? market : symbol);
      out.paper.push_back({&folded[sid], std::move(owner), std::move(row)});
    }
  }

  // Sorted through pointers: the rows themselves move once, into their place.
  auto finish = [](std::vector<Ranked<R>>& rows) {
    std::vector<Ranked<R>*> order;
    order.reserve(rows.size());
    for (auto& r : rows) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const Ranked<R>* a, const Ranked<R>* b) {
      if (*a->folded != *b->folded) return *a->folded < *b->folded;
      return a->id < b->id;
    });
    std::vector<Ranked<R>> sorted;
    sorted.reserve(std::min(order.size(), LEVELS_LIMIT));
    for (size_t i = 0; i < order.size() && i < LEVELS_LIMIT; ++i) sorted.push_back(std::move(*order[i]));
    rows = std::move(sorted);
  };
  finish(out.paper);
  finish(out.lines);
  return out;
}

}  // namespace

json BuilderService::levels(std::string_view account, std::string_view market, std::optional<int64_t> now) {
  std::map<std::string, std::string> folded;
  auto rows = level_rows<TreeRows>(*this, account, market, now, folded);
  auto list = [](std::vector<Ranked<json>>& ranked) {
    json out = json::array();
    out.get_ref<json::array_t&>().reserve(ranked.size());
    for (auto& r : ranked) out.push_back(std::move(r.row));
    return out;
  };
  json out(json::value_t::object);
  out["levels"] = list(rows.paper);
  out["lines"] = list(rows.lines);
  return out;
}

std::optional<std::string> BuilderService::levels_text(std::string_view account, std::string_view market,
                                                       std::optional<int64_t> now) {
  std::map<std::string, std::string> folded;
  LevelLists<std::string> rows;
  try {
    rows = level_rows<TextRows>(*this, account, market, now, folded);
  } catch (const json_out::Utf8Error&) {
    return std::nullopt;
  } catch (const json_out::NonFiniteError&) {
    return std::nullopt;
  }
  size_t size = 32;
  for (const auto* list : {&rows.paper, &rows.lines})
    for (const auto& r : *list) size += r.row.size() + 1;
  std::string out;
  out.reserve(size);
  auto join = [&out](const std::vector<Ranked<std::string>>& list) {
    out += '[';
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      out += list[i].row;
    }
    out += ']';
  };
  out += "\"levels\":";
  join(rows.paper);
  out += ",\"lines\":";
  join(rows.lines);
  return out;
}

}  // namespace qzv::builder_service
