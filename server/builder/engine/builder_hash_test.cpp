// Graph identity, the examples and the hash text form.
#include <gtest/gtest.h>

#include "builder/engine/builder.hpp"
#include "platform/json_out.hpp"

namespace qzv::builder {
namespace {

// Gives back a copy of the first node with this id, so editing the result leaves the document as
// it was. A missing id yields a null json rather than an error; node_ref is the counterpart for
// edits.
json find_node(const json& s, const std::string& id) {
  for (const auto& n : s["nodes"])
    if (n["id"] == id) return n;
  return nullptr;
}

// Hands out a reference into the document so that assignments through it change the strategy being
// hashed. It throws on an unknown id, because a misspelled one must not pass as an edit that left
// the hash alone.
json& node_ref(json& s, const std::string& id) {
  for (auto& n : s["nodes"])
    if (n["id"] == id) return n;
  throw std::runtime_error("no node " + id);
}

// Pins both the payload text and its digest: when the digest moves, the text comparison shows
// which part of the identity changed. Nodes appear as id, type and parameters, links as source
// node, source port, target node and target port, each list in sorted order.
TEST(GraphHash, SimpleExampleGoldens) {
  json s = example_strategy("simple");
  EXPECT_EQ(graph_payload_text(s),
            R"([1,"NQ","5m",[["alert","alert",{"cooldownSec":120,"mode":"rearm"}],["cross","cross",{"b":0.0,"dir":"any","hystTicks":4}],["price","price",{"field":"last"}],["vwap","vwap",{"bands":1.0,"tf":"","which":"session"}]],[["cross","cross","alert","when"],["price","value","cross","a"],["vwap","vwap","cross","b"]]])");
  EXPECT_EQ(graph_hash(s), "3874266b97133981e0d8");
  Analysis an = _analyze(s);
  json good = good_links(an);
  // The alert's signature text holds its cooldown, its mode and its incoming links, each as own
  // port, source node and source port.
  EXPECT_EQ(alert_sig_text(find_node(s, "alert"), good), R"([120,"rearm",[["when","cross","cross"]]])");
  EXPECT_EQ(_alert_sig(find_node(s, "alert"), good), "9273d236d4328041");

  // The number type is part of the identity. An integer is written as 0 and a float as 0.0, so the
  // text differs and the hash with it.
  node_ref(s, "cross")["params"]["b"] = 0;  // the integer 0, not 0.0
  EXPECT_EQ(graph_hash(s), "a84d20990d6f91842081");

  EXPECT_EQ(graph_hash(json{{"root", "NQ"}, {"tf", "5m"}, {"nodes", json::array()}, {"links", json::array()}}),
            "a82828cb76ef2b170cb4");
  // Missing node and link lists count as empty ones and the root's letter case is levelled, so
  // this shorter document must reach the same digest as the one above.
  EXPECT_EQ(graph_hash(json{{"root", "nq"}, {"tf", "5m"}}), "a82828cb76ef2b170cb4");
}

TEST(GraphHash, ComplexExampleGoldens) {
  json s = example_strategy("complex");
  EXPECT_EQ(s["nodes"].size(), 34u);
  EXPECT_EQ(s["links"].size(), 36u);
  EXPECT_EQ(graph_hash(s), "403c27e512b07bc7e680");
  json payload = json_out::parse(graph_payload_text(s));
  // Five of the 34 nodes are left out of the payload, while the link count stays at 36.
  EXPECT_EQ(payload[3].size(), 29u);
  EXPECT_EQ(payload[4].size(), 36u);
  Analysis an = _analyze(s);
  json good = good_links(an);
  // The incoming links are listed by port name: text, v1, when. A link feeding the alert's text
  // counts towards its signature just like the trigger.
  EXPECT_EQ(alert_sig_text(find_node(s, "alertSetup"), good),
            R"([600,"rearm",[["text","ai","summary"],["v1","profile","vah"],["when","entry","result"]]])");
  EXPECT_EQ(_alert_sig(find_node(s, "alertSetup"), good), "242a308003422bb8");
  EXPECT_EQ(_alert_sig(find_node(s, "alertAi"), good), "6224a1cbb267c6db");
  EXPECT_EQ(_alert_sig(find_node(s, "alertBias"), good), "22c25ac57187825c");
}

TEST(GraphHash, WriterHardPathsThroughValidation) {
  // Picks values whose text form is easy to get wrong: accented and symbol characters, an emoji
  // beyond 16 bits, a line break, and numbers close to where exponent notation starts.
  const char* body =
      R"({"root":"NQ","tf":"5m","nodes":[{"id":"ai","type":"aicustom","params":{"prompt":"Café ☕ 😀\nline2"}},{"id":"n1","type":"number","params":{"value":1e-05}},{"id":"n2","type":"number","params":{"value":1000000000000}},{"id":"n3","type":"number","params":{"value":0.0001}}]})";
  Validated v = validate_strategy(json_out::parse(body));
  EXPECT_EQ(v.problems, json::array());
  // Validation fills in the parameters the body left out and turns the integer 1000000000000 into
  // a float, hence the trailing .0. The emoji becomes a surrogate pair of two escapes, 1e-05 keeps
  // a two-digit exponent and 0.0001 stays in plain notation.
  EXPECT_EQ(graph_payload_text(v.strategy),
            R"([1,"NQ","5m",[["ai","aicustom",{"atTime":"08:00","cooldownMin":15,"effort":"","every":0,"hours":"rth","include":["bars","profile","levels"],"maxAgeMin":60,"model":"","prompt":"Caf\u00e9 \u2615 \ud83d\ude00\nline2","provider":"ollama"}],["n1","number",{"value":1e-05}],["n2","number",{"value":1000000000000.0}],["n3","number",{"value":0.0001}]],[]])");
  EXPECT_EQ(graph_hash(v.strategy), "410e5949914e773f930b");
}

TEST(GraphHash, HashTextStyle) {
  // Keys come out sorted although b was given first. The tab has a short escape; U+007F and U+0001
  // take the four-digit form.
  EXPECT_EQ(json_out::hash_text(json{{"b", 1}, {"a", "\x7f\t\x01"}}), R"({"a":"\u007f\t\u0001","b":1})");
  // JSON has no literal for NaN or infinity, so the hash text writes them as strings.
  EXPECT_EQ(json_out::hash_text(json::array({1e16, 1e-5, 2.0, std::nan(""), -HUGE_VAL})),
            R"([1e+16,1e-05,2.0,"nan","-inf"])");
  // The compact writer keeps U+007F and non-ASCII as they are.
  EXPECT_EQ(json_out::compact(json("\x7f\xc3\xa9")), "\"\x7f\xc3\xa9\"");
}

// Edits that must leave the logic identity alone, and edits that must change it.
TEST(GraphHash, InvarianceTable) {
  const json base = example_strategy("complex");
  // Reference digest of the untouched document; the table below is judged against it.
  const std::string h0 = graph_hash(base);
  using Edit = std::function<void(json&)>;
  // One edit and its expected effect: changes is true when the edit must give a different graph
  // hash. The what text names the row when an expectation fails.
  struct Case {
    const char* what;
    Edit edit;
    bool changes;
  } cases[] = {
      {"move every node", [](json& s) { for (auto& n : s["nodes"]) { n["x"] = 7; n["y"] = -3; } }, false},
      {"rename", [](json& s) { s["name"] = "Other"; }, false},
      {"notes", [](json& s) { s["notes"] = "changed"; }, false},
      {"view and stamps", [](json& s) { s["view"]["zoom"] = 2.0; s["created"] = 5; s["armed"] = true; s["share"] = false; }, false},
      {"alert presentation",
       [](json& s) {
         // These fields affect how an alert is shown or delivered, not when it fires, so changing
         // them together must keep the hash.
         auto& p = node_ref(s, "alertSetup")["params"];
         p["title"] = "T"; p["message"] = "M"; p["level"] = "info"; p["voice"] = "news"; p["sound"] = false;
         p["phone"] = true; p["side"] = "long";
       },
       false},
      {"number label", [](json& s) { node_ref(s, "rsiLevel")["params"]["label"] = "x"; }, false},
      {"and label", [](json& s) { node_ref(s, "setup")["params"]["label"] = "x"; }, false},
      {"note text", [](json& s) { node_ref(s, "noteAi")["params"]["text"] = "x"; }, false},
      {"add a note", [](json& s) { s["nodes"].push_back(json{{"id", "n9"}, {"type", "note"}, {"params", {{"text", "t"}}}}); }, false},
      {"add a wired chart level",
       [](json& s) {
         // Both the added node and the link into it have to stay out of the payload; dropping just
         // the node would leave a link that changes the hash.
         s["nodes"].push_back(json{{"id", "cl"}, {"type", "chartlevel"}, {"params", {{"label", "P"}}}});
         s["links"].push_back(json{{"id", "lc"}, {"from", {{"node", "price"}, {"port", "value"}}}, {"to", {{"node", "cl"}, {"port", "price"}}}});
       },
       false},
      {"node and link order",
       [](json& s) {
         // Passes because the payload is sorted, so the order in which nodes and links are stored
         // has no effect.
         std::reverse(s["nodes"].begin(), s["nodes"].end());
         std::reverse(s["links"].begin(), s["links"].end());
       },
       false},
      {"stray param", [](json& s) { node_ref(s, "price")["params"]["stray"] = 1; }, false},
      {"lower-case root", [](json& s) { s["root"] = "nq"; }, false},
      {"cooldownSec", [](json& s) { node_ref(s, "alertSetup")["params"]["cooldownSec"] = 601; }, true},
      {"mode", [](json& s) { node_ref(s, "alertSetup")["params"]["mode"] = "once"; }, true},
      {"compare op", [](json& s) { node_ref(s, "highVsVah")["params"]["op"] = "gt"; }, true},
      {"link into an alert value slot",
       [](json& s) {
         // Unlike the chart level above, a link into an alert's value slot belongs to the logic,
         // so the hash must move.
         s["links"].push_back(json{{"id", "lx"}, {"from", {{"node", "price"}, {"port", "value"}}}, {"to", {{"node", "alertSetup"}, {"port", "v2"}}}});
       },
       true},
      {"timeframe", [](json& s) { s["tf"] = "1m"; }, true},
      {"int to float", [](json& s) { node_ref(s, "rsi")["params"]["length"] = 14.0; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy; otherwise the first edit that changes the hash would
    // make the later unchanged cases fail.
    json s = base;
    c.edit(s);
    EXPECT_EQ(graph_hash(s) != h0, c.changes) << c.what;
  }
  // Rewiring a value slot changes the alert's signature as well.
  json s = base;
  Analysis a0 = _analyze(s);
  const std::string sig0 = _alert_sig(find_node(s, "alertSetup"), good_links(a0));
  for (auto& l : s["links"])
    if (l["to"]["node"] == "alertSetup" && l["to"]["port"] == "v1") l["from"] = {{"node", "price"}, {"port", "value"}};
  // The good links come from an analysis of the document, so it has to be analysed again after the
  // rewiring.
  Analysis a1 = _analyze(s);
  EXPECT_NE(_alert_sig(find_node(s, "alertSetup"), good_links(a1)), sig0);
}

TEST(GraphHash, NotADocumentHashesLikeAnEmptyOne) {
  const std::string empty = graph_hash(json::object());
  EXPECT_EQ(graph_hash(json::array()), empty);
  EXPECT_EQ(graph_hash("x"), empty);
  EXPECT_EQ(graph_payload_text(json::object()), R"([1,"","",[],[]])");
  // Entries that are not objects are skipped in both lists, which leaves the payload of an empty
  // document.
  EXPECT_EQ(graph_hash(json{{"nodes", json::array({1, "x", nullptr})}, {"links", json::array({2})}}), empty);
}

TEST(Examples, FreshCopiesAndProviders) {
  // The ex- prefix is optional, but by itself it names no example and gives null, as an unknown
  // name does.
  json a = example_strategy("ex-simple");
  json b = example_strategy("simple");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(example_strategy("nope").is_null());
  EXPECT_TRUE(example_strategy("ex-").is_null());
  // Edits the first copy and asks again: the changes must not show up in later calls.
  a["nodes"][0]["params"]["field"] = "bid";
  a["name"] = "mine";
  EXPECT_EQ(example_strategy("simple"), b);

  // The chosen provider is written into the ai node, with model and effort left blank.
  json codex = example_strategy("complex", "codex");
  json ai = find_node(codex, "ai");
  EXPECT_EQ(ai["params"]["provider"], "codex");
  EXPECT_EQ(ai["params"]["model"], "");
  EXPECT_EQ(ai["params"]["effort"], "");
  // An unsupported provider name and a value that is not a string both end at the same fallback
  // instead of failing.
  EXPECT_EQ(find_node(example_strategy("complex", "gemini"), "ai")["params"]["provider"], "claude");
  EXPECT_EQ(find_node(example_strategy("complex", 5), "ai")["params"]["provider"], "claude");

  // Layout and document fields.
  json c = example_strategy("complex");
  EXPECT_EQ(c["id"], "");
  EXPECT_EQ(c["view"]["zoom"], 0.6);
  // Positions are a left margin of 40 plus column times column width: 40 + 232 * 7 = 1664 here,
  // and 40 + 264 * 2 = 568 in the simple example.
  EXPECT_EQ(find_node(c, "alertSetup")["x"], 40 + 232 * 7);
  EXPECT_EQ(find_node(c, "news")["params"]["afterMin"], 5);
  EXPECT_EQ(find_node(example_strategy("simple"), "alert")["x"], 40 + 264 * 2);
  // Link ids count from 1, so index 35 holds l36.
  EXPECT_EQ(c["links"][35]["id"], "l36");
}

TEST(Examples, ValidateCleanlyAndAreFixedPoints) {
  // Grants these data rights, and the schedule consent below, so that validation has no access
  // problem to report for the examples.
  json rights = {{"tv", true}, {"cboe", true}, {"calendar", true}};
  for (const char* id : {"simple", "complex"}) {
    json s = example_strategy(id);
    Validated v = validate_strategy(s, rights, {.consent = json{{"schedule", true}}});
    EXPECT_EQ(v.problems, json::array()) << id;
    // Validation must return the example unchanged. Comparing the hash text first ignores key
    // order, so a failure there means a value differs.
    EXPECT_EQ(json_out::hash_text(v.strategy), json_out::hash_text(s)) << id;
    EXPECT_EQ(v.strategy.dump(), s.dump()) << id;  // key order too
  }
}

}  // namespace
}  // namespace qzv::builder
