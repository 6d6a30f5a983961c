// The repair of strategies that still hold the retired research node.
#include <gtest/gtest.h>

#include <set>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_repair.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "testing/builder_fixtures.hpp"

namespace qzv::builder {
namespace {

using namespace testfam;
using Codes = std::vector<std::string>;

using testing::node_of;
using testing::old_complex;

// The literal hash is checked against both the repaired graph and the built-in complex example, so
// an edit to either one that changes its hash fails here. This ties the repair to the example it
// rewires towards.
TEST(Repair, OldComplexExampleIsRewiredOnce) {
  const json old = old_complex();
  const json copy = old;
  auto [fixed, codes] = repair_retired(old);
  EXPECT_EQ(old, copy);  // the argument is never changed
  EXPECT_EQ(codes, (Codes{"untick", "example"}));
  EXPECT_EQ(fixed["nodes"].size(), 34u);
  EXPECT_EQ(fixed["links"].size(), 36u);
  EXPECT_EQ(graph_hash(fixed), "403c27e512b07bc7e680");
  EXPECT_EQ(graph_hash(example_strategy("complex")), "403c27e512b07bc7e680");
  EXPECT_TRUE(node_of(fixed, "research").is_null());
  EXPECT_TRUE(node_of(fixed, "resShort").is_null());
  EXPECT_TRUE(node_of(fixed, "aiConfirms").is_null());
  EXPECT_EQ(node_of(fixed, "aiAgrees")["x"], 1200);
  EXPECT_EQ(node_of(fixed, "aiAgrees")["y"], 760);
  // The id follows the rule of _next_link_id, one above the highest l<digits> id. Index 27 of 36
  // pins the position as well: the new link sits inside the list and is not appended at its end.
  EXPECT_EQ(fixed["links"][27]["id"], "l40");
  EXPECT_EQ(fixed["links"][27]["from"]["node"], "aiAgrees");
  EXPECT_EQ(fixed["links"][27]["to"], json({{"node", "entry"}, {"port", "d"}}));
  json example = example_strategy("complex");
  EXPECT_EQ(node_of(fixed, "noteAi")["params"]["text"], node_of(example, "noteAi")["params"]["text"]);
  EXPECT_EQ(node_of(fixed, "ai")["params"]["include"], J({"bars", "profile", "levels", "bigtrades"}));
  // Repairing the result again must give no codes and an equal strategy, so a second run over
  // stored data changes nothing.
  auto [again, none] = repair_retired(fixed);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(again, fixed);
}

// One extra character in the AI note marks it as the user's own text. The graph is still rewired
// and the codes stay the same, but the note is kept word for word.
TEST(Repair, ChangedNoteStaysAndUnusedResearchGoes) {
  json old = old_complex();
  node_of(old, "noteAi")["params"]["text"] = std::string(OLD_NOTE_AI) + "!";
  auto [fixed, codes] = repair_retired(old);
  EXPECT_EQ(codes, (Codes{"untick", "example"}));
  EXPECT_EQ(node_of(fixed, "noteAi")["params"]["text"], std::string(OLD_NOTE_AI) + "!");

  // No link touches r here; research is otherwise named only in the include list of ai. That is
  // why the node can go (4 nodes become 3) and why untick is reported before unused.
  json s = strategy("U", J({node("r", "research"), node("n", "number"), node("c", "compare"),
                            node("ai", "aicustom", {{"include", J({"research"})}})}),
                    J({link("l1", "n", "value", "c", "a")}));
  auto [u, uc] = repair_retired(s);
  EXPECT_EQ(uc, (Codes{"untick", "unused"}));
  EXPECT_EQ(u["nodes"].size(), 3u);
  // Taking out the only ticked entry leaves an empty array; the include key itself stays.
  EXPECT_EQ(node_of(u, "ai")["params"]["include"], json::array());
  EXPECT_EQ(repair_notes(nullptr, uc, u, false), json(REPAIR_NOTE_EMPTY));

  // A research node that feeds something stays; the note would not be true then.
  json feeds = strategy("F", J({node("r", "research"), node("e", "enumis", {{"value", "short"}}),
                                node("ai", "aicustom", {{"include", J({"bars", "research"})}})}),
                        J({link("l1", "r", "bias", "e", "a")}));
  // The link from r to e keeps the research node alive, so only the include list changes. The
  // untick code alone adds no line to the notes.
  auto [f, fc] = repair_retired(feeds);
  EXPECT_EQ(fc, Codes{"untick"});
  EXPECT_FALSE(node_of(f, "r").is_null());
  EXPECT_TRUE(repair_notes("", fc, f, false).is_null());

  // A strategy without the retired node comes back equal and with no codes, which is how a caller
  // can tell that there is nothing to store.
  json plain = example_strategy("simple");
  auto [p, pc] = repair_retired(plain);
  EXPECT_TRUE(pc.empty());
  EXPECT_EQ(p, plain);
}

// A 23-digit number does not fit in 64 bits, so the increment has to work on the text. The id lx9
// is ignored because its tail is not all digits. With 23 nines the sum would need 24 digits, so
// the lr form is used, and lr1 being taken leads to lr2. An empty list starts at l1.
TEST(Repair, NewLinkIdOnTheDigitString) {
  json links = J({link("l12345678901234567890123", "a", "x", "b", "y"), link("l7", "a", "x", "b", "y"), link("lx9", "a", "x", "b", "y")});
  EXPECT_EQ(_next_link_id(links, links), "l12345678901234567890124");
  json nines = J({link("l99999999999999999999999", "a", "x", "b", "y"), link("lr1", "a", "x", "b", "y")});
  EXPECT_EQ(_next_link_id(nines, nines), "lr2");  // 24 digits make no valid id
  EXPECT_EQ(_next_link_id(json::array(), json::array()), "l1");
}

TEST(Repair, SkippedWhenTheResultWouldGainAnError) {
  // A family check that wants a research node beside its own: removing the unused
  // one would give the strategy an error it did not have.
  Family f;
  f.name = "fam_repair";
  f.CATALOG_EXTRA = J({_node("xneeds", "logic", "Needs research", "d")});
  f.NODE_FN_EXTRA = {{"xneeds", [](Ev&, const PNode& n, const Inputs&) { return Outs(n).done(); }}};
  // The check looks at the node types counted in the sink. With r present it stays silent; once r
  // is removed it reports an error, and that new error is what makes the repair give up.
  f.VALIDATE_EXTRA = {{"xneeds", [](const json&, const std::set<std::string>&, ProblemSink& sink) {
                         if (!sink.counts.count("research")) sink("error", "bad_value", "research wanted");
                       }}};
  auto eng = build_engine({f});
  const json s = strategy("S", J({node("r", "research"), node("x", "xneeds")}), json::array());
  auto [r, codes] = repair_retired(s, eng.get());
  // Giving up is all or nothing: skipped is the single code and the strategy comes back unchanged.
  EXPECT_EQ(codes, Codes{"skipped"});
  EXPECT_EQ(r, s);
  // Without the check the same strategy is repaired.
  auto [plain, pc] = repair_retired(strategy("S", J({node("r", "research")}), json::array()));
  EXPECT_EQ(pc, Codes{"unused"});
  EXPECT_TRUE(plain["nodes"].empty());
}

TEST(Repair, NotesAndEvent) {
  // With 480 characters of notes the answer is null, so a long text goes without the repair line
  // and is not cut to make room.
  const std::string long_notes(480, 'n');
  EXPECT_TRUE(repair_notes(long_notes, {"example"}, json::object(), false).is_null());
  // Notes of blanks alone count as empty: the blanks are dropped and no line break precedes the
  // text. The last argument picks the wording about switched off Alerts.
  EXPECT_EQ(repair_notes("  ", {"example"}, json::object(), true), json(REPAIR_NOTE_EXAMPLE_OFF));
  EXPECT_EQ(repair_notes("mine", {"example", "untick"}, json::object(), false), json(std::string("mine\n") + REPAIR_NOTE_EXAMPLE));
  EXPECT_TRUE(repair_notes("mine", {"skipped"}, json::object(), false).is_null());
  EXPECT_TRUE(repair_notes(5, {"unused"}, json::object(), false).is_null());
  // Runs of blanks and tabs in the name shrink to one space, in the title and in strategyName
  // alike. A record without a name falls back to 'Strategy'.
  json ev = repair_event({{"id", "s_0123456789"}, {"name", "My   VAH\tplan"}, {"root", "NQ"}, {"tf", "5m"}}, 1766000000000);
  EXPECT_EQ(ev["title"], "Builder: Alerts off for 'My VAH plan'");
  EXPECT_EQ(ev["message"], REPAIR_NOTE_EXAMPLE_OFF);
  EXPECT_EQ(ev["strategyName"], "My VAH plan");
  EXPECT_EQ(ev["strategyId"], "s_0123456789");
  EXPECT_EQ(ev["sound"], false);
  EXPECT_EQ(ev["system"], true);
  EXPECT_EQ(ev["level"], "warn");
  EXPECT_TRUE(ev["price"].is_null());
  EXPECT_EQ(repair_event(json::object(), 0)["title"], "Builder: Alerts off for 'Strategy'");
}

}  // namespace
}  // namespace qzv::builder
