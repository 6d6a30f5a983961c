// Paper books: keys, the write protocol, loading untrusted rows, pruning, risk-gate
// rules, the journal, disarm and sweep, the trading week, and the views.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_ai_clock.hpp"
#include "builder/families/builder_flow.hpp"
#include "builder/engine/builder_testfam.hpp"
#include "platform/pyfmt.hpp"
#include "testing/builder_ctx.hpp"

namespace qzv::builder_flow {
namespace {

using builder::testfam::J;
using builder::testfam::link;
using builder::testfam::node;
using builder::testfam::strategy;

// Both ids are "s_" followed by ten characters, and owners are built from them as id, colon, node
// id. Neighbouring ids that are not armed, such as "s_notarmed00", follow the same shape so that
// key checks treat them alike.
const std::string SID = "s_0123456789";
const std::string SID2 = "s_abcdef0123";

// Milliseconds since 1970 in UTC. The tests convert exchange times by hand: add six hours in
// winter (CST), five in summer (CDT).
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  return (builder_ai::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60) * 1000;
}
// Sunday 2026-12-13 18:00 exchange time (CST, UTC-6).
const int64_t SUN18 = utc(2026, 12, 14, 0, 0);
// Monday 00:00 UTC is still Sunday evening at the exchange, one hour after the 17:00 start of the
// trading day. A day computed from the UTC date would therefore give a different window.
const int64_t T = SUN18;

// A complete position of one ES contract. Only "open" gets a fill and a fill time; with another
// state both are null. The fill (5000.25) is one tick above the order price (5000.0), so a test
// can tell which of the two a view reports, and placedTs and fillTs differ for the same reason.
json position(const std::string& state = "open", const std::string& side = "long", json key = nullptr) {
  return json{{"state", state},      {"side", side},      {"mode", "market"}, {"root", "ES"},
              {"symbol", "ES 03-27"}, {"contractMode", "auto"}, {"contract", "ES"}, {"pv", 50.0},
              {"tick", 0.25},        {"placedTs", T - 60000}, {"fillTs", state == "open" ? json(T - 30000) : json(nullptr)},
              {"entry", 5000.0},     {"fill", state == "open" ? json(5000.25) : json(nullptr)},
              {"stop", 4996.0},      {"stop0", 4996.0},   {"t1", 5004.0},     {"t2", 5008.0},
              {"t3", nullptr},       {"t1Hit", false},    {"t2Hit", false},   {"size", 1},
              {"closed", json::array()}, {"riskPct", 0.5}, {"half", false},   {"key", key},
              {"lastTs", T},         {"lastPx", 5001.0},  {"best", 5001.0},   {"exitArm", true}};
}

// A position of an owner, placed through a view as the companion would.
void place(PaperBooks& books, const std::string& key, const std::string& owner, json pos, int64_t now = T) {
  // The lock covers the view, the edit and the mark together, because book() hands out a reference
  // into the shared JSON that another thread could otherwise change or prune meanwhile.
  std::lock_guard<std::recursive_mutex> g(books.lock);
  auto v = books.view(SID);
  v.book(key, now)["positions"][owner] = std::move(pos);
  // The assignment above is a plain JSON write through a reference; mark is the step that flags
  // the key for the next write.
  v.mark(key);
}

// Walks arrays and objects to the leaves. Only floating-point leaves can fail, on NaN or infinity;
// integers, strings, booleans and null pass.
bool all_finite_or_null(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& x : v) if (!all_finite_or_null(x)) return false;
  }
  return true;
}

TEST(FlowBooks, BookKeys) {
  // A named book ignores case, outer blanks and the length of inner blank runs, and does not
  // depend on the strategy id. That is what lets several strategies share it.
  EXPECT_EQ(book_key(SID, "  My   Book "), "n:my book");
  EXPECT_EQ(book_key("", "my book"), "n:my book");
  EXPECT_EQ(book_key(SID, ""), "s:" + SID);
  // A name made only of whitespace, including the control separator \x1c, counts as no name and
  // falls back to the strategy's private book, then to scratch when there is no id either.
  EXPECT_EQ(book_key(SID, " \t\x1c "), "s:" + SID);
  EXPECT_EQ(book_key("", ""), "s:scratch");
  // Full case folding turns the sharp s into "ss", which plain lowercasing would not. The literal
  // is split before "e" because a hex escape would swallow the following hex digit.
  EXPECT_EQ(book_key(SID, "Stra\xC3\x9F" "e"), book_key(SID, "STRASSE"));
  EXPECT_EQ(book_key(SID, "a\x1d\x1f" "b"), "n:a b");
  // Cut to 24 code points before folding; the stored pattern counts code points.
  const std::string long_name = std::string(30, 'X');
  EXPECT_EQ(book_key(SID, long_name), "n:" + std::string(24, 'x'));
  std::string eszett;
  for (int i = 0; i < 24; ++i) eszett += "\xC3\x9F";
  // 24 sharp s fold to 48 code points, plus two for "n:", gives 50. The cut comes before folding,
  // so a legal key may be longer than 24 code points, and the stored-key check has to allow for
  // that.
  EXPECT_EQ(pyfmt::cp_len(book_key(SID, eszett)), 50u);  // folded to 48 code points
  EXPECT_TRUE(stored_key_ok(book_key(SID, eszett)));
  EXPECT_TRUE(stored_key_ok("s:" + SID));
  EXPECT_TRUE(stored_key_ok("n:caf\xC3\xA9"));
  // Refused in turn: a character outside the id alphabet, an empty id, a control character in a
  // name, an unknown prefix, and a name of 73 code points.
  EXPECT_FALSE(stored_key_ok("s:bad-id"));
  EXPECT_FALSE(stored_key_ok("s:"));
  EXPECT_FALSE(stored_key_ok("n:tab\there"));
  EXPECT_FALSE(stored_key_ok("x:desk"));
  EXPECT_FALSE(stored_key_ok("n:" + std::string(73, 'a')));
}

TEST(FlowBooks, ScriptedLifeOfABook) {
  auto books = std::make_shared<PaperBooks>();
  const std::string key = book_key(SID, "");
  const std::string owner = SID + ":pt";
  EXPECT_FALSE(books->dirty());
  place(*books, key, owner, position());
  books->set_account(key, 25000.0, T);
  EXPECT_TRUE(books->dirty());

  // metas copies the changed rows, clears their dirty state and notes in v which version of each
  // book was copied. settle or redirty then reports how the write ended.
  Versions v;
  json rows = books->metas(T, false, &v);
  ASSERT_TRUE(rows.contains("paper:" + key));
  // The index row lists the book keys and is written along with the book itself.
  EXPECT_EQ(rows["paper:index"], J({key}));
  EXPECT_EQ(rows["paper:" + key]["positions"][owner], position());
  EXPECT_FALSE(books->dirty());

  // The write failed: the same rows come again at the next write.
  books->redirty({"paper:" + key, "paper:index"});
  // The later time makes no difference to the content: the rows depend on the books, not on the
  // moment of the copy.
  json again = books->metas(T + 1000);
  EXPECT_EQ(again, rows);

  // A change between the copy and the end of its write: written again.
  v.clear();
  books->metas(T + 2000, true, &v);  // nothing dirty: no rows
  place(*books, key, owner, position());
  rows = books->metas(T + 3000, false, &v);
  EXPECT_TRUE(rows.contains("paper:" + key));
  // Nothing changed since the copy, so the versions still match and the book stays clean.
  books->settle(v);
  EXPECT_FALSE(books->dirty());
  rows = books->metas(T + 4000, false, &v);
  EXPECT_TRUE(rows.empty());
  v.clear();
  place(*books, key, owner, position());
  rows = books->metas(T + 5000, false, &v);
  { std::lock_guard<std::recursive_mutex> g(books->lock); books->_mark(key); }
  // The _mark above came after the copy, so the version in v is out of date. Settling must leave
  // the book dirty, or that later change would never reach storage.
  books->settle(v);
  EXPECT_TRUE(books->dirty());
  EXPECT_TRUE(books->metas(T + 6000).contains("paper:" + key));

  // A watermark alone is written at most once a minute, unless forced.
  { std::lock_guard<std::recursive_mutex> g(books->lock); books->_mark(key, false); }
  // The last write was at T + 6000, one second earlier, so the row is held back. It stays dirty,
  // which keeps the watermark from being lost.
  EXPECT_TRUE(books->metas(T + 7000).empty());
  EXPECT_TRUE(books->dirty());
  EXPECT_TRUE(books->metas(T + 7000, true).contains("paper:" + key));
  { std::lock_guard<std::recursive_mutex> g(books->lock); books->_mark(key, false); }
  // The forced write at T + 7000 restarted the interval. Exactly FLUSH_MS later the row is due, so
  // the boundary itself counts as elapsed.
  EXPECT_TRUE(books->metas(T + 7000 + FLUSH_MS).contains("paper:" + key));

  // Reloaded from the full set of rows: the same answers.
  const std::string shared = book_key(SID, "Desk");
  place(*books, shared, SID + ":pt2", position("pending", "short"));
  // Even a forced call returns only books with something to write. The private book was written
  // just before and is clean, so its row is added by hand from the snapshot to make the set
  // complete.
  json all = books->metas(T + 100000, true);
  all["paper:" + key] = books->snapshot()[key];
  auto loaded = PaperBooks::from_metas(all);
  // Loading must not mark anything, otherwise each start would write back every book it had just
  // read.
  EXPECT_FALSE(loaded->dirty());
  // The summary also accepts a key without a book, here "n:none", and answers it with a label
  // taken from the key.
  EXPECT_EQ(loaded->summary({key, shared, "n:none"}, T), books->summary({key, shared, "n:none"}, T));
  // The root is matched without regard to case or surrounding blanks: "es" here and " ES " below
  // give the same levels.
  const json levels = books->open_levels("es", {SID});
  EXPECT_EQ(loaded->open_levels(" ES ", {SID}), levels);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_TRUE(all_finite_or_null(levels));
  EXPECT_EQ(levels[0]["owner"], SID + ":pt2");  // books in key order: "n:desk" first
  EXPECT_EQ(levels[0]["entry"], 5000.0);         // a working order shows its price
  EXPECT_EQ(levels[0]["since"], T - 60000);
  EXPECT_EQ(levels[1]["entry"], 5000.25);        // an open position its fill
  EXPECT_EQ(levels[1]["since"], T - 30000);
  EXPECT_TRUE(books->open_levels("NQ", {SID}).empty());
  EXPECT_TRUE(books->open_levels("ES", {SID2}).empty());
  const json sum = loaded->summary({key}, T)[key];
  EXPECT_EQ(sum["label"], SID);
  EXPECT_EQ(sum["account"], 25000.0);
  EXPECT_EQ(sum["positions"][0]["fill"], 5000.25);
  EXPECT_EQ(loaded->summary({"n:none"}, T)["n:none"]["label"], "none");

  // A failed delete comes back unless the book exists again.
  EXPECT_TRUE(books->drop_private(SID));
  EXPECT_FALSE(books->drop_private(SID));
  // take_dropped hands the queue to the caller and empties it, so a caller whose delete fails has
  // to return the names with redrop.
  auto dropped = books->take_dropped();
  EXPECT_EQ(dropped, (std::vector<std::string>{"paper:" + key}));
  EXPECT_TRUE(books->take_dropped().empty());
  books->redrop(dropped);
  EXPECT_EQ(books->take_dropped(), dropped);
  books->redrop(dropped);
  // Creating the book again cancels the queued delete. Otherwise the late delete would remove the
  // row of the new book.
  place(*books, key, owner, position());
  EXPECT_TRUE(books->take_dropped().empty());
}

TEST(FlowBooks, LoadingSkipsWhatIsNotUsable) {
  json pos = position();
  // A stored position needs state open or pending, a positive numeric tick and a numeric stop.
  // Each variant breaks one of these, and a:6 below is not an object at all.
  json closed = position("closed"), no_tick = position(), zero_tick = position(), text_stop = position();
  no_tick.erase("tick");
  zero_tick["tick"] = 0;
  text_stop["stop"] = "4996";
  json trades = json::array();
  // 305 usable trades and one stray number. The number is dropped first, then the last 300 are
  // kept, so the oldest survivor is exitTs 5. Cutting first would leave only 299 trades.
  for (int i = 0; i < 305; ++i) trades.push_back(json{{"owner", SID + ":pt"}, {"exitTs", i}});
  trades.push_back(7);
  json keys = json::array();
  // 25 setup keys, 0 to 24, of which the newest 20 stay: 5 to 24.
  for (int i = 0; i < 25; ++i) keys.push_back(i);
  json book = {{"label", std::string(30, 'L')},
               {"account", -5},
               {"positions", {{"a:1", pos}, {"a:2", closed}, {"a:3", no_tick}, {"a:4", zero_tick}, {"a:5", text_stop}, {"a:6", 3}}},
               {"trades", trades},
               {"keys", {{"a:1", keys}, {"a:2", "x"}}},
               {"policy", {{"a:1", {{"maxOpen", true}}}, {"a:2", {{"maxOpen", 0}}}, {"a:3", {{"maxOpen", 2.0}}},
                           {"a:4", {{"maxOpen", 2}, {"extra", 1}}}}},
               {"changedAt", 12.7},
               {"used", "x"}};
  // Only the first row is a book: the others have an unknown prefix, a malformed id, a value that
  // is not an object, or a name that is no book key.
  json rows = {{"paper:n:desk", book}, {"paper:x:desk", book}, {"paper:s:bad-id", book}, {"paper:n:list", json::array()},
               {"paper:index", J({"n:desk"})}, {"other", book}};
  auto b = PaperBooks::from_metas(rows);
  const json snap = b->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  const json& d = snap["n:desk"];
  EXPECT_EQ(d["label"], std::string(24, 'L'));
  // A negative account is read as not set instead of being kept.
  EXPECT_TRUE(d["account"].is_null());
  EXPECT_EQ(d["positions"].size(), 1u);
  EXPECT_EQ(d["positions"]["a:1"], pos);
  EXPECT_EQ(d["trades"].size(), 300u);
  EXPECT_EQ(d["trades"][0]["exitTs"], 5);
  EXPECT_EQ(d["keys"]["a:1"].size(), 20u);
  EXPECT_EQ(d["keys"]["a:1"][0], 5);
  EXPECT_FALSE(d["keys"].contains("a:2"));
  // A limit must be a positive integer: true, 0 and the float 2.0 are refused. From a:4 the known
  // field is kept and "extra" is left out.
  EXPECT_EQ(d["policy"], (json{{"a:4", {{"maxOpen", 2}}}}));
  // A fractional time loses its fraction, while text in a time field becomes 0.
  EXPECT_EQ(d["changedAt"], 12);
  EXPECT_EQ(d["used"], 0);
}

TEST(FlowBooks, DamagedPositionFieldsReadAsMissing) {
  // The fields the loader insists on are intact, so this position is accepted. The damaged ones
  // must be tolerated by each reader instead.
  json bad = position();
  bad["fill"] = "abc";
  bad["size"] = json::array();
  bad["closed"] = 5;
  bad["fillTs"] = "soon";
  bad["t1"] = json::object();
  bad["future"] = {{"kept", true}};  // a key of a later version survives
  // The exit time is good, so the trade is listed under today. Its fill time, percentage and R are
  // unusable; R is a boolean, which must not pass as the number 1.
  json t = {{"owner", SID + ":pt"}, {"fillTs", "x"}, {"exitTs", T}, {"pct", "lots"}, {"R", true}, {"reason", 5}};
  json row = {{"label", ""}, {"positions", {{SID + ":pt", bad}}}, {"trades", J({t})}};
  auto books = PaperBooks::from_metas(json{{"paper:s:" + SID, row}});
  const std::string key = "s:" + SID;
  json sum, levels;
  ASSERT_NO_THROW(sum = books->summary({key}, T));
  ASSERT_NO_THROW(levels = books->open_levels("ES", {SID}));
  const json& p = sum[key]["positions"][0];
  EXPECT_TRUE(p["fill"].is_null());
  EXPECT_TRUE(p["size"].is_null());
  EXPECT_TRUE(p["t1"].is_null());
  EXPECT_EQ(p["stop"], 4996.0);
  EXPECT_EQ(sum[key]["today"][0]["R"], nullptr);
  // Trades are counted by fill time. Neither "x" on the journal row nor "soon" on the open
  // position is a time, so the count is 0, and "lots" adds nothing to the day's percentage.
  EXPECT_EQ(sum[key]["trades"], 0);
  EXPECT_EQ(sum[key]["dayPct"], 0.0);
  ASSERT_EQ(levels.size(), 1u);
  // An open position shows its fill. When that is unreadable the level is null; it does not fall
  // back to the order price of 5000.0, which would pass for a fill.
  EXPECT_TRUE(levels[0]["entry"].is_null());
  EXPECT_TRUE(levels[0]["since"].is_null());
  EXPECT_TRUE(all_finite_or_null(levels));
  {
    std::lock_guard<std::recursive_mutex> g(books->lock);
    EXPECT_NO_THROW(_book_stats(books->snapshot()[key], _day_window(T)));
    // Loaded books are clean, so without this mark metas would return no row to compare.
    books->_mark(key);
  }
  // Written back key for key as it was read.
  const json written = books->metas(T)["paper:" + key];
  EXPECT_EQ(written["positions"][SID + ":pt"], bad);
  // JSON equality treats 1 and 1.0 as equal. Comparing the dumps as well catches a number whose
  // type changed on the way through.
  EXPECT_EQ(written["positions"][SID + ":pt"].dump(), bad.dump());
  // Abandoning it records a trade without breaking on the damaged fields.
  EXPECT_EQ(books->abandon_owner(SID, std::nullopt, T), 1);
  // Index 0 is the damaged trade from the loaded row; the abandoned one is appended after it.
  const json rec = books->snapshot()[key]["trades"][1];
  EXPECT_EQ(rec["reason"], "abandoned");
  EXPECT_TRUE(rec["fill"].is_null());
  EXPECT_TRUE(rec["R"].is_null());
}

TEST(FlowBooks, PruningKeepsBusyBooks) {
  auto books = std::make_shared<PaperBooks>();
  // Held for the whole test, since _book expects it. The mutex is recursive, so snapshot and
  // take_dropped can take it again on this thread.
  std::lock_guard<std::recursive_mutex> g(books->lock);
  // 10 private and 10 shared books, each with its own last use; shared "n:b03" is busy.
  for (int i = 0; i < 10; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "s:s_%02d", i);
    // The second argument is the time of use: private books get 1000 to 1009, shared ones 2000 to
    // 2009. The private ones are all older, so the test shows that kind is considered before age.
    books->_book(buf, 1000 + i);
    std::snprintf(buf, sizeof buf, "n:b%02d", i);
    books->_book(buf, 2000 + i);
  }
  books->_book("n:b03", 0)["positions"]["x:1"] = position("pending");
  // At 2000 this is the oldest shared book. Its position protects it, so the next oldest, "n:b01"
  // at 2001, is the one to go.
  books->_book("n:b00", 0)["positions"]["x:1"] = position("open");
  // The 21st book exceeds the limit of 20 and forces one out.
  books->_book("n:new", 5000);
  json snap = books->snapshot();
  EXPECT_EQ(snap.size(), 20u);
  // The least used idle shared book went, though private ones were used less.
  EXPECT_FALSE(snap.contains("n:b01"));
  EXPECT_TRUE(snap.contains("n:b00"));
  EXPECT_TRUE(snap.contains("s:s_00"));
  // Without an idle shared book, the least used idle private one goes.
  for (const char* k : {"n:b02", "n:b04", "n:b05", "n:b06", "n:b07", "n:b08", "n:b09", "n:new"})
    books->_book(k, 0)["positions"]["x:1"] = position("pending");
  // The 21st book again. Its position is assigned only after _book has returned, yet the newcomer
  // stays and the oldest private book goes.
  books->_book("n:newer", 6000)["positions"]["x:1"] = position("pending");
  snap = books->snapshot();
  EXPECT_EQ(snap.size(), 20u);
  EXPECT_FALSE(snap.contains("s:s_00"));
  EXPECT_TRUE(snap.contains("n:b03"));
  // Pruned books are queued by row name just like deleted ones, so their stored rows are removed
  // too.
  EXPECT_EQ(books->take_dropped(), (std::vector<std::string>{"paper:n:b01", "paper:s:s_00"}));
}

TEST(FlowBooks, MaxOpenOfTheRiskGates) {
  auto books = std::make_shared<PaperBooks>();
  const std::string key = "n:desk";
  {
    std::lock_guard<std::recursive_mutex> g(books->lock);
    auto v = books->view(SID);
    // No gate has published a rule, so there is no limit, which is not the same as a limit of 0.
    EXPECT_EQ(v.max_open(key, T), std::nullopt);
    v.publish(key, SID + ":g2", 2, T);
    v.publish(key, SID2 + ":g1", 1, T + 1000);
    // The strictest fresh rule applies: the smaller of 2 and 1. The 1-gate published 4 seconds
    // earlier and still counts.
    EXPECT_EQ(v.max_open(key, T + 5000), 1);
    v.publish(key, SID + ":g2", 2, T + 12000);  // the 1-gate stopped at T + 1000
    // The 1-gate is now 11 seconds old and no longer fresh. The gate that has just published
    // decides alone, so a stopped gate does not hold the book down for good.
    EXPECT_EQ(v.max_open(key, T + 12000), 2);
  }
  auto reloaded = PaperBooks::from_metas(books->metas(T + 12000, true));
  std::lock_guard<std::recursive_mutex> g(reloaded->lock);
  // Publishing times are not restored from the rows. Until a gate publishes again the stored rules
  // 2 and 1 both count, and the stricter one wins, which errs on the side of fewer positions.
  EXPECT_EQ(reloaded->_max_open(key, T + 13000), 1);  // no gate fresh: every stored rule counts
}

TEST(FlowBooks, JournalKeepsEightDaysAndThreeHundred) {
  // _record works on the bare JSON of a book, so no PaperBooks and no lock are needed here.
  json book = {{"positions", json::object()}, {"trades", json::array()}, {"keys", json::object()}};
  const std::string owner = SID + ":pt";
  for (int i = 0; i < 5; ++i) {
    // Exit times run from 1 ms before the cut (i = 0) to 3 ms after it (i = 4). The one exactly on
    // the cut (i = 1) is kept.
    json old = {{"owner", owner}, {"exitTs", T - PAPER_KEEP_MS - 1 + i}};
    book["trades"].push_back(old);
  }
  json pos = position("open", "long", 7);
  PaperResult r;
  r.tl = 4;
  r.R = 0.5;
  r.pct = 0.25;
  r.exit = 5001.25;
  json rec = _record(book, owner, pos, T, "target", r);
  // Five old trades, less one too old, plus the new one: again 5.
  EXPECT_EQ(book["trades"].size(), 5u);  // only the one older than the cut went
  EXPECT_EQ(book["trades"][0]["exitTs"], T - PAPER_KEEP_MS);
  EXPECT_EQ(rec["reason"], "target");
  EXPECT_EQ(rec["exitAvg"], 5001.25);
  // The result carries no dollar amount, so the field is null and not 0.
  EXPECT_EQ(rec["usd"], nullptr);
  EXPECT_EQ(rec["fill"], 5000.25);
  EXPECT_EQ(book["keys"][owner], J({7.0}));
  // 5 + 320 = 325 trades, from which the oldest 25 must go.
  for (int i = 0; i < 320; ++i) _record(book, owner, pos, T + i, "stop", r);
  EXPECT_EQ(book["trades"].size(), 300u);
  EXPECT_EQ(book["trades"].back()["exitTs"], T + 319);
  EXPECT_EQ(book["keys"][owner].size(), 1u);  // the same setup key once
}

TEST(FlowBooks, DisarmDeleteAndSweep) {
  auto books = std::make_shared<PaperBooks>();
  const std::string priv = book_key(SID, "");
  place(*books, priv, SID + ":pt", position("open", "long", 3));
  {
    std::lock_guard<std::recursive_mutex> g(books->lock);
    // _record journals the trade and its setup key 4 but leaves the open position in place, so the
    // abandon below still finds one. Without a result the trade has no figures.
    _record(books->_book(priv, T), SID + ":pt", position("open", "long", 4), T, "stop", std::nullopt);
    books->_publish(priv, SID + ":rg", 1, T);
  }
  // Disarm: the position is abandoned, the rule goes, the setup keys stay.
  EXPECT_EQ(books->abandon_owner(SID, std::nullopt, T + 1000), 1);
  json b = books->snapshot()[priv];
  EXPECT_TRUE(b["positions"].empty());
  EXPECT_TRUE(b["policy"].empty());
  // Key 4 came from the recorded trade, key 3 from the position abandoned after it; the newest is
  // last.
  EXPECT_EQ(b["keys"][SID + ":pt"], J({4.0, 3.0}));
  EXPECT_EQ(b["trades"].back()["reason"], "abandoned");
  // Re-armed, the keys still block; a delete forgets them.
  EXPECT_EQ(books->abandon_owner(SID, std::nullopt, T + 2000, true), 0);
  EXPECT_FALSE(books->snapshot()[priv]["keys"].contains(SID + ":pt"));

  // Sweep: a strategy whose companion turned short, one not armed, one armed.
  json longer = strategy("A", J({node("pt", "papertrade", {{"side", "short"}})}), json::array(), "ES");
  // The papertrade node names no book itself; the risk gate's "Desk" decides where the strategy
  // books.
  json other = strategy("B", J({node("pt", "papertrade"), node("rg", "riskgate", {{"book", "Desk"}})}), json::array(), "ES");
  const std::string desk = book_key(SID2, "Desk");
  place(*books, priv, SID + ":pt", position());
  place(*books, desk, SID2 + ":pt", position());
  place(*books, desk, "s_notarmed00:pt", position("pending"));
  {
    std::lock_guard<std::recursive_mutex> g(books->lock);
    // Two leftover sets of keys: one of a strategy that is not armed, one of a node that an armed
    // strategy no longer has.
    books->_book(desk, T)["keys"]["s_notarmed00:pt"] = J({1});
    books->_book(desk, T)["keys"][SID2 + ":gone"] = J({2});
    books->_publish(desk, SID2 + ":rg", 2, T);
    books->_publish(desk, SID2 + ":old", 2, T);
  }
  const int64_t n = books->sweep({{SID, longer}, {SID2, other}}, T + 3000);
  EXPECT_EQ(n, 2);  // the side change and the strategy that is not armed
  b = books->snapshot();
  EXPECT_TRUE(b[priv]["positions"].empty());
  EXPECT_EQ(b[priv]["trades"].back()["reason"], "abandoned");
  EXPECT_TRUE(b[desk]["positions"].contains(SID2 + ":pt"));
  EXPECT_FALSE(b[desk]["positions"].contains("s_notarmed00:pt"));
  // The keys of a strategy that is not armed stay, since they must still block after re-arming.
  // Those of a vanished node in an armed strategy go, because no node can use them again.
  EXPECT_TRUE(b[desk]["keys"].contains("s_notarmed00:pt"));
  EXPECT_FALSE(b[desk]["keys"].contains(SID2 + ":gone"));
  // The rule of ":old" is removed, as the strategy has no such gate any more; a leftover rule
  // would go on limiting the shared book.
  EXPECT_EQ(b[desk]["policy"], (json{{SID2 + ":rg", {{"maxOpen", 2}}}}));
  // A companion whose strategy now books elsewhere is abandoned too.
  json moved = strategy("B", J({node("pt", "papertrade"), node("rg", "riskgate", {{"book", "Other"}})}), json::array(), "ES");
  // The position sits in "Desk" but the companion now looks in "Other", so nothing would manage it
  // any longer.
  EXPECT_EQ(books->sweep({{SID2, moved}}, T + 4000), 1);
}

TEST(FlowBooks, TradingDayAndWeek) {
  const DayWindow w = _day_window(SUN18);
  // 17:00 CST is 23:00 UTC on the same date. At 18:00 on Sunday the day and the week have both
  // begun an hour ago.
  EXPECT_EQ(w.day0, utc(2026, 12, 13, 23));  // Sunday 17:00 CT
  EXPECT_EQ(w.day1, utc(2026, 12, 14, 23));
  EXPECT_EQ(w.week0, utc(2026, 12, 13, 23));
  EXPECT_EQ(w.week1, utc(2026, 12, 20, 23));
  const int64_t fri15 = utc(2026, 12, 18, 21);
  EXPECT_TRUE(fri15 >= w.week0 && fri15 < w.week1);
  // Across the spring clock change the week still starts at 17:00 exchange time.
  const DayWindow m = _day_window(utc(2027, 3, 17, 18));  // Wednesday 13:00 CDT
  EXPECT_EQ(m.week0, utc(2027, 3, 14, 22));                // Sunday 17:00 CDT
  // That week has 167 hours: it runs from 17:00 CST (23:00 UTC) to 17:00 CDT (22:00 UTC). Adding
  // seven fixed days to a week start would be an hour off.
  EXPECT_EQ(m.week0 - utc(2027, 3, 7, 23), 7 * 86400000LL - 3600000);

  json book = {{"positions", {{"a:1", position()}}}, {"trades", json::array()}};
  auto trade = [](int64_t fill, int64_t exit, json pct, const char* reason = "target") {
    return json{{"owner", "a:1"}, {"fillTs", fill}, {"exitTs", exit}, {"pct", pct}, {"reason", reason}};
  };
  // Before 17:00, so the trading day is the one that began on Thursday at 17:00.
  const int64_t now = utc(2026, 12, 18, 22);  // Friday 16:00 CT
  const DayWindow f = _day_window(now);
  // The default fill time lies on the Sunday before; moved into this day, the open position counts
  // as one of its trades.
  book["positions"]["a:1"]["fillTs"] = f.day0 + 1;
  book["trades"] = J({trade(utc(2026, 12, 14, 15), utc(2026, 12, 14, 16), 1.5),   // Monday
                      trade(f.day0 + 10, f.day0 + 20, -0.25), trade(f.day0 + 30, f.day0 + 40, nullptr, "abandoned"),
                      trade(utc(2026, 12, 11, 15), utc(2026, 12, 11, 16), 9.0)});  // the week before
  const BookStats s = _book_stats(book, f);
  EXPECT_EQ(s.trades, 3);  // two fills of the day (one abandoned) and the open position
  // The abandoned trade has no percentage and adds nothing, though it does count as a trade.
  EXPECT_EQ(s.dayPct, -0.25);
  // 1.5 - 0.25 = 1.25, with the 9.0 of the week before left out. These values are exact in binary,
  // so comparing for equality is sound.
  EXPECT_EQ(s.weekPct, 1.25);
}

TEST(FlowBooks, StrategyPaperAndCompanionLinks) {
  json s = strategy("S",
                    J({node("p1", "papertrade"), node("rg", "riskgate", {{"book", " My  Desk"}}), node("p2", "papertrade"),
                       node("and", "and"), node("a1", "alert"), node("a2", "alert"), node("a3", "alert")}),
                    J({link("l1", "p1", "order", "a1", "when"), link("l2", "p2", "update", "a1", "when"),
                       link("l3", "p1", "order", "and", "a"), link("l4", "and", "result", "a2", "when"),
                       link("l5", "p1", "closed", "a3", "when")}));
  // Returns the companions and gates in node order, with the one book key that all companions of
  // the strategy share.
  StrategyPaper sp = strategy_paper(SID, s);
  EXPECT_EQ(sp.companion_key, "n:my desk");
  ASSERT_EQ(sp.companions.size(), 2u);
  EXPECT_EQ(sp.companions[1].first, "p2");
  EXPECT_EQ(sp.gates, (std::vector<std::pair<std::string, std::string>>{{"rg", "n:my desk"}}));
  // Both companions feed a1, and the later link, from p2, is kept. a2 is reached only through the
  // "and" node and a3 from the "closed" port, so neither counts as linked to a companion.
  EXPECT_EQ(companion_links(s), (std::map<std::string, std::string>{{"a1", "p2"}}));
  EXPECT_EQ(companion_alerts(s), (std::set<std::string>{"a1"}));
  EXPECT_EQ(strategy_paper(SID, strategy("N", J({node("p1", "papertrade")}), json::array())).companion_key, "s:" + SID);
  // Two gates (which validation refuses): the first in node order decides.
  json two = strategy("T", J({node("p1", "papertrade"), node("g1", "riskgate", {{"book", "A"}}), node("g2", "riskgate", {{"book", "B"}})}),
                      json::array());
  EXPECT_EQ(strategy_paper(SID, two).companion_key, "n:a");
  // A document that is not an object is read as a strategy without nodes and must not throw.
  EXPECT_EQ(strategy_paper("", json("not a strategy")).companion_key, "s:scratch");
}

TEST(FlowBooks, CopySeedAndViews) {
  auto live = std::make_shared<PaperBooks>();
  const std::string desk = "n:desk", priv = book_key(SID, "");
  place(*live, desk, SID2 + ":pt", position());
  live->set_account(desk, 40000.0, T);
  live->set_account(priv, 30000.0, T);
  {
    std::lock_guard<std::recursive_mutex> g(live->lock);
    live->_publish(desk, SID2 + ":rg", 3, T);
  }
  // A copy holds only the named books and is its own.
  auto c = live->copy(std::vector<std::string>{desk});
  EXPECT_EQ(c->snapshot().size(), 1u);
  // Written to the copy only; the check on the live books would fail if the two shared their JSON.
  place(*c, desk, SID + ":pt", position());
  EXPECT_FALSE(live->snapshot()[desk]["positions"].contains(SID + ":pt"));
  {
    std::lock_guard<std::recursive_mutex> g(c->lock);
    EXPECT_EQ(c->_max_open(desk, T + 1000), 3);  // the fresh entries came along
  }

  // Seed: shared books from the live ones with our own entries carried on; the
  // private book only takes the account.
  auto own = std::make_shared<PaperBooks>();
  // A key without a live book is skipped; seeding does not create an empty book for it.
  own->seed(*live, {desk, priv, "n:missing"}, SID);
  place(*own, desk, SID + ":pt", position("pending"));
  {
    std::lock_guard<std::recursive_mutex> g(own->lock);
    _record(own->_book(desk, T), SID + ":pt", position("open", "long", 9), T + 5, "stop", std::nullopt);
  }
  // Changed after the first seed, so the second one has to replace the other strategy's entry
  // while keeping ours.
  place(*live, desk, SID2 + ":pt", position("open", "short"));
  own->seed(*live, {desk, priv}, SID);
  json o = own->snapshot();
  EXPECT_EQ(o[desk]["positions"][SID2 + ":pt"]["side"], "short");
  EXPECT_EQ(o[desk]["positions"][SID + ":pt"]["state"], "pending");
  EXPECT_EQ(o[desk]["keys"][SID + ":pt"], J({9.0}));
  // The single trade is our own, carried over from before the second seed; the live book has none.
  EXPECT_EQ(o[desk]["trades"].size(), 1u);
  EXPECT_EQ(o[desk]["account"], 40000.0);
  EXPECT_EQ(o[priv]["account"], 30000.0);
  EXPECT_TRUE(o[priv]["positions"].empty());
  EXPECT_FALSE(o.contains("n:missing"));
  EXPECT_FALSE(live->snapshot()[desk]["positions"].contains(SID + ":pt"));
  // copy and seed each involve two PaperBooks. The counter must still be 0 after them.
  EXPECT_EQ(PaperBooks::nested_locks(), 0);

  // The evaluation's view: the context's, else the runtime's own scratch books.
  builder::Runtime rt;
  builder::CtxView ctx = qzv::testing::CtxBuilder("ES").view();
  builder::Ev ev;
  ev.rt = &rt;
  ev.ctx = &ctx;
  // Without a paper view in the context the evaluation falls back to books that are not real, and
  // the owner prefix becomes "scratch" in place of a strategy id.
  ViewOf a = _view(ev);
  EXPECT_FALSE(a.real);
  EXPECT_EQ(a.view->mode(), "scratch");
  EXPECT_EQ(a.view->owner("pt"), "scratch:pt");
  // Comparing addresses shows that both calls reach one object. Fresh books on each call would
  // lose a preview's position between two evaluations.
  EXPECT_EQ(&_view(ev).view->books(), &a.view->books());  // kept on the runtime
  ctx.paper = std::make_shared<PaperView>(live->view(SID, "live"));
  ViewOf b = _view(ev);
  EXPECT_TRUE(b.real);
  // The same object and not a copy, so what an evaluation changes lands in the live books.
  EXPECT_EQ(&b.view->books(), live.get());
  EXPECT_EQ(b.view->key("Desk"), "n:desk");
}

// ---------------------------------------------------------------------------

// The operations of thread i on its own book, so that any interleaving ends alike.
void worker_ops(PaperBooks& books, int i, int rounds) {
  // Each thread has its own key and strategy id. Nothing it leaves in its book depends on the
  // other threads, which is what makes the comparison with a sequential run possible.
  const std::string key = "n:desk" + std::to_string(i);
  const std::string sid = "s_thread000" + std::to_string(i);
  for (int j = 0; j < rounds; ++j) {
    books.set_account(key, 1000.0 + j, T + j, "Desk " + std::to_string(i));
    {
      std::lock_guard<std::recursive_mutex> g(books.lock);
      auto v = books.view(sid);
      v.publish(key, v.owner("rg"), 1 + j % 5, T + j);
      // With 60 rounds the last placement is at j = 56 (even, so pending) and the last abandon at
      // j = 55. Every desk therefore ends with one pending position.
      if (j % 7 == 0) v.book(key, T + j)["positions"][v.owner("pt")] = position(j % 2 ? "open" : "pending");
    }
    books.summary({key}, T + j);
    books.open_levels("ES", {sid});
    if (j % 11 == 0) books.abandon_owner(sid, std::string("pt"), T + j);
    Versions v;
    // metas may also pick up books that other threads have dirtied. That is harmless to the
    // result, as only the snapshots are compared and not what is still waiting to be written.
    json rows = books.metas(T + j, j % 3 == 0, &v);
    // Every fifth write is treated as failed and the others as done, so both ends of the write
    // protocol run against concurrent changes.
    if (j % 5 == 0)
      books.redirty({"paper:" + key});
    else
      books.settle(v);
  }
}

TEST(Concurrency, PaperBooksUnderManyThreads) {
  constexpr int ROUNDS = 60;
  auto books = std::make_shared<PaperBooks>();
  auto scratch = std::make_shared<PaperBooks>();
  auto script = std::make_shared<builder::testfam::Script>();
  auto eng = builder::build_engine({builder::testfam::scripted_family(script), flow_family()});
  // No papertrade node and no gate: evaluating this leaves no positions or rules, so the
  // evaluator's book holds nothing but its times of use.
  const json doc = strategy("E", J({node("f", "tflag"), node("l", "latch")}), J({link("1", "f", "flag", "l", "set")}));
  // The counter is shared by all PaperBooks, so the test compares with its value at the start
  // instead of with 0.
  const int64_t before = PaperBooks::nested_locks();

  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run. With the
  // evaluator's book there are five books, too few for pruning to interfere.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { worker_ops(*books, i, ROUNDS); });
  // The service's evaluation: the whole evaluation under the books' lock.
  threads.emplace_back([&] {
    builder::Runtime rt;
    for (int j = 0; j < ROUNDS; ++j) {
      // Taken before the view is made and kept until after mark. The lock is recursive, so calls
      // inside that lock the same books again do not block.
      std::lock_guard<std::recursive_mutex> g(books->lock);
      builder::CtxView ctx = qzv::testing::CtxBuilder("ES").view();
      ctx.paper = std::make_shared<PaperView>(books->view("s_evaluator0", "live"));
      builder::evaluate(doc, ctx, rt, T + j * 1000, nullptr, eng.get());
      auto v = std::dynamic_pointer_cast<PaperView>(ctx.paper);
      (void)v->book("s:s_evaluator0", T + j);
      // Only the watermark moved, so the book is marked without a change of content.
      v->mark("s:s_evaluator0", false);
    }
  });
  // Previews of a strategy that is not armed, seeding from the live books meanwhile.
  threads.emplace_back([&] {
    for (int j = 0; j < ROUNDS; ++j) {
      // Called before this thread takes the scratch lock, so it does not hold that lock while
      // reaching for the live books, which other threads are locking at the same time.
      scratch->seed(*books, {"n:desk0", "n:desk1", "s:s_evaluator0"}, "s_preview000");
      std::lock_guard<std::recursive_mutex> g(scratch->lock);
      (void)scratch->view("s_preview000", "scratch").book("n:desk0", T);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(PaperBooks::nested_locks(), before);

  auto seq = std::make_shared<PaperBooks>();
  for (int i = 0; i < 4; ++i) worker_ops(*seq, i, ROUNDS);
  {
    std::lock_guard<std::recursive_mutex> g(seq->lock);
    // Stands in for the evaluator thread: touching the book at the same times gives the same last
    // use, without running the engine.
    for (int j = 0; j < ROUNDS; ++j) seq->_book("s:s_evaluator0", T + j);
  }
  EXPECT_EQ(books->snapshot(), seq->snapshot());
  // A last seed after everything settled sees the final live books.
  scratch->seed(*books, {"n:desk0", "n:desk1"}, "s_preview000");
  // Only the positions are compared, and each desk still has its pending one, so this is not a
  // comparison of two empty objects.
  EXPECT_EQ(scratch->snapshot()["n:desk1"]["positions"], books->snapshot()["n:desk1"]["positions"]);
}

}  // namespace
}  // namespace qzv::builder_flow
