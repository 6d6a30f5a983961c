// Hub wire records: heads, the cursor, push entries, bundles cut by exact encoded
// size, pulls by gid with re-asking, the end of "uncertain" and hub ids.
#include <gtest/gtest.h>

#include "core/sync_wire.hpp"
#include "sync/builder_sync.hpp"

namespace qzv::builder_sync {
namespace {

// Exercises the wire helpers against literal JSON, exact byte counts and an in-memory hub. The
// size tests derive their limits from frame_size and build entries of a chosen length with
// entry_of_size, so a bundle can be made to fit or to miss by a single byte. FakePull stands in
// for the fetch function and records each request, which lets the pull tests check what was asked
// as well as what came back. The invalid helper turns an expected std::invalid_argument into its
// text; other exceptions escape and fail the test.
std::string invalid(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Wire, CursorAfterAPage) {
  struct Case {
    const char* what;
    json answer;
    int64_t before;
    int64_t want;
  };
  // The refused answers start from 10 and want 10, so an unchanged cursor is the sign of refusal;
  // the last row shows that a negative cursor is raised even when the answer is unusable.
  const Case cases[] = {
      {"last page, no items", json::parse(R"({"items":[],"seq":50})"), 10, 50},
      {"last page", json::parse(R"({"items":[{"seq":12}],"more":false,"seq":50})"), 10, 50},
      {"cut page: the last item's seq", json::parse(R"({"items":[{"seq":30},{"seq":40}],"more":true,"seq":99})"), 10, 40},
      {"cut page without items", json::parse(R"({"items":[],"more":true,"seq":99})"), 10, 10},
      {"last item without integer seq", json::parse(R"({"items":[{"seq":30},{"seq":"41"}],"more":true,"seq":99})"), 10, 10},
      {"boolean seq", json::parse(R"({"seq":true})"), 10, 10},
      {"float seq", json::parse(R"({"seq":20.0})"), 10, 10},
      {"negative seq", json::parse(R"({"seq":-1})"), 10, 10},
      {"no seq", json::parse(R"({"items":[]})"), 10, 10},
      {"not an object", json::array(), 10, 10},
      {"cursor raised to 0", json("x"), -5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(next_cursor(c.answer, c.before), c.want) << c.what;
}

const json ENVELOPE = json::parse(R"({"user":"anna","hwid":"0123456789abcdef","key":"k3y","ver":"1.0.0"})");

// Measures the same thing as push_bundles does for its frame: the envelope with an empty items
// array. For this envelope that is 78 bytes.
size_t frame_size() {
  json f = ENVELOPE;
  f["items"] = json::array();
  return sync_wire::wire_bytes(f).size();
}

// An entry whose encoded size is exactly n bytes (n at least the empty entry's size).
json entry_of_size(size_t n, const std::string& gid = "s_00000000aa") {
  json e = json{{"gid", gid}, {"op", "put"}, {"body", ""}};
  const size_t empty = sync_wire::wire_bytes(e).size();
  // The letter a needs no escape and takes one byte, so each one adds exactly one. With the
  // default gid the empty entry has 43 bytes, so n = 60 gives 17 letters. An n below the empty
  // size would wrap around in the unsigned subtraction.
  e["body"] = std::string(n - empty, 'a');
  EXPECT_EQ(sync_wire::wire_bytes(e).size(), n);
  return e;
}

// Counts entries per bundle, not bytes, and thereby also shows the order of the bundles.
std::vector<size_t> sizes(const Bundles& b) {
  std::vector<size_t> out;
  for (const auto& bundle : b.bundles) out.push_back(bundle.size());
  return out;
}

// Encodes the whole request afresh, independent of the running sum in push_bundles, so a
// miscounted comma or bracket would show.
size_t request_size(const std::vector<json>& bundle) {
  json r = ENVELOPE;
  r["items"] = json::array();
  for (const auto& e : bundle) r["items"].push_back(e);
  return sync_wire::wire_bytes(r).size();
}

TEST(Wire, BundlesByCount) {
  std::vector<json> entries;
  // At 60 bytes each, twenty entries stay far below the byte limit, so only the item count cuts
  // here.
  for (int i = 0; i < 45; ++i) entries.push_back(entry_of_size(60));
  const Bundles b = push_bundles(entries, ENVELOPE);
  EXPECT_EQ(sizes(b), (std::vector<size_t>{20, 20, 5}));
  EXPECT_TRUE(b.too_big.empty());
  // A limit of 7 gives six full bundles, 42 entries, and a rest of 3.
  EXPECT_EQ(sizes(push_bundles(entries, ENVELOPE, 7)), (std::vector<size_t>{7, 7, 7, 7, 7, 7, 3}));
}

TEST(Wire, BundlesByExactEncodedSize) {
  const size_t frame = frame_size();
  // Frame plus entry equals the limit exactly and must still pass, since the limit itself is
  // allowed; the next entry is one byte longer and must not.
  const json exact = entry_of_size(PUSH_REQUEST_MAX - frame, "s_00000000bb");
  const json over = entry_of_size(PUSH_REQUEST_MAX - frame + 1, "s_00000000cc");
  const json small1 = entry_of_size(100, "s_0000000001"), small2 = entry_of_size(100, "s_0000000002");

  Bundles alone = push_bundles({exact}, ENVELOPE);
  ASSERT_EQ(sizes(alone), (std::vector<size_t>{1}));
  EXPECT_EQ(request_size(alone.bundles[0]), PUSH_REQUEST_MAX);

  // The oversized entry stands between two small ones to show that it neither splits their bundle
  // nor disturbs their order.
  Bundles skipped = push_bundles({small1, over, small2}, ENVELOPE);
  ASSERT_EQ(sizes(skipped), (std::vector<size_t>{2}));
  EXPECT_EQ(skipped.bundles[0][0]["gid"], "s_0000000001");
  EXPECT_EQ(skipped.bundles[0][1]["gid"], "s_0000000002");
  ASSERT_EQ(skipped.too_big.size(), 1u);
  EXPECT_EQ(skipped.too_big[0]["gid"], "s_00000000cc");

  // Two entries fill a request to the byte (frame, both, one comma) or miss by one.
  const size_t half = 500;
  // With the 78-byte frame this is 78 + 500 + 1 + 500 = 1079 bytes.
  const size_t together = frame + half + 1 + half;
  const std::vector<json> pair = {entry_of_size(half), entry_of_size(half)};
  EXPECT_EQ(request_size(pair), together);
  EXPECT_EQ(sizes(push_bundles(pair, ENVELOPE, 20, together)), (std::vector<size_t>{2}));
  // One byte less leaves no room for the second entry, yet each fits alone, so two bundles result.
  EXPECT_EQ(sizes(push_bundles(pair, ENVELOPE, 20, together - 1)), (std::vector<size_t>{1, 1}));
  // Here the frame and one entry already miss the limit by a byte, so both entries are set aside
  // and no bundle is made.
  EXPECT_EQ(push_bundles(pair, ENVELOPE, 20, frame + half - 1).too_big.size(), 2u);
}

TEST(Wire, BundlesMeasureUtf8Bytes) {
  const size_t frame = frame_size();
  json e = json{{"gid", "s_00000000aa"}, {"op", "put"}, {"body", ""}};
  const size_t empty = sync_wire::wire_bytes(e).size();
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ü";  // 100 characters, 200 bytes
  e["body"] = umlauts;
  // The umlauts go out as raw UTF-8, two bytes each, so the body adds 200 bytes. A limit with 199
  // spare would be enough if characters were counted; it must fail here.
  EXPECT_EQ(push_bundles({e}, ENVELOPE, 20, frame + empty + 199).too_big.size(), 1u);
  EXPECT_EQ(sizes(push_bundles({e}, ENVELOPE, 20, frame + empty + 200)), (std::vector<size_t>{1}));
}

TEST(Wire, BundleLimitsAreChecked) {
  EXPECT_NE(invalid([] { push_bundles({}, ENVELOPE, 0); }), "(accepted)");
  EXPECT_NE(invalid([] { push_bundles({}, ENVELOPE, 21); }), "(accepted)");
  EXPECT_NE(invalid([] { push_bundles({}, ENVELOPE, 20, 0); }), "(accepted)");
  EXPECT_NE(invalid([] { push_bundles({}, json::array(), 20); }), "(accepted)");
  // No entries is valid input and gives no bundle at all, not one empty request.
  EXPECT_TRUE(push_bundles({}, ENVELOPE).bundles.empty());
}

// A hub that answers pulls from a table and records what was asked.
struct FakePull {
  // Gids that are not in here are passed over silently, as if the hub did not have them.
  std::set<std::string> known;
  size_t cut = 1000;  // at most this many items per answer, with more true when cut
  bool always_more = false;
  // One element per request, in call order.
  std::vector<std::vector<std::string>> asked;
  json extra = json::array();  // items for gids nobody asked for

  json operator()(const std::vector<std::string>& gids) {
    asked.push_back(gids);
    // The extra items go first and are not counted towards cut.
    json items = extra;
    size_t n = 0;
    bool more = always_more;
    for (const auto& g : gids) {
      if (!known.count(g)) continue;
      // Tested only once a further known gid turns up, so more is set only when something was
      // really left out; exactly cut known gids give more false.
      if (n == cut) {
        more = true;
        break;
      }
      items.push_back(json{{"gid", g}, {"rev", 1}});
      ++n;
    }
    return json{{"items", items}, {"more", more}, {"seq", 99}};
  }
};

std::vector<std::string> gids(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    char buf[16];
    // Ten zero-padded hex digits after the prefix make 12 characters and a terminator, which fits
    // in 16 bytes. The ids differ and ascend with i.
    std::snprintf(buf, sizeof buf, "s_%010x", i);
    out.push_back(buf);
  }
  return out;
}

TEST(Wire, PullByGidsInChunks) {
  FakePull hub;
  const auto all = gids(120);
  hub.known.insert(all.begin(), all.end());
  // std::ref lets the calls land in this hub's asked list and not in that of a copy.
  const auto items = pull_by_gids(std::ref(hub), json(all));
  ASSERT_EQ(hub.asked.size(), 3u);
  // The default chunk is 50, so 120 gids are asked for as 50, 50 and 20.
  EXPECT_EQ(hub.asked[0].size(), 50u);
  EXPECT_EQ(hub.asked[1].size(), 50u);
  EXPECT_EQ(hub.asked[2].size(), 20u);
  ASSERT_EQ(items.size(), 120u);
  EXPECT_EQ(items.front()["gid"], all.front());
  EXPECT_EQ(items.back()["gid"], all.back());
}

TEST(Wire, PullAsksAgainForWhatACutAnswerLeftOut) {
  FakePull hub;
  const auto all = gids(50);
  hub.known.insert(all.begin(), all.end());
  // Each answer brings ten items, so the requests shrink from 50 to 40, 30, 20 and 10; the last is
  // complete and ends the loop.
  hub.cut = 10;
  const auto items = pull_by_gids(std::ref(hub), json(all));
  ASSERT_GE(hub.asked.size(), 2u);
  EXPECT_EQ(hub.asked[1], std::vector<std::string>(all.begin() + 10, all.end()));
  EXPECT_EQ(items.size(), 50u);
}

TEST(Wire, PullAsksEachGidOnceAndIgnoresStrangers) {
  FakePull hub;
  const auto some = gids(3);
  hub.known.insert(some.begin(), some.end());
  // One item has a gid that was not requested and one has no gid; both must be skipped.
  hub.extra = json::array({json{{"gid", "s_ffffffffff"}}, json{{"rev", 1}}});
  // The repeated gid, the number and the null never reach the hub. The last gid is asked for but
  // is unknown there, which must not cause an error or a second request.
  json wanted = json::array({some[0], some[1], some[0], 5, nullptr, some[2], "s_0000000fff"});
  const auto items = pull_by_gids(std::ref(hub), wanted);
  ASSERT_EQ(hub.asked.size(), 1u);
  EXPECT_EQ(hub.asked[0], (std::vector<std::string>{some[0], some[1], some[2], "s_0000000fff"}));
  ASSERT_EQ(items.size(), 3u);  // the unknown gid is simply missing
  for (const auto& item : items) EXPECT_NE(item["gid"], "s_ffffffffff");
}

TEST(Wire, PullStopsWhenACutAnswerBringsNothingNew) {
  FakePull hub;
  hub.always_more = true;  // more true, yet no item
  // 60 gids make two chunks, and each is given up after one answer without a new item.
  pull_by_gids(std::ref(hub), json(gids(60)));
  EXPECT_EQ(hub.asked.size(), 2u);  // one call per chunk, no loop
  // An answer without an items array is broken, which is different from an empty array that merely
  // brings nothing.
  EXPECT_THROW(pull_by_gids([](const std::vector<std::string>&) { return json{{"more", false}}; }, json(gids(2))),
               BrokenAnswer);
  EXPECT_THROW(pull_by_gids(std::ref(hub), json(gids(2)), 0), std::invalid_argument);
  EXPECT_THROW(pull_by_gids(std::ref(hub), json(gids(2)), 51), std::invalid_argument);
}

TEST(Wire, WireBase) {
  EXPECT_TRUE(wire_base(json(nullptr)).is_null());
  EXPECT_TRUE(wire_base(std::optional<Pair>()).is_null());
  EXPECT_EQ(wire_base(json::parse(R"([3,"t3"])")).dump(), R"({"rev":3,"tag":"t3"})");
  // The input names tag first, yet rev comes first in the result, because the object is rebuilt
  // and not passed through.
  EXPECT_EQ(wire_base(json::parse(R"({"tag":"t3","rev":3})")).dump(), R"({"rev":3,"tag":"t3"})");
  EXPECT_EQ(wire_base(Pair{4, "t4"}).dump(), R"({"rev":4,"tag":"t4"})");
  // These cover a rev that is zero, negative, boolean or a float, a tag that is empty, missing or
  // no text, and shapes that are no pair.
  for (const char* bad : {R"([0,"t"])", R"([true,"t"])", R"([3,""])", R"([3.0,"t"])", R"([3,4])", R"("x")", R"([3])",
                          R"({"rev":3})", R"([-2,"t"])"})
    EXPECT_NE(invalid([&] { wire_base(json::parse(bad)); }), "(accepted)") << bad;
}

TEST(Wire, PushItems) {
  const std::string text = R"({"name":"Grüße"})";
  const json put = push_item("s_0123456789", "put", json::parse(R"([2,"t2"])"), text);
  // Pins the order of the keys and the form of the body: a JSON string inside JSON, its quotes
  // escaped and its umlauts left as raw UTF-8.
  EXPECT_EQ(sync_wire::wire_bytes(put),
            R"({"gid":"s_0123456789","base":{"rev":2,"tag":"t2"},"op":"put","hash":")" + text_hash(text) +
                R"(","body":"{\"name\":\"Grüße\"}"})");
  const json del = push_item("s_0123456789", "delete", json::parse(R"([2,"t2"])"));
  EXPECT_EQ(sync_wire::wire_bytes(del), R"({"gid":"s_0123456789","base":{"rev":2,"tag":"t2"},"op":"delete"})");
  // A missing base is sent as an explicit null; the key is not left out.
  EXPECT_TRUE(push_item("s_0123456789", "put", nullptr, text)["base"].is_null());

  EXPECT_EQ(invalid([&] { push_item("S_0123456789", "put", nullptr, text); }), "not a hub id");
  EXPECT_EQ(invalid([&] { push_item("s_0123456789", "post", nullptr, text); }), "op is put or delete");
  EXPECT_EQ(invalid([&] { push_item("s_0123456789", "put"); }), "a put needs the canonical body text");
  EXPECT_EQ(invalid([&] { push_item("s_0123456789", "delete", nullptr, text); }), "a delete carries no body");
}

TEST(Wire, HeadsFromTheHub) {
  // The second hist element has no integer rev and must be dropped without spoiling the first.
  const Head h = Head::from_hub(
      json::parse(R"({"gid":"s_0123456789","rev":4,"tag":"t4","hist":[[3,"t3"],["x","y"]],"hash":"abc","deleted":true,"seq":9})"),
      "tw", false);
  EXPECT_EQ(h.gid, "s_0123456789");
  EXPECT_EQ(h.pair(), (Pair{4, "t4"}));
  EXPECT_EQ(h.hist, (std::vector<Pair>{{3, "t3"}}));
  EXPECT_EQ(h.hash, "abc");
  EXPECT_TRUE(h.deleted);
  EXPECT_EQ(h.twin, "tw");
  EXPECT_FALSE(h.readable);

  // Wrong types fall back to defaults: the number is no gid, and true is not read as rev 1.
  const Head odd = Head::from_hub(json::parse(R"({"gid":5,"rev":true,"tag":null,"deleted":0})"));
  EXPECT_EQ(odd.gid, "");
  EXPECT_EQ(odd.rev, 0);
  EXPECT_FALSE(odd.deleted);
  EXPECT_TRUE(odd.readable);
  EXPECT_EQ(Head::from_hub(json::array()).rev, 0);

  // After a push the hash is the sent one: the result carries none.
  const Head pushed = Head::from_push(json::parse(R"({"gid":"s_0123456789","status":"ok","rev":5,"tag":"t5","hist":[[4,"t4"]]})"),
                                      "sent", "tw");
  EXPECT_EQ(pushed.pair(), (Pair{5, "t5"}));
  EXPECT_EQ(pushed.hash, "sent");
  EXPECT_EQ(pushed.hist.size(), 1u);

  Row r;
  r.gid = "s_0123456789";
  r.rev = 2;
  r.tag = "t2";
  r.hash = "hb";
  r.twin = "wb";
  const Head based = Head::from_base(r);
  EXPECT_EQ(based.pair(), (Pair{2, "t2"}));
  EXPECT_EQ(based.hash, "hb");
  EXPECT_EQ(based.twin, "wb");
  EXPECT_TRUE(based.hist.empty());
  EXPECT_FALSE(based.deleted);
  // A head built from a row's own base must compare as unchanged against that row.
  EXPECT_EQ(relation(&r, &based, ""), "same");
}

TEST(Wire, ConfirmEndsUncertainOnlyOnTheBase) {
  Row r;
  r.gid = "s_0123456789";
  r.rev = 3;
  r.tag = "t3";
  r.uncertain = true;
  r.epoch = "";
  Head same;
  same.rev = 3;
  same.tag = "t3";
  // Same rev, other tag: this must not count as the row's base.
  Head other = same;
  other.tag = "t3b";

  const auto confirmed = confirm(&r, &same, "E2");
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(confirmed->uncertain);
  EXPECT_EQ(confirmed->epoch, "E2");
  EXPECT_TRUE(confirm(&r, &other, "E2")->uncertain);
  // Without a head there is nothing to confirm, so the copy equals the row in every field.
  EXPECT_EQ(*confirm(&r, nullptr, "E2"), r);
  EXPECT_FALSE(confirm(nullptr, &same, "E2"));

  Row known = r;
  known.epoch = "E1";
  // With no epoch given, the uncertainty still ends but the stored E1 stays.
  const auto kept_epoch = confirm(&known, &same, "");
  EXPECT_FALSE(kept_epoch->uncertain);
  EXPECT_EQ(kept_epoch->epoch, "E1");

  // A row with rev 0 has no base, so a head with the same tag must not confirm it.
  Row no_base = r;
  no_base.rev = 0;
  Head zero;
  zero.tag = "t3";
  EXPECT_TRUE(confirm(&no_base, &zero, "E2")->uncertain);
}

TEST(Wire, HubIds) {
  EXPECT_TRUE(gid_ok(std::string_view("s_0123456789")));
  EXPECT_TRUE(gid_ok(json("s_abcdef0123")));
  // Capitals, nine and eleven digits, a trailing newline, a wrong prefix, empty text and a non-hex
  // letter: the whole text must match, not just a part.
  for (const char* bad : {"s_ABCDEF0123", "s_012345678", "s_01234567890", "s_0123456789\n", "t_0123456789", "", "s_012345678g"})
    EXPECT_FALSE(gid_ok(std::string_view(bad))) << bad;
  EXPECT_FALSE(gid_ok(json(5)));

  std::set<std::string> used = {"s_0123456789"};
  for (int i = 0; i < 20; ++i) {
    const std::string g = fresh_gid(used);
    EXPECT_TRUE(gid_ok(std::string_view(g)));
    EXPECT_FALSE(used.count(g));
    // fresh_gid does not record what it returns, so the test does, and later draws are checked
    // against earlier ones.
    used.insert(g);
  }
  EXPECT_EQ(import_sid("s_aaaaaaaaaa", used), "s_aaaaaaaaaa");
  EXPECT_FALSE(import_sid("s_0123456789", used));
  // Capitals are refused, not folded to lower case.
  EXPECT_FALSE(import_sid("S_AAAAAAAAAA", used));
}

}  // namespace
}  // namespace qzv::builder_sync
