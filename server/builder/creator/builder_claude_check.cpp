// Judging an AI Creator answer: the strategy normalised, validated with the
// account's rights, dry-run on an empty context and required to have an alert
// that can ring from unlocked nodes. An unknown or retired node type turns the
// answer into a gap at once (the model cannot repair a block that does not exist);
// every other problem goes back to the model in a repair prompt.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "builder/creator/builder_claude.hpp"
#include "builder/creator/builder_claude_internal.hpp"
#include "platform/log.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_claude {

using detail::at;
using detail::str;

namespace {

json error(std::string_view code, std::string message) { return _problem("error", code, std::move(message)); }

// Any step other than "plan" gets the build step's status list, so a misspelt step still yields a
// usable repair text.
std::string wrong_status(std::string_view step) {
  return pyfmt::fill(WRONG_STATUS_TEXT, {STEP_STATUS_TEXT.at(step == "plan" ? "plan" : "build")});
}

// The keys match those of a completed check, so _judge can read stats, problems and unknownTypes
// without a special case. _stats has to run before problems is moved away; with a null strategy it
// counts 0 nodes and 1 error.
json check_failure() {
  json problems = json::array({error("no_json", std::string(NO_JSON_TEXT))});
  json out = json::object();
  out["strategy"] = nullptr;
  out["stats"] = _stats(nullptr, problems);
  out["problems"] = std::move(problems);
  out["errors"] = 1;
  out["unknownTypes"] = json::array();
  return out;
}

// Node id -> (input port -> source nodes) of the strategy's links.
using Feeds = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Keyed by the target node, because alert_reachable walks against the direction of the links. The
// link price.value -> cmp.a becomes feeds["cmp"] = {("a", "price")}; the source's output port is
// not kept. A link with an unreadable end is skipped, and several links into one port all stay.
Feeds feeds_of(const json& strategy) {
  Feeds feeds;
  if (const json& links = at(strategy, "links"); links.is_array())
    for (const auto& l : links) {
      const auto from = _endpoint(at(l, "from"));
      const auto to = _endpoint(at(l, "to"));
      if (from && to) feeds[to->first].emplace_back(to->second, from->first);
    }
  return feeds;
}

}  // namespace

// Tolerates a null strategy or missing arrays, which count as 0; check_failure and _judge rely on
// that.
json _stats(const json& strategy, const json& problems) {
  int64_t nodes = 0, links = 0, alerts = 0, errors = 0, warnings = 0;
  if (const json& ns = at(strategy, "nodes"); ns.is_array()) {
    nodes = static_cast<int64_t>(ns.size());
    for (const auto& n : ns) alerts += at(n, "type") == "alert" ? 1 : 0;
  }
  if (const json& ls = at(strategy, "links"); ls.is_array()) links = static_cast<int64_t>(ls.size());
  // Everything that is not "error" counts as a warning, a problem without a level included. The
  // caller must therefore raise levels before it counts.
  if (problems.is_array())
    for (const auto& p : problems) (at(p, "level") == "error" ? errors : warnings) += 1;
  return json{{"nodes", nodes}, {"links", links}, {"alerts", alerts}, {"errors", errors}, {"warnings", warnings}};
}

// Rights that are not an object mean no restrictions, so the list is empty. A node without a
// string id or type is passed over and so never counts as locked.
std::vector<std::string> _locked_ids(const json& strategy, const json& rights) {
  std::vector<std::string> out;
  if (!rights.is_object()) return out;
  if (const json& nodes = at(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes) {
      const json& type = at(n, "type");
      if (!type.is_string() || !at(n, "id").is_string()) continue;
      if (builder::node_lock(type.get_ref<const std::string&>(), at(n, "params"), &rights, at(strategy, "root")).locked)
        out.push_back(n["id"].get<std::string>());
    }
  return out;
}

// Walks backwards from each alert: the first step takes the sources of its "when" port, later
// steps take the sources of every input. The first node outside the locked set ends the search
// with true; a locked node is passed through to whatever feeds it. An alert with nothing wired to
// "when" starts with an empty list and adds nothing.
bool alert_reachable(const json& strategy, const json& rights) {
  const std::vector<std::string> locked_list = _locked_ids(strategy, rights);
  const std::set<std::string> locked(locked_list.begin(), locked_list.end());
  const Feeds feeds = feeds_of(strategy);
  const json& nodes = at(strategy, "nodes");
  if (!nodes.is_array()) return false;
  for (const auto& n : nodes) {
    if (at(n, "type") != "alert" || !at(n, "id").is_string()) continue;
    std::vector<std::string> todo;
    if (auto it = feeds.find(n["id"].get<std::string>()); it != feeds.end())
      for (const auto& [port, source] : it->second)
        if (port == "when") todo.push_back(source);
    std::set<std::string> seen;
    while (!todo.empty()) {
      const std::string id = std::move(todo.back());
      todo.pop_back();
      // A node reached twice is expanded once. Without this a loop of locked nodes would keep the
      // walk running for ever.
      if (!seen.insert(id).second) continue;
      if (!locked.count(id)) return true;
      if (auto it = feeds.find(id); it != feeds.end())
        for (const auto& [port, source] : it->second) todo.push_back(source);
    }
  }
  return false;
}

// Records what the validation will complain about once the unknown nodes are gone: the ids of the
// links that touched them and, per target node, the labels of the inputs that lost their source.
// For ichi.bull -> alert.when as link l1 that is links = {"l1"} and the label of "when" under
// labels["alert"]. _follow_up matches problems against both.
Dropped _dropped_links(const json& strategy, const std::vector<std::string>& unknown_ids) {
  Dropped out;
  const std::set<std::string> unknown(unknown_ids.begin(), unknown_ids.end());
  // On a duplicate id emplace keeps the type of the first node.
  std::unordered_map<std::string, std::string> type_of;
  if (const json& nodes = at(strategy, "nodes"); nodes.is_array())
    for (const auto& n : nodes)
      if (at(n, "id").is_string()) type_of.emplace(n["id"].get<std::string>(), str(at(n, "type")));
  const json& links = at(strategy, "links");
  if (!links.is_array()) return out;
  for (const auto& l : links) {
    if (!l.is_object()) continue;
    const auto from = _endpoint(at(l, "from"));
    const auto to = _endpoint(at(l, "to"));
    if (!((from && unknown.count(from->first)) || (to && unknown.count(to->first)))) continue;
    out.links.push_back(str(at(l, "id")));
    if (!to) continue;
    auto t = type_of.find(to->first);
    // If the target's own type or port is not known to the engine there is no label to look up,
    // and the link id alone is recorded.
    const builder::TypeIndex* ix = t == type_of.end() ? nullptr : builder::engine().type(t->second);
    if (const json* input = ix ? ix->input(to->second) : nullptr) out.labels[to->first].push_back(str(at(*input, "label")));
  }
  return out;
}

// Tells whether a problem merely repeats that an unknown block was dropped. A bad_link is matched
// by link id, a missing_input by node and then by message text, so this depends on the
// validation's wording: if "wired inputs" or "Input ... of " changes there, the repeats come
// through as errors of their own.
bool _follow_up(const json& problem, const Dropped& dropped) {
  const json& code = at(problem, "code");
  if (code == "bad_link") {
    const json& link = at(problem, "link");
    return link.is_string() &&
           std::find(dropped.links.begin(), dropped.links.end(), link.get<std::string>()) != dropped.links.end();
  }
  if (code != "missing_input" || !at(problem, "node").is_string()) return false;
  auto it = dropped.labels.find(problem["node"].get<std::string>());
  if (it == dropped.labels.end()) return false;
  const std::string message = str(at(problem, "message"));
  // This message names no port, so one dropped link into the node is enough to explain it.
  if (message.find("wired inputs") != std::string::npos) return true;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& label) { return message.rfind("Input " + label + " of ", 0) == 0; });
}

// The order matters: normalise, mark unknown types, validate, filter the problems, dry-run, then
// look for a reachable alert. The later steps work on the validated strategy, and the statistics
// come last so that they count the problems of every step.
json check_strategy(const json& strategy, const json& rights, const CheckOptions& opts) {
  if (!strategy.is_object()) return check_failure();
  NormaliseOptions nopts;
  nopts.root_default = opts.root_default;
  nopts.tf_default = opts.tf_default;
  nopts.share_default = opts.share_default;
  // Points into opts instead of copying, so opts has to outlive the normalisation.
  nopts.keep = opts.keep ? &*opts.keep : nullptr;
  const json norm = normalise_answer(strategy, nopts);

  const builder::Engine& eng = builder::engine();
  json unknown = json::array();
  std::vector<std::string> unknown_ids;
  // A separate copy, because retired types are renamed in it while _dropped_links still needs the
  // types as they stand in norm.
  json to_validate = norm;
  for (auto& n : to_validate["nodes"]) {
    const json& type = at(n, "type");
    if (!type.is_string()) continue;
    // The trimmed name is what gets reported: " Ichimoku " is listed as "Ichimoku". An empty or
    // non-string type is not listed here and is left to the validation.
    const std::string t = pyfmt::strip(type.get_ref<const std::string&>());
    if (t.empty() || live_type(type)) continue;
    unknown.push_back(json{{"node", at(n, "id")}, {"type", t}});
    unknown_ids.push_back(str(at(n, "id")));
    // A retired type is known to the validation: renamed, it is dropped as unknown.
    if (eng.type(type.get_ref<const std::string&>())) n["type"] = type.get<std::string>() + " (retired)";
  }

  builder::ValidateOptions vopts;
  vopts.min_ai_every_min = opts.min_ai_every_min;
  vopts.known_roots = opts.known_roots;
  vopts.canonical_tf = opts.canonical_tf;
  const builder::Validated v = builder::validate_strategy(to_validate, rights.is_object() ? rights : json(nullptr), vopts);

  const Dropped dropped = unknown_ids.empty() ? Dropped{} : _dropped_links(norm, unknown_ids);
  json problems = json::array();
  for (const auto& p : v.problems) {
    json q = p;
    // Raised to errors because _judge accepts a strategy as soon as its error count is 0; as
    // warnings these two would let it pass.
    if (q["code"] == "alert_blocked" || q["code"] == "unknown_param") q["level"] = "error";
    if (!unknown_ids.empty() && _follow_up(q, dropped)) continue;
    problems.push_back(std::move(q));
  }
  // The outcome of the evaluation is discarded; what counts is whether it throws. An exception
  // becomes a problem of the answer and does not leave this method.
  try {
    builder::Runtime rt;
    const json copy = v.strategy;
    builder::evaluate(copy, builder::CtxView{}, rt, opts.now_ms ? *opts.now_ms : _now_ms());
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("dry run failed: {}", e.what());
    problems.push_back(error("dry_run", pyfmt::fill(DRY_RUN_TEXT, {builder::failure_kind(e)})));
  } catch (...) {
    problems.push_back(error("dry_run", pyfmt::fill(DRY_RUN_TEXT, {"unknown"})));
  }
  // Left out when a type is unknown: the links of the dropped node are gone, so an alert it fed
  // would be reported a second time under another code.
  if (unknown_ids.empty() && !alert_reachable(v.strategy, rights))
    problems.push_back(error("no_alert", std::string(NO_ALERT_TEXT)));

  json result = v.strategy;
  result.erase("id");
  result.erase("armed");
  json out = json::object();
  // Has to come before the two moves below, which empty result and problems.
  out["stats"] = _stats(result, problems);
  out["errors"] = out["stats"]["errors"];
  out["strategy"] = std::move(result);
  out["problems"] = std::move(problems);
  out["unknownTypes"] = std::move(unknown);
  return out;
}

// Cuts the reply, not the note, and counts code points so that no character is split. The note
// brings its own leading space, which the outer strip removes when the reply is empty. The
// subtraction is unsigned, so REPLY_CHARS must not be less than the length of the note.
std::string _dropped_reply(std::string_view reply) {
  const size_t room = REPLY_CHARS - pyfmt::cp_len(PARTIAL_DROPPED);
  return pyfmt::strip(pyfmt::rstrip(pyfmt::cp_prefix(reply, room)) + std::string(PARTIAL_DROPPED));
}

// Swaps the message by problem code in a copy; codes without an entry keep their text, and the
// caller's list stays as it was for the model.
json _for_operator(const json& problems) {
  json out = json::array();
  if (!problems.is_array()) return out;
  for (const auto& p : problems) {
    json q = p;
    if (const json& code = at(p, "code"); code.is_string())
      if (auto it = OPERATOR_TEXT.find(code.get<std::string>()); it != OPERATOR_TEXT.end()) q["message"] = it->second;
    out.push_back(std::move(q));
  }
  return out;
}

namespace {

std::vector<std::string> unknown_types(const json& check) {
  std::vector<std::string> out;
  for (const auto& u : check["unknownTypes"]) out.push_back(str(u["type"]));
  return out;
}

}  // namespace

// Ends in one of two ways: final with a status, or not final with the problems a repair needs.
// Every key is set up front, so a caller can read them all whichever branch returns.
json _judge(const json& text, std::string_view step_in, const json& plan, const json& rights,
            const CheckOptions& opts) {
  const std::string step = step_in == "plan" ? "plan" : "build";
  const json parsed = parse_answer(text);
  const std::string answered = parsed["status"].get<std::string>();
  json v = json::object();
  v["final"] = false;
  v["status"] = "";
  v["answered"] = answered;
  v["reply"] = parsed["explanation"];
  v["problems"] = json::array();
  v["stats"] = _stats(nullptr, json::array());
  v["errors"] = 0;
  v["strategy"] = nullptr;
  v["checked"] = nullptr;
  v["plan"] = nullptr;
  v["missing"] = json::array();
  v["partial"] = false;
  v["assumptions"] = clean_assumptions(parsed["assumptions"]);
  v["gap"] = nullptr;
  v["repair_partial"] = false;

  // Leaves final at false, so the answer goes back for another try.
  const auto refuse = [&](std::string_view code, std::string message) {
    v["problems"] = json::array({error(code, std::move(message))});
    v["stats"] = _stats(nullptr, v["problems"]);
    v["errors"] = 1;
    return v;
  };
  // Counts again over the joined list, since the check's own statistics do not include the extra
  // problems. It fills "checked" but not "strategy", which is set once the answer has passed.
  const auto take = [&](const json& check, const json& extra) {
    json problems = check["problems"];
    for (const auto& p : extra) problems.push_back(p);
    v["stats"] = _stats(check["strategy"], problems);
    v["errors"] = v["stats"]["errors"];
    v["problems"] = std::move(problems);
    v["checked"] = check["strategy"];
  };
  // Returns a copy of v, so every other field must be set before the call.
  const auto finish = [&](const char* status) {
    v["final"] = true;
    v["status"] = status;
    return v;
  };

  if (answered.empty()) return refuse("no_json", step == "build" ? std::string(NO_JSON_TEXT) : wrong_status(step));
  const auto& allowed = STEP_STATUSES.at(step);
  if (std::find(allowed.begin(), allowed.end(), answered) == allowed.end())
    return refuse("wrong_status", wrong_status(step));
  if (answered == "refused") return finish("refused");

  if (answered == "plan") {
    PlanParts parts = _plan_parts(parsed["plan"], rights);
    // Tested before the empty plan: one invented block ends the run even when the other blocks are
    // good.
    if (!parts.unknown.empty()) {
      v["missing"] = missing_for(parts.unknown);
      return finish("gap");
    }
    if (parts.plan.is_null() || parts.plan["blocks"].empty())
      return refuse("wrong_status", wrong_status(step) + " " + std::string(PLAN_EMPTY_TEXT));
    // Assumptions and summary must be read before the plan is moved into v.
    v["assumptions"] = parts.plan["assumptions"];
    if (v["reply"].get_ref<const std::string&>().empty()) v["reply"] = parts.plan["summary"];
    v["plan"] = std::move(parts.plan);
    return finish("plan");
  }

  if (answered == "gap") {
    json missing = clean_missing(parsed["missing"]);
    const json partial = step == "build" ? parsed["partial"] : json(nullptr);  // the plan step ignores it
    if (!partial.is_object()) {
      v["missing"] = std::move(missing);
      return finish("gap");
    }
    const json check = check_strategy(partial, rights, opts);
    take(check, json::array());
    // The partial is given up: "strategy" stays null, the reply says so, and the invented types
    // join the missing items.
    if (!check["unknownTypes"].empty()) {
      v["reply"] = _dropped_reply(v["reply"].get<std::string>());
      v["missing"] = _merge_missing(missing, unknown_types(check));
      return finish("gap");
    }
    if (v["errors"] == 0) {
      v["missing"] = std::move(missing);
      v["strategy"] = check["strategy"];
      v["partial"] = true;
      return finish("gap");
    }
    // The gap's missing items and reply are kept aside under "gap", because a repair concerns the
    // partial and would otherwise lose them.
    v["repair_partial"] = true;
    v["gap"] = json{{"missing", std::move(missing)}, {"reply", v["reply"]}};
    return v;
  }

  // A strategy in the build step.
  const json check = check_strategy(parsed["strategy"], rights, opts);
  const bool clean_types = check["unknownTypes"].empty();
  // Compared with the plan only if no type was dropped; otherwise a planned block could also be
  // reported as a deviation on top of the gap.
  const json extra = plan.is_object() && !check["strategy"].is_null() && clean_types
                         ? plan_deviations(plan, check["strategy"])
                         : json::array();
  take(check, extra);
  if (!clean_types) {
    v["missing"] = missing_for(unknown_types(check));
    return finish("gap");
  }
  if (v["errors"] == 0) {
    v["strategy"] = check["strategy"];
    return finish("strategy");
  }
  // Not final: "problems" and "checked" carry what the repair prompt can use, while "strategy"
  // stays null.
  return v;
}

}  // namespace qzv::builder_claude
