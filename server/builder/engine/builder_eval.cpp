// The compiled plan, the runtime's memory rules and the evaluation with its alert rule.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "builder/engine/builder_payloads.hpp"
#include "builder/engine/builder.hpp"
#include "builder/engine/builder_internal.hpp"
#include "core/config.hpp"
#include "core/sessions.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::field;

using builder_spec::_f;
using builder_spec::_fmt_value;

namespace {

// Compiles a strategy document into a plan and runs it against one context per call. evaluate()
// gets the plan from _plan_for(), which compiles a changed document and lets _adopt() carry alert
// memory across. contract_gate() then clears market memory if the symbol has changed, and the
// nodes run in topological order, reading the typed records of the nodes before them. Alert nodes
// go to eval_alert(), which looks for a change from false to true, and fire() builds the message.
// These steps change the Runtime, so evaluations that share one must run one after another, in
// time order.
std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A type name outside these forms becomes other, and _typed() turns every value of that kind into
// null.
OutKind kind_of_type(const std::string& t) {
  if (t == "num") return OutKind::num;
  if (t == "bool") return OutKind::boolean;
  if (t == "text") return OutKind::text;
  if (t.rfind("enum:", 0) == 0) return OutKind::enumv;
  return OutKind::other;
}

// The defaults run in opposite directions: book and dom are refused only by an explicit false,
// while tv and cboe need an explicit true. With an empty rights record, book passes and tv does
// not.
bool need_met(const std::string& need, const json& rights) {
  const json& v = field(rights, need);
  if (need == "book" || need == "dom") return !(v.is_boolean() && !v.get<bool>());
  if (need == "research") return false;
  if (need == "tv" || need == "cboe") return v.is_boolean() && v.get<bool>();
  return true;
}

// A missing, unreadable or zero setting means 60 seconds. Fractions are dropped before the
// conversion, so 90.7 gives 90000 ms.
int64_t cooldown_ms(const json& params) {
  auto c = _f(field(params, "cooldownSec"));
  if (!c || *c == 0) return 60000;
  return static_cast<int64_t>(std::trunc(*c)) * 1000;
}

// Every control character (C0, DEL, C1) becomes a blank.
std::string controls_blank(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative and pass for
    // control characters.
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F) {
      t += ' ';
    } else if (u == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      t += ' ';
      // C1 characters take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F. Skipping the second
      // gives one blank per character and leaves no stray byte behind.
      ++i;
    } else {
      t += s[i];
    }
  }
  return t;
}

// The limit counts code points, not bytes, so a cut does not split a UTF-8 character.
std::string cut(const std::string& s, size_t n) {
  if (pyfmt::cp_len(s) <= n) return s;
  return pyfmt::cp_prefix(s, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Plan

std::string _out_fmt(const PNode& node, std::string_view output) {
  // The output's own fmt is the fallback. A fmtBy entry can replace it according to the text value
  // of one of the node's parameters, but only if its map holds a string for that value.
  const json& entry = *node.spec;
  std::string fmt;
  for (const auto& o : entry["outputs"])
    if (o["id"] == output) fmt = str(o["fmt"]);
  const json& by = field(entry, "fmtBy");
  if (by.is_object() && field(by, "map").is_object()) {
    const json& port = field(by, "port");
    // A fmtBy without a port applies to all outputs of the node.
    if (port.is_null() || port == output) {
      const json& pv = node.param(str(field(by, "param")));
      if (pv.is_string()) {
        const json& m = field(field(by, "map"), pv.get_ref<const std::string&>());
        if (m.is_string()) return m.get<std::string>();
      }
    }
  }
  return fmt;
}

// Only the signature is set here; _adopt() copies over whatever may survive from an earlier plan.
AlertMem _new_alert_mem(const std::string& sig) {
  AlertMem m;
  m.sig = sig;
  return m;
}

// Reads the normal form from _analyze(), not the raw document. The plan keeps pointers into the
// engine for node functions and enum members, so the engine must outlive it.
PlanPtr _compile(const json& strategy, const std::string& hash, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  ValidateOptions vo;
  vo.eng = &eng;
  vo.family_checks = false;  // compiling needs the normal form and the good links only
  Analysis an = _analyze(strategy, vo);
  auto plan = std::make_shared<Plan>();
  plan->hash = hash;
  plan->root = an.strategy["root"].get<std::string>();
  plan->tf = an.strategy["tf"].get<std::string>();
  const json& nodes = an.strategy["nodes"];
  plan->nodes.reserve(nodes.size());
  for (const auto& n : nodes) {
    const TypeIndex* ix = eng.type(n["type"].get<std::string>());
    if (!ix) continue;  // the normal form holds catalog types only
    PNode p;
    // Taken from the size of the plan so far, not from the position in the document, so it stays
    // equal to the node's place in plan->nodes when a type is skipped.
    p.index = static_cast<int>(plan->nodes.size());
    p.id = n["id"].get<std::string>();
    p.type = n["type"].get<std::string>();
    p.spec = ix->entry;
    p.params = n["params"];
    p.category = str(field(*p.spec, "cat"));
    if (p.category.empty()) p.category = str(field(*p.spec, "category"));
    // The strategy's timeframe holds unless the type declares a tf parameter and the node gives it
    // a non-empty text.
    p.tf = plan->tf;
    if (ix->param("tf")) {
      const json& t = p.param("tf");
      if (t.is_string() && !t.get_ref<const std::string&>().empty()) p.tf = t.get<std::string>();
    }
    std::string label;
    // A label of blanks only is empty after stripping and falls back to the type's label.
    if (const json& l = p.param("label"); l.is_string()) label = cut(pyfmt::strip(l.get<std::string>()), 60);
    p.label = label.empty() ? str((*p.spec)["label"]) : label;
    for (const auto& [oid, spec] : ix->outputs) {
      p.outs.push_back(oid);
      OutSlot o;
      o.id = oid;
      std::string t = str((*spec)["type"]);
      o.kind = kind_of_type(t);
      if (o.kind == OutKind::enumv) {
        auto it = eng.enums.find(builder_spec::_enum_set(t));
        // Without a known member list the pointer stays null, and _typed() then rejects every
        // value of this output.
        o.members = it == eng.enums.end() ? nullptr : &*it;
      }
      o.fmt = str((*spec)["fmt"]);
      p.out.push_back(std::move(o));
    }
    for (const auto& [iid, spec] : ix->inputs) {
      InSlot s;
      s.id = iid;
      s.label = str((*spec)["label"]);
      const json& pn = field(*spec, "param");
      if (pn.is_string()) {
        // An input that names a parameter uses that number while nothing is linked to it. It is
        // read once here, so a changed parameter reaches it only through a new plan.
        s.names_param = true;
        s.param = _f(p.param(pn.get<std::string>()));
      }
      p.in.push_back(std::move(s));
    }
    const json& needs = field(*p.spec, "needs");
    // Needs follow the engine's order, and names it does not list come after them. evaluate()
    // stops at the first unmet need, so this order decides which lock is reported.
    for (const auto& need : eng.need_order)
      if (needs.is_array() && std::find(needs.begin(), needs.end(), need) != needs.end())
        p.needs.push_back(need.get<std::string>());
    if (needs.is_array())
      for (const auto& need : needs)
        if (std::find(eng.need_order.begin(), eng.need_order.end(), need) == eng.need_order.end())
          p.needs.push_back(str(need));
    // A type without a function keeps its place in the plan; evaluate() notes it as unavailable
    // and gives null outputs.
    if (auto f = eng.node_fn.find(p.type); f != eng.node_fn.end() && f->second) p.fn = &f->second;
    // The node id is not part of the key, so nodes with the same type, timeframe and parameters
    // have equal keys. The separator keeps adjoining parts from running together.
    p.pkey = p.type + '\x1f' + p.tf + '\x1f' + json_out::hash_text(p.params);
    plan->index.emplace(p.id, p.index);
    plan->nodes.push_back(std::move(p));
  }
  // Good links first, in link order; then the inputs whose only links are not good.
  const json& links = an.strategy["links"];
  for (const auto& l : links) {
    auto g = an.good.find(l["id"].get<std::string>());
    if (g == an.good.end() || !g->second) continue;
    const std::string tn = l["to"]["node"].get<std::string>(), tp = l["to"]["port"].get<std::string>();
    const std::string fn = l["from"]["node"].get<std::string>(), fp = l["from"]["port"].get<std::string>();
    auto t = plan->index.find(tn);
    auto f = plan->index.find(fn);
    if (t == plan->index.end() || f == plan->index.end()) continue;
    PNode& dst = plan->nodes[static_cast<size_t>(t->second)];
    const PNode& src = plan->nodes[static_cast<size_t>(f->second)];
    int ii = dst.in_index(tp);
    // An input takes one source: the first good link to it wins and later ones are ignored.
    if (ii < 0 || dst.in[static_cast<size_t>(ii)].src >= 0) continue;
    InSlot& s = dst.in[static_cast<size_t>(ii)];
    // Positions are stored in place of names, so evaluate() reads the source's record directly.
    s.src = f->second;
    s.src_out = src.out_index(fp);
    s.wired = true;
    dst.inputs.push_back({tp, {fn, fp}});
    dst.wired.insert(tp);
    // fire() later prints v1 to v6 in the format of the output that feeds them, so a linked price
    // is shown as a price.
    dst.fmt_in[tp] = _out_fmt(src, fp);
  }
  for (const auto& l : links) {
    auto g = an.good.find(l["id"].get<std::string>());
    if (g != an.good.end() && g->second) continue;
    auto t = plan->index.find(l["to"]["node"].get<std::string>());
    if (t == plan->index.end()) continue;
    PNode& dst = plan->nodes[static_cast<size_t>(t->second)];
    const std::string tp = l["to"]["port"].get<std::string>();
    int ii = dst.in_index(tp);
    // This pass has to follow the first one: an input with a good link has its source by now and
    // is not marked broken, even if the bad link stands earlier in the document.
    if (ii < 0 || dst.in[static_cast<size_t>(ii)].src >= 0) continue;
    dst.in[static_cast<size_t>(ii)].broken = true;
    // A broken input still counts as wired. It reads as unknown with a note, and does not quietly
    // fall back to its parameter.
    dst.in[static_cast<size_t>(ii)].wired = true;
    dst.broken.insert(tp);
    dst.wired.insert(tp);
  }
  std::vector<std::string> ids;
  ids.reserve(plan->nodes.size());
  for (const auto& p : plan->nodes) ids.push_back(p.id);
  // Sources come before the nodes that read them, which lets evaluate() do its work in one pass.
  for (const auto& id : _topo_order(ids, inputs_map(an)))
    if (auto it = plan->index.find(id); it != plan->index.end()) plan->order.push_back(it->second);
  const json good = good_links(an);
  for (const auto& n : nodes)
    if (n["type"] == "alert") {
      const std::string id = n["id"].get<std::string>();
      plan->alert_ids.push_back(id);
      // _adopt() compares this signature with the remembered one to decide whether a spent alert
      // stays spent.
      plan->alert_sig[id] = _alert_sig(n, good);
    }
  return plan;
}

// Moves a Runtime to a new plan. Alerts whose ids remain keep their firing history, and those that
// are gone are forgotten. Node state is cleared, while memo entries stay for the ids the new plan
// still has.
void _adopt(Runtime& rt, PlanPtr plan) {
  std::map<std::string, AlertMem> old = std::move(rt.pending);
  // Applied after pending, so the memory of a running alert wins over a pending one with the same
  // id.
  for (auto& [id, m] : rt.alerts) old[id] = m;
  std::map<std::string, AlertMem> fresh;
  for (const auto& id : plan->alert_ids) {
    const std::string& sig = plan->alert_sig.at(id);
    AlertMem m = _new_alert_mem(sig);
    auto it = old.find(id);
    if (it != old.end()) {
      const AlertMem& o = it->second;
      // The last known condition is not copied. After a change of plan the first known value only
      // sets the baseline, so an edit alone cannot ring an alert whose condition is already true.
      m.lastFired = o.lastFired;
      m.cooldownUntil = o.cooldownUntil;
      m.swallowed = o.swallowed;
      if (o.sig == sig) {
        // With an unchanged signature a spent "once" alert stays spent; a changed one arms it
        // again.
        m.firedOnce = o.firedOnce;
      } else if (m.lastFired) {
        const PNode* node = plan->node(id);
        const int64_t cd = node ? cooldown_ms(node->params) : 60000;
        // A shorter cooldown takes effect at once and a longer one does not stretch the running
        // wait. Fired at 100000 with a wait until 400000, a new cooldown of 60 seconds ends it at
        // 160000.
        m.cooldownUntil = std::min(m.cooldownUntil, m.lastFired + cd);
      }
    }
    fresh[id] = std::move(m);
  }
  rt.alerts = std::move(fresh);
  rt.pending.clear();
  rt.state.clear();
  // With no symbol remembered, contract_gate() takes the next one as its starting point and
  // reports no contract change.
  rt.symbol.reset();
  rt.contract_note.reset();
  for (auto it = rt.memo.begin(); it != rt.memo.end();)
    it = plan->index.count(it->first) ? std::next(it) : rt.memo.erase(it);
  // The hash has to be read before the plan is moved from on the next line.
  rt.hash = plan->hash;
  rt.plan = std::move(plan);
}

namespace {

// Equal as documents, kind for kind: 1 and 1.0 differ here (they hash apart), as do
// key orders (which the hash would not tell apart; a needless re-hash is harmless).
bool same_doc(const json& a, const json& b) {
  // Even signed and unsigned integers count as different here. That is harmless, because a
  // mismatch only leads to the hash comparison.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      // The sizes are equal at this point, so j cannot run past the end of the second object.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_doc(i->second, j->second)) return false;
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_doc(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Comparing the bytes keeps 0.0 and -0.0 apart and lets a NaN equal its exact copy, which ==
      // would not do.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

}  // namespace

// Neither shortcut looks at which engine was passed when the document is unchanged, so a Runtime
// should stay with one engine.
PlanPtr _plan_for(Runtime& rt, const json& strategy, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  // The graph hash is a function of the document alone: the document hashed last
  // time, unchanged, has the same hash, so the text and digest are made only when
  // the document differs.
  if (rt.plan && same_doc(strategy, rt.hashed_doc)) return rt.plan;
  std::string h = graph_hash(strategy, &eng);
  rt.hashed_doc = strategy;
  // The document differs but hashes the same, so the plan and the alert memory stay as they are.
  if (rt.plan && h == rt.hash) return rt.plan;
  PlanPtr plan = _compile(strategy, h, &eng);
  _adopt(rt, plan);
  return plan;
}

// Lets a value through only if it fits the declared kind, and gives null otherwise. A text in a
// boolean output becomes null rather than being converted, and an enum text must match a member
// exactly.
Value _typed(const OutSlot& spec, const Value& v) {
  if (is_null(v)) return {};
  switch (spec.kind) {
    case OutKind::num:
      if (auto d = num_of(v)) return *d;
      return {};
    case OutKind::boolean:
      if (std::holds_alternative<bool>(v)) return v;
      return {};
    case OutKind::text:
      if (std::holds_alternative<std::string>(v)) return v;
      return {};
    case OutKind::enumv: {
      const std::string* s = value_text(v);
      if (!s || !spec.members || !spec.members->is_array()) return {};
      for (const auto& m : *spec.members)
        if (m.is_string() && m.get_ref<const std::string&>() == *s) return v;
      return {};
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------
// Results

json FiredAlert::to_json() const {
  // The price and bar time are written as null when absent, so the set of keys does not vary.
  return json{{"nodeId", nodeId}, {"title", title},   {"message", message},
              {"level", level},   {"kind", kind},     {"voice", voice},
              {"sound", sound},   {"phone", phone},   {"price", price ? json(*price) : json(nullptr)},
              {"side", side},     {"barTs", barTs ? json(*barTs) : json(nullptr)}};
}

// A null when means the condition is unknown, which is not the same as false.
json AlertRecord::to_json() const {
  return json{{"when", when ? json(*when) : json(nullptr)},
              {"lastFired", lastFired ? json(*lastFired) : json(nullptr)},
              {"spent", spent},
              {"cooldownUntil", cooldownUntil ? json(*cooldownUntil) : json(nullptr)},
              {"swallowed", swallowed}};
}

// Gives null for an unknown node or output and also for alert nodes, which have no output record;
// their state is read through alert().
Value EvalResult::value(std::string_view node, std::string_view output) const {
  auto it = at.find(std::string(node));
  if (it == at.end() || !plan) return {};
  const NodeResult& r = values[it->second].second;
  const PNode* p = plan->node(node);
  if (!r.out || !p) return {};
  int i = p->out_index(output);
  if (i < 0 || static_cast<size_t>(i) >= r.out->vals.size()) return {};
  return r.out->vals[static_cast<size_t>(i)];
}

// The pointer leads into this result and is valid only as long as the result lives.
const AlertRecord* EvalResult::alert(std::string_view node) const {
  auto it = at.find(std::string(node));
  if (it == at.end()) return nullptr;
  const auto& a = values[it->second].second.alert;
  return a ? &*a : nullptr;
}

json EvalResult::to_json() const {
  json vals = json::object();
  for (const auto& [id, r] : values) {
    // For an alert node its record stands in the place where other nodes list their outputs.
    if (r.alert) {
      vals[id] = r.alert->to_json();
      continue;
    }
    json rec = json::object();
    const PNode* p = plan ? plan->node(id) : nullptr;
    if (p && r.out)
      for (size_t i = 0; i < p->out.size() && i < r.out->vals.size(); ++i) rec[p->out[i].id] = value_json(r.out->vals[i]);
    vals[id] = std::move(rec);
  }
  json f = json::array();
  for (const auto& a : fired) f.push_back(a.to_json());
  json sup = json::object();
  for (const auto& [id, n] : suppressed) sup[id] = n;
  return json{{"values", std::move(vals)}, {"fired", std::move(f)}, {"notes", notes}, {"triggers", triggers},
              {"suppressed", std::move(sup)}, {"conditionTrue", conditionTrue}, {"hash", hash}};
}

// ---------------------------------------------------------------------------
// Texts

std::string simulated_note(std::string_view root) {
  // Keeps ASCII letters and digits, at most 12 of them, in capitals: "nq-1!" becomes "NQ1".
  std::string r;
  for (char c : root)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) r += c;
  r = pyfmt::upper_ascii(r.substr(0, std::min<size_t>(r.size(), 12)));
  if (r.empty()) r = "this market's";
  return "no live " + r + " data: the station's " + r + " feed is simulated - the builder does not evaluate simulated data";
}

// Fills the placeholders in one pass over the template. Inserted text is not scanned again, so a
// strategy named "{price}" is printed as written. Unknown names in braces are copied unchanged,
// and a known one with a missing or blank value becomes "n/a".
std::string render_message(const json& tmpl, const std::map<std::string, std::optional<std::string>>& fields) {
  static const char* const PH[] = {"name", "root", "symbol", "tf", "price", "time", "v1",
                                   "v2",   "v3",   "v4",     "v5", "v6",    "text"};
  const std::string t = pyfmt::no_surrogates(tmpl.is_string() ? tmpl.get<std::string>() : std::string());
  std::string out;
  out.reserve(t.size() + 32);
  for (size_t i = 0; i < t.size();) {
    bool done = false;
    if (t[i] == '{') {
      for (const char* ph : PH) {
        const size_t n = std::char_traits<char>::length(ph);
        // The closing brace must follow the name directly, so a longer word that merely begins
        // with a placeholder's name does not match.
        if (t.compare(i + 1, n, ph) == 0 && i + 1 + n < t.size() && t[i + 1 + n] == '}') {
          std::string rep = "n/a";
          auto f = fields.find(ph);
          if (f != fields.end() && f->second) {
            rep = pyfmt::strip(controls_blank(pyfmt::no_surrogates(*f->second)));
            // A longer text is cut to 157 characters plus three dots, which keeps it within 160.
            if (std::string_view(ph) == "text" && pyfmt::cp_len(rep) > 160)
              rep = pyfmt::strip(pyfmt::cp_prefix(rep, 157)) + "...";
            if (rep.empty()) rep = "n/a";
          }
          out += rep;
          // Skips the name and both braces, four characters for {v1}.
          i += n + 2;
          done = true;
          break;
        }
      }
    }
    if (!done) out += t[i++];
  }
  return pyfmt::strip(controls_blank(out));
}

// Reads the alert's settings with a fallback for each: level warn, voice builder, sound on, phone
// off and side none. A null node gives these defaults, so callers need no check of their own.
json _alert_view(const json* node) {
  static const json EMPTY = json::object();
  const json& params = node && field(*node, "params").is_object() ? field(*node, "params") : EMPTY;
  const Engine& eng = engine();
  std::string title = _clean_text(field(params, "title"), 60, false).text;
  // An empty title becomes the name placeholder, which fire() fills with the strategy's name.
  if (title.empty()) title = "{name}";
  std::string message = _clean_text(field(params, "message"), 200, false).text;
  std::string level = str(field(params, "level"));
  if (level != "info" && level != "warn" && level != "urgent") level = "warn";
  std::string voice = str(field(params, "voice"));
  if (std::find(eng.voice_ids.begin(), eng.voice_ids.end(), json(voice)) == eng.voice_ids.end()) voice = "builder";
  const json& snd = field(params, "sound");
  const json& ph = field(params, "phone");
  std::string side = str(field(params, "side"));
  if (side != "long" && side != "short" && side != "none") side = "none";
  return json{{"title", title},
              {"message", message},
              {"level", level},
              {"voice", voice},
              {"sound", snd.is_boolean() ? snd.get<bool>() : true},
              {"phone", ph.is_boolean() ? ph.get<bool>() : false},
              {"side", side}};
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// Finds the bar an alert belongs to on the plan's timeframe: the live bar if usable, then the last
// closed one, then the last row. Without any of these the time stays unset.
std::optional<int64_t> bar_ts(const Ev& ev) {
  const BarsMap* bars = ev.ctx->bars();
  if (!bars) return std::nullopt;
  auto it = bars->find(ev.plan->tf);
  if (it == bars->end() || !it->second) return std::nullopt;
  const BarsEntry& e = *it->second;
  const int64_t lc = e.lastClosedTs.value_or(0);
  // The live bar must be newer than the last closed bar and must not start later than both clocks,
  // so a bar from the future is passed over.
  if (e.liveBar && e.liveBar->ts > lc && e.liveBar->ts <= std::max(ev.now, ev.data_now)) return e.liveBar->ts;
  if (lc > 0) return lc;
  if (!e.rows.empty() && e.rows.back() && e.rows.back()->ts > 0) return e.rows.back()->ts;
  return std::nullopt;
}

std::string time_text(const Ev& ev) {
  char buf[32];
  const json* tz = ev.ctx->part("tz");
  if (tz) {
    const json& ct = field(*tz, "ct");
    auto wd = _f(field(ct, "wd")), mn = _f(field(ct, "min"));
    // The context's own clock is used only when weekday and minute are both in range; minute 615
    // gives "10:15 CT". Otherwise the time is worked out from now.
    if (wd && mn && *wd >= 0 && *wd <= 6 && *mn >= 0 && *mn < 1440) {
      int m = static_cast<int>(*mn);
      std::snprintf(buf, sizeof buf, "%02d:%02d CT", m / 60, m % 60);
      return buf;
    }
  }
  try {
    sessions::ExchangeTime t = sessions::to_exchange(ev.now);
    std::snprintf(buf, sizeof buf, "%02d:%02d CT", t.hour, t.minute);
    return buf;
  } catch (...) {
    // render_message() shows an empty time as "n/a", so a failed conversion does not stop the
    // alert.
    return "";
  }
}

// One usable price, bar, book side, dom column or level is enough. contract_gate() uses this to
// ignore a symbol that arrives without market data.
bool carries_market(const CtxView& v) {
  auto nonempty_list = [](const json& j) { return j.is_array() && !j.empty(); };
  if (const json* live = v.part("live"); live && live->is_object())
    for (const char* k : {"last", "bid", "ask"})
      if (builder_spec::_price(field(*live, k))) return true;
  if (const BarsMap* bars = v.bars())
    for (const auto& [tf, e] : *bars)
      if (e && (!e->rows.empty() || e->liveBar)) return true;
  // Typed payloads first, their JSON forms as the fallback.
  if (const auto* book = dynamic_cast<const LiveBook*>(v.payload("book")); book && (!book->bids.empty() || !book->asks.empty()))
    return true;
  if (const auto* dom = dynamic_cast<const DomPayload*>(v.payload("dom")); dom && !dom->cols.empty()) return true;
  if (const json* book = v.part("book"); book && book->is_object())
    if (nonempty_list(field(*book, "bids")) || nonempty_list(field(*book, "asks"))) return true;
  if (const json* dom = v.part("dom"); dom && dom->is_object())
    if (nonempty_list(field(*dom, "cols"))) return true;
  if (const json* lv = v.part("levels"); lv && lv->is_object())
    for (const auto& [k, x] : lv->items())
      if (builder_spec::_price(x)) return true;
  return false;
}

// Starts the market memory again when the contract symbol changes. Simulated data, an empty
// symbol, the bare root or a context without market data return early and leave the remembered
// symbol alone, so a passing gap does not look like a new contract.
void contract_gate(Ev& ev) {
  if (ev.simulated || !ev.ctx->base) return;
  std::string sym = _clean_text(json(ev.ctx->base->symbol), 40, false).text;
  if (sym.empty() || pyfmt::upper_ascii(sym) == pyfmt::upper_ascii(ev.root)) return;
  if (!carries_market(*ev.ctx)) return;
  Runtime& rt = *ev.rt;
  if (rt.symbol && *rt.symbol != sym) {
    rt.state.clear();
    rt.memo.clear();
    // The first known condition on the new contract sets a new baseline instead of counting as a
    // rise. Cooldowns and spent marks are kept.
    for (auto& [id, m] : rt.alerts) m.lastKnown.reset();
    // The note carries its expiry time, and evaluate() repeats it until then.
    rt.contract_note = std::make_pair(
        "contract changed (" + *rt.symbol + " -> " + sym + ") - the builder starts its memory again",
        ev.now + CONTRACT_NOTE_MS);
  }
  rt.symbol = sym;
}

struct AlertCtx {
  const json* strategy;
  const std::unordered_map<std::string, const json*>* current;
  EvalResult* res;
  const std::vector<OutPtr>* vals;
};

FiredAlert fire(Ev& ev, const PNode& node, const Inputs& inputs, const json* current, const json& strategy) {
  const Engine& eng = engine();
  // Settings come from the document of this call when it still has the node. _plan_for() may reuse
  // a plan for a changed document with the same hash, so the plan's own parameters serve only as
  // the fallback.
  json view = _alert_view(current ? current : nullptr);
  if (!current) {
    json n = json{{"params", node.params}};
    view = _alert_view(&n);
  }
  std::map<std::string, std::optional<std::string>> f;
  std::string name = _clean_text(field(strategy, "name"), 60, false).text;
  f["name"] = name.empty() ? "Strategy" : name;
  f["root"] = ev.root;
  std::string sym = ev.ctx->base ? _clean_text(json(ev.ctx->base->symbol), 40, false).text : "";
  f["symbol"] = sym.empty() ? ev.root : sym;
  f["tf"] = ev.plan->tf;
  f["price"] = ev.last ? _fmt_value(json(*ev.last), "price", ev.decimals) : std::nullopt;
  f["time"] = time_text(ev);
  for (int i = 1; i <= 6; ++i) {
    const std::string k = "v" + std::to_string(i);
    auto fi = node.fmt_in.find(k);
    // An input without a good link has no source format and is printed as a plain number.
    const std::string fmt = fi == node.fmt_in.end() ? "num" : fi->second;
    f[k] = _fmt_value(value_json(inputs[k]), fmt, ev.decimals);
  }
  if (const std::string* t = value_text(inputs["text"])) f["text"] = *t;
  FiredAlert a;
  a.nodeId = node.id;
  // The cut follows the rendering because inserted values can lengthen the text, and the prefix is
  // added after the cut.
  a.title = prefixed_title(json(cut(render_message(view["title"], f), 120)));
  a.message = cut(render_message(view["message"], f), 400);
  a.level = view["level"].get<std::string>();
  a.kind = eng.level_kind.value(a.level, "warn");
  a.voice = view["voice"].get<std::string>();
  a.sound = view["sound"].get<bool>();
  a.phone = view["phone"].get<bool>();
  a.price = ev.last;
  a.side = view["side"].get<std::string>();
  a.barTs = bar_ts(ev);
  return a;
}

// Fires when the condition goes from known false to known true. The alert's memory is updated on
// the way, and the returned record shows it as it stands afterwards.
AlertRecord eval_alert(Ev& ev, const PNode& node, const Inputs& inputs, const json& strategy, const json* current,
                       EvalResult& res) {
  Runtime& rt = *ev.rt;
  auto it = rt.alerts.find(node.id);
  if (it == rt.alerts.end()) {
    auto s = ev.plan->alert_sig.find(node.id);
    it = rt.alerts.emplace(node.id, _new_alert_mem(s == ev.plan->alert_sig.end() ? "" : s->second)).first;
  }
  AlertMem& m = it->second;
  const std::optional<bool> when = bool_of(inputs["when"]);
  if (when && *when) res.conditionTrue.push_back(node.id);
  const bool once = str(node.param("mode")) == "once";
  // An unknown condition leaves the memory untouched, so false, unknown, true still counts as a
  // rise.
  if (when) {
    const std::optional<bool> prev = m.lastKnown;
    m.lastKnown = when;
    // A first value of true has no false before it and is only remembered.
    if (*when && prev && !*prev) {
      if (once && m.firedOnce) {
        // spent until armed again
      } else if (ev.now < m.cooldownUntil) {
        // A rise within the cooldown is counted and then lost. Fired at 0 with a 60 second
        // cooldown, a rise at 30 seconds that stays true does not fire at 60; the condition must
        // first fall and rise again.
        ++m.swallowed;
        bool found = false;
        for (auto& [id, n] : res.suppressed)
          if (id == node.id) {
            ++n;
            found = true;
          }
        if (!found) res.suppressed.emplace_back(node.id, 1);
      } else {
        // The wait runs from this firing, and a rise exactly at its end may fire again, because
        // the test above is strictly less than.
        m.cooldownUntil = ev.now + cooldown_ms(node.params);
        m.lastFired = ev.now;
        if (once) m.firedOnce = true;
        res.fired.push_back(fire(ev, node, inputs, current, strategy));
      }
    }
  }
  AlertRecord r;
  r.when = when;
  // A stored 0 means it has never fired and is reported as absent.
  if (m.lastFired) r.lastFired = m.lastFired;
  r.spent = once && m.firedOnce;
  if (m.cooldownUntil) r.cooldownUntil = m.cooldownUntil;
  r.swallowed = m.swallowed;
  return r;
}

// Makes sure a node's record has exactly its declared outputs with fitting types, so readers can
// rely on the positions. A null record, from a locked or failed node, becomes a full set of nulls.
OutPtr typed_record(const PNode& node, OutPtr raw) {
  if (!raw) {
    auto rec = std::make_shared<OutRecord>();
    rec->vals.resize(node.out.size());
    return rec;
  }
  bool same = raw->vals.size() == node.out.size();
  if (same)
    for (size_t i = 0; i < node.out.size(); ++i) {
      const Value t = _typed(node.out[i], raw->vals[i]);
      if (t != raw->vals[i]) {
        same = false;
        break;
      }
    }
  if (same) return raw;  // a memoised record comes back as itself
  auto rec = std::make_shared<OutRecord>();
  rec->vals.resize(node.out.size());
  // Surplus values are dropped and missing ones stay null.
  for (size_t i = 0; i < node.out.size() && i < raw->vals.size(); ++i) rec->vals[i] = _typed(node.out[i], raw->vals[i]);
  return rec;
}

}  // namespace

bool _ctx_carries_market(const CtxView& v) { return carries_market(v); }

ResultPtr evaluate(const json& strategy, const CtxView& ctx_in, Runtime& rt, int64_t now, const Ports* ports,
                   const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  PlanPtr plan = _plan_for(rt, strategy, &eng);
  const Plan& P = *plan;

  // The market settings below are made on a copy, so the caller's view is not changed.
  CtxView view = ctx_in;
  const EvalContext* base = view.base.get();
  static const EvalContext EMPTY_CTX;
  static const json EMPTY_REC = json::object();
  view.market_keys = &eng.market_ctx_keys;
  Ev ev;
  ev.plan = &P;
  ev.rt = &rt;
  ev.simulated = base && base->simulated;
  view.market_hidden = ev.simulated;
  ev.ctx = &view;
  const EvalContext& C = base ? *base : EMPTY_CTX;
  ev.now = now;
  // A missing, zero or non-finite data time falls back to now.
  ev.data_now = C.dataNow && *C.dataNow != 0 && std::isfinite(*C.dataNow) ? static_cast<int64_t>(std::trunc(*C.dataNow))
                                                                          : now;
  ev.root = pyfmt::upper_ascii(C.root.empty() ? P.root : C.root);
  const config::InstrumentSpec* inst = config::find_instrument(ev.root);
  // The context's tick comes first, then the instrument table; if neither has a usable one, the
  // default in Ev stands.
  if (C.tick && std::isfinite(*C.tick) && *C.tick != 0)
    ev.tick = *C.tick;
  else if (inst && inst->tick_size > 0)
    ev.tick = inst->tick_size;
  if (C.decimals && std::isfinite(*C.decimals))
    ev.decimals = static_cast<int64_t>(std::trunc(std::clamp(*C.decimals, -1e9, 1e9)));
  else if (inst)
    ev.decimals = inst->price_decimals;
  if (const json* live = view.part("live"); live && live->is_object()) {
    const json& fresh = field(*live, "fresh");
    // Only an explicit false marks the quote as stale; a quote without the flag is used. A last
    // price of 0 leaves ev.last unset.
    if (!(fresh.is_boolean() && !fresh.get<bool>())) {
      ev.live = live;
      auto l = _f(field(*live, "last"));
      if (l && *l != 0) ev.last = *l;
    }
  }
  const json* rights = view.part("rights");
  // Missing rights become an empty record, under which tv and cboe needs fail.
  ev.rights = rights && rights->is_object() ? rights : &EMPTY_REC;
  ev.ports = ports;
  ev.port_of_type = &eng.port_map;

  // Must run before the nodes, which would otherwise read state and memo from the old contract,
  // and after _plan_for(), which may reset the remembered symbol.
  contract_gate(ev);

  std::unordered_map<std::string, const json*> current;
  if (const json& nodes = field(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes)
      if (field(n, "type") == "alert" && field(n, "id").is_string())
        current.emplace(field(n, "id").get<std::string>(), &n);

  auto res = std::make_shared<EvalResult>();
  res->plan = plan;
  res->hash = P.hash;
  res->values.reserve(P.order.size());
  // Indexed by place in the plan, unlike res->values, which is filled in evaluation order and
  // found through res->at.
  std::vector<OutPtr> vals(P.nodes.size());
  Inputs inputs;
  for (int idx : P.order) {
    const PNode& node = P.nodes[static_cast<size_t>(idx)];
    inputs.node = &node;
    // The same Inputs object serves all nodes, so values of the previous node have to be cleared.
    inputs.vals.assign(node.in.size(), Value{});
    for (size_t i = 0; i < node.in.size(); ++i) {
      const InSlot& s = node.in[i];
      // A link takes precedence even when its source is null; the parameter's number is used only
      // for an input with no link at all.
      if (s.src >= 0) {
        const OutPtr& src = vals[static_cast<size_t>(s.src)];
        if (src && s.src_out >= 0 && static_cast<size_t>(s.src_out) < src->vals.size())
          inputs.vals[i] = src->vals[static_cast<size_t>(s.src_out)];
      } else if (s.broken) {
        ev.note(node, "input " + s.label + " has an invalid link (loop or wrong type) - unknown");
      } else if (s.names_param && s.param) {
        inputs.vals[i] = *s.param;
      }
    }
    NodeResult nr;
    // Alerts are handled before the checks for rights and simulated data. They leave their slot in
    // vals empty, as they have no outputs to pass on.
    if (node.type == "alert") {
      auto c = current.find(node.id);
      nr.alert = eval_alert(ev, node, inputs, strategy, c == current.end() ? nullptr : c->second, *res);
      res->at.emplace(node.id, res->values.size());
      res->values.emplace_back(node.id, std::move(nr));
      continue;
    }
    OutPtr raw;
    bool run = true;
    for (const auto& need : node.needs)
      if (!need_met(need, *ev.rights)) {
        ev.note(node, "locked (" + need + ")");
        run = false;
        break;
      }
    // Under a simulated feed the market nodes are not called. Their nulls then reach the nodes
    // that read them.
    if (run && ev.simulated && node.category == "market") {
      ev.note(node, "no live data: the station's " + ev.root + " feed is simulated");
      run = false;
    }
    if (run) {
      if (!node.fn) {
        ev.note(node, "error unavailable");
      } else {
        // A failure stays with its node: its outputs become null, a note names the kind of error
        // and the rest of the plan still runs.
        try {
          raw = (*node.fn)(ev, node, inputs);
        } catch (...) {
          ev.note(node, "error " + failure_kind(std::current_exception()));
          raw = nullptr;
        }
      }
    }
    OutPtr typed = typed_record(node, raw);
    vals[static_cast<size_t>(idx)] = typed;
    // Reports a rise of the trigger input but does not start the AI itself. It stands outside the
    // run check, so a locked or failed node still tracks its trigger.
    if (node.type == "aicustom") {
      const int ti = node.in_index("trigger");
      if (ti >= 0 && node.in[static_cast<size_t>(ti)].wired) {
        // Unknown values are skipped and the last known one stays, so only false followed by true
        // is listed.
        if (auto b = bool_of(inputs.vals[static_cast<size_t>(ti)])) {
          json& st = ev.state(node);
          const json& prev = field(st, "trigLast");
          if (*b && prev.is_boolean() && !prev.get<bool>()) res->triggers.push_back(node.id);
          st["trigLast"] = *b;
        }
      }
    }
    nr.out = std::move(typed);
    res->at.emplace(node.id, res->values.size());
    res->values.emplace_back(node.id, std::move(nr));
  }

  // Notes: the context's, led by the simulated-market note; the contract note; ours.
  std::vector<std::string>& notes = res->notes;
  // Repeated texts are dropped and the list stops at MAX_NOTES. The order of the calls below is
  // therefore a priority: when space runs out, the nodes' own notes are the first to be lost.
  auto add = [&](const std::string& n) {
    if (notes.size() >= MAX_NOTES) return;
    if (std::find(notes.begin(), notes.end(), n) != notes.end()) return;
    notes.push_back(n);
  };
  if (ev.simulated) add(simulated_note(ev.root));
  for (const auto& n : C.notes) add(n);
  for (const auto& n : view.notes) add(n);
  if (rt.contract_note) {
    // An expired note is removed on the first evaluation at or after its end time.
    if (now >= rt.contract_note->second)
      rt.contract_note.reset();
    else
      add(rt.contract_note->first);
  }
  for (const auto& n : ev.notes) add(n);

  ++rt.evals;
  rt.last_eval = now;
  // The Runtime and the caller share this one result object.
  rt.last = res;
  return res;
}

}  // namespace qzv::builder
