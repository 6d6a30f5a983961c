// Node locks, the catalog answer, evaluation order, blocked alerts and graph identity.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_internal.hpp"
#include "platform/crypto.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder {

using builder_spec::field;

namespace {

// Needs differ in what a missing right means. For book and dom only an explicit false locks, so
// missing or null is met. For tv and cboe only an explicit true unlocks. research is not met
// whatever the rights say, and a need not named here is met.
bool need_met(const std::string& need, const json& rights) {
  const json& v = field(rights, need.c_str());
  if (need == "book" || need == "dom") return !(v.is_boolean() && !v.get<bool>());
  if (need == "research") return false;
  if (need == "tv" || need == "cboe") return v.is_boolean() && v.get<bool>();
  return true;
}

// Reports one lock only, the first unmet need. Needs are tried in the engine's own order, then
// those the engine does not rank, in the order of the entry. If the engine ranks dom before tv and
// both are unmet, dom is reported even when the entry lists tv first.
Lock lock_of(const json& entry, const json& rights, const Engine& eng) {
  Lock lk;
  const json& needs = entry["needs"];
  std::vector<std::string> order;
  for (const auto& n : eng.need_order)
    if (std::find(needs.begin(), needs.end(), n) != needs.end()) order.push_back(n.get<std::string>());
  for (const auto& n : needs)
    if (std::find(eng.need_order.begin(), eng.need_order.end(), n) == eng.need_order.end())
      order.push_back(n.get<std::string>());
  for (const auto& need : order)
    if (!need_met(need, rights)) {
      lk.locked = true;
      lk.need = need;
      // A need without a text of its own still locks, with an empty reason.
      lk.reason = eng.lock_reasons.value(need, "");
      return lk;
    }
  return lk;
}

// Text of an id, type or port for the hash rows.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return json_out::literal(v);
}

}  // namespace

// Missing rights and an unknown type both give an unlocked result. Null rights thus differ from an
// empty rights object, under which a type that needs tv, cboe or research is locked.
Lock node_lock(std::string_view type, const json& /*params*/, const json* rights, const json& /*market*/,
               const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  if (!rights || !rights->is_object()) return {};
  const TypeIndex* ix = eng.type(type);
  if (!ix) return {};
  return lock_of(*ix->entry, *rights, eng);
}

// Holds only the locked nodes, keyed by the text of their id, so an absent id means not locked.
// Where two nodes share an id, the later locked one replaces the earlier. Input of the wrong shape
// gives an empty object.
json node_locks(const json& strategy, const json& rights, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  json out = json::object();
  if (!strategy.is_object() || !rights.is_object()) return out;
  const json& nodes = field(strategy, "nodes");
  if (!nodes.is_array()) return out;
  for (const auto& n : nodes) {
    const json& type = field(n, "type");
    if (!type.is_string()) continue;
    Lock lk = node_lock(type.get_ref<const std::string&>(), field(n, "params"), &rights, nullptr, &eng);
    if (!lk.locked) continue;
    out[as_text(field(n, "id"))] = json{{"need", lk.need}, {"reason", lk.reason}};
  }
  return out;
}

// Puts together the client's view of the catalog: copies of the engine's tables with this user's
// locks and AI interval worked in. Changes are made on copies, because the engine's tables also
// serve other calls.
json catalog_payload(const json& rights, const json& timeframes, const json& roots, const json& consent,
                     const json& providers, const json& min_ai_every_min, const Engine* eng_in) {
  const Engine& eng = eng_in ? *eng_in : engine();
  const int64_t min_ai = _min_every(min_ai_every_min);
  // Rights that are not an object become an empty one rather than skipping the lock test as
  // node_lock does, so tv, cboe and research types show as locked here.
  const json rights_rec = rights.is_object() ? rights : json::object();
  json out = json::object();
  out["ok"] = true;
  out["version"] = GRAPH_VERSION;
  out["categories"] = eng.categories;
  json nodes = json::array();
  for (const auto& entry : eng.catalog) {
    json e = entry;  // deep copy: the catalog itself never changes
    Lock lk = lock_of(entry, rights_rec, eng);
    e["locked"] = lk.locked;
    e["lockReason"] = lk.reason;
    // The AI interval depends on the caller, so it is written into this type's parameters for each
    // answer. The default of cooldownMin must not fall below its new minimum: with a floor of 15,
    // a default of 5 becomes 15 and a default of 30 stays.
    if (e["type"] == "aicustom") {
      for (auto& p : e["params"]) {
        if (p["id"] == "every") p["minNonZero"] = min_ai;
        if (p["id"] == "cooldownMin") {
          p["min"] = min_ai;
          p["default"] = std::max<int64_t>(p["default"].get<int64_t>(), min_ai);
        }
      }
    }
    nodes.push_back(std::move(e));
  }
  out["nodes"] = std::move(nodes);
  out["enums"] = eng.enums;
  out["voices"] = eng.voices;
  out["timeframes"] = timeframes;
  out["roots"] = roots;
  json limits = eng.limits;
  limits["min_ai_every_min"] = min_ai;
  out["limits"] = std::move(limits);
  out["rights"] = rights_rec;
  out["consent"] = consent.is_object() ? consent : json::object();
  out["providers"] = providers.is_object() ? providers : json::object();
  // Only the id, name and description of an example are sent, not the rest of it.
  json examples = json::array();
  for (const auto& [key, ex] : eng.examples.items())
    examples.push_back(json{{"id", key}, {"name", ex["name"]}, {"desc", ex["desc"]}});
  out["examples"] = std::move(examples);
  out["placeholders"] = eng.placeholders;
  return out;
}

// ---------------------------------------------------------------------------

InputsMap inputs_map(const Analysis& an) {
  InputsMap m;
  // Keeps positions rather than references, since growing the vector may move its elements.
  std::unordered_map<std::string, size_t> at;
  for (const auto& l : an.strategy["links"]) {
    const std::string& id = l["id"].get_ref<const std::string&>();
    auto g = an.good.find(id);
    if (g == an.good.end() || !g->second) continue;
    const std::string dst = l["to"]["node"].get<std::string>();
    auto it = at.find(dst);
    if (it == at.end()) {
      it = at.emplace(dst, m.size()).first;
      m.push_back({dst, {}});
    }
    m[it->second].second.push_back(
        {l["to"]["port"].get<std::string>(), {l["from"]["node"].get<std::string>(), l["from"]["port"].get<std::string>()}});
  }
  return m;
}

// Orders nodes so that each comes after its sources, by repeatedly taking nodes with no unserved
// input. Nodes on a cycle, and those fed by one, never reach zero and are missing from the result,
// so it can be shorter than node_ids. Links to or from ids that are not listed are ignored.
std::vector<std::string> _topo_order(const std::vector<std::string>& node_ids, const InputsMap& inputs) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < node_ids.size(); ++i) index.emplace(node_ids[i], i);
  std::vector<int64_t> indeg(node_ids.size(), 0);
  std::vector<std::vector<size_t>> users(node_ids.size());
  for (const auto& [target, ins] : inputs) {
    auto t = index.find(target);
    if (t == index.end()) continue;
    for (const auto& [in_id, src] : ins) {
      auto s = index.find(src.first);
      if (s == index.end()) continue;
      // Counted once per link, not per source. Two links from the same source add 2 here and two
      // entries in users, so the count still comes down to zero.
      ++indeg[t->second];
      users[s->second].push_back(t->second);
    }
  }
  std::vector<size_t> queue;
  for (size_t i = 0; i < node_ids.size(); ++i)
    if (indeg[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  // The queue grows while it is being read, so it is walked by index; an iterator could be
  // invalidated by push_back.
  for (size_t q = 0; q < queue.size(); ++q) {
    size_t n = queue[q];
    order.push_back(node_ids[n]);
    for (size_t u : users[n])
      if (--indeg[u] == 0) queue.push_back(u);
  }
  return order;
}

namespace {

// Marks for what an output could turn out to be: true, false, unknown, or a known value that is
// not a boolean. They are bits, so one output can carry several: 7 means true, false or unknown. 0
// is used for an input that is absent.
constexpr unsigned T = 1, F = 2, N = 4, K = 8;

// False for 0 and for unknown alone; one other mark is enough to make it true.
bool possibly_known(unsigned s) { return (s & ~N) != 0; }

}  // namespace

// Works out, without market data, which values each output could take, going from sources to
// users. An alert is reported when its condition can never be true and a locked node lies upstream
// of it. Alerts on or behind a cycle are not in the order and get no warning.
void _blocked_alerts(Analysis& an, const std::vector<std::pair<std::string, std::string>>& locked, const Engine& eng) {
  const json& nodes = an.strategy["nodes"];
  std::vector<std::string> ids;
  std::unordered_map<std::string, const json*> by_id;
  for (const auto& n : nodes) {
    ids.push_back(n["id"].get<std::string>());
    // Points into an.strategy, which stays unchanged while this runs; only an.problems grows.
    by_id.emplace(ids.back(), &n);
  }
  const InputsMap inputs = inputs_map(an);
  std::unordered_map<std::string, const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>*> ins_of;
  for (const auto& [t, ins] : inputs) ins_of.emplace(t, &ins);
  const std::vector<std::string> order = _topo_order(ids, inputs);
  std::unordered_map<std::string, size_t> rank;
  for (size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
  std::unordered_set<std::string> is_locked;
  for (const auto& [id, reason] : locked) is_locked.insert(id);

  std::map<std::pair<std::string, std::string>, unsigned> sets;  // (node, output) -> marks
  // An output with no entry, such as one of a node with an unknown type, counts as unknown.
  // Walking in topological order makes sure that sources are filled in before they are read.
  auto source_set = [&](const std::pair<std::string, std::string>& src) {
    auto it = sets.find(src);
    return it == sets.end() ? N : it->second;
  };
  // Where several links enter one input, the first one counts.
  auto wired = [&](const std::string& node, const std::string& input) -> const std::pair<std::string, std::string>* {
    auto it = ins_of.find(node);
    if (it == ins_of.end()) return nullptr;
    for (const auto& [in_id, src] : *it->second)
      if (in_id == input) return &src;
    return nullptr;
  };

  // Finds the locked node to name in the warning. It walks back over all inputs from the start
  // node, which is itself included, and picks the locked node that comes earliest in the
  // evaluation order, so the cause nearest the root is named.
  auto upstream_locked = [&](const std::string& start) -> const json* {
    // Marking nodes as they are pushed keeps shared ancestors from being walked twice and ends the
    // walk if there is a cycle.
    std::unordered_set<std::string> seen{start};
    std::vector<std::string> stack{start};
    std::vector<std::string> found;
    while (!stack.empty()) {
      std::string n = stack.back();
      stack.pop_back();
      if (is_locked.count(n)) found.push_back(n);
      auto it = ins_of.find(n);
      if (it == ins_of.end()) continue;
      for (const auto& [in_id, src] : *it->second)
        if (seen.insert(src.first).second) stack.push_back(src.first);
    }
    if (found.empty()) return nullptr;
    auto key = [&](const std::string& id) {
      auto r = rank.find(id);
      return r == rank.end() ? -1 : static_cast<int64_t>(r->second);
    };
    const std::string* best = &found.front();
    for (const auto& f : found)
      if (key(f) < key(*best)) best = &f;
    return by_id.at(*best);
  };

  for (const auto& id : order) {
    const json& node = *by_id.at(id);
    const std::string& type = node["type"].get_ref<const std::string&>();
    const TypeIndex* ix = eng.type(type);
    if (!ix) continue;
    std::vector<unsigned> present;  // per input: 0 when absent
    std::vector<std::pair<std::string, unsigned>> in_sets;
    for (const auto& [iid, spec] : ix->inputs) {
      unsigned s = 0;
      // A link takes precedence over the parameter behind the input. An unlinked input with such a
      // parameter has a known value, and one without stays 0, which is not the same as unknown.
      if (const auto* src = wired(id, iid))
        s = source_set(*src);
      else if ((*spec)["param"].is_string())
        s = K;
      in_sets.emplace_back(iid, s);
    }
    auto set_of = [&](const char* iid) {
      for (const auto& [k, s] : in_sets)
        if (k == iid) return s;
      return 0u;
    };
    // Unknown is the starting point, so a locked node or one lacking an input needs no further
    // step.
    std::vector<unsigned> outs(ix->outputs.size(), N);
    if (is_locked.count(id)) {
      // every output stays unknown
    } else if (type == "and" || type == "or") {
      // Only inputs that are present take part; an unconnected port neither blocks an 'and' nor
      // feeds an 'or'. With none present the result stays unknown.
      std::vector<unsigned> p;
      for (const char* k : {"a", "b", "c", "d"})
        if (unsigned s = set_of(k)) p.push_back(s);
      unsigned r = N;
      if (!p.empty()) {
        // 'and' can be true only if all inputs can, and false if one can. Take one input marked 7
        // and one from a locked node, marked 4. 'and' gives 6, false or unknown, so it can never
        // be true. 'or' gives 5, since the first input alone can make it true.
        r = 0;
        bool allT = true, anyT = false, allF = true, anyF = false, anyN = false;
        for (unsigned s : p) {
          allT &= (s & T) != 0;
          anyT |= (s & T) != 0;
          allF &= (s & F) != 0;
          anyF |= (s & F) != 0;
          anyN |= (s & N) != 0;
        }
        if (type == "and") {
          if (allT) r |= T;
          if (anyF) r |= F;
        } else {
          if (anyT) r |= T;
          if (allF) r |= F;
        }
        if (anyN) r |= N;
      }
      std::fill(outs.begin(), outs.end(), r);
    } else if (type == "not" || type == "hold") {
      unsigned a = set_of("a");
      if (!a) a = N;
      unsigned r = 0;
      // 'not' swaps true and false. 'hold' can answer false even when its input is true, so a true
      // input yields both marks, while a false input yields only false.
      if (type == "not") {
        if (a & F) r |= T;
        if (a & T) r |= F;
      } else {
        if (a & T) r |= T;
        if (a & (T | F)) r |= F;
      }
      if (a & N) r |= N;
      std::fill(outs.begin(), outs.end(), r);
    } else {
      bool ok = true;
      for (size_t i = 0; i < ix->inputs.size(); ++i) {
        const json& spec = *ix->inputs[i].second;
        // An optional input counts as needed when it has a parameter. Unlinked it is known through
        // that parameter, so it fails only when a link replaces the parameter with a source that
        // is unknown for certain.
        bool needed = !spec["optional"].get<bool>() || spec["param"].is_string();
        if (!needed) continue;
        unsigned s = in_sets[i].second;
        if (!s || !possibly_known(s)) ok = false;
      }
      // No attempt is made to work out other node types: once their inputs can be known, a boolean
      // output may be anything, marked 7, and other outputs known or unknown, marked 12.
      if (ok)
        for (size_t i = 0; i < ix->outputs.size(); ++i)
          outs[i] = (*ix->outputs[i].second)["type"] == "bool" ? (T | F | N) : (K | N);
    }
    for (size_t i = 0; i < ix->outputs.size(); ++i) sets[{id, ix->outputs[i].first}] = outs[i];

    if (type != "alert") continue;
    const auto* when = wired(id, "when");
    // An unlinked condition is not reported here, and neither is one that might still become true.
    if (!when || (source_set(*when) & T)) continue;
    const json* lockedNode = upstream_locked(when->first);
    // Without a lock upstream the alert is held back by something else, and this warning would
    // name the wrong cause.
    if (!lockedNode) continue;
    std::string title = _clean_text(field(node["params"], "title"), 60, false).text;
    if (title.empty()) title = _node_label(node, eng);
    an.problems.push_back(
        _problem("warn", "alert_blocked", blocked_message(title, _node_label(*lockedNode, eng)), id));
  }
}

// ---------------------------------------------------------------------------

json good_links(const Analysis& an) {
  json out = json::array();
  for (const auto& l : an.strategy["links"]) {
    auto g = an.good.find(l["id"].get<std::string>());
    if (g != an.good.end() && g->second) out.push_back(l);
  }
  return out;
}

namespace {

// A field's text for the payload, as `as_text` gives it, without copying a string
// value: the view points into the document, or into `owned` for other values.
std::string_view text_view(const json& v, std::deque<std::string>& owned) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  // A deque does not move its elements when it grows at the end, so views handed out earlier stay
  // valid. A vector would move short strings and leave their views dangling.
  owned.push_back(as_text(v));
  return owned.back();
}

// The members `a` and `b` of a record in one walk over it (null where missing), as
// two calls of `field` would find them: the first member of each name.
std::pair<const json*, const json*> two_fields(const json& rec, std::string_view a, std::string_view b) {
  // Static because its address is returned to the caller.
  static const json NUL = nullptr;
  const json* x = nullptr;
  const json* y = nullptr;
  if (rec.is_object())
    for (const auto& kv : rec.get_ref<const json::object_t&>()) {
      if (!x && kv.first == a) x = &kv.second;
      else if (!y && kv.first == b) y = &kv.second;
      if (x && y) break;
    }
  return {x ? x : &NUL, y ? y : &NUL};
}

}  // namespace

// The text has the form [version, root, tf, nodes, links]. Nodes and links are sorted, so their
// order in the document does not matter. Notes, chart levels and links that touch a chart level
// are left out, so changing those keeps the hash. Of a node only id, type and parameters count.
std::string graph_payload_text(const json& strategy, const Engine* eng_in) {
  // Written row by row instead of building the payload as a JSON tree, over views into
  // the document: the hash runs on every evaluation. The text is exactly hash_text of
  // the five-element payload.
  const Engine& eng = eng_in ? *eng_in : engine();
  // Declared before the containers that hold views into it, so it is destroyed after them.
  std::deque<std::string> owned;
  std::vector<std::pair<std::string_view, std::string>> rows;  // (id, row text)
  std::unordered_set<std::string_view> charts;
  static const json NO_EXCLUDE = json::array();
  const json& nodes = field(strategy, "nodes");
  if (nodes.is_array()) {
    rows.reserve(nodes.size());
    std::vector<const std::pair<const std::string, json>*> kept;
    for (const auto& n : nodes) {
      if (!n.is_object()) continue;
      const auto [typej, idj] = two_fields(n, "type", "id");
      const std::string_view type = text_view(*typej, owned);
      const std::string_view id = text_view(*idj, owned);
      if (type == "note") continue;
      if (type == "chartlevel") {
        charts.insert(id);
        continue;
      }
      const json& params = field(n, "params");
      const TypeIndex* ix = eng.type(type);
      auto ex = eng.hash_exclude.find(type);
      const json& excl = ex == eng.hash_exclude.end() ? NO_EXCLUDE : *ex;
      kept.clear();
      if (params.is_object())
        for (const auto& kv : params.get_ref<const json::object_t&>()) {
          // Parameters that a known type does not define are dropped. For an unknown type there is
          // nothing to compare with, so all its parameters are kept.
          if (ix && !ix->param(kv.first)) continue;
          if (std::any_of(excl.begin(), excl.end(), [&](const json& e) {
                return e.is_string() && e.get_ref<const std::string&>() == kv.first;
              }))
            continue;
          kept.push_back(&kv);
        }
      // Sorting by name makes the text independent of the order of members in the document.
      std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::string row = "[";
      json_out::append_hash_string(row, id);
      row += ',';
      json_out::append_hash_string(row, type);
      row += ",{";
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i) row += ',';
        json_out::append_hash_string(row, kept[i]->first);
        row += ':';
        json_out::append_hash_text(row, kept[i]->second);
      }
      row += "}]";
      rows.emplace_back(id, std::move(row));
    }
  }
  // Stable, so nodes that share an id keep their document order and the text stays the same from
  // run to run.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  using LinkRow = std::array<std::string_view, 4>;
  std::vector<LinkRow> link_rows;
  const json& links = field(strategy, "links");
  if (links.is_array()) {
    link_rows.reserve(links.size());
    for (const auto& l : links) {
      if (!l.is_object()) continue;
      const auto [from, to] = two_fields(l, "from", "to");
      const auto [fn, fp] = two_fields(*from, "node", "port");
      const auto [tn, tp] = two_fields(*to, "node", "port");
      LinkRow r{text_view(*fn, owned), text_view(*fp, owned), text_view(*tn, owned), text_view(*tp, owned)};
      // Relies on the full set of chart ids, so the nodes must be read before the links.
      if (!charts.empty() && (charts.count(r[0]) || charts.count(r[2]))) continue;
      link_rows.push_back(r);
    }
  }
  // Compares all four fields, so rows that tie are identical and no stable sort is needed.
  // Repeated links are kept and do change the text.
  std::sort(link_rows.begin(), link_rows.end());
  const json& root = field(strategy, "root");
  const json& tf = field(strategy, "tf");
  size_t size = 64;
  for (const auto& r : rows) size += r.second.size() + 1;
  // Allows 16 characters per link beyond the names: eight quotes, three commas, two brackets and a
  // separator make 14. It is only a reservation, and escaped characters may still make the string
  // grow.
  for (const auto& l : link_rows) size += l[0].size() + l[1].size() + l[2].size() + l[3].size() + 16;
  std::string out;
  out.reserve(size);
  out += "[" + std::to_string(GRAPH_VERSION) + ",";
  // The root is put in upper case, so 'nq' and 'NQ' give the same hash. A missing root becomes an
  // empty string, not the 'None' that as_text would give. The timeframe treats null the same way
  // but keeps its case.
  json_out::append_hash_string(out, root.is_null() ? std::string() : pyfmt::upper_ascii(as_text(root)));
  out += ',';
  json_out::append_hash_string(out, tf.is_null() ? std::string_view() : text_view(tf, owned));
  out += ",[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i].second;
  }
  out += "],[";
  for (size_t i = 0; i < link_rows.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (size_t k = 0; k < 4; ++k) {
      if (k) out += ',';
      json_out::append_hash_string(out, link_rows[i][k]);
    }
    out += ']';
  }
  out += "]]";
  return out;
}

// Keeps the first 20 of 64 hex digits, which is 80 bits. Since the engine decides which parameters
// count, hashes are comparable only between engines that agree on that.
std::string graph_hash(const json& strategy, const Engine* eng) {
  return crypto::sha256_hex(graph_payload_text(strategy, eng)).substr(0, 20);
}

// Covers the cooldown, the mode and the links that enter the alert, so a new title leaves it
// unchanged. It looks one step back only: changing a parameter of a source node does not alter it,
// but linking another node or port does.
std::string alert_sig_text(const json& alert_node, const json& good) {
  const json& params = field(alert_node, "params");
  const std::string id = as_text(field(alert_node, "id"));
  std::vector<std::array<std::string, 3>> rows;
  if (good.is_array())
    for (const auto& l : good) {
      const json& to = field(l, "to");
      if (as_text(field(to, "node")) != id) continue;
      const json& from = field(l, "from");
      rows.push_back({as_text(field(to, "port")), as_text(field(from, "node")), as_text(field(from, "port"))});
    }
  // Sorted by input port, then source, so the order of links in the document has no effect.
  std::sort(rows.begin(), rows.end());
  json list = json::array();
  for (const auto& r : rows) list.push_back(json::array({r[0], r[1], r[2]}));
  // A parameter that is missing and one set to null both enter as null and give the same text.
  json payload = json::array({field(params, "cooldownSec"), field(params, "mode"), std::move(list)});
  return json_out::hash_text(payload);
}

// Keeps the first 16 of SHA-1's 40 hex digits, which is 64 bits.
std::string _alert_sig(const json& alert_node, const json& good) {
  return crypto::hex(crypto::sha1(alert_sig_text(alert_node, good))).substr(0, 16);
}

}  // namespace qzv::builder
