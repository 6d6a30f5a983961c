// Sync rounds end to end: two stations, each with its own data folder, builder
// database and device identifier, against the stateful fake hub on loopback. The
// rounds run on the test thread, standing in for the sync thread.
#include "sync/strategy_sync_round.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "builder/service/builder_service.hpp"
#include "builder/service/builder_store.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/sync_wire.hpp"
#include "core/user_key.hpp"
#include "sync/strategy_sync_local.hpp"
#include "testing/fake_hub.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::strategy_sync {
namespace {

using auth::AuthManager;
using auth::HubClient;
using builder_store::BuilderStore;
using testing::FakeHub;
using testing::TempDir;

// Wall clock in milliseconds at which each test begins. It moves only when a helper or a test adds
// to now_ms, so ages, log times and retry times come out the same on each run.
constexpr int64_t T0 = 1'800'000'000'000;
// The two identifiers must differ: the hub issues a sync key for an account and a device
// identifier together, and each station stores its own one in "sync.state".
const std::string HWID_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string HWID_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The node id is fixed, so two versions of a strategy hold the same node with other values. Tests
// change `text` for a change of content and `x` for one of layout only, which the rounds settle
// differently.
json note_node(const std::string& text, int x = 5) {
  return json{{"id", "memo"}, {"type", "note"}, {"x", x}, {"y", 5}, {"params", {{"text", text}}}};
}

// A valid strategy; `errors` lone alerts give that many errors.
json doc(const std::string& name, const std::string& text = "first", int x = 5, int errors = 0) {
  // The note comes first, ahead of the lone alerts, because the edits in the tests reach it as
  // nodes[0].
  json nodes = json::array({note_node(text, x)});
  // With errors = 2 this adds "al0" and "al1", both without a link, beside the note.
  for (int i = 0; i < errors; ++i)
    nodes.push_back(json{{"id", "al" + std::to_string(i)}, {"type", "alert"}, {"x", 0}, {"y", 0},
                         {"params", json::object()}});
  // No id is set here: the builder's save gives one, and Station::save hands it back. A body that
  // goes straight to the hub gets its id from the gid argument of sync_put.
  return json{{"name", name}, {"root", "NQ"}, {"tf", "5m"}, {"nodes", nodes}, {"links", json::array()}};
}

// Reads a key that may be gone. After a confirmed off the state may lack "text" altogether, and an
// absent key and a value that is no string both count as empty here.
std::string text_at_or(const json& o, const char* k) {
  return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : "";
}

// Station::round turns each way a round can end into this plain value, so a test can check the
// kind, the message, the log and the counters together instead of catching exceptions itself.
struct Outcome {
  std::string kind;  // the result kind, or "abort", "unreachable", "transport", "refused"
  // Holds the exception's message. For the kind "changed" it is the new preview as JSON text
  // instead, which the test parses again.
  std::string error;
  json log = json::array();
  int64_t progress = 0;
  RoundCounters counters;
};

// One PC with its own settings, sign-in, store, service and runner. The callbacks given to them
// capture `this`, so a Station has to stay at its address; it is never copied or moved. Members
// are destroyed in reverse order, so the runner goes before the service, store and sign-in it
// reaches through its callbacks, and the folder goes after them.
struct Station {
  std::string hwid;
  TempDir dir;
  config::Settings settings;
  // Both clocks are references to the test's own atomics: two stations share one time, and a hook
  // that runs during a hub call can move it in the middle of a round.
  std::atomic<int64_t>& now_ms;
  std::atomic<double>& mono;
  std::unique_ptr<AuthManager> am;
  std::shared_ptr<BuilderStore> store;
  std::shared_ptr<builder_service::BuilderService> svc;
  std::unique_ptr<SyncRunner> runner;
  std::string device_key;
  // The store, the state and the runner's memory are keyed by this derived value, while the
  // service, the hub and run_round take the plain name "anna". Mixing the two up would read
  // another, empty account.
  const std::string k = user_key::user_key("anna");

  // Builds a station that is already signed in and switched on, without going through the start of
  // sync. The hub must be running by now, because login calls it.
  Station(FakeHub& hub, std::string id, std::atomic<int64_t>& clock, std::atomic<double>& monotonic)
      : hwid(std::move(id)), dir("qzv-round"), now_ms(clock), mono(monotonic) {
    settings.set("qzv_hub_url", hub.base_url());
    am = std::make_unique<AuthManager>(settings, dir / "auth", std::make_shared<const HubClient>(hub.base_url(), 5.0),
                                       std::make_shared<const HubClient>(hub.base_url(), 30.0),
                                       [this] { return now_ms.load(); }, [this] { return hwid; });
    store = std::make_shared<BuilderStore>(dir / "builder.sqlite",
                                           builder_store::Options{[this] { return now_ms.load(); }, ""});
    // Salt, ports and clock are fixed, so nothing in the service depends on the machine that runs
    // the tests.
    builder_service::ServiceOptions o;
    o.clock_ms = [this] { return now_ms.load(); };
    o.salt = "salt";
    o.ports = builder::Ports{};
    svc = std::make_shared<builder_service::BuilderService>(store, settings, o);
    install_hooks(*svc);
    // The runner reads time from two sources: `mono` measures the round budget and the pauses,
    // while the wall clock dates saves, log entries and the stored state. A test moves the one it
    // needs.
    SyncRunner::Options ro;
    ro.monotonic = [this] { return mono.load(); };
    ro.machine_id = [this] { return hwid; };
    ro.version = "2.4.0";
    // Service, sign-in and seated user are passed as functions that the runner calls when it needs
    // them. The user is always "anna" here; a test that needs nobody seated builds a runner of its
    // own.
    runner = std::make_unique<SyncRunner>([this] { return svc; }, [this] { return am.get(); },
                                          [] { return std::optional<std::string>("anna"); }, ro);
    // The hub hands the key out as base64 and it is kept here as 32 raw bytes. TearDown and the
    // start test encode it again where they need the text.
    device_key = sync_wire::unb64(hub.issue_sync_key("anna", hwid), 32);
    // Login has to come before sync_wrap_key, since the key that wraps the device key is there
    // only while the account is signed in. The checks are EXPECT because gtest's ASSERT macros
    // cannot be used in a constructor.
    EXPECT_TRUE(am->login("anna", "pw-anna").ok);
    auto key = am->sync_wrap_key("anna");
    EXPECT_TRUE(key);
    // The device key is stored wrapped, never as it came. Together with the next line this writes
    // by hand what a station that has sync on would have.
    store->set_meta(k, "sync.key", builder_sync::wrap_key(device_key, *key).to_json());
    // An empty epoch and cursor 0 stand for a station that has seen nothing of the hub yet.
    // "first" is left out, so the rounds of this station are ordinary ones unless a test asks for
    // a first round.
    store->set_meta(k, "sync.state", json{{"on", true}, {"hwid", hwid}, {"epoch", ""}, {"cursor", 0}});
  }

  // Returns the id the service gave the strategy, or "" when the save was refused. The check is
  // EXPECT because ASSERT only works in functions that return void.
  std::string save(const json& body) {
    auto r = svc->save("anna", body);
    EXPECT_TRUE(r.strategy) << r.problems.dump();
    return r.strategy ? (*r.strategy)["id"].get<std::string>() : "";
  }
  // Gives JSON null for an id the store does not have, which is how the tests see that a strategy
  // was deleted.
  json strat(const std::string& sid) { return store->get_strategy(k, sid).value_or(json()); }
  // The user's edit of a stored strategy through the builder's own save.
  void edit(const std::string& sid, const std::function<void(json&)>& fn) {
    json s = strat(sid);
    // The stored copy carries these two fields on top of what a user sends, so they are dropped
    // before the body goes to save. The id stays in, so the save changes this strategy instead of
    // adding one.
    for (const char* f : {"armed", "created"}) s.erase(f);
    fn(s);
    auto r = svc->save("anna", s);
    // A failed ASSERT leaves only edit, not the test that called it; the test goes on with the
    // failure recorded.
    ASSERT_TRUE(r.strategy) << r.problems.dump();
  }
  // Null when the strategy has no sync row: either it was never sent or linked, or its row was
  // dropped after the hub accepted the deletion.
  json row(const std::string& sid) { return store->sync_row(k, sid).value_or(json()); }
  json state() { return runner->_state(k); }
  // Reads the whole state, lets `fn` change it and writes it back. Use it between rounds only: a
  // round that saves its own state in between would be overwritten.
  void set_state(const std::function<void(json&)>& fn) {
    json st = state();
    fn(st);
    runner->_save_state(k, st);
  }
  // The way to find an imported strategy, since its local id can differ from the gid when that gid
  // is already a local id. Gives "" when no strategy has the name.
  std::string by_name(const std::string& name) {
    for (const auto& s : store->list_strategies(k))
      if (s["name"] == name) return s["id"];
    return "";
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : store->sync_log(k, 200)) out.push_back(e["text"]);
    return out;
  }
  // Compares the whole text, so a changed word in a message fails the test. Only the 200 entries
  // that log_texts fetches are searched.
  bool logged(const std::string& text) {
    for (const auto& t : log_texts())
      if (t == text) return true;
    return false;
  }
  int64_t logged_count(const std::string& text) {
    int64_t n = 0;
    // The comparison is worth 0 or 1, so the sum is the number of equal lines.
    for (const auto& t : log_texts()) n += t == text;
    return n;
  }
  std::vector<std::string> event_titles() {
    std::vector<std::string> out;
    for (const auto& e : store->events(k, 200)) out.push_back(e.value("title", ""));
    return out;
  }
  // A station that has never saved the list gives an empty array, so a search in it works without
  // a check.
  json recheck() { return store->get_meta(k, "sync.recheck", json::array()); }

  // One round through the runner, past rule Q for the saves before.
  json run(RunOptions opts = {}) {
    // Only the wall clock moves here, `mono` stands still. run_round is called directly and not
    // through tick, so a pause that is still running does not hold the round back; the test of the
    // doubling waits relies on that.
    now_ms += 30000;
    return runner->run_round("anna", std::move(opts));
  }
  // A reference into the runner's own memory. Its atomics can be read and set directly, but `key`
  // and `pending` are plain values, and the tests take mem_lock() around them.
  Memory& mem() { return runner->_mem(k); }
  int64_t logged_kind(const std::string& kind) {
    int64_t n = 0;
    for (const auto& e : store->sync_log(k, 200)) n += e["kind"] == kind;
    return n;
  }

  // A round made here and not run, for its steps, its push or a run of its own.
  struct Direct {
    // The round keeps a raw pointer to this hub object, so the hub is declared first: it is then
    // destroyed after the round.
    std::unique_ptr<_Hub> hub;
    std::unique_ptr<_Round> round;
    _Round* operator->() { return round.get(); }
  };
  // Unlike round() this moves no clock, takes no lock and stores neither the recheck list nor the
  // log. A test that needs earlier saves to be old enough has to add to now_ms itself.
  Direct direct(RoundOptions opts = {}) {
    json st = state();
    auto key = runner->_device_key("anna", st);
    EXPECT_TRUE(key);
    Direct d;
    // Without a key the check above has already failed the test; the empty string only lets it go
    // on to report that.
    d.hub = std::make_unique<_Hub>(*runner, "anna", key.value_or(""));
    d.round = std::make_unique<_Round>(*runner, "anna", d.hub.get(), st, std::move(opts));
    return d;
  }

  // One round as the runner runs it: the recheck list, the single-push mark and the
  // round log are kept whatever the end.
  Outcome round(bool full = false, RoundOptions opts = {}) {
    now_ms += 30000;  // past rule Q for the saves before
    // Held for the whole round, as the runner does it: a run_round from another thread would
    // answer "busy" meanwhile. The state is read after taking it, so no other round can change it
    // between reading and use.
    std::lock_guard lk(runner->round_lock());
    json st = state();
    auto key = runner->_device_key("anna", st);
    EXPECT_TRUE(key);
    _Hub h(*runner, "anna", key.value_or(""));
    _Round r(*runner, "anna", &h, st, std::move(opts));
    Outcome out;
    // An aborted or changed round leaves the stored list as it was, so the gids it had taken up
    // are fetched again. The other failures do save: after a refused connection the five gids that
    // were not confirmed have to be on the list.
    bool save_recheck = true;
    try {
      out.kind = r.run(full).kind;
    } catch (const _Changed& e) {
      out.kind = "changed";
      out.error = e.preview.dump();
      save_recheck = false;
    } catch (const SyncAbort& e) {
      out.kind = "abort";
      out.error = e.what();
      save_recheck = false;
    } catch (const HubUnreachable& e) {
      out.kind = "unreachable";
      out.error = e.what();
    } catch (const TransportTooBig& e) {
      out.kind = "transport";
      out.error = e.what();
    } catch (const HubRefused& e) {
      out.kind = "refused";
      out.error = e.what();
    }
    // Gids the round dealt with leave the stored list and the ones it could not settle join it.
    // Both happen in one call, so a gid that was taken up and failed again stays listed.
    if (save_recheck) runner->_save_recheck(k, r.consumed(), r.recheck());
    const json& rs = r.state();
    // The round works on its own state, which may hold values not meant to be kept when it was cut
    // short. So the stored state is read again and only the single-push mark and its hub are
    // copied over.
    if (rs.contains("single")) {
      json stored = state();
      if (stored.value("single", json()) != rs["single"]) {
        stored["single"] = rs["single"];
        stored["singleHub"] = rs.value("singleHub", json(""));
        runner->_save_state(k, stored);
      }
    }
    runner->_log(k, r.log());
    out.log = r.log();
    out.progress = r.progress();
    out.counters = r.counters();
    return out;
  }
};

// One hub and one pair of clocks for two stations. The hub and the clocks are declared before the
// stations, so they outlive them: the stations hold references to the clocks and may still call
// the hub.
struct RoundTest : ::testing::Test {
  FakeHub hub;
  std::atomic<int64_t> now_ms{T0};
  std::atomic<double> mono{1000.0};
  std::unique_ptr<Station> a, b;
  testing::LogCapture sync_log{"qzv.sync"};
  testing::LogCapture builder_log{"qzv.builder"};

  void SetUp() override {
    hub.add_account("anna", "pw-anna", 1000);
    // The hub dates its entries by the same clock as the stations, so no test sees a difference
    // between the PCs and the hub.
    hub.sync_clock([this] { return now_ms.load(); });
    // Must come before the stations are made: their constructor takes the hub's address and signs
    // in at once.
    hub.start();
    a = std::make_unique<Station>(hub, HWID_A, now_ms, mono);
    b = std::make_unique<Station>(hub, HWID_B, now_ms, mono);
  }

  void TearDown() override {
    // No captured record, sync log entry or stored state holds a device key.
    for (Station* s : {a.get(), b.get()}) {
      // The text searched for is the base64 form, in which the key travels. "sync.key" is not
      // searched here; it holds the wrapped key.
      const std::string key = sync_wire::b64(s->device_key);
      EXPECT_EQ(sync_log.text().find(key), std::string::npos);
      EXPECT_EQ(builder_log.text().find(key), std::string::npos);
      EXPECT_EQ(json(s->store->sync_log(s->k, 200)).dump().find(key), std::string::npos);
      EXPECT_EQ(s->store->get_meta(s->k, "sync.state").dump().find(key), std::string::npos);
      EXPECT_EQ(s->store->get_meta(s->k, "sync.recheck").dump().find(key), std::string::npos);
    }
  }

  // Null when the hub has never had the gid. A deleted strategy still has an entry, with "deleted"
  // set to true.
  json entry(const std::string& gid) { return hub.sync_entries("anna").value(gid, json()); }
  // "Scalp" saved on A, sent, and imported by B: (A's sid, B's sid, gid).
  std::tuple<std::string, std::string, std::string> linked_scalp(const json& body = doc("Scalp")) {
    // After this both stations have the strategy at revision 1 with equal content. A's round has
    // to come first, since B can only import what is already on the hub.
    const std::string sa = a->save(body);
    EXPECT_EQ(a->round().kind, "done");
    const std::string gid = a->row(sa).value("gid", "");
    EXPECT_EQ(b->round().kind, "done");
    return {sa, b->by_name("Scalp"), gid};
  }
  // The canonical text of a body, as another station would send it.
  static std::string text_of(const json& body) { return builder_sync::canonical(body); }
};

// ---- Two stations

TEST_F(RoundTest, SendingAndImporting) {
  const std::string sa = a->save(doc("Scalp"));
  EXPECT_EQ(a->round(true).kind, "done");
  const json row = a->row(sa);
  const std::string gid = row.value("gid", "");
  ASSERT_FALSE(gid.empty());
  EXPECT_EQ(gid, sa);  // a free sid is its own gid
  const json e = entry(gid);
  EXPECT_EQ(e["rev"], 1);
  // "ok": the base from the result and the sent hash, applied_upd, this station's version.
  EXPECT_EQ(row["base_rev"], 1);
  EXPECT_EQ(row["base_tag"], e["tag"]);
  EXPECT_EQ(row["base_hash"], builder_sync::body_hash(a->strat(sa)));
  EXPECT_EQ(row["applied_upd"], a->strat(sa)["updated"]);
  EXPECT_EQ(row["ver"], "2.4.0");
  EXPECT_EQ(row["base_epoch"], "ep1");
  // A full round knew the hub count (0); the new entry raised it by one.
  EXPECT_EQ(a->state()["hub"]["count"], 1);
  EXPECT_EQ(a->state()["epoch"], "ep1");

  EXPECT_EQ(b->round().kind, "done");
  const std::string sb = b->by_name("Scalp");
  EXPECT_EQ(sb, gid);  // a free gid becomes the local id
  EXPECT_EQ(b->strat(sb)["armed"], false);
  EXPECT_EQ(b->row(sb)["gid"], gid);
  EXPECT_EQ(b->row(sb)["base_rev"], 1);
  EXPECT_TRUE(b->logged("Added from another PC: 'Scalp'"));
  EXPECT_EQ(builder_sync::body_hash(b->strat(sb)), builder_sync::body_hash(a->strat(sa)));

  // Nothing new: no push, nothing written on either side.
  hub.clear_calls();
  // B is the first to ask again: its import must not count as a change of its own, or it would
  // send the strategy straight back.
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(hub.count("sync/push"), 0u);
}

TEST_F(RoundTest, AHubGidThatIsALocalIdIsImportedUnderAFreshId) {
  const std::string mine = b->save(doc("Mine", "b's own"));
  json other = doc("Theirs", "from a");
  // The hub entry gets the very id that B gave its own unsent strategy. B therefore cannot use the
  // gid as a local id, nor send its own strategy under the id it has.
  hub.sync_put("anna", mine, text_of(other));
  EXPECT_EQ(b->round().kind, "done");
  const std::string theirs = b->by_name("Theirs");
  ASSERT_FALSE(theirs.empty());
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(b->row(theirs)["gid"], mine);
  // The local strategy that held the id went up under a new gid (R2).
  const std::string regid = b->row(mine).value("gid", "");
  EXPECT_NE(regid, mine);
  EXPECT_EQ(entry(regid)["rev"], 1);
  EXPECT_EQ(b->strat(mine)["name"], "Mine");
}

TEST_F(RoundTest, BothChangedKeepsBoth) {
  auto [sa, sb, gid] = linked_scalp();
  // Only B's alerts are on, to tell which of the two strategies keeps them: the renamed one does,
  // the one that comes down starts with its alerts off.
  ASSERT_TRUE(b->svc->arm("anna", sb, true).ok);
  a->edit(sa, [](json& s) { s["nodes"][0]["params"]["text"] = "from a"; });
  b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "from b"; });
  const int64_t ai_before = b->store->count_ai_runs(b->k, sb);
  // A sends first, so B finds revision 2 in its pull while its own text differs from the base at
  // revision 1. B knows of the clash before it pushes, which is why one push is enough here.
  EXPECT_EQ(a->round().kind, "done");
  ASSERT_EQ(entry(gid)["rev"], 2);
  hub.clear_calls();
  EXPECT_EQ(b->round().kind, "done");

  // B's own version: renamed in place, alerts still on, its backups and runs kept.
  const json mine = b->strat(sb);
  // The local strategy takes the new name and keeps its id, so its alerts, backups and runs stay
  // attached. The hub version comes in as a new strategy with another local id.
  EXPECT_EQ(mine["name"], "Scalp (conflict copy)");
  EXPECT_EQ(mine["armed"], true);
  EXPECT_EQ(mine["nodes"][0]["params"]["text"], "from b");
  EXPECT_EQ(b->store->count_ai_runs(b->k, sb), ai_before);
  bool copy_backup = false;
  for (const auto& bk : b->store->strategy_backups(b->k, sb))
    copy_backup = copy_backup || bk["reason"] == "sync: renamed - the version from another PC came as a new strategy";
  EXPECT_TRUE(copy_backup);
  // It went up under a new gid in the same push; the hub version came down as "Scalp".
  const std::string copy_gid = b->row(sb).value("gid", "");
  ASSERT_NE(copy_gid, gid);
  EXPECT_EQ(entry(copy_gid)["rev"], 1);
  EXPECT_EQ(hub.count("sync/push"), 1u);
  const std::string down = b->by_name("Scalp");
  ASSERT_FALSE(down.empty());
  EXPECT_NE(down, sb);
  EXPECT_EQ(b->strat(down)["armed"], false);
  EXPECT_EQ(b->strat(down)["nodes"][0]["params"]["text"], "from a");
  EXPECT_EQ(b->row(down)["gid"], gid);
  EXPECT_TRUE(b->logged("Both kept: 'Scalp' and 'Scalp (conflict copy)'"));
  const auto titles = b->event_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(),
                      "Builder: 'Scalp' was changed on two PCs - both kept: 'Scalp' and 'Scalp (conflict copy)'"),
            titles.end());

  // A gets the copy in its next round: both stations hold both.
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_FALSE(a->by_name("Scalp (conflict copy)").empty());
}

TEST_F(RoundTest, AConflictAnswerOfLayoutOnlyTakesTheHubVersion) {
  auto [sa, sb, gid] = linked_scalp();
  b->edit(sb, [](json& s) { s["nodes"][0]["x"] = 40; });  // B moves the note
  json theirs = a->strat(sa);
  theirs["nodes"][0]["x"] = 90;  // A moved it elsewhere
  // The hook runs as the push arrives, after B has pulled: the hub moves to revision 2 while B's
  // push still builds on revision 1, so the hub answers "conflict". `gid = gid` makes a copy, as
  // C++17 lambdas cannot capture a structured binding.
  hub.sync_before("push", [&, gid = gid] { hub.sync_put("anna", gid, text_of(theirs)); });
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->strat(sb)["nodes"][0]["x"], 90);
  EXPECT_EQ(b->strat(sb)["name"], "Scalp");
  EXPECT_EQ(b->row(sb)["base_rev"], 2);
  EXPECT_TRUE(b->logged("Updated from another PC: 'Scalp'"));
  // Still one entry: a difference of position alone is not worth a copy, so B's x = 40 gives way
  // to 90 without a new gid.
  EXPECT_EQ(hub.sync_entries("anna").size(), 1u);
}

TEST_F(RoundTest, AConflictAnswerOfContentKeepsBothAndSendsTheCopyInStageTwo) {
  auto [sa, sb, gid] = linked_scalp();
  b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "from b"; });
  json theirs = a->strat(sa);
  theirs["nodes"][0]["params"]["text"] = "from a";
  hub.sync_before("push", [&, gid = gid] { hub.sync_put("anna", gid, text_of(theirs)); });
  hub.clear_calls();
  EXPECT_EQ(b->round().kind, "done");
  // The first push is answered with the conflict, the second one carries the renamed copy. When
  // the clash is already seen in the pull, one push does both.
  EXPECT_EQ(hub.count("sync/push"), 2u);
  EXPECT_EQ(b->strat(sb)["name"], "Scalp (conflict copy)");
  const std::string copy_gid = b->row(sb).value("gid", "");
  EXPECT_EQ(entry(copy_gid)["rev"], 1);
  EXPECT_EQ(b->row(sb)["base_rev"], 1);
  EXPECT_EQ(b->strat(b->by_name("Scalp"))["nodes"][0]["params"]["text"], "from a");
}

TEST_F(RoundTest, ASecondConflictInStageTwoGoesOnTheRecheckList) {
  auto [sa, sb, gid] = linked_scalp();
  b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "from b"; });
  json theirs = a->strat(sa);
  theirs["nodes"][0]["params"]["text"] = "from a";
  hub.sync_before("push", [&, gid = gid] {
    hub.sync_put("anna", gid, text_of(theirs));
    // The scripted answer must carry the current epoch; another one would look like a restored hub
    // and end the round before the conflict is read.
    const std::string ep = hub.sync_epoch("anna");
    // This answer is given in place of the hub's own for the push of the copy, so the hub never
    // stores it: the copy's entry stays null and its base revision 0.
    hub.script("sync/push",
               FakeHub::reply(200, json{{"ok", true}, {"epoch", ep},
                                        {"results", json::array({{{"gid", "x"}, {"status", "conflict"}}})}}
                                       .dump()));
  });
  EXPECT_EQ(b->round().kind, "done");
  const std::string copy_gid = b->row(sb).value("gid", "");
  EXPECT_EQ(b->row(sb)["base_rev"], 0);
  EXPECT_TRUE(entry(copy_gid).is_null());
  const json re = b->recheck();
  EXPECT_NE(std::find(re.begin(), re.end(), json(copy_gid)), re.end()) << re.dump();
}

// ---- Mass delete and deletions

struct Ten {
  // Index i means the same strategy, "S" and i, in both lists.
  std::vector<std::string> a_sids, b_sids;
};

Ten ten_linked(RoundTest& t) {
  Ten out;
  // Each strategy gets its own text as well as its own name, so no two of the ten have the same
  // content.
  for (int i = 0; i < 10; ++i) out.a_sids.push_back(t.a->save(doc("S" + std::to_string(i), "v" + std::to_string(i))));
  EXPECT_EQ(t.a->round().kind, "done");
  EXPECT_EQ(t.b->round().kind, "done");
  for (int i = 0; i < 10; ++i) out.b_sids.push_back(t.b->by_name("S" + std::to_string(i)));
  return out;
}

TEST_F(RoundTest, AMassDeleteBecomesQuestions) {
  Ten ten = ten_linked(*this);
  // Three of ten deleted in one go are held back as questions, while a single deletion in the
  // tests below is carried out. A's ids serve as gids here, since a free id becomes its own gid.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->svc->delete_strategy("anna", ten.a_sids[i]));
  EXPECT_EQ(a->round().kind, "done");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(entry(ten.a_sids[i])["deleted"].get<bool>());
  EXPECT_TRUE(a->row(ten.a_sids[0]).is_null());  // a delete's "ok" drops the row

  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 10u);
  int64_t mass = 0;
  for (const auto& e : b->store->sync_inbox(b->k)) mass += e["reason"] == "mass_delete";
  EXPECT_EQ(mass, 3);
  EXPECT_EQ(b->logged_count(
                "Another PC deleted several strategies at once - they stay here until you choose (Sync tab)"),
            1);
  const auto titles = b->event_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(),
                       "Builder: another PC deleted 3 strategies at once - they stay on this PC until you choose "
                       "(Sync tab)"),
            1);
}

TEST_F(RoundTest, SixDeletionsOverThreePagesGiveOneEventThatSaysSix) {
  Ten ten = ten_linked(*this);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a->svc->delete_strategy("anna", ten.a_sids[i]));
  EXPECT_EQ(a->round().kind, "done");
  // Six tombstones in pages of two make three pages. No page alone shows more than two, so the
  // deletions have to be added up over the whole pull before they are judged; judged page by page,
  // no event could say six.
  hub.sync_set_page_size(2);
  hub.clear_calls();
  Outcome o = b->round();
  EXPECT_EQ(o.kind, "done");
  EXPECT_EQ(hub.count("sync/pull"), 3u);
  EXPECT_EQ(b->store->sync_inbox(b->k).size(), 6u);
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 10u);
  const auto titles = b->event_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(),
                       "Builder: another PC deleted 6 strategies at once - they stay on this PC until you choose "
                       "(Sync tab)"),
            1);
  // The questions are not asked again, and no second event comes.
  EXPECT_EQ(b->round(true).kind, "done");
  EXPECT_EQ(b->store->sync_inbox(b->k).size(), 6u);
  EXPECT_EQ(b->event_titles().size(), titles.size());
}

TEST_F(RoundTest, ADeletionDeferredOnOnePageIsSupersededByALaterPage) {
  Ten ten = ten_linked(*this);
  const std::string x = ten.a_sids[0];
  ASSERT_TRUE(a->svc->delete_strategy("anna", x));
  EXPECT_EQ(a->round().kind, "done");
  // This change comes after the tombstone in the hub's order and gives B's pull a second page to
  // ask for. Without it the pull would end with page one, and the hook below would have no second
  // call to run before.
  a->edit(ten.a_sids[1], [](json& s) { s["nodes"][0]["params"]["text"] = "changed"; });
  EXPECT_EQ(a->round().kind, "done");
  hub.sync_set_page_size(1);
  json back = doc("S0", "alive again");
  // Page one brings X's tombstone; before page two another PC brings X back, so a
  // later page carries it again.
  hub.sync_before("pull", [&] { hub.sync_before("pull", [&] { hub.sync_put("anna", x, text_of(back)); }); });
  hub.clear_calls();
  Outcome o = b->round();
  EXPECT_EQ(o.kind, "done");
  EXPECT_EQ(hub.count("sync/pull"), 3u);
  ASSERT_GE(hub.calls().size(), 1u);
  const std::string bx = ten.b_sids[0];
  ASSERT_FALSE(b->strat(bx).is_null());
  EXPECT_EQ(b->strat(bx)["nodes"][0]["params"]["text"], "alive again");
  // No deletion is carried out on the strength of page one alone. Had it been, this line would be
  // in the log and S0 would have come back as a new import.
  EXPECT_FALSE(b->logged("Deleted: 'S0' was deleted on another PC"));
  EXPECT_TRUE(b->store->sync_inbox(b->k).empty());
}

TEST_F(RoundTest, ADeletionOnAnotherPc) {
  auto [sa, sb, gid] = linked_scalp();
  ASSERT_TRUE(a->svc->delete_strategy("anna", sa));
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_TRUE(b->strat(sb).is_null());
  EXPECT_TRUE(b->logged("Deleted: 'Scalp' was deleted on another PC"));
  const auto titles = b->event_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(),
                      "Builder: 'Scalp' was deleted on another PC - you can restore it for up to 30 days under Sync > "
                      "Recently deleted"),
            titles.end());
}

TEST_F(RoundTest, ADeletionOfAStrategyArmedHereWaits) {
  auto [sa, sb, gid] = linked_scalp();
  // Alerts are a matter of each station: they are on at B only, so A can delete freely and B has
  // to ask.
  ASSERT_TRUE(b->svc->arm("anna", sb, true).ok);
  ASSERT_TRUE(a->svc->delete_strategy("anna", sa));
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_FALSE(b->strat(sb).is_null());
  EXPECT_TRUE(b->logged("To check: 'Scalp' - deleted on another PC; its alerts are on here"));
  // Reads the titles afresh at each call, so the same check works before and after the second
  // round.
  auto waiting = [&] {
    const auto t = b->event_titles();
    return std::count(t.begin(), t.end(),
                      "Builder: update waiting for 'Scalp' - its alerts are on here, so this PC keeps its version "
                      "until you choose (Sync tab)");
  };
  EXPECT_EQ(waiting(), 1);
  auto inbox = b->store->sync_inbox(b->k);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0]["reason"], "delete");
  EXPECT_EQ(inbox[0]["deleted"], true);
  // The same version in a later round: one question, one event.
  EXPECT_EQ(b->round(true).kind, "done");
  EXPECT_EQ(b->store->sync_inbox(b->k).size(), 1u);
  EXPECT_EQ(waiting(), 1);
}

// ---- Saves during the round

void write_nothing_case(RoundTest& t, bool by_arm) {
  auto [sa, sb, gid] = t.linked_scalp();
  Station& a = *t.a;
  Station& b = *t.b;
  a.edit(sa, [&](json& s) { s["nodes"][0]["params"]["text"] = "from a"; });
  EXPECT_EQ(a.round().kind, "done");
  const json before = b.strat(sb);
  // The hook runs while B waits for the pull, after B has read its strategies. What B then holds
  // no longer matches the store, and a take based on it would overwrite the user's change.
  t.hub.sync_before("pull", [&, sb = sb] {
    if (by_arm)
      EXPECT_TRUE(b.svc->arm("anna", sb, true).ok);
    else
      b.edit(sb, [](json& s) { s["name"] = "Scalp mine"; });
  });
  EXPECT_EQ(b.round().kind, "done");
  // Only the note's text is compared, because the save in the hook changes the name and the switch
  // changes `armed`; the text is what a take would have replaced.
  EXPECT_EQ(b.strat(sb)["nodes"][0]["params"]["text"], before["nodes"][0]["params"]["text"]);
  // A take writes its backup together with the new text, so an empty list shows that not even a
  // part of it was written.
  EXPECT_TRUE(b.store->strategy_backups(b.k, sb).empty());
  json re = b.recheck();
  EXPECT_NE(std::find(re.begin(), re.end(), json(gid)), re.end()) << re.dump();
  // The next round fetches the gid directly and decides again.
  Outcome next = b.round();
  EXPECT_EQ(next.kind, "done");
  re = b.recheck();
  EXPECT_EQ(std::find(re.begin(), re.end(), json(gid)), re.end()) << re.dump();
  // Which of these it is depends on the case: a saved edit means both sides changed and both are
  // kept, a switched-on alert makes the update wait. Either one shows that the gid was decided
  // again.
  bool judged = false;
  for (const auto& e : next.log)
    judged = judged || e["kind"] == "copies" || e["kind"] == "waiting" || e["kind"] == "updated";
  EXPECT_TRUE(judged) << next.log.dump();
}

TEST_F(RoundTest, ASaveDuringTheRoundMakesTheTakeWriteNothing) { write_nothing_case(*this, false); }
TEST_F(RoundTest, AnAlertSwitchDuringTheRoundMakesTheTakeWriteNothing) { write_nothing_case(*this, true); }

TEST_F(RoundTest, AStrategySavedAfterTheRoundReadItIsNotPushed) {
  auto [sa, sb, gid] = linked_scalp();
  b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "b1"; });
  // "b1" is what the round read, "b2" what the store holds by the time of the push. Sending "b1"
  // would record a base the strategy no longer matches, so nothing goes up and the gid waits for
  // the next round, which sends "b2".
  hub.sync_before("pull", [&, sb = sb] { b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "b2"; }); });
  hub.clear_calls();
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(hub.count("sync/push"), 0u);
  EXPECT_EQ(entry(gid)["rev"], 1);
  const json re = b->recheck();
  EXPECT_NE(std::find(re.begin(), re.end(), json(gid)), re.end());
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(entry(gid)["rev"], 2);
  EXPECT_EQ(entry(gid)["body"], text_of(b->strat(sb)));
}

// ---- Taking

TEST_F(RoundTest, ATakeWritesBackupTextAndRowInOneStep) {
  auto [sa, sb, gid] = linked_scalp();
  b->edit(sb, [](json& s) { s["view"] = json{{"zoom", 2}}; });  // a view is this station's own
  // Runs before A's change, so B is level with the hub again and the later version is a plain
  // take, not a clash.
  EXPECT_EQ(b->round().kind, "done");
  const json view = b->strat(sb)["view"];
  a->edit(sa, [](json& s) { s["nodes"][0]["params"]["text"] = "from a"; });
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(b->round().kind, "done");
  const json s = b->strat(sb);
  // The canonical text equals the hub's body although B's strategy has a view and A's has none:
  // the view is left out of what is compared and sent, and the take keeps the local one.
  EXPECT_EQ(text_of(s), entry(gid)["body"]);
  EXPECT_EQ(s["view"], view);
  EXPECT_EQ(b->row(sb)["base_rev"], entry(gid)["rev"]);
  // The take records the time of its own write. Were the two apart, the next round could mistake
  // the taken text for a save made by the user.
  EXPECT_EQ(b->row(sb)["applied_upd"], s["updated"]);
  const auto backups = b->store->strategy_backups(b->k, sb);
  ASSERT_FALSE(backups.empty());
  EXPECT_EQ(backups[0]["reason"], "sync: replaced by the version from another PC");
  EXPECT_TRUE(b->logged("Updated from another PC: 'Scalp'"));
}

TEST_F(RoundTest, TheEleventhTakeInTenMinutesPauses) {
  auto [sa, sb, gid] = linked_scalp();
  // Ten takes, noted 0 to 9 seconds back. The two rounds below add 30 s each, so the oldest is 69
  // s old when B decides, well inside the ten minutes, and A's change would be the eleventh.
  for (int i = 0; i < 10; ++i) b->runner->_note_take(b->k, sb, now_ms.load() - 1000 * i);
  a->edit(sa, [](json& s) { s["nodes"][0]["params"]["text"] = "from a"; });
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->row(sb)["state"], "paused");
  EXPECT_EQ(b->strat(sb)["nodes"][0]["params"]["text"], "first");
  EXPECT_TRUE(b->logged("Paused: 'Scalp' changed more than 10 times in 10 minutes on two PCs"));
  // A save here lifts the pause; the next round goes on (both kept: the user changed it).
  b->edit(sb, [](json& s) { s["nodes"][0]["params"]["text"] = "b's"; });
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->row(sb)["state"], "");
}

TEST_F(RoundTest, AVersionWithErrorsWaitsForAnArmedStrategyAndTakenSwitchesItsAlertsOff) {
  auto [sa, sb, gid] = linked_scalp();
  ASSERT_TRUE(b->svc->arm("anna", sb, true).ok);
  // Two lone alerts make two errors. The version comes straight from the hub, as though a PC that
  // accepts it had sent it.
  hub.sync_put("anna", gid, text_of(doc("Scalp", "first", 5, 2)));
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_TRUE(b->logged("To check: 'Scalp' - changed on another PC; its alerts are on here"));
  EXPECT_EQ(b->strat(sb)["armed"], true);

  // The take itself (as "Use the new version" makes it).
  now_ms += 30000;
  json st = b->state();
  // No hub is given: the entry is passed in by the test, and judging and taking work on it and the
  // store alone.
  _Round r(*b->runner, "anna", nullptr, st);
  Judged j = r.judge(entry(gid), st["epoch"].get<std::string>(), false);
  ASSERT_TRUE(j.sid && j.body);
  EXPECT_EQ(j.action.kind, "wait");
  auto row = _row_of(b->row(sb));
  // The head and body come from the judgement and the row is read afresh just before. A false
  // result would mean that the strategy had changed since and nothing was written.
  ASSERT_TRUE(r.take(*j.sid, *j.head, *j.body, *row, REASON_APPLY, false, st["epoch"].get<std::string>()));
  EXPECT_EQ(b->strat(sb)["armed"], false);
  bool off = false;
  for (const auto& e : r.log())
    off = off || e["text"] == "Alerts off for 'Scalp' - the version from the other PC cannot run here";
  EXPECT_TRUE(off) << r.log().dump();
  const auto titles = b->event_titles();
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Builder: Alerts off for 'Scalp'"), titles.end());
}

TEST_F(RoundTest, AnUnreadableHubVersionLeavesTheLocalOneAndIsListed) {
  auto [sa, sb, gid] = linked_scalp();
  // Fills the list with 50 older entries, "s_0000000110" to "s_0000000159". The two unreadable
  // versions below make 52, so the two oldest have to go for the list to keep its size.
  b->set_state([](json& st) {
    json old = json::array();
    for (int i = 10; i < 60; ++i) old.push_back({{"gid", "s_00000001" + std::to_string(i)}, {"sid", ""}, {"name", ""}});
    st["unreadable"] = old;
  });
  const json before = b->strat(sb);
  // Valid JSON, but with blanks the canonical text does not have; the second entry is valid JSON
  // too, but an array instead of an object. Both have to be refused before anything is written.
  hub.sync_put("anna", gid, R"({ "name": "Scalp" })");  // not its canonical text
  hub.sync_put("anna", "s_00000000e1", "[1, 2]");
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->strat(sb), before);
  EXPECT_EQ(b->row(sb)["state"], "unreadable");
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 1u);
  const json list = b->state()["unreadable"];
  ASSERT_EQ(list.size(), UNREADABLE_KEEP);
  std::map<std::string, json> by;
  for (const auto& e : list) by[e["gid"]] = e;
  // An entry names the local strategy when there is one; for a gid unknown here the sid and name
  // stay empty, which also picks the other wording in the log.
  EXPECT_EQ(by[gid], (json{{"gid", gid}, {"sid", sb}, {"name", "Scalp"}}));
  EXPECT_EQ(by["s_00000000e1"], (json{{"gid", "s_00000000e1"}, {"sid", ""}, {"name", ""}}));
  EXPECT_FALSE(by.count("s_0000000110"));  // the oldest two went
  EXPECT_FALSE(by.count("s_0000000111"));
  EXPECT_TRUE(b->logged("Not readable: the hub copy of 'Scalp' could not be read; your copy on this PC is unchanged"));
  EXPECT_TRUE(b->logged(
      "Not readable: a strategy from another PC could not be read (s_00000000e1) - nothing on this PC changed"));
  // Readable again: taken, and its entry leaves the list.
  hub.sync_put("anna", gid, text_of(doc("Scalp", "fixed")));
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(b->strat(sb)["nodes"][0]["params"]["text"], "fixed");
  EXPECT_EQ(b->row(sb)["state"], "");
  const json after = b->state();
  for (const auto& e : after["unreadable"]) EXPECT_NE(e["gid"], gid);
}

TEST_F(RoundTest, ALocalPayloadWithoutCanonicalFormIsLeftOut) {
  json p = doc("Odd");
  // JSON has no way to write infinity, so this value has no canonical form. The strategy goes
  // straight into the store, with the id and times that a save would otherwise set.
  p["extra"] = std::numeric_limits<double>::infinity();
  p["id"] = "s_00000000d1";
  p["updated"] = now_ms.load();
  p["created"] = now_ms.load();
  a->store->put_strategy(a->k, p, false);
  ASSERT_TRUE(a->strat("s_00000000d1").is_object());
  // Checks the ground of the test: if the stored strategy could be written canonically after all,
  // the log line below would never come.
  ASSERT_THROW(builder_sync::canonical(a->strat("s_00000000d1")), builder_sync::CanonError);
  a->save(doc("Fine"));
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(a->logged_count("Not synced: 'Odd' cannot be read for sync"), 1);
  EXPECT_TRUE(a->row("s_00000000d1").is_null());
  // Only "Fine" is on the hub: one strategy that cannot be read does not stop the others from
  // being sent.
  EXPECT_EQ(hub.sync_entries("anna").size(), 1u);
}

// ---- Pages and full rounds

TEST_F(RoundTest, ARestoredHubMakesTheRoundFull) {
  auto [sa, sb, gid] = linked_scalp();
  // A strategy synced before whose gid the restored hub no longer lists (R13).
  const std::string lost = b->save(doc("Lost", "old"));
  // The row says "synced at revision 3" and its hash fits the present text, so there is no local
  // change to send. What makes it go up is that the hub, under its new epoch, does not list the
  // gid; it starts there again at revision 1.
  b->store->sync_put(b->k, lost,
                     json{{"gid", "s_0123456789"}, {"base_rev", 3}, {"base_tag", "zz"},
                          {"base_hash", builder_sync::body_hash(b->strat(lost))},
                          {"base_twin", builder_sync::twin(b->strat(lost))}, {"base_epoch", "ep1"},
                          {"applied_upd", b->strat(lost)["updated"]}});
  hub.sync_new_epoch("anna");
  const std::string ep = hub.sync_epoch("anna");
  hub.clear_calls();
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(hub.count("sync/heads"), 1u);
  EXPECT_TRUE(b->logged("The hub was restored from a backup - sync compares everything once (nothing is lost)"));
  EXPECT_EQ(b->row(sb)["base_epoch"], ep);  // uncertain, then confirmed by the heads
  EXPECT_EQ(entry("s_0123456789")["rev"], 1);
  EXPECT_EQ(b->row(lost)["base_rev"], 1);
  EXPECT_EQ(b->state()["epoch"], ep);
  EXPECT_GT(b->state()["fullAt"].get<int64_t>(), 0);
}

TEST_F(RoundTest, ASequenceBelowTheCursorMakesTheRoundFull) {
  auto [sa, sb, gid] = linked_scalp();
  // Higher than any sequence number this hub has given out, as if the hub had lost its later
  // entries. Asking for changes after 999 would bring nothing, so the heads are read and the
  // cursor comes back down to the real sequence.
  b->set_state([](json& st) { st["cursor"] = 999; });
  hub.clear_calls();
  EXPECT_EQ(b->round().kind, "done");
  EXPECT_EQ(hub.count("sync/heads"), 1u);
  EXPECT_EQ(b->state()["cursor"], entry(gid)["seq"]);
}

TEST_F(RoundTest, PagesSaveProgressAndABudgetCutGoesOnFromThere) {
  for (int i = 0; i < 6; ++i) a->save(doc("P" + std::to_string(i), "v" + std::to_string(i)));
  EXPECT_EQ(a->round().kind, "done");
  hub.sync_set_page_size(2);
  // The budget is spent while the second page is served: the third is never asked.
  hub.sync_before("pull", [&] { hub.sync_before("pull", [&] { mono += ROUND_BUDGET_S + 1; }); });
  Outcome cut = b->round();
  EXPECT_EQ(cut.kind, "abort");
  EXPECT_EQ(cut.error, "the round took longer than 90 s");
  // In a pull by pages progress counts saved pages: two pages of two strategies each are the four
  // strategies checked next.
  EXPECT_EQ(cut.progress, 2);
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 4u);
  // Saved with the second page. The next round must ask from exactly this point, or it would skip
  // the last two strategies or fetch the first four again.
  const int64_t cursor = b->state()["cursor"];
  EXPECT_GT(cursor, 0);
  hub.clear_calls();
  Outcome next = b->round();
  EXPECT_EQ(next.kind, "done");
  EXPECT_EQ(next.progress, 1);  // one page saved
  ASSERT_GE(hub.calls().size(), 1u);
  EXPECT_EQ(hub.calls()[0].json_body["since"], cursor);
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 6u);
}

TEST_F(RoundTest, ThreePagesSaveTheStateThreeTimes) {
  for (int i = 0; i < 6; ++i) a->save(doc("P" + std::to_string(i), "v" + std::to_string(i)));
  EXPECT_EQ(a->round().kind, "done");
  hub.sync_set_page_size(2);
  // Each page's save is seen by the next page's request.
  std::vector<int64_t> cursors;
  // The hook sets itself again each time because it is spent by the call it runs before. It reads
  // the stored state and not the round's own, so it sees only what was really saved.
  std::function<void()> look = [&] {
    cursors.push_back(b->state()["cursor"].get<int64_t>());
    hub.sync_before("pull", look);
  };
  hub.sync_before("pull", look);
  Outcome o = b->round();
  EXPECT_EQ(o.kind, "done");
  EXPECT_EQ(o.progress, 3);
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], 0);
  EXPECT_GT(cursors[1], cursors[0]);
  EXPECT_GT(cursors[2], cursors[1]);
  // The last run of `look` has set itself once more. It refers to locals of this test, so it is
  // replaced before they go out of scope.
  hub.sync_before("pull", [] {});
}

TEST_F(RoundTest, BodiesOfACutFullRoundComeFromTheCacheNextTime) {
  for (int i = 0; i < 60; ++i) {
    // Two digits after eight zeros, such as "s_0000000007" for 7, so all gids have the same
    // length.
    std::string gid = "s_" + std::string(8, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    hub.sync_put("anna", gid, text_of(doc("H" + std::to_string(i), "v" + std::to_string(i))));
  }
  hub.sync_before("pull", [&] { mono += ROUND_BUDGET_S + 1; });
  Outcome cut = b->round(true);
  EXPECT_EQ(cut.kind, "abort");
  // A full round fetches bodies by gid and counts them one by one: the first request brought 50 of
  // 60. They arrived before the budget was found spent, so they are kept.
  EXPECT_EQ(cut.progress, 50);
  hub.clear_calls();
  Outcome second = b->round(true);
  EXPECT_EQ(second.kind, "done") << second.error;
  // Adds up the gids asked for over all pulls of the second round: 60 less the 50 already held
  // leaves 10.
  size_t pulled = 0;
  for (const auto& c : hub.calls())
    if (c.route == "sync/pull") pulled += c.json_body["gids"].size();
  EXPECT_EQ(pulled, 10u);
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 60u) << second.log.dump() << b->recheck().dump();
}

TEST_F(RoundTest, AnEpochChangeMidRoundEndsItWritingNothingMore) {
  for (int i = 0; i < 4; ++i) a->save(doc("P" + std::to_string(i), "v" + std::to_string(i)));
  EXPECT_EQ(a->round().kind, "done");
  hub.sync_set_page_size(2);
  // The epoch changes between page one and page two. The two strategies of page one stay, while
  // the new epoch is not stored, so that a later round still starts from what it knew.
  hub.sync_before("pull", [&] { hub.sync_before("pull", [&] { hub.sync_new_epoch("anna"); }); });
  Outcome o = b->round();
  EXPECT_EQ(o.kind, "abort");
  EXPECT_EQ(o.error, "the hub epoch changed during the round");
  EXPECT_EQ(b->store->list_strategies(b->k).size(), 2u);
  EXPECT_EQ(b->state()["epoch"], "");
  EXPECT_EQ(hub.count("sync/push"), 1u);  // A's only
}

TEST_F(RoundTest, ABrokenPullAnswerEndsTheRoundAndKeepsTheGids) {
  auto [sa, sb, gid] = linked_scalp();
  // Puts the gid on the list without a reason, so the round has to ask for it by gid and gets the
  // broken answer.
  b->store->set_meta(b->k, "sync.recheck", json::array({gid}));
  hub.sync_pull_no_items();
  Outcome o = b->round();
  EXPECT_EQ(o.kind, "unreachable");
  EXPECT_EQ(o.error, "the hub answered oddly");
  // Station::round does save the list after this kind of failure. The gid survives because a gid
  // counts as dealt with only once its answer was read.
  EXPECT_EQ(b->recheck(), json::array({gid}));
}

// ---- Push

// The builder's own save caps every text far below the item cap, so the oversized
// version is written into the store as it came (say, from an older station), and so
// is the user's shorter one.
void put_sized(Station& s, const std::string& sid, const json& body, size_t bytes, int64_t updated) {
  json p = body;
  p["extra"] = "";
  // Measured with "extra" present but empty, so its name and quotes are counted already. Each 'x'
  // then adds one byte, which makes the canonical text exactly `bytes` long. `bytes` must not be
  // below this size, since the subtraction is unsigned.
  const size_t base = builder_sync::canonical(p).size();
  p["extra"] = std::string(bytes - base, 'x');
  // Set after measuring, and the size still comes out exact, because the canonical text leaves out
  // the id and both times.
  p["id"] = sid;
  p["updated"] = updated;
  p["created"] = updated;
  s.store->put_strategy(s.k, p, false);
}

TEST_F(RoundTest, ABodyOverTheItemCapStaysHereUntilItIsShorter) {
  const std::string sid = "s_00000000b1";
  put_sized(*a, sid, doc("Big"), static_cast<size_t>(ITEM_MAX) + 1, now_ms.load());
  ASSERT_EQ(builder_sync::canonical(a->strat(sid)).size(), static_cast<size_t>(ITEM_MAX) + 1);
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(a->row(sid)["state"], "too_big");
  // The note keeps the hash of the text that was too big. As long as the text stays the same the
  // round neither tries nor logs it again; another hash lifts the state.
  EXPECT_EQ(a->row(sid)["note"], builder_sync::body_hash(a->strat(sid)));
  EXPECT_EQ(a->logged_count("Only on this PC: 'Big' - too big for sync (more than 512 KB)."), 1);
  EXPECT_TRUE(hub.sync_entries("anna").empty());
  EXPECT_EQ(a->round().kind, "done");  // no new cause: no second line
  EXPECT_EQ(a->logged_count("Only on this PC: 'Big' - too big for sync (more than 512 KB)."), 1);
  // Exactly at the cap: ITEM_MAX itself still goes, one byte more does not.
  put_sized(*a, sid, doc("Big"), static_cast<size_t>(ITEM_MAX), now_ms.load());
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(a->row(sid)["state"], "");
  EXPECT_EQ(entry(sid)["rev"], 1);
  EXPECT_EQ(entry(sid)["body"].get<std::string>().size(), static_cast<size_t>(ITEM_MAX));
}

TEST_F(RoundTest, ARowAtTheHubLimitGoesAgainOnANewCause) {
  hub.sync_set_limit("anna", 2);
  const std::string s1 = a->save(doc("C1", "1"));
  const std::string s2 = a->save(doc("C2", "2"));
  const std::string s3 = a->save(doc("C3", "3"));
  EXPECT_EQ(a->round(true).kind, "done");
  int64_t limited = 0;
  std::string held;
  // Which of the three the hub turns away depends on the order they are sent in, so the test looks
  // for it instead of naming it.
  for (const auto& s : {s1, s2, s3})
    if (a->row(s)["state"] == "limit") {
      ++limited;
      held = s;
    }
  ASSERT_EQ(limited, 1);
  const std::string name = a->strat(held)["name"];
  EXPECT_TRUE(a->logged("Only on this PC: '" + name +
                        "' - the hub keeps at most 2 strategies per account. Delete one to sync it."));
  // No new cause: not sent again.
  hub.clear_calls();
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(hub.count("sync/push"), 0u);
  // A tombstone came: sent again.
  const std::string other = held == s1 ? s2 : s1;
  // The deletion frees one of the two places. The tombstone that comes with the next pull is the
  // new cause on which the held strategy is tried again.
  hub.sync_delete("anna", a->row(other)["gid"]);
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(a->row(held)["state"], "");
  EXPECT_EQ(a->row(held)["base_rev"], 1);
}

TEST_F(RoundTest, ARowAtTheLimitGoesWhenTheHeadsReportRoomAndLosesTheStateOnItsOwnHead) {
  hub.sync_set_limit("anna", 1);
  const std::string s1 = a->save(doc("C1", "1"));
  const std::string s2 = a->save(doc("C2", "2"));
  EXPECT_EQ(a->round(true).kind, "done");
  const std::string held = a->row(s1)["state"] == "limit" ? s1 : s2;
  ASSERT_EQ(a->row(held)["state"], "limit");
  hub.sync_set_limit("anna", 5);
  // Nothing was deleted this time. Only a full round reads the heads, and with them the raised
  // limit, so it has to be a full one.
  EXPECT_EQ(a->round(true).kind, "done");
  EXPECT_EQ(a->row(held)["state"], "");
  EXPECT_EQ(a->row(held)["base_rev"], 1);
  // A row marked "limit" whose base is the head the hub reports loses the mark.
  a->store->sync_update(a->k, held, json{{"state", "limit"}, {"note", "x"}});
  EXPECT_EQ(a->round(true).kind, "done");
  EXPECT_EQ(a->row(held)["state"], "");
  EXPECT_EQ(a->row(held)["note"], "");
}

TEST_F(RoundTest, A413OfAConnectionSwitchesToSinglePushes) {
  for (int i = 0; i < 5; ++i) a->save(doc("F" + std::to_string(i), "v" + std::to_string(i)));
  // An HTML page without the hub's error code comes from something between the PC and the hub. It
  // says that the connection refuses large requests, not that a strategy is too big.
  FakeHub::Scripted html = FakeHub::reply(413, "<html>Request Entity Too Large</html>");
  html.content_type = "text/html";
  hub.script("sync/push", html);
  Outcome o = a->round();
  EXPECT_EQ(o.kind, "transport");
  EXPECT_GT(a->state()["single"].get<int64_t>(), 0);
  EXPECT_EQ(a->state()["singleHub"], hub.base_url());
  // The answer says nothing about the single strategies, so all five are listed and checked again
  // by gid in the next round.
  EXPECT_EQ(a->recheck().size(), 5u);
  hub.clear_calls();
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(hub.count("sync/push"), 5u);
  for (const auto& c : hub.calls())
    if (c.route == "sync/push") EXPECT_EQ(c.json_body["items"].size(), 1u);
  EXPECT_EQ(hub.sync_entries("anna").size(), 5u);

  // A single entry refused that way stays here, marked for this connection.
  const std::string big = a->save(doc("X", "one more"));
  hub.script("sync/push", html);
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(a->row(big)["state"], "too_big");
  // The prefix "conn:" sets this apart from a strategy over the hub's own cap, whose note is the
  // bare hash: here the limit is one of the connection.
  EXPECT_EQ(a->row(big)["note"], "conn:" + builder_sync::body_hash(a->strat(big)));
  EXPECT_TRUE(a->logged("Only on this PC: 'X' - too big for this connection."));
}

TEST_F(RoundTest, A413OfTheHubInABundleSwitchesToSinglePushesAndGoesOn) {
  for (int i = 0; i < 3; ++i) a->save(doc("F" + std::to_string(i), "v" + std::to_string(i)));
  // Here the 413 carries the hub's own code, so the connection works. The round ends as "done"
  // instead of "transport", with the bundle's gids left for the next one.
  hub.script("sync/push", FakeHub::reply(413, R"({"code":"too_big","error":"too big"})"));
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_GT(a->state()["single"].get<int64_t>(), 0);
  EXPECT_EQ(a->recheck().size(), 3u);
  EXPECT_EQ(a->round().kind, "done");
  EXPECT_EQ(hub.sync_entries("anna").size(), 3u);
}

TEST_F(RoundTest, AResultsListOneShortChangesNoRow) {
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) sids.push_back(a->save(doc("F" + std::to_string(i), "v" + std::to_string(i))));
  // The hub stores all three but leaves one result out of its answer. The results can then no
  // longer be matched to what was sent, so none of them is believed and all three rows keep base
  // revision 0.
  hub.sync_short_results();
  EXPECT_EQ(a->round().kind, "done");
  for (const auto& s : sids) EXPECT_EQ(a->row(s)["base_rev"], 0);
  EXPECT_EQ(a->recheck().size(), 3u);
  EXPECT_EQ(a->round().kind, "done");  // fetched again by gid: the hub has them, so they link
  for (const auto& s : sids) EXPECT_EQ(a->row(s)["base_rev"], 1);
}

TEST_F(RoundTest, AReadOnlyStrategyIsNeverSent) {
  json future = doc("Future", "newer");
  future["share"] = 1;  // a field this station would change: not lossless here
  hub.sync_put("anna", "s_00000000f1", text_of(future));
  EXPECT_EQ(b->round().kind, "done");
  const std::string sid = b->by_name("Future");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(b->row(sid)["lossless"], 0);
  // direct() does not move the clock, so the import's save is made old enough here.
  now_ms += 30000;
  auto r = b->direct();
  hub.clear_calls();
  // Pushes twice in one round: the strategy is held back both times but told to the user once.
  for (int i = 0; i < 2; ++i) r->push({Send{sid, "put", "s_00000000f1", builder_sync::Pair{1, "t"}}});
  EXPECT_EQ(hub.count("sync/push"), 0u);
  int64_t lines = 0;
  for (const auto& e : r->log())
    lines += e["text"] == "Not sent: 'Future' is read-only here - update QZV to sync it from this PC";
  EXPECT_EQ(lines, 1);
}

TEST_F(RoundTest, AWaitThatFindsTheStrategyChangedIsLostLikeEveryFailedWrite) {
  const std::string sid = a->save(doc("S"));
  RoundOptions o;
  o.first = true;
  auto r = a->direct(o);
  // The user saves after the round read the strategy: the question is not written.
  json next = a->strat(sid);
  for (const char* f : {"armed", "created"}) next.erase(f);
  next["nodes"][0]["params"]["text"] = "changed";
  // Gives the save a later time than the one the round read, so the change can be noticed.
  now_ms += 1000;
  ASSERT_TRUE(a->svc->save("anna", next).strategy);
  builder_sync::Head h;
  h.gid = "s_00000000c1";
  h.rev = 3;
  h.tag = "ab";
  h.deleted = true;
  r->wait(sid, h, std::nullopt, std::string(builder_sync::INBOX_MASS));
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
  EXPECT_TRUE(r->recheck().count("s_00000000c1"));
  // In the lost set, so a first round whose only failure this is stays a first round.
  EXPECT_TRUE(r->lost().count(sid));
}

TEST_F(RoundTest, BundlesFollowTheHubsItemLimit) {
  for (int i = 0; i < 12; ++i) a->save(doc("B" + std::to_string(i), "v" + std::to_string(i)));
  // With 12 strategies and at most 5 in a bundle the pushes hold 5, 5 and 2. The limit is taken
  // from the stored state, where an earlier answer of the hub would have left it.
  a->set_state([](json& st) { st["limits"] = json{{"push", 5}}; });
  hub.clear_calls();
  EXPECT_EQ(a->round().kind, "done");
  std::vector<size_t> sizes;
  for (const auto& c : hub.calls())
    if (c.route == "sync/push") sizes.push_back(c.json_body["items"].size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 5, 2}));
}

TEST_F(RoundTest, APreviewNeverWrites) {
  a->save(doc("Scalp"));
  RoundOptions o;
  o.dry = true;
  o.first = true;
  auto r = a->direct(o);
  RoundResult res = r->run();
  EXPECT_EQ(res.kind, "preview");
  EXPECT_EQ(res.shown["up"], 1);
  EXPECT_EQ(res.shown["readOnly"], 0);
  // A preview may count and compare but must leave no row, since Start sync makes its own plan
  // later and compares the two.
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
  EXPECT_EQ(hub.count("sync/push"), 0u);
  builder_sync::Action drop;
  drop.kind = "drop_row";
  std::vector<Send> queue;
  // Hands the preview an action that writes. It is refused by an exception and not skipped in
  // silence, so a mistake in the round's own logic shows up.
  EXPECT_THROW(r->apply(std::string("s_0000000001"), nullptr, std::nullopt, drop, "ep1", queue), RoundBug);
}

// ---- The first round's branch

TEST_F(RoundTest, AFirstRoundCarriesOutItsPlan) {
  const std::string sa = a->save(doc("Scalp"));
  RoundOptions o;
  o.first = true;
  int committed = 0;
  // Counts the calls: the commit has to happen once per start, however many strategies the plan
  // holds.
  o.commit = [&] { ++committed; };
  EXPECT_EQ(a->round(false, o).kind, "done");
  EXPECT_EQ(committed, 1);
  const std::string gid = a->row(sa).value("gid", "");
  EXPECT_EQ(entry(gid)["rev"], 1);
  EXPECT_EQ(a->state()["first"], false);

  // The same strategy on B links to it; nothing goes up.
  const std::string sb = b->save(doc("Scalp"));
  RoundOptions ob;
  ob.first = true;
  hub.clear_calls();
  Outcome r = b->round(false, ob);
  EXPECT_EQ(r.kind, "done");
  EXPECT_EQ(r.counters.linked, 1);
  EXPECT_EQ(b->row(sb)["gid"], gid);
  EXPECT_EQ(b->row(sb)["base_rev"], 1);
  EXPECT_EQ(hub.count("sync/push"), 0u);
}

TEST_F(RoundTest, AFirstRoundWaitsWhileASaveIsRecent) {
  a->save(doc("Scalp"));
  RoundOptions o;
  o.first = true;
  int committed = 0;
  o.commit = [&] { ++committed; };
  // direct() leaves the clock alone, so the save is 0 ms old. The commit still runs, so the start
  // itself counts, but no strategy is compared until the user has stopped saving.
  EXPECT_EQ(a->direct(o)->run().kind, "waiting");
  EXPECT_EQ(committed, 1);
  EXPECT_EQ(hub.count("sync/pull"), 0u);
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
}

TEST_F(RoundTest, StartSyncWithAnotherPlanThanThePreviewWritesNothing) {
  a->save(doc("Scalp"));
  now_ms += 30000;
  RoundOptions dry;
  dry.first = true;
  dry.dry = true;
  const json shown = a->direct(dry)->run().shown;
  // Changes the plan between preview and start: one strategy to send was shown, now there are two.
  // The round compares its plan with `expect` and stops before the first write.
  a->save(doc("Other", "second"));
  RoundOptions o;
  o.first = true;
  o.expect = shown;
  Outcome r = a->round(false, o);
  EXPECT_EQ(r.kind, "changed");
  EXPECT_EQ(json::parse(r.error)["up"], 2);
  EXPECT_TRUE(a->store->sync_rows(a->k).empty());
  EXPECT_EQ(hub.count("sync/push"), 0u);
}

}  // namespace
}  // namespace qzv::strategy_sync

namespace qzv::strategy_sync {
namespace {

// ---------------------------------------------------------------------------
// Round outcomes through the runner

TEST_F(RoundTest, NetworkFailuresDoubleTheirPauseAndADoneRoundResetsIt) {
  a->save(doc("S"));
  ASSERT_EQ(a->run()["kind"], "done");
  hub.script("sync/pull", [] {
    auto r = FakeHub::reply(502, "<html>bad gateway</html>");
    // Makes the answer stand for every pull until clear_scripts(); without it a script serves one
    // call only.
    r.always = true;
    return r;
  }());
  // Doubles from 60 s and stops at 1800 s: the sixth wait would be 60 x 32 = 1920 s and is cut to
  // 1800.
  const double waits[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (int i = 0; i < 7; ++i) {
    json r = a->run();
    EXPECT_EQ(r["kind"], "net") << i;
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["text"], pause_text("net", waits[i])) << i;
    EXPECT_DOUBLE_EQ(a->mem().retry_at.load() - mono.load(), waits[i]) << i;
    json st = a->state();
    EXPECT_EQ(st["code"], "net");
    EXPECT_EQ(st["fails"], i + 1);
    // The stored time is a wall clock time in milliseconds, for showing, while retry_at in memory
    // runs on `mono` in seconds. The two have to name the same moment.
    EXPECT_EQ(st["retryAt"], now_ms.load() + static_cast<int64_t>(waits[i] * 1000));
    EXPECT_EQ(st["last"]["code"], "net");
  }
  // Seven failures in a row give one log entry. The next one comes only after a good round has
  // ended the series.
  EXPECT_EQ(a->logged_kind("net"), 1);  // only the first of the series
  hub.clear_scripts();
  json done = a->run();
  EXPECT_EQ(done["kind"], "done");
  EXPECT_EQ(a->mem().backoff.load(), 0);
  EXPECT_EQ(a->mem().retry_at.load(), 0);
  json st = a->state();
  EXPECT_EQ(st["fails"], 0);
  EXPECT_EQ(st["code"], "");
  EXPECT_EQ(st["last"]["code"], "");
  EXPECT_EQ(st["last"]["at"], now_ms.load());
  hub.script("sync/pull", FakeHub::reply(502, "<html>bad gateway</html>"));
  EXPECT_EQ(a->run()["text"], pause_text("net", 60));
  EXPECT_EQ(a->logged_kind("net"), 2);  // a new series
}

TEST_F(RoundTest, RefusalsOfTheHubAreReadByStatusAndCode) {
  a->save(doc("S"));
  ASSERT_EQ(a->run()["kind"], "done");
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string kind;
    double wait;
    // A hub that asks for patience or is paused is working, so those answers leave the failure
    // count alone; otherwise the pause after the next real failure would start too long.
    bool counts;  // grows fails and backoff
  };
  // The hub's wish is followed within bounds: 7200 s is cut to 1800, and a missing value or 0
  // becomes 60. A 503 is told apart by its code: "paused" waits 600 s, another code counts as a
  // network failure.
  const std::vector<Case> cases = {
      {429, R"({"code":"slow_down"})", {{"Retry-After", "7200"}}, "throttled", 1800, false},
      {429, R"({"code":"slow_down"})", {}, "throttled", 60, false},
      {429, R"({"code":"slow_down"})", {{"Retry-After", "0"}}, "throttled", 60, false},
      {403, R"({"code":"whatever"})", {}, "bad", 60, true},
      {400, "<html>no</html>", {}, "bad", 60, true},
      {503, R"({"code":"maintenance"})", {}, "net", 60, true},
      {503, R"({"code":"paused"})", {}, "paused", 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Each case begins a new series; otherwise the waits of 60 s would double from case to case.
    a->mem().backoff.store(0);
    a->set_state([](json& st) { st["fails"] = 0; });
    hub.script("sync/pull", FakeHub::reply(c.status, c.body, c.headers));
    json r = a->run();
    EXPECT_EQ(r["kind"], c.kind);
    EXPECT_EQ(r["code"], c.kind);
    EXPECT_DOUBLE_EQ(a->mem().retry_at.load() - mono.load(), c.wait);
    EXPECT_EQ(a->mem().backoff.load(), c.counts ? 1 : 0);
    json st = a->state();
    EXPECT_EQ(st["code"], c.kind);
    EXPECT_EQ(st["fails"], c.counts ? 1 : 0);
    EXPECT_EQ(st["retryAt"], now_ms.load() + static_cast<int64_t>(c.wait * 1000));
  }
  // A second 403 in a row doubles.
  a->mem().backoff.store(0);
  hub.script("sync/pull", FakeHub::reply(403, R"({"code":"nope"})"));
  EXPECT_EQ(a->run()["text"], pause_text("bad", 60));
  hub.script("sync/pull", FakeHub::reply(403, R"({"code":"nope"})"));
  EXPECT_EQ(a->run()["text"], pause_text("bad", 120));
}

TEST_F(RoundTest, ABudgetOverrunAfterProgressRetriesSoonAndWithoutProgressPauses) {
  for (int i = 0; i < 6; ++i) a->save(doc("P" + std::to_string(i), "v" + std::to_string(i)));
  ASSERT_EQ(a->run()["kind"], "done");
  hub.sync_set_page_size(2);
  hub.sync_before("pull", [&] { hub.sync_before("pull", [&] { mono += ROUND_BUDGET_S + 1; }); });
  json cut = b->run();
  EXPECT_EQ(cut["kind"], "abort");
  EXPECT_EQ(cut["text"], text("slow_again"));
  EXPECT_EQ(cut["text"],
            "The hub answers slowly - what arrived so far is kept, try again to go on from there. Your strategies "
            "on this PC are unchanged.");
  // Two pages were saved, so going on soon is worth it: a short wait and no growth of the backoff.
  // Without progress the same overrun is treated as a failure with a growing pause.
  EXPECT_DOUBLE_EQ(b->mem().retry_at.load() - mono.load(), ABORT_RETRY_S);
  EXPECT_EQ(b->mem().backoff.load(), 0);

  // Spent while the heads are read: nothing saved, nothing kept.
  hub.sync_before("heads", [&] { mono += ROUND_BUDGET_S + 1; });
  hub.sync_put("anna", "g-late", text_of(doc("Late")));
  RunOptions full;
  full.full = true;
  json slow = b->run(full);
  EXPECT_EQ(slow["kind"], "slow");
  EXPECT_EQ(slow["text"], pause_text("slow", 60));
  EXPECT_EQ(b->state()["code"], "slow");
}

TEST_F(RoundTest, AKickMadeDuringTheRoundStaysDueAndTheRecheckListKeepsThe300Greatest) {
  a->save(doc("S"));
  // Any value other than 0 is a kick waiting to be served.
  a->mem().kick_at.store(5);
  ASSERT_EQ(a->run()["kind"], "done");
  EXPECT_EQ(a->mem().kick_at.load(), 0);  // the kick it saw is spent
  // A kick that comes after the round has begun may concern a change the round no longer sees. So
  // the end of the round may clear only the value it read at its start, not this newer one.
  hub.sync_before("pull", [&] { a->mem().kick_at.store(77); });
  ASSERT_EQ(a->run()["kind"], "done");
  EXPECT_EQ(a->mem().kick_at.load(), 77);

  json ids = json::array();
  // The ids run from "g1000" to "g1399" and have equal length, so their order as text is the
  // numeric one: the 300 greatest are "g1100" to "g1399".
  for (int i = 0; i < 400; ++i) ids.push_back("g" + std::to_string(1000 + i));
  std::set<std::string> added;
  for (const auto& g : ids) added.insert(g.get<std::string>());
  a->runner->_save_recheck(a->k, {}, added);
  json kept = a->recheck();
  ASSERT_EQ(kept.size(), RECHECK_KEEP);
  EXPECT_EQ(kept.front(), "g1100");
  EXPECT_EQ(kept.back(), "g1399");
}

TEST_F(RoundTest, AKeyTheHubNoLongerTakesTurnsSyncOffHereAndKeepsTheRows) {
  const std::string sid = a->save(doc("S"));
  ASSERT_EQ(a->run()["kind"], "done");
  ASSERT_TRUE(a->row(sid).is_object());
  // An open question that only the hub could settle. It has to go when sync is switched off, while
  // the row stays so that the same strategy can be linked again.
  a->store->sync_inbox_put(a->k, sid, json{{"gid", "gx"}, {"rev", 2}, {"tag", "t"}, {"reason", "armed"}});
  hub.set_password("anna", "pw-new", true);  // revokes the device keys
  json r = a->run();
  EXPECT_EQ(r["kind"], "link");
  EXPECT_EQ(r["text"], text("link"));
  json st = a->state();
  EXPECT_FALSE(st["on"].get<bool>());
  EXPECT_EQ(st["code"], "link");
  EXPECT_TRUE(a->row(sid).is_object());
  EXPECT_EQ(a->row(sid)["gone"], 0);
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  const auto titles = a->event_titles();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), std::string(EVT_OFF_BY_HUB)), 1);
  EXPECT_EQ(a->logged_count(std::string(text("link"))), 1);
  // Off now: the next look answers off and raises nothing more.
  EXPECT_EQ(a->run()["kind"], "off");
  const auto after = a->event_titles();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string(EVT_OFF_BY_HUB)), 1);
}

TEST_F(RoundTest, APreviewKeyRefusedBeforeTheSwitchOnUnlinksAllTheSameButSilently) {
  const std::string sid = a->save(doc("S"));
  ASSERT_EQ(a->run()["kind"], "done");
  a->store->sync_inbox_put(a->k, sid, json{{"gid", "gx"}, {"rev", 2}, {"tag", "t"}, {"reason", "logic"}});
  // Marked by hand, so that the check below shows the unlinking resets the mark and does not
  // merely find it unset.
  a->store->sync_update(a->k, sid, json{{"gone", 1}});
  a->store->set_meta(a->k, "sync.key", json{{"v", 1}, {"left", "over"}});
  a->set_state([](json& st) {
    st["on"] = false;
    st["first"] = false;
  });
  const size_t logged = a->log_texts().size();
  const size_t events = a->event_titles().size();
  Memory& m = a->mem();
  {
    // `pending` is no atomic and belongs to all threads that use the runner, so both writing it
    // here and reading it at the end need this lock.
    std::lock_guard lk(a->runner->mem_lock());
    m.pending = Pending{"bm90LWtub3du", 0, "anna", json::object(), json::object()};
  }
  RunOptions o;
  o.full = true;
  o.devkey = "bm90LWtub3du";  // a key the hub never issued: 401 "key"
  o.first = true;
  o.expect = json::object();
  // The commit comes only after the hub has accepted the key, so with a refused key sync is never
  // switched on, not even for a moment.
  bool committed = false;
  o.commit = [&] { committed = true; };
  const json r = a->run(o);
  EXPECT_EQ(r["kind"], "link");
  EXPECT_FALSE(committed);
  const json st = a->state();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["code"], "link");
  EXPECT_EQ(st["text"], text("link"));
  EXPECT_TRUE(a->store->sync_inbox(a->k).empty());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  EXPECT_EQ(a->row(sid)["gone"], 0);
  EXPECT_TRUE(a->row(sid).is_object());  // the rows stay, to link the same strategies again
  // Silently: sync was not on, so neither a log line nor the event.
  EXPECT_EQ(a->log_texts().size(), logged);
  EXPECT_EQ(a->event_titles().size(), events);
  std::lock_guard lk(a->runner->mem_lock());
  EXPECT_FALSE(m.pending);
}

TEST_F(RoundTest, AStartWhoseFirstCallFailsLeavesNoTrace) {
  a->save(doc("S"));
  a->set_state([](json& st) {
    st["on"] = false;
    st["first"] = false;
  });
  // Compared as a whole at the end: a failed start must not leave an error code, a retry time or a
  // count, as a failure of a running sync would.
  const json before = a->state();
  // A start is a full round, and its first call to the hub is the one for the heads.
  hub.script("sync/heads", FakeHub::reply(502, "<html>down</html>"));
  RunOptions o;
  o.full = true;
  o.devkey = sync_wire::b64(a->device_key);
  o.first = true;
  o.expect = json::object();
  bool committed = false;
  o.commit = [&] { committed = true; };
  json r = a->run(o);
  EXPECT_EQ(r["kind"], "net");
  EXPECT_EQ(r["text"], "The hub is not reachable - try Start sync again later.");
  EXPECT_FALSE(committed);
  EXPECT_EQ(a->mem().backoff.load(), 0);
  EXPECT_EQ(a->mem().retry_at.load(), 0);
  EXPECT_EQ(a->state(), before);
  EXPECT_TRUE(a->log_texts().empty());
}

TEST_F(RoundTest, ARoundWhileAnotherHoldsTheLockIsBusyAndChangesNothing) {
  a->save(doc("S"));
  const json before = a->state();
  {
    std::lock_guard lk(a->runner->round_lock());
    // Needs a thread of its own, because this one already holds the lock and would not meet it as
    // a stranger does.
    std::thread t([&] {
      json r = a->runner->run_round("anna");
      EXPECT_EQ(r["kind"], "busy");
      EXPECT_EQ(r["text"], "sync is running");
    });
    t.join();
  }
  EXPECT_EQ(a->state(), before);
  EXPECT_EQ(a->runner->round_user(), "");
}

// ---------------------------------------------------------------------------
// The look: due reasons, a pending off, sweeps and close

TEST_F(RoundTest, DueReasonsFollowTheirOrder) {
  Memory& m = a->mem();
  auto due = [&] { return a->runner->_due("anna", a->state()); };
  // Switches off each timed reason, so that the next line of the test can bring back just one and
  // show it alone.
  auto quiet = [&] {
    m.next_tick.store(mono + 1000);
    m.full_at.store(mono.load());
    m.kick_at.store(0);
    m.last_change.store(0);
    m.login_at.store(0);
    m.retry_at.store(0);
  };
  quiet();
  EXPECT_EQ(due(), "");
  m.next_tick.store(mono.load());
  EXPECT_EQ(due(), "tick");
  quiet();
  // Exactly FULL_EVERY_S ago counts as due already.
  m.full_at.store(mono - FULL_EVERY_S);
  EXPECT_EQ(due(), "full");
  quiet();
  m.kick_at.store(mono.load());
  EXPECT_EQ(due(), "kick");

  // A change is due 25 s after the save, when the last change round began 25 s before.
  quiet();
  const double saved = mono;
  m.last_change.store(saved);
  m.change_round_at.store(saved - 30);
  mono = saved + 24;
  EXPECT_EQ(due(), "");
  mono = saved + 25;
  EXPECT_EQ(due(), "change");
  // The save is 25 s old, but the last change round began only 15 s ago, so the user's steady
  // saving does not start a round each time.
  m.change_round_at.store(saved + 10);
  EXPECT_EQ(due(), "");
  m.change_round_at.store(saved - 30);
  m.change_done.store(saved + 1);  // a round that began after the save covered it
  EXPECT_EQ(due(), "");
  m.change_done.store(0);

  // A pending login round blocks every other reason.
  m.kick_at.store(mono.load());
  m.login_at.store(mono + LOGIN_DELAY_S);
  EXPECT_EQ(due(), "");
  mono += LOGIN_DELAY_S;
  EXPECT_EQ(due(), "login");
  quiet();
  // Being back after the hub was out of reach counts as a login. The look that reports it also
  // clears the flag, so it starts one round and not one at every look.
  m.offline.store(true);
  EXPECT_EQ(due(), "login");
  EXPECT_FALSE(m.offline.load());

  quiet();
  a->set_state([](json& st) { st["first"] = true; });
  EXPECT_EQ(due(), "first");
  m.retry_at.store(mono + 1);
  EXPECT_EQ(due(), "");  // a pause runs
  quiet();
  a->set_state([](json& st) { st["code"] = "old_hub"; });
  EXPECT_EQ(due(), "old_hub");
  a->set_state([](json& st) { st["code"] = "unlock"; });
  EXPECT_EQ(due(), "unlock");  // signed in: K is here
  a->am->forget_sync_wrap("anna");
  EXPECT_EQ(due(), "");
  // These two states need the user, so not even a kick may start a round.
  for (const char* code : {"link", "copied"}) {
    a->set_state([&](json& st) { st["code"] = code; });
    m.kick_at.store(mono.load());
    EXPECT_EQ(due(), "") << code;
  }
  a->set_state([](json& st) {
    st["code"] = "";
    st["on"] = false;
  });
  EXPECT_EQ(due(), "");
}

TEST_F(RoundTest, ALookRunsTheDueRoundAndNobodySeatedOnlyDropsMemory) {
  a->save(doc("S"));
  // A time of 0 lies before `mono`, so the regular round is due at once.
  a->mem().next_tick.store(0);
  now_ms += 30000;
  json r = a->runner->tick();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["kind"], "done");
  EXPECT_EQ(hub.sync_entries("anna").size(), 1u);
  EXPECT_EQ(a->runner->tick(), json());  // nothing due right after

  // Shares A's service and sign-in but has nobody seated. It has its own memory, so A's runner is
  // not affected.
  SyncRunner nobody([this] { return a->svc; }, [this] { return a->am.get(); },
                    [] { return std::optional<std::string>(); });
  Memory& m = nobody._mem(a->k);
  {
    std::lock_guard lk(nobody.mem_lock());
    m.key = "k";
    m.pending = Pending{sync_wire::b64(std::string(32, '\x05')), 0, "anna", json::object(), nullptr};
  }
  hub.clear_calls();
  EXPECT_EQ(nobody.tick(), json());
  {
    std::lock_guard lk(nobody.mem_lock());
    EXPECT_FALSE(m.key);
    EXPECT_FALSE(m.pending);
  }
  // An empty job whose end is awaited: jobs run in the order they were queued, so the hub call
  // made by the look is over when the counts are read.
  nobody.executor()->submit([] {}).get();  // the withdrawal went before it
  EXPECT_EQ(hub.count("sync/off"), 1u);
  EXPECT_EQ(hub.count("sync/pull"), 0u);
}

TEST_F(RoundTest, APendingOffIsToldLaterWithADoublingWaitAndThenTheKeyGoes) {
  a->set_state([](json& st) {
    st["on"] = false;
    st["offPending"] = true;
    st["text"] = std::string(text("off_pending"));
  });
  Memory& m = a->mem();
  auto bad = FakeHub::reply(502, "<html>down</html>");
  bad.always = true;
  hub.script("sync/off", bad);
  const double waits[] = {60, 120, 240};
  for (double w : waits) {
    json r = a->runner->tick();
    EXPECT_EQ(r["kind"], "off_pending");
    EXPECT_DOUBLE_EQ(m.off_retry_at.load() - mono, w);
    EXPECT_EQ(a->runner->tick(), json());  // not before its time
    // Jumps exactly to the retry time, which is already enough for the next try.
    mono = m.off_retry_at.load();
  }
  EXPECT_EQ(hub.count("sync/off"), 3u);
  hub.clear_scripts();
  json ok = a->runner->tick();
  EXPECT_EQ(ok["kind"], "off_confirmed");
  EXPECT_TRUE(ok["ok"].get<bool>());
  EXPECT_TRUE(a->store->get_meta(a->k, "sync.key").is_null());
  EXPECT_FALSE(a->state().contains("offPending"));
  EXPECT_EQ(text_at_or(a->state(), "text"), "");
  EXPECT_TRUE(a->logged("The hub confirmed: sync is off on this PC"));
  EXPECT_EQ(m.off_backoff.load(), 0);
  EXPECT_EQ(a->runner->tick(), json());

  // Without K nothing is sent until the account signs in again.
  b->set_state([](json& st) {
    st["on"] = false;
    st["offPending"] = true;
  });
  // Takes away the key that unwraps the stored device key. The hub cannot be told without it, so
  // the wrapped key has to stay for the next sign-in.
  b->am->forget_sync_wrap("anna");
  hub.clear_calls();
  EXPECT_EQ(b->runner->_confirm_off("anna"), json());
  EXPECT_EQ(hub.count("sync/off"), 0u);
  EXPECT_TRUE(b->store->get_meta(b->k, "sync.key").is_object());
}

TEST_F(RoundTest, TheFileSweepDeletesOnlyOldBackupsBeforeTheFirstSync) {
  TempDir dir("qzv-sweep");
  auto touch = [&](const std::string& name, int days) {
    const auto p = dir / name;
    std::ofstream(p) << "x";
    // Sets the age through the file's write time, which is what the sweep goes by: the file made
    // further down has no date in its name and is deleted all the same.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  // One file on each side of the limit: 15 days old goes, 13 days old stays. The others are older
  // but have the wrong ending or the wrong name, and one is a folder.
  touch("builder_before_sync_20260101-120000.sqlite", 15);
  touch("builder_before_sync_20260103-120000.sqlite", 13);
  touch("builder_before_sync_x.txt", 20);
  touch("builder.sqlite", 20);
  std::filesystem::create_directory(dir / "builder_before_sync_d.sqlite");
  EXPECT_EQ(a->runner->sweep_files(dir.path()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "builder_before_sync_20260101-120000.sqlite"));
  for (const char* kept : {"builder_before_sync_20260103-120000.sqlite", "builder_before_sync_x.txt",
                           "builder.sqlite", "builder_before_sync_d.sqlite"})
    EXPECT_TRUE(std::filesystem::exists(dir / kept)) << kept;
  // Beside the builder database by default.
  touch("unused", 0);
  const auto beside = a->store->resolve_path().parent_path() / "builder_before_sync_old.sqlite";
  std::ofstream(beside) << "x";
  std::filesystem::last_write_time(beside, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 15));
  EXPECT_EQ(a->runner->sweep_files(), 1);
}

TEST_F(RoundTest, CloseCancelsQueuedJobsRefusesNewOnesAndWithdrawsOpenPreviews) {
  auto ex = a->runner->executor();
  std::atomic<bool> started{false};
  // Keeps the executor busy until close() has begun, so the job queued behind it cannot start and
  // must be cancelled.
  auto running = ex->submit([&] {
    started = true;
    while (!a->runner->closing()) std::this_thread::yield();
  });
  auto queued = ex->submit([] {});
  while (!started) std::this_thread::yield();
  // Two keys and two accounts: close has to withdraw each open preview, not only that of the
  // seated user.
  const std::string k1 = sync_wire::b64(std::string(32, '\x01')), k2 = sync_wire::b64(std::string(32, '\x02'));
  Memory& anna = a->mem();
  Memory& bert = a->runner->_mem(user_key::user_key("bert"));
  {
    std::lock_guard lk(a->runner->mem_lock());
    anna.pending = Pending{k1, mono, "anna", json::object(), nullptr};
    bert.pending = Pending{k2, mono, "bert", json::object(), nullptr};
  }
  hub.clear_calls();
  a->runner->close();
  running.get();
  // The cancelled job reports through its future, so whoever waits on it gets an exception instead
  // of waiting for ever.
  EXPECT_THROW(queued.get(), JobCancelled);
  EXPECT_THROW(ex->submit([] {}), std::runtime_error);
  ASSERT_EQ(hub.count("sync/off"), 2u);
  std::set<std::string> sent;
  for (const auto& c : hub.calls())
    if (c.route == "sync/off") sent.insert(c.json_body["key"].get<std::string>());
  EXPECT_EQ(sent, (std::set<std::string>{k1, k2}));
  // A round of a closed runner stops at its guard; reopen lets it run again.
  EXPECT_EQ(a->run()["text"], std::string(ABORT_CLOSING));
  a->runner->reopen();
  EXPECT_EQ(a->run()["kind"], "done");
}

TEST_F(RoundTest, CloseReturnsWhileTheHubHangsOnAWithdrawal) {
  hub.script("sync/off", FakeHub::hang(std::chrono::milliseconds(6000)));
  Memory& m = a->mem();
  {
    std::lock_guard lk(a->runner->mem_lock());
    m.pending = Pending{sync_wire::b64(std::string(32, '\x03')), mono, "anna", json::object(), nullptr};
  }
  a->runner->close();  // the test ends only if close does
  EXPECT_EQ(hub.count("sync/off"), 1u);
}

// Rounds on the test's sync thread while route threads read the builder database
// and save strategies of the same account.
TEST(SyncConcurrency, RoundsWhileRoutesSaveAndRead) {
  FakeHub hub;
  hub.add_account("anna", "pw-anna", 1000);
  hub.start();
  std::atomic<int64_t> now_ms{T0};
  std::atomic<double> mono{1000.0};
  Station a(hub, HWID_A, now_ms, mono);
  Station b(hub, HWID_B, now_ms, mono);
  std::vector<std::string> sids;
  for (int i = 0; i < 4; ++i) sids.push_back(b.save(doc("R" + std::to_string(i), "v")));
  for (int i = 0; i < 3; ++i) a.save(doc("A" + std::to_string(i), "a"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> routes;
  for (int t = 0; t < 3; ++t)
    routes.emplace_back([&, t] {
      // Ends after 400 turns even if `stop` is never set, so a test that fails early cannot leave
      // the threads running on.
      for (int i = 0; !stop.load() && i < 400; ++i) {
        if (t == 0) {
          json s = b.strat(sids[i % sids.size()]);
          if (!s.is_object()) continue;
          s.erase("armed");
          s["nodes"][0]["params"]["text"] = "edit " + std::to_string(i);
          b.svc->save("anna", s);
        } else if (t == 1) {
          b.store->list_strategies(b.k);
          b.store->sync_rows(b.k);
          b.svc->list("anna");
        } else {
          // A round may have renamed the strategy to a conflict copy in the meantime. Then the
          // name gives "", the store gives null and this turn is skipped.
          json s = a.strat(a.by_name("A" + std::to_string(i % 3)));
          if (!s.is_object()) continue;
          s.erase("armed");
          s["nodes"][0]["params"]["text"] = "a " + std::to_string(i);
          a.svc->save("anna", s);
        }
        // Each turn moves the shared clock by 7 s, so saves get new times and grow old while the
        // rounds are running.
        now_ms += 7000;
      }
    });
  int done = 0;
  for (int i = 0; i < 12; ++i) {
    // Full and plain rounds are mixed at different steps, every fourth on A and every third on B.
    // A's result is not checked, as a round may end in other ways while saves keep coming.
    a.round(i % 4 == 0);
    if (b.round(i % 3 == 0).kind == "done") ++done;
  }
  stop.store(true);
  for (auto& t : routes) t.join();
  EXPECT_GT(done, 0);
  // Once the routes are quiet, the stations settle: nothing is left to send.
  for (int i = 0; i < 3; ++i) {
    // Several passes, because what one station sends or keeps as a copy reaches the other only in
    // its next round, which may then have something to send back.
    a.round(true);
    b.round(true);
  }
  hub.clear_calls();
  EXPECT_EQ(a.round().kind, "done");
  EXPECT_EQ(b.round().kind, "done");
  EXPECT_EQ(hub.count("sync/push"), 0u);
}

}  // namespace
}  // namespace qzv::strategy_sync
