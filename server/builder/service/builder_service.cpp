/*
 * Keeps accounts' strategies, decides which have Alerts on, and hands out the events they raise.
 * Per-account memory is loaded from the store on first use by _state and guarded by mu_, which
 * nested calls lock again, so it must stay recursive. Saving, arming and deleting follow one
 * order: check, commit a store transaction, then change memory, so a failed write leaves both
 * sides agreeing. Events go through _deliver, which applies the rate limits, numbers them and puts
 * them in the account's ring, from which events_after and phone_events read. The free functions
 * above the class answer questions about a strategy's graph, such as which alerts are silent for
 * lack of data.
 */
#include "builder/service/builder_service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "builder/service/builder_ai.hpp"
#include "builder/service/builder_ai_run.hpp"
#include "core/sessions.hpp"
#include "core/user_key.hpp"
#include "market/hub_primitives.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_service {

// Missing keys and non-objects both give one shared static null, so lookups can be chained through
// absent levels without throwing. The result is a reference into obj, so obj must outlive it.
const json& _field(const json& obj, const char* key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// A value of another type reads as the empty string, so callers cannot tell it from a missing key
// or an empty text.
std::string _text_field(const json& obj, const char* key) {
  const json& v = _field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

namespace {

// Held in milliseconds, while the limit that overrides it is in seconds: _deliver turns 30000 into
// 30 for the fallback and multiplies the outcome by 1000 again.
constexpr int64_t PHONE_GAP_MS_DEFAULT = 30000;
constexpr int64_t EVENTS_PER_MINUTE_DEFAULT = 12;
constexpr int64_t UNTIMED_TF_MS = 1000000000000;  // range and volume bars sort after every timed one
constexpr size_t NAME_KEEP = 60;
constexpr size_t TITLE_IN_KEEP = 160;
constexpr size_t TITLE_KEEP = 120;
constexpr size_t MESSAGE_KEEP = 400;
const char* const LAST_RUN_KEY = "lastRun";
const char* const AI_DAY_KEY = "aiDay";
const char* const CONSENT_KEY = "consent";

// The fallback covers a limit that is missing or not a number. A fractional limit loses its
// fraction in the conversion.
int64_t limit_of(const char* name, int64_t fallback) {
  const json& l = builder::engine().limits;
  auto it = l.find(name);
  return it != l.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

constexpr auto& field = _field;
constexpr auto& text_field = _text_field;

// With the defaults, 1 gives an empty ending and 0 or 2 give "s". It also picks whole words:
// plural(1, "them", "it") is "it".
std::string plural(int64_t n, const char* many = "s", const char* one = "") { return n == 1 ? one : many; }

// The format must hold exactly one %lld and no other argument. Text beyond 255 bytes is cut off by
// snprintf.
std::string format_int(const char* fmt, int64_t n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, static_cast<long long>(n));
  return buf;
}

// The name a text shows between quotes.
std::string shown_name(const json& strategy) {
  // The name is cleaned before the emptiness test, so one made only of spaces also falls back to
  // "Strategy".
  const std::string name = _clean(field(strategy, "name"), NAME_KEEP);
  return name.empty() ? "Strategy" : name;
}

json sorted_tfs(const std::set<std::string>& tfs) {
  std::vector<std::string> v(tfs.begin(), tfs.end());
  // Orders by duration, not by text, so that a message lists short timeframes first. A duration of
  // 0 is replaced by UNTIMED_TF_MS; equal durations are settled by the text, which keeps the order
  // the same from call to call.
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    int64_t la = builder_ai::timeframe_ms(a), lb = builder_ai::timeframe_ms(b);
    if (la == 0) la = UNTIMED_TF_MS;
    if (lb == 0) lb = UNTIMED_TF_MS;
    return la != lb ? la < lb : a < b;
  });
  json out = json::array();
  for (auto& s : v) out.push_back(s);
  return out;
}

std::string join(const json& list, const char* sep) {
  std::string out;
  // The separator goes in front of an item once something has been written. Items must be strings,
  // because get throws on other types.
  for (const auto& s : list) out += (out.empty() ? "" : sep) + s.get<std::string>();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small shared functions

int64_t _int(const json& v, int64_t fallback) { return builder_ai::whole_number(v).value_or(fallback); }

// Turns a loose JSON value into one line of display text. Null, false, zero, empty text and empty
// containers become "", true becomes "True", and other non-strings become compact JSON. Whitespace
// is collapsed before the cut, so runs of spaces do not use up the limit.
std::string _clean(const json& v, size_t limit) {
  std::string text;
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
  if (v.is_number() && v.get<double>() == 0) return "";
  if (v.is_string())
    text = v.get<std::string>();
  else if ((v.is_array() || v.is_object()) && v.empty())
    return "";
  else
    text = v.is_boolean() ? "True" : json_out::compact(v);
  return pyfmt::cp_prefix(pyfmt::collapse_space(text), limit);
}

// Extra keys are merged last and so can replace the standard ones, for example to set "node".
// Without them "node" and "link" are present as null, which gives readers one fixed shape.
json _problem(std::string_view level, std::string_view code, const std::string& message, const json& extra) {
  json p = {{"level", level}, {"code", code}, {"message", message}, {"node", nullptr}, {"link", nullptr}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// The nodes are copied, so the result stays valid after the strategy is changed or gone.
std::vector<json> _ai_nodes(const json& strategy) {
  std::vector<json> out;
  const json& nodes = field(strategy, "nodes");
  if (!nodes.is_array()) return out;
  for (const auto& n : nodes)
    if (text_field(n, "type") == "aicustom") out.push_back(n);
  return out;
}

bool _trigger_wired(const json& strategy, std::string_view node_id) {
  const json& links = field(strategy, "links");
  if (!links.is_array()) return false;
  // Only the target end of a link is looked at. A link counts as wired even if its source node
  // does not exist.
  for (const auto& l : links) {
    const json& to = field(l, "to");
    if (text_field(to, "node") == node_id && text_field(to, "port") == "trigger") return true;
  }
  return false;
}

// Counts the AI nodes that can run without a user asking: those with a schedule and those with a
// wired trigger. A node with both counts once. _arm_limits adds these up over the armed
// strategies.
int64_t _auto_nodes(const json& strategy) {
  int64_t n = 0;
  for (const auto& node : _ai_nodes(strategy)) {
    const json& every = field(field(node, "params"), "every");
    // A schedule needs a positive whole number. Values of 0, 2.5 and true do not count; the
    // boolean and fraction tests are made here and not left to the conversion in _int.
    const bool scheduled = !every.is_boolean() && _int(every, 0) > 0 &&
                           (!every.is_number_float() || std::trunc(every.get<double>()) == every.get<double>());
    if (scheduled || _trigger_wired(strategy, text_field(node, "id"))) ++n;
  }
  return n;
}

// A missing "include" means the default set, but one that is present and not a list means nothing
// at all. Names are trimmed and lowercased, and the result follows the engine's key order, so
// duplicates, unknown names and the order of asking have no effect.
std::vector<std::string> _include_of(const json& params) {
  static const std::vector<std::string> DEFAULT_INCLUDE = {"bars", "profile", "levels"};
  if (!params.is_object() || !params.contains("include")) return DEFAULT_INCLUDE;
  const json& inc = params["include"];
  std::vector<std::string> out;
  if (!inc.is_array()) return out;
  std::set<std::string> asked;
  for (const auto& s : inc)
    if (s.is_string()) asked.insert(pyfmt::lower_ascii(pyfmt::strip(s.get<std::string>())));
  for (const auto& k : builder::engine().include_keys)
    if (asked.count(k.get<std::string>())) out.push_back(k.get<std::string>());
  return out;
}

std::string include_block(const json& params, const json& rights, std::string_view /*root*/) {
  const auto inc = _include_of(params);
  // The right must be exactly true; missing or malformed rights block as well. The returned text
  // is the reason to show, and an empty one means not blocked.
  if (std::find(inc.begin(), inc.end(), "analytics") != inc.end() && field(rights, "tv") != json(true))
    return text_field(builder::engine().lock_reasons, "tv");
  return "";
}

// Zero padding makes the days sort as text in calendar order. A failed conversion throws to the
// caller here, unlike in _ct_hhmm.
std::string _ct_day(int64_t ms) {
  const auto x = sessions::to_exchange(ms);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", x.year, x.month, x.day);
  return buf;
}

// Meant for display text, so a time that cannot be converted gives "?" instead of an exception.
std::string _ct_hhmm(int64_t ms) {
  try {
    const auto x = sessions::to_exchange(ms);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d CT", x.hour, x.minute);
    return buf;
  } catch (...) {
    return "?";
  }
}

json _run_view(const json& run) {
  if (!run.is_object()) return nullptr;
  // Gives a run a fixed shape whatever was stored: "ok" is true only for a stored true, "levels"
  // is a list in any case, and bias, confidence and alert pass through unchanged, or as null when
  // absent.
  return json{{"ts", _int(field(run, "ts"), 0)},
              {"ok", field(run, "ok") == json(true)},
              {"bias", field(run, "bias")},
              {"confidence", field(run, "confidence")},
              {"alert", field(run, "alert")},
              {"summary", text_field(run, "summary")},
              {"levels", field(run, "levels").is_array() ? field(run, "levels") : json::array()},
              {"error", text_field(run, "error")},
              {"id", _int(field(run, "id"), 0)}};
}

// Reduces a problem list to one code. The order of the tests is the priority: with both a conflict
// and an error in the list, the answer is "conflict". Warnings alone give "", meaning no refusal.
std::string refusal_code(const json& problems) {
  if (!problems.is_array()) return "";
  auto any = [&](auto pred) { return std::any_of(problems.begin(), problems.end(), pred); };
  if (any([](const json& p) { return field(p, "code") == "not_found"; })) return "not_found";
  if (any([](const json& p) { return field(p, "code") == "newer"; })) return "newer";
  if (any([](const json& p) { return field(p, "code") == "conflict"; })) return "conflict";
  // A limit problem counts as "limit" only when it names which limit was hit. One without that
  // name falls through to the level test and becomes "invalid" if it is an error.
  if (any([](const json& p) { return field(p, "code") == "limit" && !_clean(field(p, "limit"), 200).empty(); }))
    return "limit";
  if (any([](const json& p) { return field(p, "level") == "error"; })) return "invalid";
  return "";
}

// ---------------------------------------------------------------------------
// Blind alerts

InputsOf _inputs_of(const json& strategy) {
  // Turns the link list round into target node, target port, then source, so the functions below
  // can walk against the direction of the wires.
  InputsOf out;
  const json& links = field(strategy, "links");
  if (!links.is_array()) return out;
  for (const auto& l : links) {
    const json& from = field(l, "from");
    const json& to = field(l, "to");
    const std::string tn = text_field(to, "node"), tp = text_field(to, "port");
    if (tn.empty() || tp.empty()) continue;
    // A port holds one source: if two links end at the same port, the later one in the list wins.
    // The source names may be empty when the link lacks them.
    out[tn][tp] = {text_field(from, "node"), text_field(from, "port")};
  }
  return out;
}

// Follows one wire back from an input port and looks up what its source gives. An unwired port
// yields a default Value and the lookup is not called.
builder::Value _value_of(const ValueLookup& values, const InputsOf& inputs, const std::string& node,
                         const std::string& port) {
  auto n = inputs.find(node);
  if (n == inputs.end()) return {};
  auto p = n->second.find(port);
  if (p == n->second.end()) return {};
  return values(p->second.first, p->second.second);
}

// Tells whether an output is declared as an event. Unknown node types and unknown ports count as
// not being one, which makes _blind_and treat their false as a real answer.
bool _event_port(std::string_view type, std::string_view port) {
  const builder::TypeIndex* t = builder::engine().type(type);
  if (!t) return false;
  const json* out = t->output(port);
  return out && out->is_object() && out->value("event", false) == true;
}

// Tells whether an AND node reads false while a missing input leaves the real answer open. With a
// lacking data and b true the result is yes. If b is false from an ordinary output it is no,
// because that false settles the AND by itself. If b is false from an event output it is still
// yes.
bool _blind_and(const std::string& node_id, const std::map<std::string, std::string>& types, const InputsOf& inputs,
                const ValueLookup& values) {
  auto t = types.find(node_id);
  if (t == types.end() || t->second != "and") return false;
  // The comparison is with a filled optional, so an AND whose own result has no data is rejected
  // here too, not only one that is true.
  if (builder::bool_of(values(node_id, "result")) != std::optional<bool>(false)) return false;
  auto in = inputs.find(node_id);
  if (in == inputs.end()) return false;
  bool without_data = false;
  for (const char* port : {"a", "b", "c", "d"}) {
    auto src = in->second.find(port);
    // An unwired port is skipped and does not count as missing data.
    if (src == in->second.end()) continue;
    const auto b = builder::bool_of(values(src->second.first, src->second.second));
    if (!b) {
      without_data = true;
    } else if (!*b) {
      auto st = types.find(src->second.first);
      // One steady false is enough to explain the AND, whatever the remaining ports hold, so the
      // search ends at once.
      if (st == types.end() || !_event_port(st->second, src->second.second)) return false;
    }
  }
  return without_data;
}

// Finds where to look for missing data when alerts cannot decide. It gives no value as soon as one
// alert has a known condition that is not excused by its companion. Otherwise it gives the source
// nodes of the blind alerts, which may be an empty list when none of them is wired.
std::optional<std::vector<std::string>> _blind_alerts(const json& strategy, const ValueLookup& values,
                                                      const std::vector<std::string>& alert_ids) {
  const auto companions = builder_flow::companion_links(strategy);
  const InputsOf inputs = _inputs_of(strategy);
  std::map<std::string, std::string> types;
  if (field(strategy, "nodes").is_array())
    for (const auto& n : strategy["nodes"]) types[text_field(n, "id")] = text_field(n, "type");
  std::vector<std::string> start;
  for (const auto& aid : alert_ids) {
    const builder::Value when = _value_of(values, inputs, aid, "when");
    const bool known = !builder::is_null(when);
    // An alert with a known condition can still be blind through its companion, so that is checked
    // before the known condition ends the search.
    if (auto c = companions.find(aid); c != companions.end() && known) {
      const std::string& comp = c->second;
      // While the companion is open or pending its "go" input is not consulted, and the alert is
      // judged by its own condition alone.
      const bool busy = builder::bool_of(values(comp, "open")) == std::optional<bool>(true) ||
                        builder::bool_of(values(comp, "pending")) == std::optional<bool>(true);
      auto cin = inputs.find(comp);
      if (!busy && cin != inputs.end() && cin->second.count("go")) {
        const auto& src = cin->second.at("go");
        const auto g = builder::bool_of(values(src.first, src.second));
        // Two cases make the companion blind: "go" has no data, or it is false only because it
        // comes from an AND that is itself short of data.
        if (!g || (!*g && _blind_and(src.first, types, inputs, values))) {
          start.push_back(src.first);
          continue;
        }
      }
    }
    // This alert can decide, so the set as a whole is not blind and sources gathered so far are
    // discarded.
    if (known) return std::nullopt;
    if (auto in = inputs.find(aid); in != inputs.end() && in->second.count("when"))
      start.push_back(in->second.at("when").first);
  }
  return start;
}

// Collects the start nodes and everything that feeds them. For links a to b and b to an alert,
// starting at b gives a and b.
std::set<std::string> _upstream_of_alerts(const json& strategy, const std::vector<std::string>& start_in) {
  const InputsOf inputs = _inputs_of(strategy);
  std::vector<std::string> todo = start_in;
  // With no start given, the walk begins at the source of every "when" port in the strategy.
  if (todo.empty())
    for (const auto& [target, ports] : inputs)
      for (const auto& [port, src] : ports)
        if (port == "when") todo.push_back(src.first);
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    // The insert into seen doubles as the visited test, which ends the walk on cycles and on nodes
    // reached by two paths. Empty names come from links without a source node.
    if (n.empty() || !seen.insert(n).second) continue;
    if (auto in = inputs.find(n); in != inputs.end())
      for (const auto& [port, src] : in->second) todo.push_back(src.first);
  }
  return seen;
}

// ---------------------------------------------------------------------------
// The service

BuilderService::BuilderService(std::shared_ptr<builder_store::BuilderStore> store, const config::Settings& settings,
                               ServiceOptions o)
    : store_(std::move(store)), settings_(settings) {
  // The clock has to be set before epoch_, which is read from it below.
  clock_ = o.clock_ms ? std::move(o.clock_ms) : std::function<int64_t()>(hub::now_ms);
  may_start_ = std::move(o.may_start);
  jobs_ = std::move(o.jobs);
  evaluate_ = o.evaluate ? std::move(o.evaluate)
                         : EvaluateFn([](const json& s, const builder::CtxView& ctx, builder::Runtime& rt, int64_t now,
                                         const builder::Ports* ports) { return builder::evaluate(s, ctx, rt, now, ports); });
  ports_ = o.ports ? std::move(*o.ports) : default_ports();
  // The epoch marks this instance of the service. Event numbers start again with a new instance,
  // so events_after compares the epoch before it relies on a client's last number.
  epoch_ = _now();
  // Without a given salt, a random one is drawn, so the account marks made by acct differ from one
  // service instance to the next.
  salt_ = o.salt ? *o.salt : crypto::hex(crypto::random_bytes(SALT_BYTES));
  pool_ = o.pool;
  mono_ = std::move(o.mono_ms);
  ctx_timeout_s_ = o.ctx_timeout_s;
  stop_wait_s_ = o.stop_wait_s;
  market_open_ = std::move(o.market_open);
}

int64_t BuilderService::_now() const { return clock_(); }

// With no hook installed, every account may start.
bool BuilderService::may_start(const std::string& user_key) const { return may_start_ ? may_start_(user_key) : true; }

int64_t BuilderService::min_every() const {
  // The clamp corrects odd settings instead of rejecting them: 0 becomes 1, 5000 becomes 1440, and
  // a setting that is not a whole number becomes 5.
  return std::clamp<int64_t>(_int(settings_.get("builder_ai_min_every_min"), 5), 1, 1440);
}
int64_t BuilderService::max_runs_per_day() const {
  return std::clamp<int64_t>(_int(settings_.get("builder_ai_max_runs_per_day"), 60), 1, 500);
}
// Only a JSON true switches this on; a number 1 or a text "true" does not.
bool BuilderService::auto_enabled() const { return settings_.get("builder_ai_auto_enabled") == json(true); }

std::string BuilderService::sync_lock_of(const std::string& user, const std::string& sid,
                                         const std::optional<json>& stored) {
  // Without a hook nothing is locked. When save and arm call this they hold mu_, so the hook runs
  // under that lock.
  return sync_lock ? sync_lock(user, sid, stored) : std::string();
}
bool BuilderService::by_sync_of(const std::string& user, const std::string& sid, int64_t updated) {
  return _by_sync ? _by_sync(user, sid, updated) : false;
}
bool BuilderService::sync_on_of(const std::string& user) { return sync_on ? sync_on(user) : false; }

// Gives the account's memory, reading it from the store on first use. The returned reference
// outlives the lock taken here, so callers that use it must hold mu_ themselves. The state sits
// behind a unique_ptr, so loading other accounts does not move it.
_UserState& BuilderService::_state(std::string_view account) {
  const std::string key = user_key::user_key(account);
  std::lock_guard lock(mu_);
  if (auto it = users_.find(key); it != users_.end()) return *it->second;
  auto st = std::make_unique<_UserState>();
  st->user = key;
  for (auto& s : store_->armed_strategies(key)) {
    // The id is copied out first, because the next line moves the whole strategy away.
    const std::string sid = s["id"];
    st->armed[sid] = std::move(s);
  }
  const json runs = store_->get_meta(key, LAST_RUN_KEY);
  if (runs.is_object())
    for (auto it = runs.begin(); it != runs.end(); ++it)
      if (it.value().is_number_integer() && it.value().get<int64_t>() > 0) st->last_runs[it.key()] = it.value();
  const json day = store_->get_meta(key, AI_DAY_KEY);
  if (day.is_object())
    st->day = json{{"day", field(day, "day").is_string() ? field(day, "day") : json("")},
                   {"count", std::max<int64_t>(0, _int(field(day, "count"), 0))}};
  const json consent = store_->get_meta(key, CONSENT_KEY);
  if (consent.is_object()) st->consent = consent;
  // The paper books are spread over several meta rows that share a prefix. They are gathered into
  // one object so the books can be rebuilt in a single call.
  json paper = json::object();
  for (const auto& k : store_->meta_keys(key))
    if (k.rfind(builder_flow::META_PREFIX, 0) == 0) paper[k] = store_->get_meta(key, k);
  st->paper = builder_flow::PaperBooks::from_metas(paper);
  auto& ref = *st;
  // The state enters the map only once it is complete. If a store read above throws, no
  // half-loaded account remains and the next call starts afresh.
  users_.emplace(key, std::move(st));
  return ref;
}

std::string BuilderService::acct(std::string_view account) const {
  const std::string key = user_key::user_key(account);
  // The zero byte keeps salt and key apart; without it "ab" with "c" and "a" with "bc" would hash
  // alike. Only the first ACCT_CHARS characters of the digest are used.
  return crypto::sha256_hex(salt_ + std::string(1, '\0') + key).substr(0, ACCT_CHARS);
}

std::vector<std::string> BuilderService::armed_ids(std::string_view account) {
  // An empty key returns before _state, which would otherwise create memory for it.
  if (user_key::user_key(account).empty()) return {};
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [sid, _] : _state(account).armed) ids.push_back(sid);
  return ids;  // the map keeps them sorted
}

std::vector<json> BuilderService::list(std::string_view account) {
  std::vector<json> out;
  for (const auto& s : store_->list_strategies(account)) {
    int64_t alerts = 0, ai = 0, nodes = 0;
    if (s.contains("nodes") && s["nodes"].is_array())
      for (const auto& n : s["nodes"]) {
        ++nodes;
        const std::string t = text_field(n, "type");
        // The comparison adds 1 or 0, so each node raises at most one of the two counters.
        alerts += t == "alert";
        ai += t == "aicustom";
      }
    // "id", "armed", "created" and "updated" are read without a fallback, so rows from the store
    // must carry them. "share" counts as on unless it is stored as false.
    out.push_back(json{{"id", s["id"]},
                       {"name", field(s, "name")},
                       {"root", field(s, "root")},
                       {"tf", field(s, "tf")},
                       {"armed", s["armed"]},
                       {"share", field(s, "share") != json(false)},
                       {"created", s["created"]},
                       {"updated", s["updated"]},
                       {"nodes", nodes},
                       {"alerts", alerts},
                       {"ai", ai}});
  }
  return out;
}

// Values given by the caller win; gaps are filled from the service's own minimum interval and the
// account's stored consent.
builder::ValidateOptions BuilderService::_vctx(std::string_view account, const VCtx& given) {
  builder::ValidateOptions o;
  o.min_ai_every_min = given.min_ai_every_min ? *given.min_ai_every_min : json(min_every());
  o.known_roots = given.known_roots;
  o.canonical_tf = given.canonical_tf;
  o.consent = given.consent ? *given.consent : json{{"schedule", _consent_granted(account)}};
  return o;
}

std::optional<json> BuilderService::get(std::string_view account, std::string_view sid, const json& rights,
                                        const VCtx& vctx) {
  // A malformed id is answered like an unknown one, before the store is asked.
  if (!builder::SID_RE(sid)) return std::nullopt;
  const std::string key = user_key::user_key(account);
  auto stored = store_->get_strategy(key, sid);
  if (!stored) return std::nullopt;
  // The stored strategy is validated anew on each read, so the problems reflect the rights passed
  // in now and not those at the time of saving.
  auto v = builder::validate_strategy(*stored, rights, _vctx(key, vctx));
  // The id, the armed flag and the two times are put back from the request and the stored row,
  // whatever validation made of them.
  v.strategy["id"] = std::string(sid);
  v.strategy["armed"] = (*stored)["armed"];
  v.strategy["created"] = _int(field(*stored, "created"), 0);
  v.strategy["updated"] = _int(field(*stored, "updated"), 0);
  json out = {{"strategy", v.strategy}, {"problems", v.problems}, {"runtime", runtime_view(key, sid)}};
  const std::string lock = sync_lock_of(key, std::string(sid), stored);
  if (!lock.empty()) out["syncLock"] = lock;
  return out;
}

json BuilderService::runtime_view(std::string_view account, std::string_view sid) {
  const std::string key = user_key::user_key(account);
  std::lock_guard lock(mu_);
  json out = {{"values", json::object()}, {"lastEval", nullptr}, {"notes", json::array()}};
  // Looks the account up directly instead of through _state, so viewing does not load an account
  // into memory. Unknown accounts get the empty view.
  auto u = users_.find(key);
  if (u == users_.end()) return out;
  auto r = u->second->runtimes.find(std::string(sid));
  // A last_eval of 0 means not evaluated yet. Such a strategy gets the same empty view as one
  // without a runtime.
  if (r == u->second->runtimes.end() || !r->second || !r->second->last || r->second->last_eval == 0) return out;
  const json last = r->second->last->to_json();
  out["values"] = last.contains("values") ? last["values"] : json::object();
  out["lastEval"] = r->second->last_eval;
  out["notes"] = last.contains("notes") ? last["notes"] : json::array();
  return out;
}

std::string BuilderService::_new_sid(_UserState& st) {
  std::set<std::string> taken;
  for (auto& id : store_->strategy_ids(st.user)) taken.insert(id);
  // Ids known to sync are avoided as well as the account's own strategies, so a new strategy
  // cannot take an id already in use there.
  for (auto& g : store_->sync_gids(st.user)) taken.insert(g);
  for (;;) {
    std::string sid = "s_" + crypto::hex(crypto::random_bytes(SID_BYTES));
    if (builder::SID_RE(sid) && !taken.count(sid)) return sid;
  }
}

// Checks the caps as if this strategy were armed beside the others. It collects all breaches
// instead of stopping at the first; save uses the first one as its headline.
json BuilderService::_arm_limits(_UserState& st, const json& strategy, std::string_view exclude_id) {
  json problems = json::array();
  std::vector<const json*> others;
  for (const auto& [sid, s] : st.armed)
    if (sid != exclude_id) others.push_back(&s);
  const int64_t armed_cap = limit_of("armed_per_user", 12);
  const int64_t roots_cap = limit_of("roots_armed", 8);
  const int64_t tfs_cap = limit_of("tfs_per_root", 3);
  const int64_t ai_cap = limit_of("scheduled_ai_nodes_per_user", 12);
  auto limit = [&](const char* name, const std::string& message) {
    problems.push_back(_problem("error", "limit", message, json{{"limit", name}}));
  };
  // The 1 stands for the strategy being checked: with a cap of 12, eleven others still fit and
  // twelve do not.
  if (static_cast<int64_t>(others.size()) + 1 > armed_cap)
    limit("armed_per_user",
          format_int("At most %lld strategies can have Alerts on at the same time - switch one off first.", armed_cap));
  auto root_of = [](const json& s) { return pyfmt::upper_ascii(text_field(s, "root")); };
  const std::string root = root_of(strategy);
  // A set, so a further strategy on a market that is already in use takes no extra place.
  std::set<std::string> roots{root};
  for (const json* o : others) roots.insert(root_of(*o));
  if (static_cast<int64_t>(roots.size()) > roots_cap)
    limit("roots_armed", format_int("Alerts can be on for at most %lld markets at the same time.", roots_cap));
  std::set<std::string> tfs;
  for (const auto& [tf, _] : builder::needs_of(strategy).tfs) tfs.insert(tf);
  // The timeframe cap is per market, so only armed strategies with the same root add theirs.
  // Shared timeframes count once.
  for (const json* o : others)
    if (root_of(*o) == root)
      for (const auto& [tf, _] : builder::needs_of(*o).tfs) tfs.insert(tf);
  if (static_cast<int64_t>(tfs.size()) > tfs_cap)
    limit("tfs_per_root", "With Alerts on, " + root + " can use at most " + std::to_string(tfs_cap) +
                              " timeframes (now " + join(sorted_tfs(tfs), ", ") + ").");
  int64_t autos = _auto_nodes(strategy);
  for (const json* o : others) autos += _auto_nodes(*o);
  if (autos > ai_cap)
    limit("scheduled_ai_nodes_per_user", "At most " + std::to_string(ai_cap) +
                                             " automatic AI nodes (scheduled or triggered) can run with Alerts on - now " +
                                             std::to_string(autos) + ".");
  return problems;
}

// Forgets what is kept only for an armed strategy, without touching the store. Last-run times and
// the paper books stay, so callers must handle those separately.
void BuilderService::_drop_armed_memory(_UserState& st, const std::string& sid) {
  st.armed.erase(sid);
  st.runtimes.erase(sid);
  st.health.erase(sid);
  st.data_notes.erase(sid);
  st.chart.erase(sid);
  // Keys are pairs of strategy and node, so matching the first part clears all nodes of the
  // strategy.
  std::erase_if(st.pending, [&](const auto& kv) { return kv.first.first == sid; });
  std::erase_if(st.sched, [&](const auto& kv) { return kv.first.first == sid; });
}

// The store half of a switch-off. A failed write throws from here, whereas _abandon_paper only
// logs it.
void BuilderService::_drop_armed_writes(_UserState& st, const std::string& sid) {
  const int64_t now = _now();
  store_->delete_meta(st.user, "alerts:" + sid);
  st.paper->abandon_owner(sid, std::nullopt, now, /*forget=*/false);
  _persist_paper(st, now);
}

void BuilderService::_drop_armed(_UserState& st, const std::string& sid) {
  _drop_armed_memory(st, sid);
  _drop_armed_writes(st, sid);
}

void BuilderService::_write_last_runs(_UserState& st) {
  json runs = json::object();
  for (const auto& [k, v] : st.last_runs) runs[k] = v;
  store_->set_meta(st.user, LAST_RUN_KEY, runs, _now());
}

// Works out the last-run map to store without changing memory, so that callers can write it inside
// their transaction. No value means nothing would go and the write can be skipped. From "s_1:n1",
// "s_1:n2" and "s_2:n1", sid "s_1" keeping n1 removes only "s_1:n2"; with all set, both "s_1"
// entries go.
std::optional<json> BuilderService::_last_runs_without(const _UserState& st, const std::string& sid,
                                                      const std::vector<std::string>& keep_nodes, bool all) const {
  const std::set<std::string> keep(keep_nodes.begin(), keep_nodes.end());
  // The colon belongs to the prefix so that "s_1" does not match the entries of "s_10".
  const std::string prefix = sid + ":";
  json runs = json::object();
  bool went = false;
  for (const auto& [k, v] : st.last_runs) {
    if (k.rfind(prefix, 0) == 0 && (all || !keep.count(k.substr(prefix.size())))) {
      went = true;
      continue;
    }
    runs[k] = v;
  }
  if (!went) return std::nullopt;
  return runs;
}

void BuilderService::_abandon_paper(_UserState& st, const std::string& sid, int64_t now, bool forget) {
  st.paper->abandon_owner(sid, std::nullopt, now, forget);
  // Only deletion passes forget; a switch-off from save or arm leaves the private part alone.
  if (forget) st.paper->drop_private(sid);
  // The strategy's own change stands; books whose write fails stay marked, and the
  // next write of the books (this service's or the tick's) writes them.
  try {
    _persist_paper(st, now);
  } catch (const std::exception& e) {
    log::get("qzv.builder_service")->warn("builder: writing the paper books failed: {}", e.what());
  }
}

// Returns a copy with the number that the next _deliver will assign: at event_seq_ 41 the copy
// says 42. This holds only if the caller keeps mu_ until that delivery and delivers with limited
// false, since a limited delivery may send a summary first and take the number.
json BuilderService::_next_delivery(const json& event) const {
  std::lock_guard lock(mu_);
  json out = event;
  out["seq"] = event_seq_ + 1;
  out["epoch"] = epoch_;
  return out;
}

// Removes from memory what belongs to nodes no longer in the strategy, and tells whether anything
// went. Save passes write as false because its transaction has already stored the shortened map.
bool BuilderService::_prune_node_state(_UserState& st, const std::string& sid,
                                       const std::vector<std::string>& keep_nodes, bool write) {
  const std::set<std::string> keep(keep_nodes.begin(), keep_nodes.end());
  const std::string prefix = sid + ":";
  bool runs_went = false;
  for (auto it = st.last_runs.begin(); it != st.last_runs.end();) {
    if (it->first.rfind(prefix, 0) == 0 && !keep.count(it->first.substr(prefix.size()))) {
      it = st.last_runs.erase(it);
      runs_went = true;
    } else {
      ++it;
    }
  }
  const auto gone = [&](const NodeKey& k) { return k.first == sid && !keep.count(k.second); };
  // The counts are added, not joined with a logical or, so both maps are cleaned even if the first
  // one had matches.
  const size_t went = std::erase_if(st.pending, [&](const auto& kv) { return gone(kv.first); }) +
                      std::erase_if(st.sched, [&](const auto& kv) { return gone(kv.first); });
  if (runs_went && write) _write_last_runs(st);
  return runs_went || went > 0;
}

// Writes the paper books first and deletes dropped rows second. Both steps hand their work back to
// the books before rethrowing, so a later call can try again.
void BuilderService::_persist_paper(_UserState& st, int64_t now) {
  builder_flow::Versions versions;
  const json rows = st.paper->metas(now, /*force=*/true, &versions);
  if (rows.is_object() && !rows.empty()) {
    try {
      store_->set_metas(st.user, rows, now);
    } catch (...) {
      std::vector<std::string> keys;
      for (auto it = rows.begin(); it != rows.end(); ++it) keys.push_back(it.key());
      st.paper->redirty(keys);
      throw;
    }
    // Books are settled only after the write succeeded, and with the versions recorded when these
    // rows were made.
    st.paper->settle(versions);
  }
  const auto dropped = st.paper->take_dropped();
  for (size_t i = 0; i < dropped.size(); ++i) {
    try {
      store_->delete_meta(st.user, dropped[i]);
    } catch (...) {
      // take_dropped has emptied the list, so the failed key and those after it must go back. If
      // the second of three fails, the second and third return and the first is done.
      st.paper->redrop(std::vector<std::string>(dropped.begin() + static_cast<std::ptrdiff_t>(i), dropped.end()));
      throw;
    }
  }
}

// Runs after the change is already stored, so a failing callback is logged and does not turn a
// finished save or deletion into an error.
void BuilderService::_changed(const std::string& user_key) {
  if (!on_change) return;
  try {
    on_change(user_key);
  } catch (const std::exception& e) {
    log::get("qzv.builder_service")->warn("builder: the sync change callback failed: {}", e.what());
  } catch (...) {
    log::get("qzv.builder_service")->warn("builder: the sync change callback failed");
  }
}

// Runs fn at once when already on the loop's thread, and posts it when called from another one.
// With no loop or a stopped one it runs here, because a posted function would have nothing to run
// it.
void BuilderService::_call_on_loop(std::function<void()> fn) {
  if (loop_ && loop_->get_executor().running_in_this_thread()) return fn();
  if (loop_ && !loop_->stopped()) {
    boost::asio::post(*loop_, std::move(fn));
    return;
  }
  fn();
}

void BuilderService::_keep_armed(_UserState& st, const std::string& sid, const json& strategy) {
  json copy = strategy;
  copy["armed"] = true;
  auto old = st.armed.find(sid);
  // Health is kept when the graph hash is unchanged and cleared when it differs or the strategy
  // was not in memory. The comparison must come before the new copy replaces the old.
  if (old == st.armed.end() || builder::graph_hash(old->second) != builder::graph_hash(copy)) st.health.erase(sid);
  st.armed[sid] = std::move(copy);
}

void BuilderService::_store_events(const std::string& user, const std::vector<json>& events, int64_t now) {
  // An empty batch returns before the store is touched.
  if (events.empty()) return;
  json list = json::array();
  for (const auto& e : events) list.push_back(e);
  store_->add_events(user, list, limit_of("events_kept_per_user", 1000), now);
}

// Creates or replaces a strategy. Errors found by validation do not refuse the save: the strategy
// is stored with them and only its Alerts go off. A refusal, shown by an empty first part, comes
// from a body that is no object, the strategy cap, a sync lock or a conflict.
SaveResult BuilderService::save(std::string_view account, const json& body, const json& rights, const VCtx& vctx) {
  if (!body.is_object())
    return {std::nullopt, json::array({_problem("error", "bad_value", "The strategy must be an object.")})};
  const std::string key = user_key::user_key(account);
  auto v = builder::validate_strategy(body, rights, _vctx(key, vctx));
  json problems = v.problems.is_array() ? v.problems : json::array();
  json s = v.strategy;
  const int64_t now = _now();

  std::unique_lock lock(mu_);
  _UserState& st = _state(key);
  std::string sid = text_field(s, "id");
  std::optional<json> stored = sid.empty() ? std::nullopt : store_->get_strategy(key, sid);
  int64_t created = now;
  bool was_armed = false;
  // An id the store does not know is not taken over; the strategy is treated as new and gets a
  // fresh id.
  if (!stored) {
    const int64_t cap = limit_of("strategies_per_user", 30);
    // The cap is tested only for new strategies, so an account that is at the cap can still save
    // the ones it has.
    if (store_->count_strategies(key) >= cap) {
      // The reason for the refusal goes in front of the validation problems, as it does in the
      // refusals below.
      problems.insert(problems.begin(), _problem("error", "limit",
                                                 format_int("You can keep at most %lld strategies - delete one first.", cap),
                                                 json{{"limit", "strategies_per_user"}}));
      return {std::nullopt, problems};
    }
    sid = _new_sid(st);
  } else {
    const std::string locked = sync_lock_of(key, sid, stored);
    if (!locked.empty()) {
      json out = json::array({_problem("error", "newer", NEWER_SAVE_TEXT)});
      for (auto& p : problems) out.push_back(p);
      return {std::nullopt, out};
    }
    const int64_t stored_updated = _int(field(*stored, "updated"), 0);
    // Guards against overwriting a change the client has not seen: if 500 is stored and the body
    // says 400, the save is refused. A body without "updated" skips the test, and an unreadable
    // value becomes -1, which does not match a normal stored time.
    if (body.contains("updated") && _int(body["updated"], -1) != stored_updated) {
      json out = json::array({_problem("error", "conflict", CONFLICT_TEXT,
                                       json{{"updated", stored_updated},
                                            {"bySync", by_sync_of(key, sid, stored_updated)}})});
      for (auto& p : problems) out.push_back(p);
      return {std::nullopt, out};
    }
    const int64_t c = _int(field(*stored, "created"), 0);
    created = c > 0 ? c : now;
    was_armed = field(*stored, "armed") == json(true);
  }
  const int64_t prev_updated = stored ? _int(field(*stored, "updated"), 0) + 1 : 0;
  s["id"] = sid;
  s["created"] = created;
  // Makes the time rise with each save even if the clock steps back: with 1000 stored and a clock
  // at 900, the result is 1001. The conflict test depends on two versions not sharing a time.
  s["updated"] = std::max({now, created, prev_updated});

  // Whether it stays armed.
  bool armed = was_armed;
  std::optional<json> event;
  if (was_armed) {
    int64_t errors = 0;
    for (const auto& p : problems) errors += field(p, "level") == "error";
    const std::string name = shown_name(s);
    // Validation errors are looked at first; the caps matter only for a version that could
    // otherwise stay armed.
    if (errors > 0) {
      armed = false;
      const std::string n = std::to_string(errors);
      problems.push_back(_problem("warn", "disarmed_invalid",
                                  "Alerts were switched off: the saved version has " + n + " error" + plural(errors) +
                                      " - fix " + plural(errors, "them", "it") + " and switch Alerts on again."));
      event = _system_event("Builder: Alerts off for '" + name + "': fix " + n + " problem" + plural(errors),
                            "The saved version of '" + name + "' has " + n + " error" + plural(errors) +
                                " - Alerts were switched off.",
                            sid, name, text_field(s, "root"), text_field(s, "tf"), "warn", now);
    } else {
      json caps = _arm_limits(st, s, sid);
      if (!caps.empty()) {
        armed = false;
        const std::string first = caps[0]["message"];
        for (auto& p : caps) problems.push_back(p);
        problems.push_back(_problem("warn", "disarmed_limit", "Alerts were switched off: " + first));
        event = _system_event("Builder: Alerts off for '" + name + "'", first, sid, name, text_field(s, "root"),
                              text_field(s, "tf"), "warn", now);
      }
    }
  }

  // Every write of the save is one transaction: the strategy row, the runs of
  // vanished AI nodes, their last-run entries, the alert memory of a switch-off,
  // the "Alerts off" event and the waiting hub version it lets expire. Memory
  // follows only after the commit, so a failure leaves file and memory as they were.
  std::vector<std::string> keep;
  // The AI nodes still in the strategy. The transaction and the memory clean-up below both use
  // this list, so store and memory drop the same nodes.
  for (const auto& n : _ai_nodes(s)) keep.push_back(text_field(n, "id"));
  const std::optional<json> last_runs = _last_runs_without(st, sid, keep);
  const bool switched_off = was_armed && !armed;
  std::optional<json> delivered;
  if (event) delivered = _next_delivery(*event);
  bool runs_pruned = false;
  // The lambda sets runs_pruned by reference, for use after the commit.
  store_->transaction([&] {
    store_->put_strategy(key, s, armed);
    runs_pruned = store_->prune_ai_runs(key, sid, keep) > 0;
    if (last_runs) store_->set_meta(key, LAST_RUN_KEY, *last_runs, now);
    if (switched_off) store_->delete_meta(key, "alerts:" + sid);
    if (delivered) store_->add_events(key, json::array({*delivered}), limit_of("events_kept_per_user", 1000), now);
    store_->sync_inbox_expire(key, sid, now);
  });
  if (armed) {
    _keep_armed(st, sid, s);
  } else if (was_armed) {
    _drop_armed_memory(st, sid);
  }
  // The cached AI data goes once stored runs were removed, and ai_gen moves with it, as it does on
  // deletion.
  if (runs_pruned) {
    st.ai.erase(sid);
    ++st.ai_gen;
  }
  _prune_node_state(st, sid, keep, /*write=*/false);
  // Delivers the original event, not the numbered copy; _deliver gives it the same number as the
  // stored one because mu_ has been held throughout.
  if (delivered) _deliver(st, *event, false, now);
  if (switched_off) _abandon_paper(st, sid, now, /*forget=*/false);
  // Released before _changed so that the save does not hold mu_ while the callback runs.
  lock.unlock();

  _changed(key);
  json out = s;
  out["armed"] = armed;
  return {out, problems};
}

// Switches Alerts on or off. The second part of the result is the state that now holds: a refused
// switch-on reports armed_now, since nothing was changed.
ArmResult BuilderService::arm(std::string_view account, std::string_view sid_in, bool on, const json& rights,
                              const VCtx& vctx) {
  const json not_found = json::array({_problem("error", "not_found", NOT_FOUND_TEXT)});
  if (!builder::SID_RE(sid_in)) return {false, false, not_found};
  const std::string key = user_key::user_key(account), sid(sid_in);
  std::lock_guard lock(mu_);
  _UserState& st = _state(key);
  auto stored = store_->get_strategy(key, sid);
  if (!stored) return {false, false, not_found};
  const bool armed_now = st.armed.count(sid) > 0;
  // Switching off needs no validation, rights or sync check, so it works for a strategy that could
  // no longer be switched on.
  if (!on) {
    const int64_t now = _now();
    store_->transaction([&] {
      store_->set_armed(key, sid, false);
      store_->delete_meta(key, "alerts:" + sid);
      store_->sync_inbox_expire(key, sid, now);
    });
    _drop_armed_memory(st, sid);
    _abandon_paper(st, sid, now, /*forget=*/false);
    return {true, false, json::array()};
  }
  if (!sync_lock_of(key, sid, stored).empty())
    return {false, armed_now, json::array({_problem("error", "newer", NEWER_ARM_TEXT)})};
  // The stored version is validated again with the rights of this call. Unlike in save, a single
  // error refuses here.
  auto v = builder::validate_strategy(*stored, rights, _vctx(key, vctx));
  json s = v.strategy;
  s["id"] = sid;
  s["created"] = _int(field(*stored, "created"), 0);
  s["updated"] = _int(field(*stored, "updated"), 0);
  json problems = v.problems.is_array() ? v.problems : json::array();
  for (const auto& p : problems)
    if (field(p, "level") == "error") return {false, armed_now, problems};
  json caps = _arm_limits(st, s, sid);
  if (!caps.empty()) {
    for (auto& p : caps) problems.push_back(p);
    return {false, armed_now, problems};
  }
  // The fresh alert memory and the switch-on commit together; memory follows.
  store_->transaction([&] {
    store_->delete_meta(key, "alerts:" + sid);
    store_->set_armed(key, sid, true);
  });
  s["armed"] = true;
  st.armed[sid] = std::move(s);
  // A new Runtime replaces any earlier one, so evaluation starts without memory from a previous
  // armed period. This also happens when the strategy was already on.
  st.runtimes[sid] = std::make_shared<builder::Runtime>();
  st.health.erase(sid);
  st.data_notes.erase(sid);
  std::erase_if(st.pending, [&](const auto& kv) { return kv.first.first == sid; });
  return {true, true, problems};
}

// Deletes a strategy, with the expected time and armed state passed on to the store. If the store
// reports nothing deleted, memory, paper books and jobs are left as they were.
bool BuilderService::delete_strategy(std::string_view account, std::string_view sid_in, std::string_view origin,
                                     std::optional<int64_t> expect_updated, std::optional<bool> expect_armed) {
  if (!builder::SID_RE(sid_in)) return false;
  const std::string key = user_key::user_key(account), sid(sid_in);
  const bool by_sync = origin == "sync";
  // Found before mu_ is taken, so the sync hook does not run under the lock from this method.
  const std::string mark = by_sync ? "sync" : (sync_on_of(key) ? "on" : "off");
  {
    std::lock_guard lock(mu_);
    _UserState& st = _state(key);
    const int64_t now = _now();
    // The strategy with its runs, alert memory and backups, and its last-run
    // entries, in one transaction; memory follows the commit.
    const std::optional<json> last_runs = _last_runs_without(st, sid, {}, /*all=*/true);
    bool deleted = false;
    store_->transaction([&] {
      deleted = store_->delete_strategy(key, sid, mark, expect_updated, expect_armed);
      // The flag is tested so that a refused deletion does not lose its last-run times.
      if (deleted && last_runs) store_->set_meta(key, LAST_RUN_KEY, *last_runs, now);
    });
    if (!deleted) return false;
    _drop_armed_memory(st, sid);
    if (st.ai.erase(sid)) ++st.ai_gen;
    const std::string prefix = sid + ":";
    std::erase_if(st.last_runs, [&](const auto& kv) { return kv.first.rfind(prefix, 0) == 0; });
    // The previews of all accounts share one list, so an entry must match both account and
    // strategy.
    previews_.remove_if([&](const auto& e) { return e.first == std::make_pair(key, sid); });
    _abandon_paper(st, sid, now, /*forget=*/true);
  }
  // The account's running AI job goes with its strategy (on the loop that owns it).
  if (jobs_) {
    // Everything is captured by value, because a posted function may run after this method has
    // returned.
    _call_on_loop([jobs = jobs_, key, sid] {
      const auto run = jobs->running(key);
      // An account's running job may belong to another strategy, so it is cancelled only when the
      // ids match.
      if (run && run->value("strategyId", std::string()) == sid) jobs->cancel(key, (*run)["job"].get<std::string>());
    });
  }
  // A deletion that came from sync is not reported back to it as a new change.
  if (!by_sync) _changed(key);
  return true;
}

// ---------------------------------------------------------------------------
// Delivery

json BuilderService::_system_event(const std::string& title, const std::string& message, const std::string& strategy_id,
                                   const std::string& name, const std::string& root, const std::string& tf,
                                   const std::string& level, int64_t ts) {
  // An unknown level becomes "info", so the engine's table must contain that entry for the lookup
  // of "kind" below.
  const json& kinds = builder::engine().level_kind;
  const std::string lvl = kinds.contains(level) ? level : "info";
  // The text is cleaned and cut before the title prefix is applied, then cut again, so the
  // finished title including its prefix stays within TITLE_KEEP.
  const std::string t = pyfmt::cp_prefix(builder::prefixed_title(json(_clean(json(title), TITLE_IN_KEEP))), TITLE_KEEP);
  // The number and epoch stay 0 until _deliver or _next_delivery fills them in. With "phone"
  // false, these notes do not use up a strategy's phone gap.
  return json{{"seq", 0},
              {"epoch", 0},
              {"ts", ts},
              {"strategyId", strategy_id},
              {"strategyName", _clean(json(name), NAME_KEEP)},
              {"nodeId", ""},
              {"root", root},
              {"symbol", root},
              {"tf", tf},
              {"title", t},
              {"message", _clean(json(message), MESSAGE_KEEP)},
              {"level", lvl},
              {"kind", kinds[lvl]},
              {"voice", "builder"},
              {"sound", false},
              {"phone", false},
              {"price", nullptr},
              {"system", true}};
}

// Closes a rate window that has run out and reports what it held back. With 3 events suppressed
// the title reads "Builder: 3 alerts suppressed"; if only phone alerts were held, the second
// wording is used. A quiet window gives nothing.
std::vector<json> BuilderService::_rate_flush(_UserState& st, int64_t now) {
  // A start of 0 means no window is open. Windows begin with the first limited event, not on the
  // clock's minute.
  if (st.rate.start == 0 || now - st.rate.start < RATE_WINDOW_MS) return {};
  const int64_t n = st.rate.suppressed, held = st.rate.phone_held;
  // The counts are copied out above and the window is reset before the summary is delivered.
  st.rate = RateWindow{};
  st.rate_own.clear();
  const int64_t cap = limit_of("events_per_minute", EVENTS_PER_MINUTE_DEFAULT);
  std::string title, message;
  if (n > 0) {
    title = "Builder: " + std::to_string(n) + " alert" + plural(n) + " suppressed";
    message = "More than " + std::to_string(cap) + " builder alerts within one minute - " + std::to_string(n) + " " +
              (n == 1 ? "was" : "were") + " held back";
    if (held > 0) message += "; " + std::to_string(held) + " more reached only the Builder window, not the phone";
  } else if (held > 0) {
    title = "Builder: " + std::to_string(held) + " phone alert" + plural(held) + " held back";
    message = "More than " + std::to_string(cap) + " builder alerts for the phone within one minute - " +
              std::to_string(held) + " reached only the Builder window";
  } else {
    return {};
  }
  message += ". Check the cooldowns of your alerts.";
  json ev = _system_event(title, message, "", "", "", "", "warn", now);
  // Sent as unlimited, so the summary is not counted itself and _deliver does not call back into
  // this function.
  return _deliver(st, ev, false, now);
}

// Applies the limits, numbers the event and puts it in the ring. The event is changed in place, so
// the caller sees its number, epoch and final phone flag. The result lists what was really
// delivered: a summary of the last window may come first, and a suppressed event is absent.
std::vector<json> BuilderService::_deliver(_UserState& st, json& event, bool limited, int64_t now, bool companion) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  const int64_t cap = limit_of("events_per_minute", EVENTS_PER_MINUTE_DEFAULT);
  const std::string sid = text_field(event, "strategyId");
  if (limited) {
    for (auto& e : _rate_flush(st, now)) out.push_back(std::move(e));
    if (st.rate.start == 0) st.rate.start = now;
    // Companion events have an allowance per strategy and leave the shared count alone, so with a
    // cap of 12 they cannot use up the places of ordinary alerts. Both kinds add to the same
    // suppressed total.
    if (companion) {
      int64_t& own = st.rate_own[sid];
      if (own >= cap) {
        ++st.rate.suppressed;
        return out;
      }
      ++own;
    } else {
      if (st.rate.count >= cap) {
        // A suppressed event returns before numbering, so it uses no sequence number and does not
        // touch the phone gap.
        ++st.rate.suppressed;
        return out;
      }
      ++st.rate.count;
    }
  }
  if (field(event, "phone") == json(true)) {
    const int64_t gap = limit_of("phone_min_gap_s", PHONE_GAP_MS_DEFAULT / 1000) * 1000;
    auto last = st.last_phone.find(sid);
    // Too soon after the strategy's last phone alert, the event is still delivered but without the
    // phone. With a gap of 30000 and the last one at 100000, an event at 120000 loses it and one
    // at 130000 keeps it.
    if (last != st.last_phone.end() && now - last->second < gap) {
      event["phone"] = false;
    } else if (limited && st.rate.phone >= cap) {
      event["phone"] = false;
      // Only the cap per window counts as held back for the summary; alerts quieted by the gap
      // above are not counted.
      ++st.rate.phone_held;
    } else {
      if (limited) ++st.rate.phone;
      // Entries past the gap can no longer block anything, so they are removed here and the map
      // does not grow with old strategies.
      std::erase_if(st.last_phone, [&](const auto& kv) { return now - kv.second >= gap; });
      st.last_phone[sid] = now;
    }
  }
  // One counter serves all accounts, so the numbers within one account's ring rise but may have
  // gaps.
  event["seq"] = ++event_seq_;
  event["epoch"] = epoch_;
  // The ring holds shared, constant copies, so a reader may keep using an event after mu_ is
  // released and the ring has dropped it.
  st.ring.push_back(std::make_shared<const json>(event));
  while (st.ring.size() > RING_PER_USER) st.ring.pop_front();
  st.newest_seq = event_seq_;
  // A shared signal joins its market's index at once; the first read of a market
  // merges the stored log under it, so no signal is lost between here and the file.
  if (_is_signal(event)) _index_signal(st.user, event);
  out.push_back(event);
  return out;
}

json PollAnswer::to_json() const {
  json list = json::array();
  for (const auto& e : events) list.push_back(*e);
  return json{{"epoch", epoch}, {"seq", seq}, {"acct", acct}, {"events", std::move(list)}, {"more", more}};
}

// Answers a poll with the events after the client's mark. From a ring with 5, 8 and 9, a mark of 5
// gives 8 and 9; with a limit of 1 it gives 8 and sets more. The seq is the account's newest
// number, not that of the last event returned.
PollAnswer BuilderService::events_after(std::string_view account, const json& after_in, const json& epoch_in,
                                        const json& acct_in, const json& limit_in) {
  const size_t limit = static_cast<size_t>(std::clamp<int64_t>(_int(limit_in, POLL_LIMIT_DEFAULT), 1, POLL_LIMIT_MAX));
  const std::string key = user_key::user_key(account);
  PollAnswer out;
  out.epoch = epoch_;
  out.acct = acct(key);
  const int64_t after = _int(after_in, -1), epoch = _int(epoch_in, -1);
  const std::string given = acct_in.is_string() ? acct_in.get<std::string>() : std::string();
  // A mark from another service instance, another account or no mark at all cannot be compared
  // with this ring. The client then gets the current epoch, account mark and seq to start from,
  // and no events.
  const bool rebase = epoch != epoch_ || given != out.acct || after < 0;
  std::lock_guard lock(mu_);
  auto u = users_.find(key);
  // Polling does not load an account: one not yet in memory gets an answer without events.
  if (u == users_.end()) return out;
  out.seq = u->second->newest_seq;
  if (rebase) return out;
  const auto& ring = u->second->ring;
  // The ring rises in seq: the first event after the mark by binary search.
  auto it = std::partition_point(ring.begin(), ring.end(),
                                 [&](const std::shared_ptr<const json>& e) { return (*e)["seq"].get<int64_t>() <= after; });
  for (; it != ring.end(); ++it) {
    // More is set only when a further event is really waiting, not merely because the limit was
    // reached.
    if (out.events.size() == limit) {
      out.more = true;
      break;
    }
    out.events.push_back(*it);
  }
  return out;
}

std::vector<json> BuilderService::history(std::string_view account, int64_t limit) {
  // Reads the stored log, not the ring, so it is not bounded by RING_PER_USER.
  return store_->events(account, std::clamp<int64_t>(limit, 1, 1000));
}

json BuilderService::phone_events(std::string_view account, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, PHONE_LIMIT_MAX);
  const std::string key = user_key::user_key(account);
  std::vector<std::shared_ptr<const json>> ring;
  {
    std::lock_guard lock(mu_);
    // Only the pointers are copied under the lock; the rows are built after it is released.
    if (auto u = users_.find(key); u != users_.end()) ring.assign(u->second->ring.begin(), u->second->ring.end());
  }
  const json& voices = builder::engine().voice_ids;
  json rows = json::array();
  for (const auto& ptr : ring) {
    const json& e = *ptr;
    // Reads the flag as _deliver left it, so events quieted by the phone gap or the cap do not
    // appear.
    if (field(e, "phone") != json(true)) continue;
    const std::string side = text_field(e, "side");
    const json& price = field(e, "price");
    const std::string voice = text_field(e, "voice");
    // A voice the engine does not list is replaced by "builder" in the row, so the phone gets only
    // voices from that list or this fallback.
    const bool voice_ok = voices.is_array() && std::find(voices.begin(), voices.end(), json(voice)) != voices.end();
    rows.push_back(json{{"seq", field(e, "seq")},
                        {"epoch", field(e, "epoch")},
                        {"ts", field(e, "ts")},
                        {"title", field(e, "title")},
                        {"message", field(e, "message")},
                        {"kind", field(e, "kind")},
                        {"side", side == "long" || side == "short" ? side : "none"},
                        {"price", price.is_number() ? price : json(nullptr)},
                        {"root", text_field(e, "root")},
                        {"strategy", text_field(e, "strategyName")},
                        {"sound", field(e, "sound") != json(false)},
                        {"voice", voice_ok ? voice : "builder"}});
  }
  // The ring runs from oldest to newest, so cutting at the front keeps the latest: 7 rows with a
  // limit of 5 lose the first 2.
  if (static_cast<int64_t>(rows.size()) > limit)
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - limit));
  return rows;
}

void BuilderService::sync_event(std::string_view account, const std::string& title, const std::string& message,
                                const std::string& sid, const std::string& name, const std::string& root,
                                const std::string& tf, int64_t now) {
  const std::string key = user_key::user_key(account);
  // Held over both steps below, so the number written to the store is the one the delivery then
  // assigns.
  std::lock_guard lock(mu_);
  _UserState& st = _state(key);
  json ev = _system_event(title, message, sid, name, root, tf, "info", now);
  // Stored first: a note that could not be written is not shown either.
  _store_events(key, std::vector<json>{_next_delivery(ev)}, now);
  _deliver(st, ev, false, now);
}

tasks::Task<void> BuilderService::shutdown(boost::asio::thread_pool& pool) {
  // 1. The running tick, cancelled by the owner of its task, ends first: a worker
  // step of it still running could open the file again after the close. The wait
  // is bounded; the tick's end cuts it short.
  if (_ticking) {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor,
        std::chrono::duration_cast<boost::asio::steady_timer::duration>(std::chrono::duration<double>(stop_wait_s_)));
    // Shared through _tick_end so that the end of the tick can cancel the wait. It is cleared
    // again after the wait.
    _tick_end = timer;
    boost::system::error_code ec;
    // Cancelling the timer is the normal early end, so its error goes into ec instead of being
    // thrown.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    _tick_end.reset();
    if (_ticking) log::get("qzv.builder_service")->warn("builder: the tick did not end within {} s", stop_wait_s_);
  }
  // 2. The AI jobs, 3. the file.
  if (jobs_) {
    // A failure here is only logged, so the file is still closed afterwards.
    try {
      co_await jobs_->cancel_all();
    } catch (const std::exception& e) {
      log::get("qzv.builder_service")->warn("builder: cancelling AI jobs failed: {}", e.what());
    }
  }
  auto close_file = [this] { close(); };  // named: see on_worker
  co_await tasks::on_worker(pool, close_file);
}

// Errors from the store are logged and not passed on, so a failed close does not break off the
// shutdown.
void BuilderService::close() {
  try {
    store_->close();
  } catch (const std::exception& e) {
    log::get("qzv.builder_service")->warn("builder: closing builder.sqlite failed: {}", e.what());
  }
}

}  // namespace qzv::builder_service
