// Node values, context views, the frame and the helpers that node functions share.
#include "builder/engine/builder_node.hpp"

#include <algorithm>
#include <cmath>

#include "builder/engine/builder.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::_f;

// Text goes through _f, so text it can read counts as a number. A bool gives nothing, not 0 or 1,
// and NaN or infinity counts as no value.
std::optional<double> num_of(const Value& v) {
  if (const double* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d)) return *d;
    return std::nullopt;
  }
  if (const std::string* s = std::get_if<std::string>(&v)) return _f(json(*s));
  return std::nullopt;
}

// Strict on purpose of type: numbers and text are not turned into true or false.
std::optional<bool> bool_of(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

// The pointer looks into v itself, so it is good only while v lives and keeps its text; null means
// v holds something else.
const std::string* value_text(const Value& v) { return std::get_if<std::string>(&v); }

// JSON has no NaN or infinity, so those become null, as does an empty value.
json value_json(const Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const double* d = std::get_if<double>(&v)) return std::isfinite(*d) ? json(*d) : json(nullptr);
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

// The reverse of value_json. Integers become doubles, so those beyond 2^53 may lose their last
// digits; null, arrays and objects give an empty value.
Value value_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return d;
    return {};
  }
  if (v.is_string()) return v.get<std::string>();
  return {};
}

// ---------------------------------------------------------------------------

const char* const ROW_KEYS[25] = {"ts",  "ets", "o",   "h",   "l",   "c",    "v",    "bv",    "sv",
                                  "d",   "cd",  "maxd", "mind", "nt", "bnt",  "snt",  "ntk",   "dh",
                                  "dl",  "vwap", "vwsd", "vwap2", "vwsd2", "flow", "ss"};
// All ten are optional fields that BarRow::to_json writes as null when absent. The size is part of
// the type, so adding a key means changing the count too.
const char* const FLOW_ONLY_KEYS[10] = {"bv", "sv", "d", "cd", "maxd", "mind", "dh", "dl", "bnt", "snt"};

// Writes the same 25 keys as ROW_KEYS, and the two must stay in step. Absent optional fields are
// written as null instead of being left out, so a reader can tell "not known" from 0.
json BarRow::to_json() const {
  auto opt = [](const std::optional<double>& x) { return x ? json(*x) : json(nullptr); };
  json r = json::object();
  r["ts"] = ts;
  r["ets"] = ets;
  r["o"] = o;
  r["h"] = h;
  r["l"] = l;
  r["c"] = c;
  r["v"] = v;
  r["bv"] = opt(bv);
  r["sv"] = opt(sv);
  r["d"] = opt(d);
  r["cd"] = opt(cd);
  r["maxd"] = opt(maxd);
  r["mind"] = opt(mind);
  r["nt"] = nt;
  r["bnt"] = opt(bnt);
  r["snt"] = opt(snt);
  r["ntk"] = ntk;
  r["dh"] = opt(dh);
  r["dl"] = opt(dl);
  r["vwap"] = opt(vwap);
  r["vwsd"] = opt(vwsd);
  r["vwap2"] = opt(vwap2);
  r["vwsd2"] = opt(vwsd2);
  r["flow"] = flow;
  r["ss"] = ss;
  return r;
}

// ---------------------------------------------------------------------------

bool CtxView::hidden(std::string_view key) const {
  // Needs both the flag and a key set: with the flag on but no set, nothing is hidden.
  return market_hidden && market_keys && market_keys->find(key) != market_keys->end();
}

// A hidden part and a missing one both return null, so a node can't tell them apart. The pointer
// is borrowed and must not outlive the data behind the view.
const json* CtxView::part(std::string_view key) const {
  if (!base) return nullptr;
  // Comes from the view and not from the shared context, and is answered before the hidden test,
  // so hiding market keys doesn't affect it.
  if (key == "ai") return ai.get();
  if (hidden(key)) return nullptr;
  const EvalContext& c = *base;
  // Pairs each name with a member pointer, so a new context field needs one more row here. These
  // names are tried before extra, and an extra entry with the same name would never be reached.
  static const std::pair<const char*, JsonPtr EvalContext::*> FIELDS[] = {
      {"live", &EvalContext::live},       {"profile", &EvalContext::profile},
      {"levels", &EvalContext::levels},   {"big", &EvalContext::big},
      {"bigThreshold", &EvalContext::bigThreshold}, {"bigMax", &EvalContext::bigMax},
      {"speed", &EvalContext::speed},     {"forecast", &EvalContext::forecast},
      {"book", &EvalContext::book},       {"dom", &EvalContext::dom},
      {"tape", &EvalContext::tape},       {"aiPacket", &EvalContext::aiPacket},
      {"meta", &EvalContext::meta},       {"analytics", &EvalContext::analytics},
      {"gex", &EvalContext::gex},         {"news", &EvalContext::news},
      {"tz", &EvalContext::tz},           {"rights", &EvalContext::rights}};
  for (const auto& [name, member] : FIELDS)
    if (key == name) return (c.*member).get();
  auto it = c.extra.find(std::string(key));
  return it == c.extra.end() ? nullptr : it->second.get();
}

const Payload* CtxView::payload(std::string_view key) const {
  if (!base || hidden(key)) return nullptr;
  auto it = base->payloads.find(key);
  return it == base->payloads.end() ? nullptr : it->second.get();
}

// Bars are hidden or shown as a whole, under the single key "bars".
const BarsMap* CtxView::bars() const {
  if (!base || hidden("bars")) return nullptr;
  return base->bars.get();
}

// ---------------------------------------------------------------------------

int PNode::out_index(std::string_view id) const {
  // A linear search that returns the position, which is also the index into the values of an
  // output record; -1 means no such output.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].id == id) return static_cast<int>(i);
  return -1;
}

int PNode::in_index(std::string_view id) const {
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i].id == id) return static_cast<int>(i);
  return -1;
}

// A missing param returns a shared static null, so the reference is valid in every case and
// callers can test its type directly.
const json& PNode::param(std::string_view id) const {
  static const json NUL = nullptr;
  if (!params.is_object()) return NUL;
  auto it = params.find(id);
  return it == params.end() ? NUL : *it;
}

std::string PNode::param_text(std::string_view id) const {
  const json& v = param(id);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t PNode::param_int(std::string_view id, int64_t def) const {
  auto x = builder_spec::_f(param(id));
  // Clamped before the cast to stay within int64_t, then cut toward zero: 30.9 gives 30.
  return x ? static_cast<int64_t>(std::trunc(std::clamp(*x, -9e15, 9e15))) : def;
}

// An id the node doesn't declare is ignored without a note. The record's vals must already have
// one slot per output, since the index isn't checked against its size. Returning the object lets
// calls be chained.
Outs& Outs::set(std::string_view id, Value v) {
  int i = node_->out_index(id);
  if (i >= 0) rec_->vals[static_cast<size_t>(i)] = std::move(v);
  return *this;
}

// No node, an unknown input or a vals list that is too short all read as an empty value, so node
// functions need no checks of their own.
const Value& Inputs::operator[](std::string_view id) const {
  static const Value NUL;
  if (!node) return NUL;
  int i = node->in_index(id);
  return i < 0 || static_cast<size_t>(i) >= vals.size() ? NUL : vals[static_cast<size_t>(i)];
}

// The pointer refers into the nodes vector and dangles if that vector grows or is replaced.
const PNode* Plan::node(std::string_view id) const {
  auto it = index.find(std::string(id));
  return it == index.end() ? nullptr : &nodes[static_cast<size_t>(it->second)];
}

void Ev::note(const PNode& node, std::string_view text) {
  std::string s = node.label;
  s += " (";
  s += node.id;
  s += "): ";
  s += text;
  notes.push_back(std::move(s));
}

// Hands out a writable record kept in the runtime under the node's id, so what a node stores is
// there for later evaluations with the same runtime. Anything other than an object is replaced by
// an empty one first.
json& Ev::state(const PNode& node) {
  json& rec = rt->state[node.id];
  if (!rec.is_object()) rec = json::object();
  return rec;
}

// ---------------------------------------------------------------------------

const BarsEntry* _entry(Ev& ev, const PNode& node) {
  // No context, hidden bars, an unknown tf and a null entry all end in the same note and a null
  // result.
  const BarsMap* bars = ev.ctx ? ev.ctx->bars() : nullptr;
  if (bars) {
    auto it = bars->find(node.tf);
    if (it != bars->end() && it->second) return it->second.get();
  }
  ev.note(node, "no " + node.tf + " bars yet");
  return nullptr;
}

// Returns the entry's own rows without copying. On a shortage the note gives both numbers, for
// example "(3 of 20)", and the caller gets null.
const std::vector<RowPtr>* _rows(Ev& ev, const PNode& node, const BarsEntry& entry, size_t needed) {
  if (entry.rows.size() < needed) {
    ev.note(node, "not enough closed bars (" + std::to_string(entry.rows.size()) + " of " + std::to_string(needed) + ")");
    return nullptr;
  }
  return &entry.rows;
}

// NaN never equals itself, so a NaN in the compared prices makes the keys differ and forces a new
// computation.
bool MemoKey::operator==(const MemoKey& k) const {
  // Exact comparison of the newest row's doubles: a late print changes them.
  return pkey_text == k.pkey_text && last_closed == k.last_closed && nrows == k.nrows && oldest == k.oldest &&
         o == k.o && h == k.h && l == k.l && c == k.c && v == k.v && tick == k.tick && root == k.root &&
         extra == k.extra;
}

// Reuses a node's last result while its key is unchanged. The key covers the params text, the
// bars, the tick and the root; anything else that compute reads must be passed in extra, or a
// stale result would be returned.
OutPtr _memo(Ev& ev, const PNode& node, const BarsEntry& entry, const std::function<OutPtr()>& compute,
             const std::vector<Value>& extra) {
  MemoKey key;
  key.pkey_text = node.pkey;
  const BarRow* newest = entry.rows.empty() ? nullptr : entry.rows.back().get();
  // Without a recorded close time, the newest row's own start time stands in, and 0 when there are
  // no rows.
  key.last_closed = entry.lastClosedTs ? *entry.lastClosedTs : (newest ? newest->ts : 0);
  key.nrows = entry.rows.size();
  // The oldest row is part of the key because a window can slide or be refilled at its far end
  // while the count and newest row stay the same.
  key.oldest = entry.rows.empty() ? 0 : entry.rows.front()->ts;
  if (newest) {
    key.o = newest->o;
    key.h = newest->h;
    key.l = newest->l;
    key.c = newest->c;
    key.v = newest->v;
  }
  key.tick = ev.tick;
  key.root = ev.root;
  key.extra = extra;
  auto it = ev.rt->memo.find(node.id);
  if (it != ev.rt->memo.end() && it->second.key == key) {
    // The stored notes are replayed, so a reused result reports the same messages as a computed
    // one.
    for (const auto& n : it->second.notes) ev.notes.push_back(n);
    return it->second.out;
  }
  // Remembers where compute's notes begin, so that notes already made by earlier steps aren't
  // stored with this result and repeated later.
  const size_t before = ev.notes.size();
  // If compute throws, nothing is stored and the previous entry stays. A null result is stored
  // like any other.
  OutPtr out = compute();
  MemoEntry e;
  e.key = std::move(key);
  e.out = out;
  e.notes.assign(ev.notes.begin() + static_cast<std::ptrdiff_t>(before), ev.notes.end());
  // One entry per node id: a new key overwrites the old result, so alternating between two keys
  // recomputes each time.
  ev.rt->memo[node.id] = std::move(e);
  return out;
}

// The result has one element per row, a null row giving an empty one, so indexes still match the
// rows. An unknown source name falls through to the close.
std::vector<std::optional<double>> _src_series(const std::vector<RowPtr>& rows, std::string_view source) {
  std::vector<std::optional<double>> out;
  out.reserve(rows.size());
  auto fin = [](double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; };
  for (const auto& r : rows) {
    if (!r) {
      out.emplace_back();
      continue;
    }
    if (source == "open")
      out.push_back(r->o);
    else if (source == "high")
      out.push_back(r->h);
    else if (source == "low")
      out.push_back(r->l);
    else if (source == "hl2") {
      // An average needs all its parts finite, or a single bad price would spoil it. High 12 and
      // low 10 give 11.
      auto h = fin(r->h), l = fin(r->l);
      out.push_back(h && l ? std::optional<double>((*h + *l) / 2.0) : std::nullopt);
    } else if (source == "hlc3") {
      auto h = fin(r->h), l = fin(r->l), c = fin(r->c);
      out.push_back(h && l && c ? std::optional<double>((*h + *l + *c) / 3.0) : std::nullopt);
    } else
      out.push_back(r->c);
  }
  return out;
}

// Every key is present whatever the context holds, with null for what is unavailable, so readers
// need not test for missing keys.
json _env(const Ev& ev, const PNode& node) {
  auto get = [](const json* rec, const char* key) -> json {
    if (!rec || !rec->is_object()) return nullptr;
    auto it = rec->find(key);
    return it == rec->end() ? json(nullptr) : *it;
  };
  const json* profile = ev.ctx ? ev.ctx->part("profile") : nullptr;
  const json* meta = ev.ctx ? ev.ctx->part("meta") : nullptr;
  json env = json::object();
  json ticks = get(profile, "sessionTicks");
  env["profile"] = ticks.is_object() ? ticks : json(nullptr);
  env["tick"] = ev.tick ? json(*ev.tick) : json(nullptr);
  env["sessionStart"] = get(meta, "sessionStart");
  env["rth"] = get(meta, "rth");
  env["group"] = get(meta, "group");
  env["exchange"] = get(meta, "exchange");
  env["root"] = ev.root;
  env["now"] = ev.now;
  env["tf"] = node.tf;
  json tf_ms = get(meta, "tfMs");
  // Picks the node's own tf out of the table by name; a tf that isn't listed gives null.
  env["tfMs"] = tf_ms.is_object() && tf_ms.contains(node.tf) ? tf_ms[node.tf] : json(nullptr);
  return env;
}

// Two lookups: node type to port name, then port name to function. A miss at either step, or an
// empty function, leaves the one note port_missing.
const PortFn* _port(Ev& ev, const PNode& node) {
  const PortFn* fn = nullptr;
  if (ev.ports && ev.port_of_type) {
    auto k = ev.port_of_type->find(node.type);
    if (k != ev.port_of_type->end()) {
      auto it = ev.ports->find(k->second);
      if (it != ev.ports->end() && it->second) fn = &it->second;
    }
  }
  if (!fn) ev.note(node, "port_missing");
  return fn;
}

// A port's exception stops here: it becomes a note with the failure kind, and the empty result
// lets the caller carry on.
std::optional<PortArg> _call_port(Ev& ev, const PNode& node, const PortFn& fn, const PortCall& call) {
  try {
    return fn(call);
  } catch (...) {
    ev.note(node, "port_error " + failure_kind(std::current_exception()));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------

int64_t Needs::tf_count(std::string_view tf) const {
  // 0 means the tf was never requested.
  for (const auto& [k, n] : tfs)
    if (k == tf) return n;
  return 0;
}

// Keeps one entry per tf with the largest count asked so far, in order of first request: 5m for 4
// bars and then for 1 stays at 4.
void Needs::ask_tf(const std::string& tf, int64_t count) {
  for (auto& [k, n] : tfs)
    if (k == tf) {
      n = std::max(n, count);
      return;
    }
  tfs.emplace_back(tf, count);
}

json Needs::to_json() const {
  auto set_j = [](const std::set<std::string>& s) {
    json a = json::array();
    for (const auto& x : s) a.push_back(x);
    return a;
  };
  json j = json::object();
  j["root"] = root;
  json t = json::object();
  for (const auto& [k, n] : tfs) t[k] = n;
  j["tfs"] = std::move(t);
  j["liveBar"] = set_j(liveBar);
  j["price"] = price;
  j["profile"] = profile;
  j["prevProfile"] = prevProfile;
  j["levels"] = levels;
  j["big"] = big;
  j["speed"] = speed;
  j["meffort"] = set_j(meffort);
  j["forecast"] = forecast;
  j["book"] = book;
  j["dom"] = dom;
  j["stats"] = set_j(stats);
  j["analytics"] = analytics;
  j["gex"] = gex;
  j["news"] = news;
  j["aiNodes"] = aiNodes;
  // Family keys are written last and at the top level, so one that shared a name with a built-in
  // key would overwrite it.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// ---------------------------------------------------------------------------
// Stored alert memory

namespace {

int64_t clamped_stamp(const json& v, int64_t hi) {
  auto x = _f(v);
  if (!x || v.is_string()) return 0;  // stored numbers only
  double r = pyfmt::round_half_even(*x);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(r);
}

}  // namespace

// Tolerates damaged storage: an entry with an unacceptable id or a non-object record is skipped,
// and a bad field takes its zero, false or empty value while the rest of the record is kept.
// Records go to pending, not to alerts.
Runtime::Runtime(const json& stored) {
  if (!stored.is_object()) return;
  auto it = stored.find("alerts");
  if (it == stored.end() || !it->is_object()) return;
  for (const auto& item : it->items()) {
    // Plain references: clang 14 cannot capture a structured binding in the lambda below.
    const std::string& id = item.key();
    const json& rec = item.value();
    if (!ID_RE(id) || !rec.is_object()) continue;
    AlertMem m;
    auto sig = rec.find("sig");
    m.sig = sig != rec.end() && sig->is_string() ? sig->get<std::string>() : "";
    // Only a real boolean true counts; a stored 1 or "true" reads as false.
    auto fo = rec.find("firedOnce");
    m.firedOnce = fo != rec.end() && fo->is_boolean() && fo->get<bool>();
    auto num = [&](const char* k, int64_t hi) {
      auto f = rec.find(k);
      return f == rec.end() ? int64_t{0} : clamped_stamp(*f, hi);
    };
    // The limit is 2^53, up to which a double holds every whole number exactly.
    m.cooldownUntil = num("cooldownUntil", 9007199254740992LL);
    m.lastFired = num("lastFired", 9007199254740992LL);
    m.swallowed = num("swallowed", 2147483648LL);
    pending[id] = std::move(m);
  }
}

// The alerts written here have the shape the constructor reads back, so a save and reload keeps
// them. The hash is null while no plan is set.
json Runtime::to_meta() const {
  json out = json::object();
  out["v"] = 1;
  out["hash"] = plan ? json(hash) : json(nullptr);
  json alerts_j = json::object();
  auto put = [&](const std::string& id, const AlertMem& m) {
    alerts_j[id] = json{{"sig", m.sig},
                        {"firedOnce", m.firedOnce},
                        {"cooldownUntil", m.cooldownUntil},
                        {"lastFired", m.lastFired},
                        {"swallowed", m.swallowed}};
  };
  // Pending records go first so that an active one with the same id overwrites them; those not yet
  // taken up are still saved.
  for (const auto& [id, m] : pending) put(id, m);
  for (const auto& [id, m] : alerts) put(id, m);
  out["alerts"] = std::move(alerts_j);
  return out;
}

}  // namespace qzv::builder
