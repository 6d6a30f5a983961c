// The catalog against a table transcribed from the node tables, and the catalog answer.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <set>

#include "builder/engine/builder.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder {
namespace {

// Splits on every separator and keeps empty pieces, so "a^^b" gives "a", "", "b", and an empty
// string gives one empty piece. The row readers in golden() address fields by position, so a
// dropped empty field would shift the ones after it.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

json options_of(const std::string& s) {
  json out = json::array();
  for (const auto& part : split(s, ';')) {
    // Only the first '=' separates value from label, so a label may itself contain '='. Without
    // any '=', eq is npos: substr(0, npos) takes the whole part, and npos + 1 wraps to 0, so the
    // label is the whole part too. "5m" thus gives v "5m" and label "5m".
    auto eq = part.find('=');
    std::string v = part.substr(0, eq), label = part.substr(eq + 1);
    json o = {{"v", v}, {"label", label}};
    // A trailing '!' on the label is table notation, not label text: "x=Old!" becomes v "x", label
    // "Old", retired true. The retired key is added only then, because expect_same also rejects
    // keys that one side lacks.
    if (!label.empty() && label.back() == '!') {
      o["label"] = label.substr(0, label.size() - 1);
      o["retired"] = true;
    }
    out.push_back(o);
  }
  return out;
}

// The golden table as catalog entries (descriptions left out).
json golden() {
  std::ifstream in(QZV_BUILDER_TESTDATA "/catalog_golden.txt");
  // A fatal ASSERT needs a void function, so this one only records the failure. With an unreadable
  // file the loop reads nothing, an empty array comes back, and the size assertion in the calling
  // test stops it.
  EXPECT_TRUE(in.good());
  json out = json::array();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, '^');
    if (f[0] == "T") {
      // A T row opens a new entry with its lists empty; the I, O and P rows below it append to
      // out.back(). The table must therefore give each type's T row before its other rows.
      json e = {{"type", f[1]}, {"cat", f[2]}, {"label", f[3]}, {"inputs", json::array()}, {"outputs", json::array()},
                {"params", json::array()}, {"needs", json::array()}};
      // A "-" stands for a field that is not set. For needs that leaves an empty array, while
      // fmtBy, minWired and retired stay out of the entry altogether, and expect_same tells an
      // absent key from a null one.
      if (f[4] != "-")
        for (const auto& n : split(f[4], ',')) e["needs"].push_back(n);
      if (f[5] != "-") e["fmtBy"] = json_out::parse(f[5]);
      if (f[6] != "-") e["minWired"] = std::stoi(f[6]);
      if (f[7] == "1") e["retired"] = true;
      out.push_back(e);
    } else if (f[0] == "I") {
      // Unlike the optional keys of the other rows, param is present on each input, as null when
      // the table has "-". The catalog entry has to carry the key as well.
      out.back()["inputs"].push_back(
          {{"id", f[1]}, {"label", f[2]}, {"type", f[3]}, {"optional", f[4] == "1"}, {"param", f[5] == "-" ? json() : json(f[5])}});
    } else if (f[0] == "O") {
      json o = {{"id", f[1]}, {"label", f[2]}, {"type", f[3]}, {"fmt", f[4]}};
      if (f[5] == "1") o["event"] = true;
      out.back()["outputs"].push_back(o);
    } else if (f[0] == "P") {
      // The default is parsed as JSON rather than kept as text, so a string default needs its
      // quotes in the table, while numbers and booleans arrive with their own type.
      json p = {{"id", f[1]}, {"label", f[2]}, {"kind", f[3]}, {"default", json_out::parse(f[4])}};
      if (f[5] != "-") p["min"] = json_out::parse(f[5]);
      if (f[6] != "-") p["max"] = json_out::parse(f[6]);
      if (f[7] != "-") p["options"] = options_of(f[7]);
      if (f[8] != "-") p["maxLen"] = std::stoi(f[8]);
      // The pattern is taken as raw text. As '^' separates the fields, it can't appear in a
      // pattern: it would push defaultBy and optionsFrom one place along.
      if (f[9] != "-") p["pattern"] = f[9];
      if (f[10] != "-") p["defaultBy"] = json_out::parse(f[10]);
      if (f[11] != "-") p["optionsFrom"] = f[11];
      out.back()["params"].push_back(p);
    }
  }
  return out;
}

// Field by field, so that a failure names the type and the field.
void expect_same(const json& want, const json& got, const std::string& where) {
  // The table's type decides the branch, and the recursion extends the path, as in
  // "rsi.params[0].default". A fatal assertion here returns from this call only, so the caller
  // goes on with the remaining siblings and one run can report several differences.
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << where;
    for (const auto& [k, v] : want.items()) {
      ASSERT_TRUE(got.contains(k)) << where << "." << k << " missing";
      expect_same(v, got[k], where + "." + k);
    }
    // The loop above finds what the catalog lacks; this one finds what it has in excess. Together
    // they demand equal key sets, which is why the caller erases the keys that the table leaves
    // out.
    for (const auto& [k, v] : got.items())
      if (!want.contains(k)) ADD_FAILURE() << where << "." << k << " not in the table: " << v.dump();
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << where;
    // The sizes have to agree before the loop below indexes got with want's positions.
    ASSERT_EQ(want.size(), got.size()) << where << " " << got.dump();
    for (size_t i = 0; i < want.size(); ++i) expect_same(want[i], got[i], where + "[" + std::to_string(i) + "]");
  } else if (want.is_number() && got.is_number()) {
    // Numbers go through same_value; a number against any other kind falls to the plain comparison
    // below and fails there.
    EXPECT_TRUE(json_out::same_value(want, got)) << where << ": " << want << " vs " << got;
  } else {
    EXPECT_EQ(want, got) << where;
  }
}

TEST(Catalog, MatchesTheTranscribedTable) {
  json want = golden();
  ASSERT_EQ(want.size(), 47u);
  // With a minimum AI interval of 1 the answer's Custom AI adjustments leave the table's values.
  // The built-in types alone: the families' entries are checked beside their modules.
  auto builtin = build_engine();
  // The last argument selects the engine to answer from. Calls without it include the families'
  // entries too: 47 built-in types here, and 63 with the sixteen family types.
  json got = catalog_payload(nullptr, json::array(), json::array(), nullptr, nullptr, 1, builtin.get())["nodes"];
  ASSERT_EQ(got.size(), 47u);
  for (size_t i = 0; i < want.size(); ++i) {
    // A copy, so the fields can be erased and replaced before the comparison. Entries are paired
    // by position, so a catalog in another order fails as well.
    json g = got[i];
    const std::string type = want[i]["type"];
    // The table has no descriptions, so only their presence is checked. The is_string test must
    // come first, since get<std::string> throws on another kind.
    EXPECT_TRUE(g["desc"].is_string() && !g["desc"].get<std::string>().empty()) << type;
    g.erase("desc");
    g.erase("locked");
    g.erase("lockReason");
    if (type == "enumis")  // the families add their choices, checked below
      g["params"][0]["options"] = want[i]["params"][0]["options"];
    if (type == "aicustom")  // the answer's interval additions, checked below
      for (auto& p : g["params"]) {
        if (p["id"] == "every") p.erase("minNonZero");
      }
    expect_same(want[i], g, type);
  }
}

TEST(Catalog, DefaultsKeepTheirKind) {
  // Float params default to floats and int params to integers: the graph hash tells them apart.
  for (const auto& e : engine().catalog)
    for (const auto& p : e["params"]) {
      // The JSON library treats 5 and 5.0 as equal, so comparing values can't reveal a default of
      // the wrong kind. These checks ask for the stored kind instead.
      if (p["kind"] == "float") {
        EXPECT_TRUE(p["default"].is_number_float()) << e["type"] << "." << p["id"];
      }
      if (p["kind"] == "int") {
        EXPECT_TRUE(p["default"].is_number_integer()) << e["type"] << "." << p["id"];
      }
    }
}

TEST(Catalog, AnswerShape) {
  json rights = {{"tv", true}, {"cboe", false}, {"options", true}};
  json answer = catalog_payload(rights, json::array({"5m"}), json::array({{{"root", "NQ"}}}), json{{"schedule", true}},
                                json{{"ollama", true}}, 30);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The order of the keys is part of the check. It relies on json keeping insertion order; a
  // sorted object would start with "categories".
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "categories", "nodes", "enums", "voices", "timeframes", "roots",
                                            "limits", "rights", "consent", "providers", "examples", "placeholders"}));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["categories"].size(), 6u);
  // Comparing the dumped text fixes the key order inside the entry too, not just its values.
  EXPECT_EQ(answer["categories"][2].dump(), R"({"id":"research","label":"AI research results","color":"#b07cff"})");
  EXPECT_EQ(answer["voices"].size(), 9u);
  EXPECT_EQ(answer["limits"]["min_ai_every_min"], 30);
  EXPECT_EQ(answer["limits"]["nodes"], 120);
  EXPECT_EQ(answer["limits"]["max_bars_fastcandle"], 6000);
  // The sum holds only while each family cap has a name of its own: a key shared with another
  // family or the engine would merge in the answer, and the size would fall short.
  size_t family_limits = 0;  // the families' own caps join the engine's 24
  for (const auto& f : production_families()) family_limits += f.LIMITS_EXTRA.size();
  EXPECT_EQ(answer["limits"].size(), 24u + family_limits);
  EXPECT_EQ(answer["rights"], rights);
  EXPECT_EQ(answer["timeframes"], json::array({"5m"}));
  EXPECT_EQ(answer["examples"].dump(),
            R"([{"id":"simple","name":"Price crosses VWAP","desc":"Rings when the last price crosses the session VWAP - four nodes and three links."},{"id":"complex","name":"VAH rejection short, AI-confirmed","desc":"A rejected VAH with momentum, big sells, time and news gates, an Analytics level and a custom AI that confirms - three alerts."}])");
  EXPECT_EQ(answer["placeholders"].size(), 13u);
  EXPECT_EQ(answer["enums"]["regime"], json::array({"positive", "negative"}));

  std::map<std::string, json> by_type;
  for (const auto& n : answer["nodes"]) by_type[n["type"]] = n;
  // The rights above have options on but cboe off, and that is enough to keep gex locked.
  EXPECT_EQ(by_type["gex"]["locked"], true);
  EXPECT_EQ(by_type["gex"]["lockReason"], "Accept the CBOE options notice and switch options on in Settings.");
  EXPECT_EQ(by_type["anlevel"]["locked"], false);
  EXPECT_EQ(by_type["anlevel"]["lockReason"], "");
  EXPECT_EQ(by_type["research"]["lockReason"], RESEARCH_RETIRED_TEXT);

  // The values are expected once each and in byte order, which puts "A" and "B" before the
  // lower-case words.
  json enumis_values = json::array();
  for (const auto& o : by_type["enumis"]["params"][0]["options"]) enumis_values.push_back(o["v"]);
  EXPECT_EQ(enumis_values,
            json::array({"A", "B", "above", "bear", "below", "bull", "data", "down", "europe", "higher", "inside",
                         "late", "long", "lower", "main", "midday", "mixed", "negative", "neutral", "night", "none",
                         "overlapping", "positive", "short", "up"}));

  // The answer works on copies: the catalog is as it was.
  EXPECT_FALSE(engine().catalog[0].contains("locked"));
}

TEST(Catalog, MinimumAiInterval) {
  // Returns the aicustom parameters by id, as copies, since the answer ends with the call. If the
  // type were missing the map would be empty, and the lookups below would yield null and fail
  // their expectations.
  auto ai_params = [](const json& min) {
    json answer = catalog_payload(nullptr, json::array(), json::array(), nullptr, nullptr, min);
    for (const auto& n : answer["nodes"])
      if (n["type"] == "aicustom") {
        std::map<std::string, json> p;
        for (const auto& x : n["params"]) p[x["id"]] = x;
        return p;
      }
    return std::map<std::string, json>{};
  };
  auto p30 = ai_params(30);
  // An interval of 30 lifts the cooldown default from its usual 15 and its minimum to 30. An
  // interval below 15 leaves the default alone, as the later cases show.
  EXPECT_EQ(p30["cooldownMin"]["default"], 30);
  EXPECT_EQ(p30["cooldownMin"]["min"], 30);
  EXPECT_EQ(p30["every"]["minNonZero"], 30);
  auto p0 = ai_params(0);
  // Zero does not carry over as it is: the smallest non-zero value offered is 1.
  EXPECT_EQ(p0["every"]["minNonZero"], 1);
  EXPECT_EQ(p0["cooldownMin"]["default"], 15);
  // A value that is not a number falls back to 5. The cooldown minimum becomes 5, while the
  // default stays 15, already above it.
  auto px = ai_params("x");
  EXPECT_EQ(px["every"]["minNonZero"], 5);
  EXPECT_EQ(px["cooldownMin"]["default"], 15);
  EXPECT_EQ(px["cooldownMin"]["min"], 5);
}

TEST(Catalog, RightsNullLocksConsentTypes) {
  json answer = catalog_payload(nullptr, json::array(), json::array(), nullptr, nullptr, nullptr);
  std::vector<std::string> locked;
  for (const auto& n : answer["nodes"])
    if (n["locked"] == true) locked.push_back(n["type"]);
  // The names come in catalog order. The depth types are not among them: without any rights given
  // they stay unlocked, and it takes an explicit false, as in the WholeCatalog test, to lock them.
  EXPECT_EQ(locked, (std::vector<std::string>{"anlevel", "anctx", "gex", "research"}));
  // Null arguments come out as empty objects, so a reader of the answer finds an object in all
  // three places.
  EXPECT_EQ(answer["rights"], json::object());
  EXPECT_EQ(answer["consent"], json::object());
  EXPECT_EQ(answer["providers"], json::object());
}

TEST(Catalog, VocabularyTables) {
  const Engine& e = engine();
  EXPECT_EQ(e.level_kind.dump(), R"({"info":"ok","warn":"warn","urgent":"err"})");
  EXPECT_EQ(e.voice_ids.dump(),
            R"(["builder","alert","signal","signalTap","bigBuy","bigSell","imbalance","extreme","news"])");
  EXPECT_EQ(e.stat_rows.size(), 21u);
  EXPECT_EQ(e.include_keys.size(), 7u);
  EXPECT_EQ(e.enums.size(), 10u);  // with the families' sets
  EXPECT_EQ(build_engine()->enums.size(), 8u);
  // A second instance is independent of the first.
  auto other = build_engine(production_families());
  // The first check compares contents, the second addresses: entry is a pointer, so equal catalogs
  // must still be held in separate storage, each index pointing at its own.
  EXPECT_EQ(other->catalog, e.catalog);
  EXPECT_NE(other->type("price")->entry, e.type("price")->entry);
}

}  // namespace
}  // namespace qzv::builder

namespace qzv::builder {
namespace {

// The whole catalog after the families registered: the order of the catalog table,
// the enum sets with the families' two, the option list of the Is node, the limits
// with the family caps, and the locks of the depth and heatmap types.
TEST(WholeCatalog, SixtyThreeTypesInTheTableOrder) {
  const std::vector<std::string> order = {
      "price",     "bar",        "vwap",      "profile", "daylevels", "ma",        "rsi",       "macd",
      "bollinger", "atr",        "highlow",   "cvd",     "delta",     "bigtrades", "speed",     "meffort",
      "forecast",  "book",       "stats",     "playbook", "swing",    "fastcandle", "signals",  "pulse",
      "zzleg",     "zztrend",    "zzclimax",  "zzdiv",   "bookscan",  "levelwatch", "footprint", "fpzones",
      "absorb",    "bubbleseq",  "papertrade", "anlevel", "anctx",    "gex",       "news",      "research",
      "aicustom",  "number",     "ticks",     "math",    "compare",   "cross",     "near",      "between",
      "enumis",    "changed",    "and",       "or",      "not",       "hold",      "timewin",   "targetpick",
      "latch",     "sequence",   "select",    "riskgate", "note",     "alert",     "chartlevel"};
  // Guards the list written above, so that a name dropped from it by mistake shows up here and not
  // as a puzzling mismatch below.
  ASSERT_EQ(order.size(), 63u);
  const json answer =
      catalog_payload(json{{"book", false}, {"dom", false}}, json::array(), json::array(), nullptr, nullptr, nullptr);
  std::vector<std::string> got;
  for (const auto& n : answer["nodes"]) got.push_back(n["type"]);
  EXPECT_EQ(got, order);

  std::vector<std::string> sets;
  for (const auto& [k, v] : answer["enums"].items()) sets.push_back(k);
  EXPECT_EQ(sets, (std::vector<std::string>{"bias", "pos", "side", "dir", "mig", "inv", "div", "regime", "qual",
                                            "zzphase"}));
  std::map<std::string, json> by_type;
  for (const auto& n : answer["nodes"]) by_type[n["type"]] = n;
  json values = json::array();
  for (const auto& o : by_type["enumis"]["params"][0]["options"]) values.push_back(o["v"]);
  EXPECT_EQ(values, json::array({"A", "B", "above", "bear", "below", "bull", "data", "down", "europe", "higher",
                                 "inside", "late", "long", "lower", "main", "midday", "mixed", "negative", "neutral",
                                 "night", "none", "overlapping", "positive", "short", "up"}));

  // These 23 names and min_ai_every_min, checked below, make up the 24 that AnswerShape counts for
  // the engine. Only their presence is tested here, not their values.
  const std::vector<std::string> limit_keys = {
      "strategies_per_user", "armed_per_user",        "nodes",
      "links",               "ai_nodes_per_strategy", "alert_nodes_per_strategy",
      "chart_nodes_per_strategy", "scheduled_ai_nodes_per_user", "tfs_per_root",
      "roots_armed",         "prompt_chars",          "name_chars",
      "notes_chars",         "message_chars",         "title_chars",
      "text_param_chars",    "text_placeholder_chars", "events_kept_per_user",
      "ai_runs_kept_per_node", "events_per_minute",   "phone_min_gap_s",
      "max_bars",            "max_bars_fastcandle"};
  const json& limits = answer["limits"];
  for (const auto& k : limit_keys) EXPECT_TRUE(limits.contains(k)) << k;
  EXPECT_EQ(limits["paper_nodes_per_strategy"], 4);
  EXPECT_EQ(limits["risk_nodes_per_strategy"], 1);
  // A null interval gives 5, the same fallback as the text "x" in MinimumAiInterval.
  EXPECT_EQ(limits["min_ai_every_min"], 5);

  // Without depth and heatmap history: the book, the tracker and the two book-reading
  // family types are locked, the last two for the earlier need, book.
  std::vector<std::string> locked;
  // The four excluded types are locked for other reasons, as RightsNullLocksConsentTypes shows,
  // and would hide the effect of the two depth rights.
  for (const auto& n : answer["nodes"])
    if (n["locked"] == true && n["type"] != "research" && n["type"] != "anlevel" && n["type"] != "anctx" &&
        n["type"] != "gex")
      locked.push_back(n["type"]);
  EXPECT_EQ(locked, (std::vector<std::string>{"book", "pulse", "bookscan", "levelwatch"}));
  const json rights = {{"book", false}, {"dom", false}};
  for (const char* t : {"bookscan", "levelwatch"}) {
    // Asks the lock rule directly, because need is checked here and the answer's nodes are tested
    // only for locked and lockReason. Both rights are false, so the result shows which unmet need
    // is reported first.
    const Lock l = node_lock(t, json::object(), &rights);
    EXPECT_TRUE(l.locked) << t;
    EXPECT_EQ(l.need, "book") << t;
    EXPECT_EQ(l.reason, "Needs live depth (Level 2) for this market.") << t;
  }
  EXPECT_EQ(node_lock("pulse", json::object(), &rights).need, "dom");
}

}  // namespace
}  // namespace qzv::builder

namespace qzv::builder {
namespace {

// The sixteen family types as their node tables state them (types, categories,
// labels, needs; every input, output and parameter with the fields the tables give),
// compared field by field with the registered catalog.
TEST(WholeCatalog, FamilyEntriesMatchTheirNodeTables) {
  std::ifstream in(QZV_BUILDER_TESTDATA "/family_golden.json");
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  const json golden = json_out::parse(ss.str());
  ASSERT_EQ(golden.size(), 16u);
  for (const auto& g : golden) {
    const std::string type = g["entry"]["type"];
    const TypeIndex* t = engine().type(type);
    // Needed before the pointer is followed on the next line. Being fatal in the test body, it
    // ends the whole test, so the families after an unknown type go unchecked in that run.
    ASSERT_NE(t, nullptr) << type;
    const json& e = *t->entry;
    for (const char* k : {"cat", "label", "needs"}) EXPECT_EQ(e[k], g["entry"][k]) << type << "." << k;
    for (const char* section : {"inputs", "outputs", "params"}) {
      const json& want = g[section];
      const json& got = e[section];
      ASSERT_EQ(got.size(), want.size()) << type << "." << section;
      for (size_t i = 0; i < want.size(); ++i) {
        // A copy, because the options are rewritten below and the registered catalog must stay as
        // it is.
        json have = got[i];
        // The golden file writes options as pairs, so {"v":"up","label":"Up"} becomes ["up","Up"].
        // Any further key of an option, such as retired, drops out of this comparison.
        if (have.contains("options")) {
          json pairs = json::array();
          for (const auto& o : have["options"]) pairs.push_back(json::array({o["v"], o["label"]}));
          have["options"] = pairs;
        }
        const std::string where = type + "." + section + "." + want[i]["id"].get<std::string>();
        // Walks only the fields the table gives. Unlike expect_same, it lets the catalog carry
        // extra ones, so a new field on a family type passes unless the table names it.
        for (const auto& [k, v] : want[i].items()) {
          ASSERT_TRUE(have.contains(k)) << where << "." << k << " missing";
          if (v.is_number()) {
            EXPECT_TRUE(json_out::same_value(v, have[k])) << where << "." << k << ": " << v << " vs " << have[k];
          } else {
            EXPECT_EQ(v, have[k]) << where << "." << k;
          }
        }
        // Outputs that the table does not mark as events are none.
        if (std::string(section) == "outputs") EXPECT_EQ(have.value("event", false), want[i].value("event", false)) << where;
        // The table must state optional for each input, since it is read without a default,
        // whereas a catalog input without the key counts as required.
        if (std::string(section) == "inputs") EXPECT_EQ(have.value("optional", false), want[i]["optional"].get<bool>()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace qzv::builder
