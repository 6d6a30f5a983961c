// The Sync tab's operations, the tab's view, the status chip and the row states,
// and the awaitable call into the sync thread. Stations A and B each have their
// own folder, builder database, device identifier and the real sign-in manager,
// signed in at the stateful fake hub on loopback; operations go through `call`
// on a test loop, as the routes run them.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <future>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync_call.hpp"
#include "sync/strategy_sync_local.hpp"
#include "sync/strategy_sync_round.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_hub_trickle.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::strategy_sync {
namespace {

using auth::AuthManager;
using auth::HubClient;
using builder_store::BuilderStore;
using testing::FakeHub;
using testing::TempDir;

// Saves, hub entries and log times all start from this fixed instant, so formatted times can be
// compared as text. Adding 30,000 ms gives 08:00:30, which the backup's file name and the notice
// time are checked against.
constexpr int64_t T0 = 1'800'000'000'000;  // 2027-01-15 08:00:00 UTC
// The two identifiers differ so that the hub keeps a separate device key for each station although
// both sign in as the same account.
const std::string HWID_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string HWID_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A valid strategy; `errors` lone alerts give that many errors.
json doc(const std::string& name, const std::string& text = "first", int errors = 0) {
  // The note is put in first, so its text is at nodes[0].params.text. The edits and checks further
  // down address it by that index.
  json nodes = json::array(
      {json{{"id", "memo"}, {"type", "note"}, {"x", 5}, {"y", 5}, {"params", {{"text", text}}}}});
  // Alerts come after the note, with empty parameters and no links. With errors = 2 the strategy
  // has 3 nodes, which is how later tests recognise a version that has arrived.
  for (int i = 0; i < errors; ++i)
    nodes.push_back(json{{"id", "al" + std::to_string(i)}, {"type", "alert"}, {"x", 0}, {"y", 0},
                         {"params", json::object()}});
  return json{{"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", json::array()}};
}

// Gives an empty string for a missing field and for one that is not a string, so a request body
// without a key can be read without a check first.
std::string str(const json& o, const char* k) { return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : ""; }

// One PC built from the real parts on a folder of its own. The service, the sign-in manager and
// the runner reach the clock and each other through lambdas that hold `this`, so a Station has to
// stay at the address where it was built.
struct Station {
  std::string hwid;
  TempDir dir;
  config::Settings settings;
  // A reference to the fixture's clock, so moving time at one station moves it at the other and at
  // the hub too. It is atomic because the sync thread reads it while the test thread writes it.
  std::atomic<int64_t>& now_ms;
  // Drives the runner's own waits, such as the age of a preview and the retry times. It is
  // separate from now_ms, so a test can let a preview expire without making its saves any older.
  std::atomic<double>& mono;
  // The account reported to the runner as signed in at the station; an empty string is reported as
  // no account at all.
  std::string seat = "anna";
  std::mutex seat_mu;
  std::unique_ptr<AuthManager> am;
  std::shared_ptr<BuilderStore> store;
  std::shared_ptr<builder_service::BuilderService> svc;
  boost::asio::io_context io;
  // Members are destroyed in reverse order of declaration. The runner's lambdas use the service
  // and the sign-in manager, so both must still exist while the runner winds up its thread.
  std::unique_ptr<SyncRunner> runner;  // last: closed first
  // The store is addressed by this derived key, while the service and the runner take the account
  // name. Mixing the two up would look in another user's data and find nothing.
  const std::string k = user_key::user_key("anna");

  // url: where the station finds the hub (the hub itself when empty); sync_timeout:
  // its sync client's time-out.
  Station(FakeHub& hub, std::string id, std::atomic<int64_t>& clock, std::atomic<double>& monotonic,
          std::string url = {}, double sync_timeout = 30.0)
      : hwid(std::move(id)), dir("qzv-tab"), now_ms(clock), mono(monotonic) {
    if (url.empty()) url = hub.base_url();
    settings.set("qzv_hub_url", url);
    // Two hub clients: the first has a fixed 5 s time-out, the second takes the caller's
    // sync_timeout. That lets a test shorten or stretch the sync calls without touching sign-in.
    am = std::make_unique<AuthManager>(settings, dir / "auth", std::make_shared<const HubClient>(url, 5.0),
                                       std::make_shared<const HubClient>(url, sync_timeout),
                                       [this] { return now_ms.load(); }, [this] { return hwid; });
    // The store stamps its records from the same clock the tests move, which is what makes the 20
    // s quiet time controllable without sleeping.
    store = std::make_shared<BuilderStore>(dir / "builder.sqlite",
                                           builder_store::Options{[this] { return now_ms.load(); }, ""});
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now_ms.load(); };
    o.salt = "salt";
    o.ports = builder::Ports{};
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    install_hooks(*svc);
    SyncRunner::Options ro;
    ro.monotonic = [this] { return mono.load(); };
    ro.machine_id = [this] { return hwid; };
    ro.version = "2.4.0";
    // With no random part a retry time can be compared exactly, as the off test does with its 60
    // s.
    ro.jitter = [] { return 0.0; };
    // The runner gets callbacks instead of the objects, so it asks for the current service,
    // sign-in manager and account each time it needs them. The sign-in manager is passed as a bare
    // pointer and stays owned by the station.
    runner = std::make_unique<SyncRunner>(
        [this] { return svc; }, [this] { return am.get(); },
        [this] {
          // The lock covers the copy of the name, because this callback can run in the sync thread
          // while a test thread has the station in hand.
          std::lock_guard lk(seat_mu);
          return seat.empty() ? std::nullopt : std::optional<std::string>(seat);
        },
        ro);
    // Signing in happens in the constructor, so the hub must already be running and know the
    // account. EXPECT is used since the ASSERT macros contain a return and cannot stand in a
    // constructor.
    EXPECT_TRUE(am->login("anna", "pw-anna").ok);
  }

  // An operation through call, on this station's loop.
  template <class F>
  json op(F fn) {
    // The job runs in the sync thread while the test thread drives the loop until the answer is
    // there. Since this blocks, the lambdas handed in may capture the caller's locals by
    // reference.
    return testing::run_task(io, call(*runner, std::move(fn)));
  }
  json preview(const std::string& pw = "pw-anna", const std::string& who = "anna") {
    return op([this, pw, who] { return runner->preview(who, pw); });
  }
  // `keep` holds the ids of strategies that were ticked to stay on this PC; with an empty list
  // everything the preview plans to send is sent.
  json start(std::vector<std::string> keep = {}) {
    return op([this, keep] { return runner->start("anna", keep); });
  }
  json off() {
    return op([this] { return runner->off("anna"); });
  }
  // Preview and start, past rule Q for the saves before.
  json turn_on() {
    // 30 s is more than the 20 s without a save that a round asks for. Without this step a start
    // right after a save would answer "waiting" and send nothing.
    now_ms += 30000;
    json p = preview();
    // The lookups have a default, so a refusal shows up as a failed expectation with its text and
    // not as a JSON exception.
    EXPECT_TRUE(p.value("ok", false)) << p.dump();
    json s = start();
    EXPECT_TRUE(s.value("ok", false)) << s.dump();
    return s;
  }
  // Unlike the operations above, this runs the round directly in the calling thread, without the
  // sync thread. It moves the clock past the quiet time first, so a save just before it is
  // included.
  json round() {
    now_ms += 30000;
    return runner->run_round("anna");
  }

  std::string save(const json& body) {
    auto r = svc->save("anna", body);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    // A refused save has no strategy to read an id from. The expectation above has recorded the
    // failure by then, and the empty id lets the test go on without reading an empty optional.
    return r.strategy ? (*r.strategy)["id"].get<std::string>() : "";
  }
  // A strategy that is gone comes back as JSON null, so tests ask is_null() to prove a deletion.
  // The sync row below follows the same rule.
  json strat(const std::string& sid) { return store->get_strategy(k, sid).value_or(json()); }
  json row(const std::string& sid) { return store->sync_row(k, sid).value_or(json()); }
  json state() { return runner->_state(k); }
  // Reads the whole state, lets the function change it and writes it all back. Nothing guards the
  // gap between the two, so it must not be used while a round is running, or one of the two writes
  // is lost.
  void set_state(const std::function<void(json&)>& fn) {
    json st = state();
    fn(st);
    runner->_save_state(k, st);
  }
  // Returns the first strategy with that name, or an empty string. It is how a test finds a
  // strategy that came from the hub, whose local id it has no other way to know.
  std::string by_name(const std::string& name) {
    for (const auto& s : store->list_strategies(k))
      if (s["name"] == name) return s["id"];
    return "";
  }
  // Compares whole texts and looks at no more than 200 entries, so a log line with even one word
  // changed does not count.
  bool logged(const std::string& text) {
    for (const auto& e : store->sync_log(k, 200))
      if (e["text"] == text) return true;
    return false;
  }
  std::vector<std::string> event_titles() {
    std::vector<std::string> out;
    for (const auto& e : store->events(k, 200)) out.push_back(e.value("title", ""));
    return out;
  }
  // The reference leads straight into the runner's shared memory. Its pending preview and its key
  // must be read under mem_lock(); the atomic times can be loaded without it.
  Memory& mem() { return runner->_mem(k); }
};

// The common ground of the tests: one hub, one pair of clocks and two stations signed in to the
// same account. The stations are declared after the hub and the clocks they refer to, so they are
// destroyed before them.
struct TabTest : ::testing::Test {
  FakeHub hub;
  std::atomic<int64_t> now_ms{T0};
  std::atomic<double> mono{1000.0};
  std::unique_ptr<Station> a, b;
  testing::LogCapture sync_log{"qzv.sync"};
  std::vector<std::string> keys_seen;  // every device key the hub issued

  void SetUp() override {
    // Headlines and backup names use local time. Fixing the zone to UTC makes "last sync 08:00"
    // the same on every machine, and tzset() makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    hub.add_account("anna", "pw-anna", 1000);
    // The hub dates its entries from the same clock, so a test can expect deletedAt to equal
    // now_ms to the millisecond.
    hub.sync_clock([this] { return now_ms.load(); });
    hub.start();
    // This must come after add_account and start, because each Station signs in while it is being
    // built.
    a = std::make_unique<Station>(hub, HWID_A, now_ms, mono);
    b = std::make_unique<Station>(hub, HWID_B, now_ms, mono);
  }

  // Keys are gathered from the requests the hub recorded and from what it holds now, so a key that
  // was replaced in between is still searched for if a call carried it. Both stations are still
  // alive here, as the stores have to be read.
  void TearDown() override {
    // No password or device key in a record, a log entry, the state or an answer.
    for (const auto& c : hub.calls())
      if (c.route == "sync/key" || c.route.rfind("sync/", 0) == 0) {
        const std::string key = str(c.json_body, "key");
        // An empty key must not join the list: searching for an empty string succeeds at position
        // 0 in any text, so the checks below would fail every time.
        if (!key.empty()) keys_seen.push_back(key);
      }
    for (Station* s : {a.get(), b.get()}) {
      // A key that was issued but not yet used in a call appears in no request, so the hub is
      // asked for it directly.
      if (auto k = hub.sync_key_of("anna", s->hwid)) keys_seen.push_back(*k);
      const std::string state = s->store->get_meta(s->k, "sync.state").dump();
      const std::string log = json(s->store->sync_log(s->k, 200)).dump();
      for (const auto& key : keys_seen) {
        EXPECT_EQ(state.find(key), std::string::npos);
        EXPECT_EQ(log.find(key), std::string::npos);
        EXPECT_EQ(sync_log.text().find(key), std::string::npos);
      }
      EXPECT_EQ(log.find("pw-anna"), std::string::npos);
      EXPECT_EQ(sync_log.text().find("pw-anna"), std::string::npos);
    }
  }

  // Every answer is checked for keys at once, too.
  json checked(json answer) {
    const std::string text = answer.dump();
    // Both devices' keys are looked for in each answer, whichever station gave it. A station the
    // hub has no key for is passed over.
    for (const char* hw : {HWID_A.c_str(), HWID_B.c_str()})
      if (auto k = hub.sync_key_of("anna", hw)) EXPECT_EQ(text.find(*k), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-anna"), std::string::npos);
    // Handing the answer back unchanged lets the check be wrapped around a call in place.
    return answer;
  }

  // Brings a body into the canonical text the sync works with. Putting canon(a->strat(id)) at the
  // hub therefore makes an entry that counts as the same strategy and gets linked.
  static std::string canon(const json& body) { return builder_sync::canonical(body); }
};

// ---- Turning sync on

TEST_F(TabTest, ThePreviewShowsThePlanAndWritesNothing) {
  // This strategy is also put at the hub with the same body, so it will be linked. Trend and Range
  // exist only here, Breakout only at the hub.
  const std::string same = a->save(doc("Scalp"));
  a->save(doc("Trend", "t"));
  a->save(doc("Range", "r"));
  hub.sync_put("anna", "s_00000000a1", canon(a->strat(same)));
  hub.sync_put("anna", "s_00000000a2", canon(doc("Breakout", "b")));
  now_ms += 30000;

  json p = checked(a->preview());
  ASSERT_TRUE(p["ok"].get<bool>()) << p.dump();
  json numbers = p["preview"];
  EXPECT_EQ(numbers["choices"].size(), 2u);
  // The choices carry generated ids and are checked one by one further down. With them removed,
  // the remaining numbers can be compared as one whole object, which also catches an unexpected
  // extra field.
  numbers.erase("choices");
  // The totals add up like this: the hub's 2 plus 2 going up make 4, and the 3 here plus 1 coming
  // down make 4. The linked one is on both sides already and adds to neither.
  EXPECT_EQ(numbers, json::parse(R"({"local": 3, "hub": 2, "after": {"hub": 4, "local": 4}, "linked": 1, "up": 2,
      "down": 1, "renamed": [], "keptHere": 0, "full": 0, "excluded": 0, "deleted": 0, "copies": 0,
      "readOnly": 0})"));
  ASSERT_EQ(p["choices"].size(), 2u);
  for (const auto& c : p["choices"]) {
    EXPECT_TRUE(c["name"] == "Trend" || c["name"] == "Range") << c.dump();
    // The id offered for ticking must belong to the name shown beside it, or the user would keep
    // back a different strategy from the one chosen.
    EXPECT_EQ(a->strat(c["sid"])["name"], c["name"]);
  }
  const json& lists = p["lists"];
  EXPECT_EQ(lists["up"].size(), 2u);
  ASSERT_EQ(lists["linked"].size(), 1u);
  EXPECT_EQ(lists["linked"][0], (json{{"sid", same}, {"name", "Scalp"}, {"layout", false}}));
  ASSERT_EQ(lists["down"].size(), 1u);
  EXPECT_EQ(lists["down"][0], (json{{"gid", "s_00000000a2"}, {"name", "Breakout"}}));
  for (const char* l : {"full", "keptHere", "copies", "renamed", "readOnly"}) EXPECT_EQ(lists[l], json::array()) << l;
  EXPECT_EQ(p["text"],
            "Before the first sync: this PC has 3 strategies, the hub has 2. After the sync both have 4: 1 is the same "
            "and is linked, 2 go to the hub, 1 comes to this PC (alerts off). Nothing is deleted.");
  const json& notice = p["notice"];
  EXPECT_TRUE(std::regex_match(notice["sha"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(notice["version"], builder_service::SYNC_NOTICE_VERSION);
  // The paragraphs are the German and the English ones together, and both languages must have the
  // same number of them.
  EXPECT_EQ(notice["paragraphs"].size(), notice["de"].size() + notice["en"].size());
  EXPECT_EQ(notice["de"].size(), notice["en"].size());

  // Nothing is written; the key lives in the open preview only.
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.state").is_null());
  EXPECT_TRUE(a->store->sync_log(a->k, 10).empty());
  EXPECT_EQ(hub.count("sync/push"), 0u);
  {
    Memory& m = a->mem();
    // The pending preview belongs to the runner and its sync thread, hence the lock. The inner
    // block lets it go before the runner is called again below.
    std::lock_guard lk(a->runner->mem_lock());
    ASSERT_TRUE(m.pending);
    EXPECT_EQ(m.pending->key, hub.sync_key_of("anna", HWID_A).value_or("?"));
    EXPECT_FALSE(m.key);
  }
  EXPECT_TRUE(a->runner->view("anna")["pending"].get<bool>());

  // A second preview replaces the first; the earlier key is not sent to off.
  hub.clear_calls();
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  const std::string key = hub.sync_key_of("anna", HWID_A).value_or("");
  EXPECT_EQ(hub.count("sync/off"), 0u);
  {
    Memory& m = a->mem();
    std::lock_guard lk(a->runner->mem_lock());
    EXPECT_EQ(m.pending->key, key);
  }
  // "Cancel" drops the preview and withdraws its key at once.
  hub.clear_calls();
  EXPECT_EQ(a->op([&] { return a->runner->cancel("anna"); }), (json{{"ok", true}}));
  ASSERT_EQ(hub.count("sync/off"), 1u);
  EXPECT_EQ(hub.last("sync/off")->json_body["key"], key);
  EXPECT_FALSE(a->runner->view("anna")["pending"].get<bool>());
  // After a cancel, start answers exactly as if there had never been a preview.
  EXPECT_EQ(a->start()["code"], "preview");
}

TEST_F(TabTest, ThePreviewSentence) {
  // Fields left out count as zero. The verb follows the number, "1 goes" but "0 come", and since
  // both sides end with 1 the sentence says "both have 1".
  EXPECT_EQ(SyncRunner::preview_text(json{{"local", 1}, {"hub", 0}, {"after", {{"hub", 1}, {"local", 1}}}, {"up", 1}}),
            "Before the first sync: this PC has 1 strategy, the hub has 0. After the sync both have 1: 0 are the "
            "same and are linked, 1 goes to the hub, 0 come to this PC (alerts off). Nothing is deleted.");
  // Here the sides end with different totals, 6 and 5, so each is named. Every optional group is
  // filled, which brings in every extra sentence; with two renamed strategies the text gives the
  // pattern and not the names.
  const json many = {{"local", 5},   {"hub", 3},    {"after", {{"hub", 6}, {"local", 5}}},
                     {"linked", 2},  {"up", 3},     {"down", 1},
                     {"renamed", json::array({json{{"to", "A (2)"}}, json{{"to", "B (2)"}}})},
                     {"copies", 1},  {"keptHere", 2}, {"full", 1}, {"readOnly", 2}};
  EXPECT_EQ(SyncRunner::preview_text(many),
            "Before the first sync: this PC has 5 strategies, the hub has 3. After the sync this PC has 5 and the hub "
            "has 6: 2 are the same and are linked, 3 go to the hub, 1 comes to this PC (alerts off). 2 are renamed "
            "with (2), (3) ... because a different strategy has the same name. 1 was changed here and on another PC "
            "- both versions are kept. 2 stay only on this PC - they were deleted on your other PCs while sync was "
            "off here. 1 stays only on this PC - the hub is full. 2 stay only on this PC - they are read-only here "
            "(saved with a newer QZV). Nothing is deleted.");
  // With a single renamed strategy the new name itself is quoted. Only that part is searched for,
  // as the numbers before it are not the point here.
  EXPECT_NE(SyncRunner::preview_text(json{{"renamed", json::array({json{{"to", "Scalp (2)"}}})}})
                .find(". 1 is renamed to 'Scalp (2)' because a different strategy has that name. Nothing is deleted."),
            std::string::npos);
  // Anything that is not an object gives an empty text.
  EXPECT_EQ(SyncRunner::preview_text(json::array()), "");
}

TEST_F(TabTest, StartCarriesOutThePreviewAfterAWholeFileBackup) {
  const std::string same = a->save(doc("Scalp"));
  a->save(doc("Trend", "t"));
  a->save(doc("Range", "r"));
  hub.sync_put("anna", "s_00000000a1", canon(a->strat(same)));
  hub.sync_put("anna", "s_00000000a2", canon(doc("Breakout", "b")));
  now_ms += 30000;
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  // The clock stands still unless a test moves it, so this one value must turn up as the "since"
  // time, in the backup's name and in the notice time.
  const int64_t started_at = now_ms.load();
  json r = checked(a->start());
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["kind"], "done");
  // Trend and Range are sent, Breakout is received and Scalp is only linked, since its body was at
  // the hub already.
  for (const auto& [k, v] : std::map<std::string, int>{
           {"sent", 2}, {"received", 1}, {"linked", 1}, {"copies", 0}, {"renamed", 0}, {"deleted", 0}})
    EXPECT_EQ(r[k], v) << k;
  EXPECT_EQ(r["toast"], "Sync on: 2 sent, 1 received, 1 linked, 0 renamed.");

  // The backup beside the database, named by the local time of the service clock.
  const auto backup = a->dir / ("builder_before_sync_" + fmt_local(started_at, "%Y%m%d-%H%M%S") + ".sqlite");
  EXPECT_EQ(fmt_local(started_at, "%Y%m%d-%H%M%S"), "20270115-080030");
  ASSERT_TRUE(std::filesystem::exists(backup));
  {
    SQLite::Database copy(backup.string(), SQLite::OPEN_READONLY);
    // The database has 4 strategies after the start. Finding 3 here proves that the backup was
    // taken before Breakout was written.
    EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM strategies").getInt(), 3);  // as it was before the sync
  }
  // The wrapped key; no key in the state.
  const json wrapped = a->store->get_meta(a->k, "sync.key");
  EXPECT_EQ(wrapped["v"], 1);
  for (const char* f : {"n", "c", "t"}) EXPECT_TRUE(wrapped[f].is_string()) << f;
  const json st = a->state();
  EXPECT_EQ(st["on"], true);
  // False means that the first sync has been carried out. It stays true when a start turns sync on
  // but has to wait for quiet.
  EXPECT_EQ(st["first"], false);
  EXPECT_EQ(st["hwid"], HWID_A);
  EXPECT_EQ(st["since"], started_at);
  EXPECT_EQ(st["limits"], (json{{"push", 20}}));
  EXPECT_EQ(st["notice"]["sha"], builder_service::sync_notice_sha());
  EXPECT_EQ(st["notice"]["app"], "2.4.0");
  EXPECT_EQ(st["notice"]["at"], "2027-01-15T08:00:30Z");
  EXPECT_FALSE(st.contains("keepLocal"));
  EXPECT_TRUE(a->logged("Sync turned on on this PC"));
  EXPECT_EQ(a->store->list_strategies(a->k).size(), 4u);
  // A strategy that comes from the hub arrives with its alerts off, whatever the other PC has set.
  EXPECT_EQ(a->strat(a->by_name("Breakout"))["armed"], false);

  // The tab and the chip.
  const json v = checked(a->runner->view("anna"));
  // Integer division drops the rest, just as the headline does.
  const int64_t kb = st["hub"]["bytes"].get<int64_t>() / 1024;
  EXPECT_EQ(v["text"], "On - last sync 08:00 - 4 strategies on the hub (" + std::to_string(kb) +
                           " KB). Changes go out about half a minute after you save.");
  EXPECT_EQ(a->runner->chip("anna")["state"], "synced");
  EXPECT_FALSE(v["pending"].get<bool>());
  EXPECT_TRUE(v["noticeCurrent"].get<bool>());
}

TEST_F(TabTest, StartRefusals) {
  a->save(doc("Scalp"));
  now_ms += 30000;
  // No preview at all.
  EXPECT_EQ(a->start(), json::parse(R"({"ok": false, "status": 409, "code": "preview",
      "error": "Turn on sync again - the preview is no longer valid."})"));

  // 31 minutes after the preview: refused, and the preview's key is withdrawn.
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  const std::string first_key = hub.sync_key_of("anna", HWID_A).value_or("");
  // 31 * 60 = 1860 s on the monotonic clock only. The wall clock is left alone, so the refusal can
  // come from nothing but the preview's age.
  mono = mono + 31 * 60;
  hub.clear_calls();
  EXPECT_EQ(a->start(), json::parse(R"({"ok": false, "status": 409, "code": "preview",
      "error": "Turn on sync again - the preview is no longer valid."})"));
  // The withdrawal may reach the hub after start has already answered, so the test drives the loop
  // until the call is seen.
  ASSERT_TRUE(testing::run_until(a->io, [&] { return hub.count("sync/off") == 1; }));
  EXPECT_EQ(hub.last("sync/off")->json_body["key"], first_key);

  // A save since the preview: the new numbers, nothing written; a second start starts.
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  a->save(doc("Other", "o"));
  // Without the quiet time start would not compare the plan at all and would answer "waiting".
  // Only after these 30 s does the new save show up as a changed plan.
  now_ms += 30000;
  json changed = a->start();
  EXPECT_EQ(changed["status"], 409);
  EXPECT_EQ(changed["code"], "changed");
  EXPECT_EQ(changed["error"], "Something changed since the preview - look again.");
  // Scalp and Other now both go up, where the preview had only Scalp.
  EXPECT_EQ(changed["preview"]["up"], 2);
  EXPECT_EQ(changed["text"].get<std::string>().rfind("Before the first sync: this PC has 2 strategies", 0), 0u);
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  EXPECT_FALSE(a->state()["on"].get<bool>());
  EXPECT_EQ(hub.count("sync/push"), 0u);
  // The refusal carried the new numbers and they became the open preview, so this start needs no
  // second call of preview().
  json second = a->start();
  EXPECT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(second["sent"], 2);
}

// Two failures at different points: first the station cannot wrap the device key, then the hub
// fails at the first call. In both cases the preview has to survive, so that the user can simply
// press start again.
TEST_F(TabTest, StartWithoutTheWrapKeyOrTheHubLeavesSyncOff) {
  a->save(doc("Scalp"));
  now_ms += 30000;
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  // The device key is stored only in wrapped form. With the wrapping key forgotten there is no way
  // to store it, so start refuses, and a new sign-in brings the wrapping key back.
  a->am->forget_sync_wrap("anna");
  EXPECT_EQ(a->start(), (json{{"ok", false}, {"status", 409}, {"code", "unlock"}, {"error", text("unlock")}}));
  ASSERT_TRUE(a->am->login("anna", "pw-anna").ok);

  // A network failure at the first call: no pause, no state, no log entry.
  auto down = FakeHub::reply(502, "<html>down</html>");
  // A scripted reply is used up by one call unless `always` is set, so the start at the end of
  // this test reaches the real hub again.
  hub.script("sync/heads", down);
  json r = a->start();
  EXPECT_EQ(r, (json{{"ok", false}, {"status", 503}, {"code", "net"},
                     {"error", "The hub is not reachable - try Start sync again later."}}));
  // A failed start is answered to the user and not treated as an outage of a running sync: no
  // retry is planned, and the next start is not held back.
  EXPECT_EQ(a->mem().retry_at.load(), 0);
  EXPECT_EQ(a->mem().backoff.load(), 0);
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.state").is_null());
  EXPECT_TRUE(a->store->sync_log(a->k, 10).empty());
  // The preview stays open: the next start goes through.
  EXPECT_TRUE(a->start()["ok"].get<bool>());
}

TEST_F(TabTest, AStartRightAfterASaveTurnsSyncOnAndTheFirstSyncFollowsWhenQuiet) {
  a->save(doc("Scalp"));
  now_ms += 30000;
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  a->save(doc("Trend", "t"));  // within the last 20 s: the plan is not compared yet
  json r = a->start();
  EXPECT_EQ(r, (json{{"ok", true}, {"kind", "waiting"}, {"code", ""},
                     {"text", "Sync waits until nothing was saved for 20 seconds."}}));
  EXPECT_EQ(a->state()["on"], true);
  EXPECT_EQ(a->state()["first"], true);
  // The key is already stored although nothing was sent. The later look needs it to run the first
  // sync without asking for the password again.
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_object());
  EXPECT_EQ(hub.count("sync/push"), 0u);
  // Once it is quiet the look runs the first sync.
  now_ms += 30000;
  // Both clocks move: the saves are dated by now_ms, while the runner's own waits are measured on
  // mono.
  mono = mono + 30;
  json look = a->runner->tick();
  EXPECT_EQ(look["kind"], "done") << look.dump();
  EXPECT_EQ(look["sent"], 2);
  EXPECT_EQ(a->state()["first"], false);
}

// ---- Refusals of the key and the wipe

TEST_F(TabTest, KeyRefusalsOfPreviewAndWipe) {
  // One refusal and the answer expected for it. Without a scripted answer the fake hub judges the
  // call itself, which is how the wrong password is tested.
  struct Case {
    const char* name;
    std::optional<FakeHub::Scripted> answer;  // of sync/key or sync/wipe
    std::string password;
    int status;
    std::string code, error;
  };
  const std::vector<Case> cases = {
      {"wrong password", std::nullopt, "wrong", 403, "password", "Wrong account password."},
      {"paused", FakeHub::reply(503, R"({"code": "paused"})"), "pw-anna", 503, "paused", std::string(text("paused"))},
      {"5xx", FakeHub::reply(502, "<html></html>"), "pw-anna", 503, "net",
       "The hub is not reachable - try again later."},
      {"old hub", FakeHub::reply(404, "no such route"), "pw-anna", 409, "old_hub", std::string(text("old_hub"))},
      {"other", FakeHub::reply(403, R"({"code": "nope", "error": "not you"})"), "pw-anna", 409, "refused",
       "not you"},
  };
  // The preview and the wipe both send the password, and they must turn the same hub refusal into
  // the same status, code and text. So each case runs against both routes.
  for (const char* route : {"sync/key", "sync/wipe"})
    for (const auto& c : cases) {
      if (c.answer) hub.script(route, *c.answer);
      const std::string pw = c.password;
      json r = std::string(route) == "sync/key" ? checked(a->preview(pw))
                                                : checked(a->op([&] { return a->runner->wipe("anna", pw); }));
      EXPECT_EQ(r, (json{{"ok", false}, {"status", c.status}, {"code", c.code}, {"error", c.error}}))
          << route << " " << c.name;
      hub.clear_scripts();
    }
  // Ten refusals later there is neither a log entry nor a saved state: a refused request leaves no
  // trace at the station.
  EXPECT_TRUE(a->store->sync_log(a->k, 10).empty());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.state").is_null());

  // Another account, a round holding the lock, sync already on.
  EXPECT_EQ(a->preview("pw-anna", "bob"),
            (json{{"ok", false}, {"status", 403}, {"code", "login"},
                  {"error", "sync works for the account signed in at the station only"}}));
  {
    // The test thread holds the lock while the preview runs in the sync thread. The preview must
    // give up at once and answer "busy"; if it waited for the lock, this thread, which is waiting
    // for the answer, would never let it go.
    std::lock_guard lk(a->runner->round_lock());
    EXPECT_EQ(a->preview(), (json{{"ok", false}, {"status", 409}, {"code", "busy"}, {"error", "sync is running"}}));
  }
  a->turn_on();
  EXPECT_EQ(a->preview(),
            (json{{"ok", false}, {"status", 409}, {"code", "on"}, {"error", "Sync is already on on this PC."}}));
}

TEST_F(TabTest, AnUnreachableHubRefusesThePreviewAsNet) {
  // Here there is no HTTP answer at all, unlike the 502 above, yet the user gets the same code and
  // text.
  hub.stop();
  EXPECT_EQ(a->preview(), (json{{"ok", false}, {"status", 503}, {"code", "net"},
                                {"error", "The hub is not reachable - try again later."}}));
}

// ---- Off and wipe

TEST_F(TabTest, OffTellsTheHubOrKeepsTheKeyUntilItCan) {
  a->save(doc("Scalp"));
  a->turn_on();
  // The hub cannot be told: pending, the wrapped key kept, the watch tries after 60 s.
  auto down = FakeHub::reply(502, "<html>down</html>");
  // Without this the first off call would use the reply up and a later one would get through.
  down.always = true;
  hub.script("sync/off", down);
  json r = checked(a->off());
  EXPECT_EQ(r, (json{{"ok", true}, {"hub", false}, {"pending", true}}));
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_object());
  EXPECT_TRUE(a->logged(std::string(text("off_pending"))));
  EXPECT_EQ(a->state()["offPending"], true);
  EXPECT_EQ(a->state()["on"], false);
  // Exactly 60 s, as the station's jitter is zero. The step of 61 s further down is just enough to
  // make the retry due.
  EXPECT_DOUBLE_EQ(a->mem().off_retry_at.load() - mono, 60);
  EXPECT_EQ(a->runner->view("anna")["text"], text("off_pending"));
  EXPECT_FALSE(a->row(a->by_name("Scalp")).is_null());  // rows stay
  // A second off sends nothing and stays pending.
  hub.clear_calls();
  // The `hub` field has three meanings: true for confirmed, false for tried without success, and
  // null for not tried. This second off is of the last kind.
  EXPECT_EQ(a->off(), (json{{"ok", true}, {"hub", nullptr}, {"pending", true}}));
  EXPECT_EQ(hub.count("sync/off"), 0u);
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_object());
  // The hub comes back: the look confirms, the key goes.
  hub.clear_scripts();
  mono = mono + 61;
  EXPECT_EQ(a->runner->tick()["kind"], "off_confirmed");
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  EXPECT_TRUE(a->logged("The hub confirmed: sync is off on this PC"));
}

TEST_F(TabTest, OffWithoutTheWrapKeyWaitsAndARefusedKeyCountsAsConfirmed) {
  a->save(doc("Scalp"));
  a->turn_on();
  b->turn_on();
  // A's K is gone (state code "unlock" after its next round): hub null, pending.
  a->am->forget_sync_wrap("anna");
  {
    Memory& m = a->mem();
    std::lock_guard lk(a->runner->mem_lock());
    // Forgetting the wrapping key is not enough, since the runner also holds the unwrapped key in
    // memory. With both gone it has nothing it could send to the hub.
    m.key.reset();
  }
  hub.clear_calls();
  EXPECT_EQ(a->off(), (json{{"ok", true}, {"hub", nullptr}, {"pending", true}}));
  EXPECT_EQ(hub.count("sync/off"), 0u);
  // The look gives JSON null, meaning it found nothing to do. Trying the hub without a key would
  // be pointless.
  EXPECT_EQ(a->runner->tick(), json());  // no call until the account signs in
  EXPECT_EQ(hub.count("sync/off"), 0u);

  // B's key is refused with 401 "key": that is confirmed, and the key goes.
  hub.script("sync/off", FakeHub::reply(401, R"({"code": "key"})"));
  // A hub that refuses the key no longer accepts this device, which is what off wanted. So the
  // answer counts as confirmed and the stored key is removed.
  EXPECT_EQ(b->off(), (json{{"ok", true}, {"hub", true}}));
  EXPECT_TRUE(b->store->get_meta(b->k, "sync.key").is_null());
  // After a confirmed off the mark is absent from the state, not merely false.
  EXPECT_FALSE(b->state().contains("offPending"));
  EXPECT_TRUE(b->logged("Sync turned off on this PC"));
}

TEST_F(TabTest, WipeDeletesTheHubCopyAndTheOtherPcUnlinks) {
  const std::string sa = a->save(doc("Scalp"));
  a->turn_on();
  b->turn_on();
  const std::string sb = b->by_name("Scalp");
  ASSERT_FALSE(sb.empty());
  json w = checked(a->op([&] { return a->runner->wipe("anna", "pw-anna"); }));
  EXPECT_EQ(w, (json{{"ok", true}}));
  EXPECT_TRUE(a->logged("The hub copy was deleted - sync is off on all your PCs"));
  EXPECT_EQ(a->state()["on"], false);
  EXPECT_EQ(a->state()["hub"]["count"], 0);
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  // The links go together with the hub copy. The strategies themselves are left alone, as the next
  // check shows.
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
  EXPECT_FALSE(a->strat(sa).is_null());  // the strategies here stay
  EXPECT_TRUE(hub.sync_entries("anna").empty());

  // B finds its key refused and turns sync off here, keeping its strategies.
  json r = b->round();
  // B was not told about the wipe. It learns of it when its key is refused in its next round.
  EXPECT_EQ(r["kind"], "link");
  EXPECT_EQ(b->state()["code"], "link");
  EXPECT_FALSE(b->strat(sb).is_null());
  EXPECT_EQ(b->runner->chip("anna")["state"], "link");

  // A pending wipe is answered as such.
  hub.sync_wipe_pending(true);
  // Sync is already off here from the first wipe, so a wipe is also possible while it is off.
  // `pending` tells that the hub has accepted it but not finished.
  EXPECT_EQ(a->op([&] { return a->runner->wipe("anna", "pw-anna"); }), (json{{"ok", true}, {"pending", true}}));
}

// ---- Answers to waiting versions

struct AnswerTest : TabTest {
  // "Scalp" on both stations, linked, alerts on at A: (A's sid, B's sid).
  std::pair<std::string, std::string> armed_pair(const json& body = doc("Scalp")) {
    const std::string sa = a->save(body);
    a->turn_on();
    b->turn_on();
    const std::string sb = b->by_name(body["name"]);
    // Alerts are switched on after both stations are linked. A's strategy is then armed and B's is
    // not, so a change from B is put to A's user as a question.
    EXPECT_TRUE(a->svc->arm("anna", sa, true).ok);
    return {sa, sb};
  }
  // B's new logic for the strategy; A's round puts it aside.
  json wait_logic(const std::string& sb, const json& body) {
    // Starting from B's stored copy keeps the id, so the save is a new version of the linked
    // strategy and not a second one.
    json next = b->strat(sb);
    // These two fields are in the stored copy but not in a body made by doc(). They are taken out
    // before the body is handed to save again.
    for (const char* f : {"armed", "created"}) next.erase(f);
    next["nodes"] = body["nodes"];
    auto saved = b->svc->save("anna", next);
    EXPECT_TRUE(saved.strategy) << saved.problems.dump();
    // The order matters: B's round sends the change to the hub, and only then can A's round find
    // it there.
    EXPECT_EQ(b->round()["kind"], "done");
    EXPECT_EQ(a->round()["kind"], "done");
    auto inbox = a->store->sync_inbox(a->k);
    EXPECT_EQ(inbox.size(), 1u);
    // If the inbox is empty the null keeps the test from reading past its end; the expectation
    // above has recorded the failure.
    return inbox.empty() ? json() : inbox[0];
  }
  // Four strategies on both PCs; B deletes three at once, and A's round puts them
  // aside as mass-delete questions. A's ids, in the order saved.
  std::vector<std::string> mass_deleted() {
    std::vector<std::string> a_sids;
    // Each strategy has a text of its own, so no two of them have the same body and each is linked
    // to its own entry.
    for (int i = 0; i < 4; ++i) a_sids.push_back(a->save(doc("S" + std::to_string(i), "x" + std::to_string(i))));
    a->turn_on();
    b->turn_on();
    // Three of four vanish at once, and S3 stays as the one that is not in question.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b->svc->delete_strategy("anna", b->by_name("S" + std::to_string(i))));
    EXPECT_EQ(b->round()["kind"], "done");
    EXPECT_EQ(a->round()["kind"], "done");
    return a_sids;
  }
  json resolve(const std::string& sid, const std::string& choice, const json& e) {
    // The answer names the revision and the tag the user was looking at. That is how the runner
    // can tell an answer to an older version from one to the version now waiting.
    return a->op([&] { return a->runner->resolve("anna", sid, choice, e["rev"], e["tag"]); });
  }
};

TEST_F(AnswerTest, RefusalsOfAnAnswer) {
  auto [sa, sb] = armed_pair();
  json e = wait_logic(sb, doc("Scalp", "first", 1));
  ASSERT_EQ(e["reason"], "logic");
  json stale = e;
  // A tag that differs from the waiting version stands for a page that was opened before another
  // change came in.
  stale["tag"] = "0000";
  EXPECT_EQ(resolve(sa, "apply", stale),
            (json{{"ok", false}, {"status", 409}, {"code", "changed"}, {"error", "changed again - look again"}}));
  // "keepit" belongs to questions about a deletion. For a changed logic the choices are apply,
  // keep and later, so it is a bad request here.
  EXPECT_EQ(resolve(sa, "keepit", e), (json{{"ok", false}, {"status", 400}, {"code", "bad_request"},
                                            {"error", "choice must be one of apply, keep, later"}}));
  // "later" answers while sync is off, too.
  a->set_state([](json& st) { st["on"] = false; });
  json later = resolve(sa, "later", e);
  EXPECT_EQ(later, (json{{"ok", true}, {"results", json::array({json{{"sid", sa}, {"result", "later"}, {"text", ""}}})}}));
  // "later" leaves the question in the inbox, so it will still be shown.
  EXPECT_EQ(a->store->sync_inbox(a->k).size(), 1u);
}

TEST_F(AnswerTest, KeepMakesTheLocalStrategyTheConflictCopyAndSendsIt) {
  auto [sa, sb] = armed_pair();
  json e = wait_logic(sb, doc("Scalp", "first", 1));
  // Counted beforehand because "keep" must add exactly one entry: the incoming version keeps the
  // old one, and the renamed local strategy goes up as a new one.
  const size_t before = hub.sync_entries("anna").size();
  json r = checked(resolve(sa, "keep", e));
  EXPECT_EQ(r["results"][0]["result"], "done") << r.dump();
  EXPECT_EQ(a->strat(sa)["name"], "Scalp (conflict copy)");
  EXPECT_EQ(a->strat(sa)["armed"], true);  // the local one keeps its alerts
  const std::string imported = a->by_name("Scalp");
  ASSERT_FALSE(imported.empty());
  EXPECT_EQ(a->strat(imported)["armed"], false);
  // 2 nodes are the note and the one alert B added, so this is B's version under the old name.
  EXPECT_EQ(a->strat(imported)["nodes"].size(), 2u);
  EXPECT_EQ(hub.sync_entries("anna").size(), before + 1);  // the copy went up at once
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
}

TEST_F(AnswerTest, ApplyOfAVersionWhoseAlertsCannotRunSwitchesThemOff) {
  auto [sa, sb] = armed_pair();
  // Two lone alerts mean two errors, and a strategy with errors cannot have its alerts running.
  // Applying it must therefore switch them off, though they were on before.
  json e = wait_logic(sb, doc("Scalp", "first", 2));
  json r = resolve(sa, "apply", e);
  EXPECT_EQ(r["results"][0], (json{{"sid", sa}, {"result", "done"}, {"text", ""}})) << r.dump();
  EXPECT_EQ(a->strat(sa)["armed"], false);
  EXPECT_EQ(a->strat(sa)["nodes"].size(), 3u);
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
}

TEST_F(AnswerTest, ADeleteAnswerAfterAnAlertSwitchChangesNothing) {
  auto [sa, sb] = armed_pair();
  ASSERT_TRUE(b->svc->delete_strategy("anna", sb));
  EXPECT_EQ(b->round()["kind"], "done");
  EXPECT_EQ(a->round()["kind"], "done");
  auto inbox = a->store->sync_inbox(a->k);
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_EQ(inbox[0]["reason"], "delete");
  // The round that answers read the strategy before the user switched its alerts off.
  std::lock_guard lk(a->runner->round_lock());
  // The round is built by hand so that a change can be slipped in between its reading of the state
  // and its answer. It works on shared data, so the round lock above is held as a real round would
  // hold it.
  _Round round(*a->runner, "anna", nullptr, a->state());
  ASSERT_TRUE(a->svc->arm("anna", sa, false).ok);
  // Deleting now would throw away a strategy the user has just touched. The round notices that it
  // differs from what the question was about and reports "changed" instead.
  auto [result, text] = round.resolve_one(sa, "delete", inbox[0]);
  EXPECT_EQ(result, "changed");
  EXPECT_EQ(text, "The strategy changed here - look again.");
  EXPECT_FALSE(a->strat(sa).is_null());
  // The switch itself put the question back on the recheck list, so the next round asks again.
  EXPECT_NE(a->store->get_meta(a->k, "sync.recheck").dump().find(inbox[0]["gid"].get<std::string>()),
            std::string::npos);
}

TEST_F(AnswerTest, KeepitOnATombstoneBringsTheStrategyBackEverywhere) {
  auto [sa, sb] = armed_pair();
  ASSERT_TRUE(b->svc->delete_strategy("anna", sb));
  EXPECT_EQ(b->round()["kind"], "done");
  EXPECT_EQ(a->round()["kind"], "done");
  json e = a->store->sync_inbox(a->k).at(0);
  const std::string gid = e["gid"];
  // A deleted entry stays at the hub as a tombstone under the same id. "keepit" clears that mark,
  // so B gets the strategy back under the same entry.
  EXPECT_TRUE(hub.sync_entries("anna")[gid]["deleted"].get<bool>());
  json r = resolve(sa, "keepit", e);
  EXPECT_EQ(r["results"][0]["result"], "done") << r.dump();
  EXPECT_FALSE(hub.sync_entries("anna")[gid]["deleted"].get<bool>());
  EXPECT_EQ(b->round()["kind"], "done");
  EXPECT_FALSE(b->by_name("Scalp").empty());
}

TEST_F(AnswerTest, AMassDeleteIsOneItemOfAttentionAndDeleteAllAnswersEachStrategy) {
  const std::vector<std::string> a_sids = mass_deleted();
  const json v = a->runner->view("anna");
  // The three questions stay separate in `waiting`, while `attention` folds them into one item
  // with a count of 3. The chip counts the folded items, hence 1.
  ASSERT_EQ(v["waiting"].size(), 3u);
  ASSERT_EQ(v["attention"].size(), 1u);
  const json& item = v["attention"][0];
  EXPECT_EQ(item["reason"], "mass_delete");
  EXPECT_EQ(item["count"], 3);
  EXPECT_EQ(item["sids"].size(), 3u);
  EXPECT_EQ(item["choices"], json::array({"delete", "keepit", "deleteAll", "keepAll", "later"}));
  EXPECT_EQ(a->runner->chip("anna")["attention"], 1);
  EXPECT_EQ(a->runner->chip("anna")["state"], "check");
  const json rs = a->runner->row_states("anna");
  EXPECT_EQ(rs[a_sids[0]]["state"], "waiting");
  EXPECT_EQ(rs[a_sids[3]]["state"], "synced");

  // The folded item carries the id, revision and tag of one of its strategies. With "deleteAll"
  // the answer made for that one covers the whole group and gives one result for each strategy.
  json r = resolve(item["sid"], "deleteAll", item);
  ASSERT_EQ(r["results"].size(), 3u) << r.dump();
  for (const auto& res : r["results"]) EXPECT_EQ(res["result"], "done");
  EXPECT_EQ(a->store->list_strategies(a->k).size(), 1u);
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
}

// ---- Recently deleted, resume and "Sync it too"

TEST_F(TabTest, RecentlyDeletedListPurgeAndRestore) {
  const std::string s1 = a->save(doc("Scalp"));
  a->save(doc("Trend", "t"));
  a->turn_on();
  const std::string g1 = a->row(s1)["gid"];
  ASSERT_TRUE(a->svc->delete_strategy("anna", s1));
  EXPECT_EQ(a->round()["kind"], "done");
  ASSERT_TRUE(hub.sync_entries("anna")[g1]["deleted"].get<bool>());

  json t = checked(a->op([&] { return a->runner->trash("anna"); }));
  ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
  ASSERT_EQ(t["items"].size(), 1u);
  EXPECT_EQ(t["items"][0]["gid"], g1);
  EXPECT_EQ(t["items"][0]["name"], "Scalp");
  // The clock has not moved since A's round sent the deletion, so the hub's time is exactly the
  // current one.
  EXPECT_EQ(t["items"][0]["deletedAt"], now_ms.load());
  EXPECT_GT(t["items"][0]["until"].get<int64_t>(), now_ms.load());

  json restored = checked(a->op([&] { return a->runner->restore("anna", g1); }));
  ASSERT_TRUE(restored["ok"].get<bool>()) << restored.dump();
  EXPECT_EQ(restored["rev"], hub.sync_entries("anna")[g1]["rev"]);
  EXPECT_EQ(restored["tag"], hub.sync_entries("anna")[g1]["tag"]);
  EXPECT_EQ(restored["round"]["kind"], "done");
  // The restore runs a round of its own, so the strategy is back at this PC at once and is counted
  // as received. Its local id is looked up by name afterwards.
  EXPECT_EQ(restored["round"]["received"], 1);
  const std::string back = a->by_name("Scalp");
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(a->strat(back)["armed"], false);

  // Purge: the list after it.
  ASSERT_TRUE(a->svc->delete_strategy("anna", back));
  EXPECT_EQ(a->round()["kind"], "done");
  json purged = a->op([&] { return a->runner->purge("anna", g1); });
  EXPECT_EQ(purged, (json{{"ok", true}, {"items", json::array()}}));
  // A refusal of the hub: 404 keeps its status and code.
  json missing = a->op([&] { return a->runner->restore("anna", g1); });
  // The purge removed the entry for good, so there is nothing left to restore. The hub's own
  // status and code are passed on.
  EXPECT_EQ(missing, (json{{"ok", false}, {"status", 404}, {"code", "not_found"}, {"error", "no such deleted strategy"}}));
  // Sync off: refused before any call.
  a->set_state([](json& st) { st["on"] = false; });
  EXPECT_EQ(a->op([&] { return a->runner->trash("anna"); }),
            (json{{"ok", false}, {"status", 409}, {"code", "off"}, {"error", text("off")}}));
}

TEST_F(TabTest, ResumeAndIncludeClearTheirStateAndKick) {
  const std::string s1 = a->save(doc("Scalp"));
  const std::string s2 = a->save(doc("Trend", "t"));
  const std::string s3 = a->save(doc("Range", "r"));
  now_ms += 30000;
  ASSERT_TRUE(a->preview()["ok"].get<bool>());
  ASSERT_TRUE(a->start({s2})["ok"].get<bool>());  // Trend ticked: kept here
  auto op = [&](auto fn) { return a->op(fn); };
  // Asks the runner why a round would be due now. After a successful operation the reason must be
  // "kick", meaning that the next look will not wait for the usual interval.
  auto kicked = [&] { return a->runner->_due("anna", a->state()) == "kick"; };

  EXPECT_EQ(op([&] { return a->runner->resume("anna", s1); }),
            (json{{"ok", false}, {"status", 404}, {"code", "not_found"}, {"error", "not paused"}}));
  // The state is written straight into the row, which saves bringing about a real pause.
  a->store->sync_update(a->k, s1, json{{"state", "paused"}});
  EXPECT_EQ(a->runner->row_states("anna")[s1]["state"], "paused");
  EXPECT_EQ(op([&] { return a->runner->resume("anna", s1); }), (json{{"ok", true}}));
  EXPECT_EQ(a->row(s1)["state"], "");
  EXPECT_TRUE(kicked());
  // Takes back the kick so that the next check proves the next operation and not this one.
  a->mem().kick_at.store(0);

  EXPECT_EQ(op([&] { return a->runner->include("anna", s1); }),
            (json{{"ok", false}, {"status", 404}, {"code", "not_found"}, {"error", "not kept on this PC only"}}));
  // Too big: the state goes, so it is sent again.
  a->store->sync_update(a->k, s3, json{{"state", "too_big"}, {"note", "abc"}});
  EXPECT_EQ(a->runner->row_states("anna")[s3]["state"], "too_big");
  EXPECT_EQ(op([&] { return a->runner->include("anna", s3); }), (json{{"ok", true}}));
  EXPECT_EQ(a->row(s3)["state"], "");
  EXPECT_TRUE(kicked());
  a->mem().kick_at.store(0);

  // Kept here by choice: the row goes and the next round sends it.
  EXPECT_EQ(a->runner->row_states("anna")[s2]["state"], "local_only");
  // "chosen" tells that the user ticked this strategy at the start, as opposed to the other
  // reasons for staying here.
  EXPECT_EQ(a->runner->view("anna")["onlyHere"], json::array({json{{"sid", s2}, {"name", "Trend"}, {"why", "chosen"}}}));
  EXPECT_EQ(op([&] { return a->runner->include("anna", s2); }), (json{{"ok", true}}));
  EXPECT_TRUE(a->row(s2).is_null());
  EXPECT_EQ(a->runner->row_states("anna")[s2]["state"], "pending");
  EXPECT_TRUE(kicked());
  // The kicked round really runs and sends Trend, which had no row after include and so counted as
  // new.
  EXPECT_EQ(a->runner->tick()["kind"], "done");
  EXPECT_EQ(a->runner->row_states("anna")[s2]["state"], "synced");

  // Kept here and read-only (saved by a newer station): it gets a hub id while
  // its row stays a lock.
  json future = doc("Future", "newer");
  future["share"] = 1;  // a field this station would change: not lossless here
  hub.sync_put("anna", "s_00000000f1", canon(future));
  EXPECT_EQ(a->round()["kind"], "done");
  const std::string ro = a->by_name("Future");
  ASSERT_FALSE(ro.empty());
  ASSERT_EQ(a->row(ro)["lossless"], 0);
  // The row is rewritten by hand to combine two conditions, kept on this PC and read-only. Its hub
  // id is emptied, so include has to find a new one.
  a->store->sync_put(a->k, ro, json{{"local_only", 1}, {"lossless", 0}, {"gid", ""}, {"note", "keep_local"}});
  EXPECT_EQ(op([&] { return a->runner->include("anna", ro); }), (json{{"ok", true}}));
  const json row = a->row(ro);
  EXPECT_EQ(row["local_only"], 0);
  EXPECT_EQ(row["lossless"], 0);
  EXPECT_EQ(row["note"], "");
  // The row cannot be dropped as Trend's was, since it also records that this station must not
  // change the strategy. So it stays and takes the strategy's own id as hub id.
  EXPECT_EQ(row["gid"], ro);  // its own id, which no row uses as hub id
  EXPECT_EQ(a->runner->row_states("anna")[ro]["state"], "read_only");
  EXPECT_EQ(a->runner->view("anna")["readOnly"], json::array({json{{"sid", ro}, {"name", "Future"}, {"ver", ""}}}));
  EXPECT_TRUE(kicked());
}

// ---- The view, the chip and the row states

TEST_F(TabTest, ChipStatesAndTheHeadline) {
  const std::string s1 = a->save(doc("Scalp"));
  EXPECT_EQ(a->runner->chip("anna"), (json{{"on", false}, {"state", "off"}, {"attention", 0}, {"code", ""},
                                            {"hub", 0}, {"at", 0}}));
  EXPECT_EQ(a->runner->view("anna")["text"], text("off"));
  a->turn_on();
  struct Case {
    bool on;
    std::string code, chip;
  };
  // Being on or off does not settle the chip alone: "unlock" while on and "link" while off both
  // ask the user to act and show "link", whereas "copied" while off is simply "off".
  for (const auto& c : std::vector<Case>{{true, "net", "paused"},     {true, "unlock", "link"},
                                         {true, "slow", "paused"},    {true, "throttled", "paused"},
                                         {true, "", "synced"},        {false, "link", "link"},
                                         {false, "copied", "off"},    {false, "", "off"}}) {
    a->set_state([&](json& st) {
      st["on"] = c.on;
      st["code"] = c.code;
      st["text"] = "";
    });
    EXPECT_EQ(a->runner->chip("anna")["state"], c.chip) << c.code;
  }
  // A round running for the account is "syncing".
  a->set_state([](json& st) { st["on"] = true; });
  // Only the name of the account is set, as a running round would do, so the display can be
  // checked without a real round. The empty name after it ends the pretence.
  a->runner->set_round_user("anna");
  EXPECT_EQ(a->runner->chip("anna")["state"], "syncing");
  a->runner->set_round_user("");

  // The headline at 14:05 with 3 strategies of 12,800 bytes on the hub.
  a->set_state([](json& st) {
    st["code"] = "";
    st["text"] = "";
    // This is 21,900 s after T0, which is 6 h 5 min, so the headline reads 14:05.
    st["last"] = json{{"at", 1800021900000}};
    // 12,800 / 1024 is 12.5, shown as 12 KB.
    st["hub"] = json{{"count", 3}, {"bytes", 12800}, {"limit", 30}};
  });
  json v = a->runner->view("anna");
  EXPECT_EQ(v["text"],
            "On - last sync 14:05 - 3 strategies on the hub (12 KB). Changes go out about half a minute after you "
            "save.");
  EXPECT_EQ(v["hub"], (json{{"count", 3}, {"bytes", 12800}, {"limit", 30}}));
  EXPECT_EQ(a->runner->chip("anna")["at"], 1800021900000);
  // A condition text wins; off states have their own.
  a->set_state([](json& st) { st["text"] = "The hub is not reachable - sync tries again in 2 min."; });
  EXPECT_EQ(a->runner->view("anna")["text"], "The hub is not reachable - sync tries again in 2 min.");
  a->set_state([](json& st) {
    st["on"] = false;
    st["code"] = "link";
  });
  EXPECT_EQ(a->runner->view("anna")["text"], text("link"));

  // What stays out of the tab's state.
  a->set_state([](json& st) {
    // These fields are set first so that their absence below proves they are held back. If they
    // were not in the state, the check would pass without showing anything.
    st["keepLocal"] = json::array({"s_0000000001"});
    st["unreadable"] = json::array({json{{"gid", "s_0000000002"}, {"sid", ""}, {"name", ""}}});
    st["singleHub"] = "http://x";
    st["single"] = 5;
  });
  const json pub = a->runner->view("anna")["state"];
  for (const char* gone : {"hwid", "keepLocal", "limits", "unreadable", "singleHub"})
    EXPECT_FALSE(pub.contains(gone)) << gone;
  for (const char* kept : {"on", "since", "epoch", "cursor", "notice", "hub", "single", "last"})
    EXPECT_TRUE(pub.contains(kept)) << kept;
  // The list is left out of the tab's state but comes back as a field of the view itself.
  EXPECT_EQ(a->runner->view("anna")["unreadable"].size(), 1u);
  (void)s1;
}

TEST_F(TabTest, RowStatesWhileOffAndOn) {
  const std::string linked = a->save(doc("Scalp"));
  a->turn_on();
  const std::string fresh = a->save(doc("Fresh", "f"));
  json rs = a->runner->row_states("anna");
  EXPECT_EQ(rs[linked], (json{{"state", "synced"}, {"linked", true}}));
  EXPECT_EQ(rs[fresh], (json{{"state", "pending"}, {"linked", false}}));
  // Saved since its last sync: pending, still linked.
  json s = a->strat(linked);
  // Only the note's text changes. That is enough to make the strategy differ from its last synced
  // version, while its link to the hub entry stays.
  s["nodes"][0]["params"]["text"] = "changed";
  s.erase("armed");
  ASSERT_TRUE(a->svc->save("anna", s).strategy);
  EXPECT_EQ(a->runner->row_states("anna")[linked], (json{{"state", "pending"}, {"linked", true}}));
  // While off only linked strategies have an entry.
  EXPECT_EQ(a->off()["ok"], true);
  rs = a->runner->row_states("anna");
  // With sync off, "pending" would promise a transfer that will not come, so a strategy without a
  // link is left out altogether.
  EXPECT_FALSE(rs.contains(fresh));
  ASSERT_TRUE(rs.contains(linked));
  EXPECT_TRUE(rs[linked]["linked"].get<bool>());
}

TEST_F(TabTest, AWaitingVersionOfAStrategyGoneHereCountsOnlyInTheChip) {
  const std::string sid = a->save(doc("Scalp"));
  a->turn_on();
  ASSERT_TRUE(a->store->sync_inbox_put(a->k, sid,
                                       json{{"gid", sid}, {"rev", 2}, {"tag", "ab"}, {"hash", "x"}, {"deleted", false},
                                            {"ver", ""}, {"body", nullptr}, {"reason", "logic"}, {"ts", now_ms.load()}}));
  {
    SQLite::Database db((a->dir / "builder.sqlite").string(), SQLite::OPEN_READWRITE);
    // The row is deleted with SQL, past the service and the runner, so the waiting version stays
    // behind without its strategy. Going through the service would be a normal deletion, which is
    // a different case.
    db.exec("DELETE FROM strategies WHERE id = '" + sid + "'");
  }
  const json v = a->runner->view("anna");
  EXPECT_TRUE(v["waiting"].empty());
  EXPECT_TRUE(v["attention"].empty());
  // The chip counts the inbox without looking each strategy up, while the tab has nothing to show
  // a question beside.
  EXPECT_EQ(a->runner->chip("anna")["attention"], 1);
}

// ---- call and the watch

TEST(SyncCall, ResultsErrorsAndTheClose) {
  // The jobs below never ask for a service or a sign-in manager, so those two callbacks can be
  // null.
  SyncRunner runner(nullptr, nullptr, [] { return std::optional<std::string>(); });
  boost::asio::io_context io;
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  auto job = [&ran_on] {
    ran_on = std::this_thread::get_id();
    return json{{"ok", true}};
  };
  EXPECT_EQ(testing::run_task(io, call(runner, job)), (json{{"ok", true}}));
  EXPECT_NE(ran_on, loop_thread);

  auto failing = []() -> json { throw std::runtime_error("broken"); };
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and throws on, so that EXPECT_THROW sees the type
          // as well. It shows that an exception crosses from the sync thread to the caller with
          // its text intact.
          testing::run_task(io, call(runner, failing));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "broken");
          throw;
        }
      },
      std::runtime_error);

  // A job still queued at close is cancelled; after the close nothing is taken.
  std::promise<void> release;
  // A shared future can be copied into the job, which a plain one cannot.
  auto gate = release.get_future().share();
  std::promise<void> started_signal;
  auto started = started_signal.get_future();
  auto blocker = [gate, &started_signal] {
    started_signal.set_value();
    gate.wait();
    return int64_t{1};
  };
  auto queued = [] { return int64_t{2}; };
  auto f1 = boost::asio::co_spawn(io, call(runner, blocker), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(io, call(runner, queued), boost::asio::use_future);
  // The earlier run_task calls may have left the loop stopped, and a stopped io_context runs
  // nothing until it is restarted.
  io.restart();
  io.poll();  // both jobs handed in: the first runs, the second waits behind it
  // The close must find the first job running, not still queued behind nothing.
  started.wait();
  // close() waits for the running job, and that job waits for `release`. Calling it from this
  // thread would leave nobody to release the job.
  std::thread closer([&] { runner.close(); });
  // Gives close() time to cancel the queued job while the first still blocks the thread. If the
  // first were released sooner, the second could start and return 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  closer.join();
  testing::run_until(io, [&] { return f2.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_THROW(f2.get(), JobCancelled);
  testing::run_until(io, [&] { return f1.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The job that was already running is allowed to finish, and its result still arrives.
  EXPECT_EQ(f1.get(), 1);
  EXPECT_THROW(
      {
        try {
          testing::run_task(io, call(runner, queued));
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), EXECUTOR_SHUT);
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(TabTest, TheWatchLooksInTheSyncThreadAndClearsBusy) {
  a->save(doc("Scalp"));
  a->turn_on();
  a->save(doc("Trend", "t"));
  now_ms += 30000;
  // Moving mono by 1800 s makes the round due by time alone, so the watch must start it without
  // being asked.
  mono = mono + 1800;  // a full round is due
  hub.clear_calls();
  boost::asio::cancellation_signal stop;
  bool ended = false;
  // Binding the slot lets the test stop the endless watch from outside. The completion handler
  // takes the exception, so the cancellation does not come out of the loop.
  boost::asio::co_spawn(a->io, watch(*a->runner),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(testing::run_until(a->io, [&] { return hub.count("sync/push") > 0; }, 15000));
  // A push seen at the hub does not mean that the row is written yet. Waiting for the round to end
  // makes the checks below dependable.
  ASSERT_TRUE(testing::run_until(a->io, [&] { return !a->runner->busy(); }, 15000));
  EXPECT_FALSE(a->by_name("Trend").empty());
  EXPECT_FALSE(a->row(a->by_name("Trend"))["gid"].get<std::string>().empty());
  stop.emit(boost::asio::cancellation_type::all);
  // The handler writes to the local `ended`, so the coroutine has to be finished before this
  // function returns.
  EXPECT_TRUE(testing::run_until(a->io, [&] { return ended; }, 6000));
}

// The routes read the tab, the chip and the row states in their worker threads
// while rounds and operations run in the sync thread and the user saves.
TEST(SyncConcurrency, TheTabChipAndRowStatesAreReadWhileRoundsRun) {
  FakeHub hub;
  hub.add_account("anna", "pw-anna", 1000);
  hub.start();
  std::atomic<int64_t> now_ms{T0};
  std::atomic<double> mono{1000.0};
  Station a(hub, HWID_A, now_ms, mono);
  std::vector<std::string> sids;
  for (int i = 0; i < 4; ++i) sids.push_back(a.save(doc("R" + std::to_string(i), "v")));
  a.turn_on();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> routes;
  // Thread 0 saves and threads 1 and 2 read, while this thread has rounds run in the sync thread.
  // Each is limited to 300 passes, so the test ends even if `stop` comes late.
  for (int t = 0; t < 3; ++t)
    routes.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 300; ++i) {
        if (t == 0) {
          json s = a.strat(sids[i % sids.size()]);
          if (!s.is_object()) continue;
          for (const char* f : {"armed", "created"}) s.erase(f);
          s["nodes"][0]["params"]["text"] = "edit " + std::to_string(i);
          a.svc->save("anna", s);
          // Each save moves the shared clock by 5 s, at most 300 * 5 = 1500 s in all, so the
          // rounds also see time passing.
          now_ms += 5000;
        } else {
          const json rs = a.runner->row_states("anna");
          const json c = a.runner->chip("anna");
          const json v = a.runner->view("anna");
          EXPECT_TRUE(rs.is_object() && c.contains("state") && v["ok"] == true);
          ++reads;
        }
      }
    });
  int done = 0;
  for (int i = 0; i < 10; ++i) {
    mono = mono + 200;
    json r = a.op([&] { return a.runner->now("anna"); });
    // A round may find a fresh save and decline, so not every one must be "done". The test asks
    // for at least one, and for correct states once it is quiet.
    if (r.value("kind", "") == "done") ++done;
  }
  stop.store(true);
  for (auto& t : routes) t.join();
  EXPECT_GT(done, 0);
  EXPECT_GT(reads.load(), 0);
  // Once quiet, every strategy reads as synced.
  now_ms += 60000;
  // The threads are joined and 60 s have passed, so this round has no reason to wait and must send
  // the last edits.
  EXPECT_EQ(a.op([&] { return a.runner->now("anna"); })["kind"], "done");
  for (const auto& sid : sids) EXPECT_EQ(a.runner->row_states("anna")[sid]["state"], "synced") << sid;
}

// ---- Answers of a faulty hub: each is given once, and two more rounds on each PC
// leave every strategy there exactly once, with its body.

struct FaultyHub : TabTest {
  // Sync now, as the tab runs it (a full round), past rule Q and any pause.
  static json now(Station& s) {
    s.now_ms += 30000;
    // A faulty answer makes the runner pause. The pause is cleared so that the next round tests
    // the recovery and not the waiting time.
    s.mem().retry_at.store(0);
    return s.op([&s] { return s.runner->now("anna"); });
  }
  // Two more rounds on each PC; then each holds each name once with that text,
  // and the hub holds as many live strategies.
  void settles(const std::map<std::string, std::string>& texts) {
    // The order is A, B, A, B. What A sends first reaches B in the same pass, and what B sends
    // reaches A in the second.
    for (int i = 0; i < 2; ++i)
      for (Station* s : {a.get(), b.get()}) EXPECT_EQ(now(*s)["kind"], "done");
    for (Station* s : {a.get(), b.get()}) {
      std::map<std::string, int> seen;
      for (const auto& st : s->store->list_strategies(s->k)) {
        const std::string name = st["name"];
        ++seen[name];
        auto want = texts.find(name);
        // Names that are not expected are passed over here; the size check below catches them, as
        // it does a missing name.
        if (want != texts.end()) EXPECT_EQ(st["nodes"][0]["params"]["text"], want->second) << s->hwid << " " << name;
      }
      EXPECT_EQ(seen.size(), texts.size()) << s->hwid;
      for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << s->hwid << " holds " << n << " of " << name;
    }
    int live = 0;
    const json entries = hub.sync_entries("anna");
    // Tombstones stay in the hub's list, so only entries that are not deleted are counted. A
    // duplicate made by a misread answer would show up as one too many.
    for (const auto& [gid, e] : entries.items()) live += !e["deleted"].get<bool>();
    EXPECT_EQ(live, static_cast<int>(texts.size()));
  }
  // The note's text is replaced in the stored copy, so the id stays and the save counts as a new
  // version. A failed assertion leaves only this helper, not the test that called it.
  void edit(Station& s, const std::string& sid, const std::string& text) {
    json next = s.strat(sid);
    for (const char* f : {"armed", "created"}) next.erase(f);
    next["nodes"][0]["params"]["text"] = text;
    ASSERT_TRUE(s.svc->save("anna", next).strategy);
  }
};

TEST_F(FaultyHub, APushResultThatIsNotTheSentVersionIsNotTaken) {
  const std::string sx = a->save(doc("Scalp", "one"));
  const std::string sy = a->save(doc("Trend", "t"));
  a->turn_on();
  b->turn_on();
  const std::string gid_y = a->row(sy)["gid"];
  const json base_before = a->row(sx)["base_rev"];
  struct Case {
    const char* what;
    std::function<void(json&)> rewrite;
  };
  // Each case damages one field that ties a result to the strategy that was sent. Taking over a
  // wrong id would point one strategy at another's entry; taking over a missing revision or tag
  // would leave a link without a base.
  const std::vector<Case> cases = {
      {"another local strategy's id", [gid_y](json& r) { r["gid"] = gid_y; }},
      {"an id nobody has", [](json& r) { r["gid"] = "s_0000000fff"; }},
      {"no id", [](json& r) { r.erase("gid"); }},
      {"no rev", [](json& r) { r.erase("rev"); }},
      {"a tag of null", [](json& r) { r["tag"] = nullptr; }},
      {"an empty tag", [](json& r) { r["tag"] = ""; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "edit " + std::to_string(++n);
    edit(*a, sx, text);
    const json row_before = a->row(sx);
    // Only the answer is rewritten; the hub has taken the push by then. So the next round finds
    // its own text at the hub and must recognise it instead of making a conflict copy.
    hub.sync_after("push", [&c](json& answer) { c.rewrite(answer["results"][0]); });
    const json r = FaultyHub::now(*a);
    EXPECT_EQ(r["kind"], "done") << r.dump();
    EXPECT_TRUE(a->logged("The hub answered oddly to a send - sync looks at it again in the next round"));
    // The link stays where it was, and nothing else was re-pointed.
    EXPECT_EQ(a->row(sx)["base_rev"], row_before["base_rev"]);
    EXPECT_EQ(a->row(sx)["gid"], row_before["gid"]);
    EXPECT_EQ(a->row(sy)["gid"], gid_y);
    settles({{"Scalp", text}, {"Trend", "t"}});
  }
  // Refusing the odd answers must not freeze the link: the ordinary rounds in between have moved
  // the base on.
  EXPECT_GT(a->row(sx)["base_rev"].get<int64_t>(), base_before.get<int64_t>());
}

TEST_F(FaultyHub, AHeadWithoutRevisionOrTagIsNotLinked) {
  a->save(doc("Scalp", "one"));
  a->turn_on();
  b->turn_on();
  struct Case {
    const char* what;
    std::function<void(json&)> rewrite;
  };
  // "rev true" is among them because a boolean is easily read as the number 1 if only its value is
  // converted and its type is not checked.
  const std::vector<Case> cases = {
      {"no rev", [](json& it) { it.erase("rev"); }},
      {"rev true", [](json& it) { it["rev"] = true; }},
      {"a tag of null", [](json& it) { it["tag"] = nullptr; }},
      {"no tag", [](json& it) { it.erase("tag"); }},
  };
  // A new strategy from B, then a change of it per case, each first announced
  // to A without a revision or a tag; then an edit at A.
  std::string sz;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from_b = "b" + std::to_string(++n);
    // The first case makes Range new to A, the later ones change a strategy A has already linked.
    // Both ways of taking a version in are thus met with a damaged head.
    if (sz.empty()) {
      sz = b->save(doc("Range", from_b));
    } else {
      edit(*b, sz, from_b);
    }
    EXPECT_EQ(now(*b)["kind"], "done");
    const std::string gid = b->row(sz)["gid"];
    hub.sync_after("pull", [&c](json& answer) {
      for (auto& it : answer["items"]) c.rewrite(it);
    });
    const json r = a->round();
    EXPECT_EQ(r["kind"], "done") << r.dump();
    const json rows = a->store->sync_rows(a->k);
    // If A has a row for this entry at all, its base must be a real revision. A link with base 0
    // would not say which version the local copy comes from.
    for (const auto& [sid, row] : rows.items())
      if (row["gid"] == gid) EXPECT_GT(row["base_rev"].get<int64_t>(), 0) << "linked without a base";
    settles({{"Scalp", "one"}, {"Range", from_b}});
    const std::string here = a->by_name("Range");
    ASSERT_FALSE(here.empty());
    // An edit at A shows that the link works in the other direction too: the text must reach B
    // without a second Range appearing.
    edit(*a, here, "a" + std::to_string(n));
    settles({{"Scalp", "one"}, {"Range", "a" + std::to_string(n)}});
  }
}

TEST_F(FaultyHub, APageThatSaysMoreAndBringsNothingEndsThePagingAsAPause) {
  a->save(doc("Scalp", "one"));
  a->turn_on();
  b->turn_on();
  b->save(doc("Range", "r"));
  b->save(doc("Trend", "t"));
  EXPECT_EQ(now(*b)["kind"], "done");
  const size_t pulls = hub.count("sync/pull");
  // An empty page that promises more gives the paging nothing to move on by, so asking again would
  // bring the same page for ever. One such page has to end the round.
  hub.sync_after("pull", [](json& answer) {
    answer["items"] = json::array();
    answer["more"] = true;
  });
  const json r = a->round();
  EXPECT_EQ(r["kind"], "net") << r.dump();
  EXPECT_EQ(r["text"], "The hub answered oddly - sync tries again in 60 s. Your strategies on this PC are unchanged.");
  EXPECT_EQ(hub.count("sync/pull"), pulls + 1);  // asked once, not again and again
  EXPECT_EQ(a->state()["code"], "net");
  EXPECT_EQ(a->runner->chip("anna")["state"], "paused");
  // The pause is lifted by now(), and the strategies that were held back arrive after all.
  settles({{"Scalp", "one"}, {"Range", "r"}, {"Trend", "t"}});
}

// A switch of alerts after the question was written answers "changed", in the
// order the Sync tab takes: the question, the switch, then the answer.
TEST_F(AnswerTest, DeleteAllAfterAlertsWereSwitchedOnSinceTheQuestionKeepsThatStrategy) {
  const std::vector<std::string> a_sids = mass_deleted();
  ASSERT_EQ(a->store->sync_inbox(a->k).size(), 3u);
  ASSERT_TRUE(a->svc->arm("anna", a_sids[1], true).ok);
  // All three questions must still be there, or the answer below would not test a strategy whose
  // alerts changed under its question.
  ASSERT_EQ(a->store->sync_inbox(a->k).size(), 3u);  // switching on keeps the question

  const json item = a->runner->view("anna")["attention"][0];
  const json r = resolve(item["sid"], "deleteAll", item);
  ASSERT_EQ(r["results"].size(), 3u) << r.dump();
  // The group is judged one strategy at a time, so one that was changed does not hold up the
  // deletion of the other two.
  for (const auto& res : r["results"]) {
    if (res["sid"] == a_sids[1]) {
      EXPECT_EQ(res, (json{{"sid", a_sids[1]}, {"result", "changed"}, {"text", "The strategy changed here - look again."}}));
    } else {
      EXPECT_EQ(res["result"], "done") << res.dump();
    }
  }
  EXPECT_EQ(a->strat(a_sids[1])["armed"], true);
  EXPECT_TRUE(a->strat(a_sids[0]).is_null());
  const auto inbox = a->store->sync_inbox(a->k);
  // The question that was not carried out stays open with its old reason, so the user is asked
  // about that strategy again.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["sid"], a_sids[1]);
  EXPECT_EQ(inbox[0]["reason"], "mass_delete");
}

// ---- A hub that holds a round: "Turn off" and the station's stop end it

struct SyncStop : TabTest {
  // Stands between station C and the hub. It can withhold a route's answer or send it very slowly,
  // while A and B go to the hub directly.
  std::unique_ptr<testing::HubFront> front;
  std::unique_ptr<Station> c;
  void SetUp() override {
    TabTest::SetUp();
    front = std::make_unique<testing::HubFront>(hub.port());
    front->start();
  }
  void TearDown() override {
    // C goes first, since its client talks to the front. The base class comes last because it
    // still reads the stores of A and B.
    c.reset();
    front->stop();
    TabTest::TearDown();
  }
  // Station C reaches the hub through the front, its sync client with this time-out.
  void make_c(double sync_timeout) {
    c = std::make_unique<Station>(hub, "cccccccccccccccccccccccccccccccc", now_ms, mono, front->base_url(),
                                  sync_timeout);
    c->save(doc("Scalp"));
    c->turn_on();
    // Leaves the quiet time behind so that the round a test starts next really calls the hub.
    c->now_ms += 30000;
  }
  // A "Sync now" in the sync thread whose heads call the hub never answers.
  JobFuture<json> held_now() {
    // The 30 s time-out is longer than the 10 s the tests wait. A round that ends within those 10
    // s was therefore stopped on purpose and did not merely time out.
    make_c(30.0);
    // Turning sync on has made heads calls already, so the wait is for one more than the count so
    // far.
    const size_t before = front->count("sync/heads");
    front->silent("sync/heads");
    // The job goes straight to the executor, not through a loop, so this thread stays free to stop
    // the round while it hangs.
    auto round = c->runner->executor()->submit([this] { return c->runner->now("anna"); });
    EXPECT_TRUE(reached("sync/heads", before + 1));
    return round;
  }
  // Looks every 20 ms for up to 10 s. Without this wait a test could stop the round before it has
  // reached the hub, and the held call would not be tested.
  bool reached(const std::string& route, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (front->count(route) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(SyncStop, ATricklingHubEndsTheRoundAsANetPauseAtTheCallsDeadline) {
  make_c(1.5);
  // A piece every 200 ms keeps the connection busy, so a limit on silence alone would never be
  // reached at 1.5 s. The round can end early only because the limit covers the whole call.
  front->trickle("sync/heads", std::chrono::milliseconds(200));
  const auto began = std::chrono::steady_clock::now();
  const json r = c->op([this] { return c->runner->now("anna"); });
  // Not a speed target: the whole trickled answer would take about a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(r["kind"], "net") << r.dump();
  // The sync thread is free again, so other operations can run although the hub is still faulty.
  EXPECT_FALSE(c->runner->busy());
  EXPECT_EQ(c->runner->chip("anna")["state"], "paused");
}

TEST_F(SyncStop, TurnOffStopsTheRoundThatTheHubHoldsAndIsTaken) {
  auto round = held_now();
  ASSERT_TRUE(c->runner->busy());
  // What the route does for "off": the running round is halted, the off queued.
  c->runner->halt_rounds();
  // The off waits behind the held round in the same thread. It can only get its turn because the
  // round was halted before.
  auto off = c->runner->executor()->submit([this] { return c->runner->off("anna"); });
  ASSERT_EQ(round.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const json r = round.get();
  EXPECT_EQ(r["kind"], "abort") << r.dump();
  EXPECT_EQ(r["text"], "sync is being turned off on this PC");
  ASSERT_EQ(off.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The off talks to the hub itself and gets its confirmation, so the halt that ended the round
  // does not stop the off as well.
  EXPECT_EQ(off.get(), (json{{"ok", true}, {"hub", true}}));
  // The halt has been lifted by the time the off is done; left in place, it would end later rounds
  // too.
  EXPECT_FALSE(c->runner->halted());
  EXPECT_EQ(c->state()["on"], false);
  EXPECT_EQ(c->runner->chip("anna")["state"], "off");
}

TEST_F(SyncStop, TheFirstStepOfTheStationsStopEndsTheRoundThatTheHubHolds) {
  auto round = held_now();
  // Only the first step, which interrupts the call but does not wait. The full close() follows at
  // the end, when the round's answer has been examined.
  c->runner->begin_close();
  ASSERT_EQ(round.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const json r = round.get();
  EXPECT_EQ(r["kind"], "abort") << r.dump();
  EXPECT_EQ(r["text"], "the station is shutting down");
  // Nothing of the round was taken for an outage.
  EXPECT_EQ(c->state()["code"], "");
  c->runner->close();
}

// Asking busy() must not get in the way of a round. If the look held the round lock even for a
// moment, a round starting just then would find it taken and answer "busy".
TEST_F(SyncStop, RoutesLookingAtBusyNeverMakeARoundAnswerBusy) {
  a->save(doc("Scalp"));
  a->turn_on();
  std::atomic<bool> stop{false};
  std::thread looks([&] {
    while (!stop.load()) (void)a->runner->busy();
  });
  int busy = 0;
  // Forty rounds run against a thread that asks without a pause, so a clash would have many
  // chances to show. Each "busy" adds 1 to the sum.
  for (int i = 0; i < 40; ++i) busy += a->round()["kind"] == "busy";
  stop.store(true);
  looks.join();
  EXPECT_EQ(busy, 0);
  // Held by a round (here: by this thread), the look says busy.
  std::lock_guard lk(a->runner->round_lock());
  EXPECT_TRUE(a->runner->busy());
}

// Two writers add to one list at the same time. If either read the list and wrote it back without
// a guard, it would drop the other's entry; a hundred repeats give the race many chances.
TEST_F(SyncStop, TheRecheckListKeepsWhatASaveAddsWhileTheRoundWritesIt) {
  const std::string sid = a->save(doc("Scalp"));
  std::set<std::string> want;
  for (int i = 0; i < 100; ++i) {
    // The text is 2 + 10 characters and the closing zero, 13 in all, so 16 is enough. The two
    // number ranges start 0x100000 apart and i stays below 100, so no id is made twice.
    char g[16], mine[16];
    std::snprintf(g, sizeof g, "s_%010x", 0x100000 + i);
    std::snprintf(mine, sizeof mine, "s_%010x", 0x200000 + i);
    // Each pass needs a new open question, because the save in the other thread closes it and that
    // is what puts its id on the list.
    ASSERT_TRUE(a->store->sync_inbox_put(a->k, sid, json{{"gid", g}, {"rev", 1}, {"tag", "ab"}, {"hash", "h"},
                                                         {"reason", "logic"}, {"ts", 1}}));
    json next = a->strat(sid);
    for (const char* f : {"armed", "created"}) next.erase(f);
    next["nodes"][0]["params"]["text"] = "edit " + std::to_string(i);
    // A user's save expires the question (its gid joins the list) while the sync
    // thread merges its own gids into the same list.
    std::thread user([&] { EXPECT_TRUE(a->svc->save("anna", next).strategy); });
    a->runner->_save_recheck(a->k, {}, {mine});
    // Joined in each pass, since the thread uses this pass's locals by reference and the next pass
    // must start from a finished save.
    user.join();
    want.insert(g);
    want.insert(mine);
  }
  std::set<std::string> got;
  for (const auto& g : a->store->get_meta(a->k, "sync.recheck")) got.insert(g.get<std::string>());
  // All 200 ids must be there, 100 from the saves and 100 from the merges. Comparing sets leaves
  // the order open, as it depends on which thread came first.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qzv::strategy_sync
