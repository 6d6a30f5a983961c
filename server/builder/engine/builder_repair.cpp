/*
 * Takes research nodes out of a strategy document and produces the texts that tell the user about
 * it. repair_retired edits a copy in three steps, each seeing the result of the one before, and
 * names the steps that changed something in a list of codes. The edited copy is validated last,
 * and the input comes back instead if the edit made it invalid. repair_notes turns those codes
 * into a new notes text, and repair_event builds a warning record from the strategy's own fields.
 * The helpers read JSON leniently, so a malformed node or link simply fails to match.
 */
#include "builder/engine/builder_repair.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "platform/pyfmt.hpp"

namespace qzv::builder {

namespace {

// Lookups can be chained without checks: a non-object or an absent key gives one shared null. The
// result refers into rec, so rec must outlive it.
const json& fld(const json& rec, std::string_view key) {
  static const json null_json;
  if (!rec.is_object()) return null_json;
  auto it = rec.find(std::string(key));
  return it == rec.end() ? null_json : *it;
}

bool is(const json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

struct End {
  std::string node, port;
};
// A missing or non-text node or port becomes an empty string, so a broken link compares unequal to
// any real id instead of throwing.
End end_of(const json& link, const char* side) {
  const json& e = fld(link, side);
  const json& n = fld(e, "node");
  const json& p = fld(e, "port");
  return {n.is_string() ? n.get<std::string>() : std::string(), p.is_string() ? p.get<std::string>() : std::string()};
}

bool touches(const json& link, std::string_view node) {
  return end_of(link, "from").node == node || end_of(link, "to").node == node;
}

bool is_link(const json& link, std::string_view fn, std::string_view fp, std::string_view tn, std::string_view tp) {
  const End f = end_of(link, "from"), t = end_of(link, "to");
  return f.node == fn && f.port == fp && t.node == tn && t.port == tp;
}

// A digit string plus one.
std::string inc(std::string digits) {
  // Carries from the last digit: "199" becomes "200". When all digits are nines they turn to zeros
  // and a 1 goes in front, so "99" gives "100"; an empty string gives "1".
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// Compares digit strings by value.
bool less_num(const std::string& a, const std::string& b) {
  // Leading zeros go but the last digit stays, so "000" becomes "0". After that the longer string
  // is the larger number, and at equal length text order is number order: "9" is below "10".
  auto strip = [](const std::string& s) {
    size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
  };
  const std::string x = strip(a), y = strip(b);
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// Runs of white space become one blank, as str.split() and " ".join() would.
std::string collapse(const json& v) {
  const std::string raw = _clean_text(v, 1000000, false).text;
  std::string out;
  bool gap = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing blanks vanish: "  a  b " gives "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

json all_rights() {
  return json{{"tv", true}, {"cboe", true}, {"calendar", true}, {"book", true}, {"dom", true}, {"schedule", true}};
}

bool has_errors(const json& strategy, const Engine* eng) {
  // Consent and all rights are granted, so the verdict does not hang on what this user has been
  // given. Problems of a level other than "error" do not count.
  ValidateOptions o;
  o.consent = true;
  o.eng = eng;
  const Validated v = validate_strategy(strategy, all_rights(), o);
  for (const auto& p : v.problems)
    if (is(fld(p, "level"), "error")) return true;
  return false;
}

}  // namespace

// Ids in both lists are taken, but only links sets the highest number. With l3 and l12 in links
// the candidate is l13; if current already holds l13, the answer is lr1.
std::string _next_link_id(const json& links, const json& current) {
  std::set<std::string> used;
  std::string top;
  bool any = false;
  auto collect = [&](const json& ls) {
    if (!ls.is_array()) return;
    for (const auto& l : ls) {
      const json& id = fld(l, "id");
      if (!id.is_string()) continue;
      const std::string& s = id.get_ref<const std::string&>();
      used.insert(s);
      // Told apart by address: ids from current only block a candidate and do not raise the
      // number.
      if (&ls != &links) continue;
      // Accepts an l with 1 to 23 digits. Such numbers can exceed 64 bits, which is why they stay
      // digit strings throughout.
      if (s.size() < 2 || s.size() > 24 || s[0] != 'l') continue;
      if (!std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const std::string n = s.substr(1);
      if (!any || less_num(top, n)) top = n;
      any = true;
    }
  };
  collect(links);
  collect(current);
  const std::string cand = "l" + inc(any ? top : "0");
  if (ID_RE(cand) && !used.count(cand)) return cand;
  std::set<std::string> before;
  for (const auto& l : links)
    if (fld(l, "id").is_string()) before.insert(fld(l, "id").get<std::string>());
  // Ends because the taken ids are finite, so some number is free.
  for (int64_t k = 1;; ++k) {
    std::string id = "lr" + std::to_string(k);
    if (!before.count(id) && !used.count(id)) return id;
  }
}

std::pair<json, std::vector<std::string>> repair_retired(const json& strategy, const Engine* eng) {
  json s = strategy;
  if (!s.is_object() || !fld(s, "nodes").is_array()) return {s, {}};
  // Null or absent links become an empty list. This stays in the returned document even when no
  // code is reported.
  if (fld(s, "links").is_null() && s.contains("links")) s["links"] = json::array();
  if (!s.contains("links")) s["links"] = json::array();
  if (!s["links"].is_array()) return {s, {}};
  // Snapshot for the new link id further down: ids of links removed in between still count as
  // taken.
  const json before = s["links"];
  // Both keys exist by now, so taking these references inserts nothing and they stay valid while
  // the arrays behind them are replaced.
  json& nodes = s["nodes"];
  json& links = s["links"];
  std::vector<std::string> codes;

  // Untick: the research section leaves every custom AI node's data list.
  bool untick = false;
  for (auto& n : nodes) {
    if (!is(fld(n, "type"), "aicustom")) continue;
    json& params = n["params"];
    if (!params.is_object()) continue;
    auto it = params.find("include");
    if (it == params.end() || !it->is_array()) continue;
    json kept = json::array();
    bool had = false;
    for (const auto& x : *it) {
      if (is(x, "research"))
        had = true;
      else
        kept.push_back(x);
    }
    if (had) {
      *it = std::move(kept);
      untick = true;
    }
  }
  // Reported once, however many nodes were changed.
  if (untick) codes.push_back("untick");

  auto id_count = [&](const std::string& id) {
    return std::count_if(nodes.begin(), nodes.end(), [&](const json& n) { return is(fld(n, "id"), id); });
  };

  // Unused: research nodes that feed nothing go, with the links into them.
  std::set<std::string> drop;
  for (const auto& n : nodes) {
    if (!is(fld(n, "type"), "research") || !fld(n, "id").is_string()) continue;
    const std::string id = n["id"].get<std::string>();
    // Links name nodes by id, so with a duplicate id it is unclear which node a link means; such
    // nodes are left alone.
    if (id_count(id) != 1) continue;
    // Judged in one pass on the links as they stand: a research node whose only link leads to
    // another research node counts as feeding something and stays.
    const bool starts = std::any_of(links.begin(), links.end(), [&](const json& l) { return end_of(l, "from").node == id; });
    if (!starts) drop.insert(id);
  }
  // Replaces the whole array, so pointers to nodes taken earlier are invalid after a call.
  auto remove_nodes = [&](const std::set<std::string>& ids) {
    json kept = json::array();
    for (auto& n : nodes)
      if (!(fld(n, "id").is_string() && ids.count(n["id"].get<std::string>()))) kept.push_back(std::move(n));
    nodes = std::move(kept);
  };
  if (!drop.empty()) {
    json kept = json::array();
    for (auto& l : links) {
      const bool gone = drop.count(end_of(l, "from").node) || drop.count(end_of(l, "to").node);
      if (!gone) kept.push_back(std::move(l));
    }
    links = std::move(kept);
    remove_nodes(drop);
    codes.push_back("unused");
  }

  // Example: the old complex example's pattern, rewired as the current one.
  auto one_of = [&](const std::string& id, const char* type) -> json* {
    json* found = nullptr;
    int count = 0;
    for (auto& n : nodes)
      if (is(fld(n, "id"), id)) {
        ++count;
        found = &n;
      }
    // The id must be unique as well as of the right type. The count is tested first because found
    // is null when nothing matched.
    return count == 1 && is(fld(*found, "type"), type) ? found : nullptr;
  };
  json* research = one_of("research", "research");
  json* res_short = one_of("resShort", "enumis");
  json* confirms = one_of("aiConfirms", "or");
  json* agrees = one_of("aiAgrees", "and");
  json* entry = one_of("entry", "and");
  bool pattern = research && res_short && confirms && agrees && entry && is(fld(fld(*res_short, "params"), "value"), "short");
  if (pattern) {
    auto touching = [&](std::string_view node) {
      std::vector<const json*> out;
      for (const auto& l : links)
        if (touches(l, node)) out.push_back(&l);
      return out;
    };
    // Equal size plus each wanted link found exactly once means no extra and no doubled link, so a
    // graph the user has rewired does not match.
    auto exactly = [&](std::string_view node, std::vector<std::array<const char*, 4>> want) {
      auto got = touching(node);
      if (got.size() != want.size()) return false;
      for (const auto& w : want)
        if (std::count_if(got.begin(), got.end(), [&](const json* l) { return is_link(*l, w[0], w[1], w[2], w[3]); }) != 1)
          return false;
      return true;
    };
    pattern = exactly("research", {{"research", "bias", "resShort", "a"}}) &&
              exactly("resShort", {{"research", "bias", "resShort", "a"}, {"resShort", "result", "aiConfirms", "b"}}) &&
              exactly("aiConfirms", {{"resShort", "result", "aiConfirms", "b"},
                                     {"aiAgrees", "result", "aiConfirms", "a"},
                                     {"aiConfirms", "result", "entry", "d"}});
    if (pattern) {
      // The entry node may have other inputs, but its port d must be fed by the one link that is
      // about to be replaced.
      const auto into_d = std::count_if(links.begin(), links.end(), [](const json& l) {
        const End t = end_of(l, "to");
        return t.node == "entry" && t.port == "d";
      });
      pattern = into_d == 1;
    }
  }
  if (pattern) {
    // aiAgrees takes over both values from aiConfirms, or loses a key that aiConfirms lacks. This
    // must precede remove_nodes, which invalidates both pointers.
    for (const char* k : {"x", "y"}) {
      if (confirms->contains(k))
        (*agrees)[k] = (*confirms)[k];
      else
        agrees->erase(k);
    }
    const std::string new_id = _next_link_id(before, links);
    json kept = json::array();
    for (auto& l : links) {
      // Tested before the touches check, which would drop this link too. The replacement keeps its
      // place in the list, and the four links of the pattern shrink to one.
      if (is_link(l, "aiConfirms", "result", "entry", "d")) {
        kept.push_back(json{{"id", new_id},
                            {"from", json{{"node", "aiAgrees"}, {"port", "result"}}},
                            {"to", json{{"node", "entry"}, {"port", "d"}}}});
        continue;
      }
      if (touches(l, "research") || touches(l, "resShort") || touches(l, "aiConfirms")) continue;
      kept.push_back(std::move(l));
    }
    links = std::move(kept);
    remove_nodes({"research", "resShort", "aiConfirms"});
    // Looked up only now, after the array was rebuilt. The text is replaced only if it still
    // equals the old one, so a note the user edited is kept.
    if (json* note = one_of("noteAi", "note")) {
      json& params = (*note)["params"];
      if (params.is_object() && is(fld(params, "text"), OLD_NOTE_AI)) {
        const json cur = example_strategy("complex", nullptr, eng);
        for (const auto& n : fld(cur, "nodes"))
          if (is(fld(n, "id"), "noteAi")) params["text"] = n["params"]["text"];
      }
    }
    codes.push_back("example");
  }

  if (codes.empty()) return {s, {}};
  // Only errors the repair itself brought in undo it; a strategy that was already invalid keeps
  // its repair. Undoing drops every step, and "skipped" replaces the other codes.
  if (has_errors(s, eng) && !has_errors(strategy, eng)) return {strategy, {"skipped"}};
  return {s, codes};
}

// Null means the notes should be left as they are. That covers "skipped" or no codes, a remaining
// research node, and notes that are neither text nor null.
json repair_notes(const json& notes, const std::vector<std::string>& codes, const json& strategy, bool switched_off,
                  const Engine* eng) {
  bool any = false, example = false;
  for (const auto& c : codes) {
    if (c == "untick" || c == "unused" || c == "example") any = true;
    if (c == "example") example = true;
  }
  if (!any) return nullptr;
  if (strategy.is_object())
    for (const auto& n : fld(strategy, "nodes"))
      if (is(fld(n, "type"), "research")) return nullptr;
  if (!notes.is_null() && !notes.is_string()) return nullptr;
  const std::string old = notes.is_string() ? notes.get<std::string>() : std::string();
  const std::string line = example ? (switched_off ? REPAIR_NOTE_EXAMPLE_OFF : REPAIR_NOTE_EXAMPLE) : REPAIR_NOTE_EMPTY;
  // Blank notes are replaced by the line; otherwise it goes below the existing text.
  const std::string out = pyfmt::strip(old).empty() ? line : old + "\n" + line;
  const Engine& e = eng ? *eng : engine();
  int64_t cap = 500;
  if (const json& v = fld(e.limits, "notes_chars"); v.is_number()) cap = v.get<int64_t>();
  // If the joined text exceeds the limit, the line is given up rather than the user's notes being
  // shortened.
  if (_clean_text(json(out), static_cast<size_t>(cap), true).cut) return nullptr;
  return out;
}

json repair_event(const json& strategy, int64_t now) {
  const json& id = fld(strategy, "id");
  std::string name = collapse(fld(strategy, "name"));
  if (name.empty()) name = "Strategy";
  const json& root = fld(strategy, "root");
  const json& tf = fld(strategy, "tf");
  // Text passes as it is, null becomes empty, and anything else is written as JSON, so 5 gives
  // "5".
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : (v.is_null() ? std::string() : v.dump()); };
  std::string raw_title = REPAIR_EVENT_TITLE;
  // The title constant must contain "%s", or replace throws. Only the first one is filled, so a
  // "%s" inside the name stays literal.
  raw_title.replace(raw_title.find("%s"), 2, name);
  std::string title = pyfmt::cp_prefix(collapse(json(raw_title)), 160);
  // The second cut comes after the prefix is added, so the prefix counts towards the 120
  // characters.
  title = pyfmt::cp_prefix(prefixed_title(json(title)), 120);
  json ev = json::object();
  ev["seq"] = 0;
  ev["epoch"] = 0;
  ev["ts"] = now;
  ev["strategyId"] = text(id);
  ev["strategyName"] = pyfmt::cp_prefix(name, 60);
  ev["nodeId"] = "";
  ev["root"] = text(root);
  ev["symbol"] = text(root);
  ev["tf"] = text(tf);
  ev["title"] = title;
  ev["message"] = pyfmt::cp_prefix(collapse(json(REPAIR_NOTE_EXAMPLE_OFF)), 400);
  ev["level"] = "warn";
  ev["kind"] = "warn";
  ev["voice"] = "builder";
  ev["sound"] = false;
  ev["phone"] = false;
  ev["price"] = nullptr;
  ev["system"] = true;
  return ev;
}

}  // namespace qzv::builder
