// The builder window over HTTP through the real binary: trader1 signs in, saves
// the simple example from its example route and arms it; a fake NinjaTrader add-on
// streams NQ and prints that cross the session VWAP. The alert poll hands the one
// event out with seq 1, the shared signals of NQ list it, and after a restart the
// same poll re-bases without replaying while the history still lists the event.
#include <gtest/gtest.h>

#include <csignal>

#include "builder/engine/builder.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_hub.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeAddon;

namespace {

// Prints carry wall-clock stamps, so this uses the system clock. Durations in this fixture are
// measured with the steady clock instead.
int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The hub and the folder tree are declared before the process and so outlive it on destruction.
// The cookie belongs to the latest sign-in and is sent with each request made through get and
// post.
struct Station {
  qzv::testing::FakeHub hub;
  StationTree tree;
  // Held by pointer so that restart can put a new process in its place while the tree, with its
  // configuration and data, stays the same.
  std::unique_ptr<ServerProcess> p = std::make_unique<ServerProcess>();
  FakeAddon nt;
  std::string cookie;
  const std::string nq = "NQ 12-26";

  void start() {
    hub.add_account("trader1", "pw-1", 2000);
    // The hub starts before the configuration is written, because its base URL goes into that
    // configuration.
    hub.start();
    tree.write_config({{"qzv_login_required", true},
                       {"qzv_hub_url", hub.base_url()},
                       {"simulator_enabled", false},
                       {"frame_hz", 20}});
    serve();
  }
  // Signs in again at each start and replaces the cookie. A failed assertion only leaves this
  // function, so the tests wrap start and restart in ASSERT_NO_FATAL_FAILURE.
  void serve() {
    ASSERT_TRUE(p->serve(tree)) << p->err();
    const SignIn login = sign_in(tree.http_port(), "trader1", "pw-1");
    ASSERT_EQ(login.reply.status, 200) << login.reply.body;
    cookie = login.cookie;
  }
  void restart() {
    // The old process must have exited before the new one starts, since both use the same ports
    // and the same data folder.
    stop();
    p = std::make_unique<ServerProcess>();
    serve();
  }
  void stop() {
    p->signal(SIGTERM);
    // Checks for a clean exit as well as waiting for it: a shutdown with any code but 0 is
    // reported.
    EXPECT_EQ(p->wait_exit(30s), 0) << p->err();
  }
  HttpReply get(const std::string& target) { return http_get(tree.http_port(), target, {{"Cookie", cookie}}); }
  HttpReply post(const std::string& target, const json& body) {
    // A copy of the shared header list, so adding the cookie does not change it for other
    // requests.
    auto h = JSON_TYPE;
    h.push_back({"Cookie", cookie});
    return http_request(tree.http_port(), "POST", target, h, body.dump());
  }
  // A failed request is recorded and gives a null value, which is why callers check is_object()
  // before they read fields. It also holds each route called this way to "no-store".
  json get_ok(const std::string& target) {
    const HttpReply r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
    return r.status == 200 ? qzv::json_out::parse(r.body) : json(nullptr);
  }
  void connect_nt() {
    ASSERT_TRUE(nt.connect(static_cast<uint16_t>(tree.config()["bridge_port"].get<int>())));
    nt.hello("1.7.4", {nq});
    // The history command is the sign that the hello was handled; the instrument and the prints
    // follow after it.
    ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
    nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
    const int64_t now = wall_ms();
    // One print a minute from 60 minutes to 1 minute ago, each of size 20. Odd minutes trade at
    // 21000.25 and even ones at 20999.75, thirty of each, so their volume-weighted average is
    // exactly 21000.
    for (int64_t i = 60; i > 0; --i) nt.trade(nq, now - i * 60000, 21000.0 + (i % 2 ? 0.25 : -0.25), 20);
    nt.histdone(nq, {{"ok", true}});
  }
  // Repeats the price every 250 ms with a fresh stamp, so 5 seconds give about 20 prints of size
  // 1. Against the 1200 contracts sent by connect_nt these hardly move the average.
  void print_for(double price, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      nt.trade(nq, wall_ms(), price, 1);
      std::this_thread::sleep_for(250ms);
    }
  }
};

}  // namespace

TEST(BuilderRoutesE2E, SaveArmPollSignalsAndARestartThatDoesNotReplay) {
  Station s;
  ASSERT_NO_FATAL_FAILURE(s.start());

  const json example = s.get_ok("/api/builder/examples/simple");
  ASSERT_TRUE(example["strategy"].is_object());
  HttpReply r = s.post("/api/builder/strategies", json{{"strategy", example["strategy"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json saved = qzv::json_out::parse(r.body);
  // The id comes from the reply to the save; the arm route and the signal checks below depend on
  // it.
  const std::string sid = saved["strategy"]["id"];
  r = s.post("/api/builder/strategies/" + sid + "/arm", json{{"on", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A starts-with test on the raw text: it fixes the leading fields and their order but leaves the
  // contents of the problems list open.
  EXPECT_EQ(r.body.rfind(R"({"ok":true,"armed":true,"problems":[)", 0), 0u) << r.body;

  // This poll carries no mark and comes before any prints. It supplies the epoch and the account
  // key that the later poll must send back.
  const json first = s.get_ok("/api/builder/alerts");
  ASSERT_TRUE(first.is_object());
  const int64_t epoch = first["epoch"];
  const std::string acct = first["acct"];
  // Comparing the dumped text also catches extra fields and a changed key order. The epoch and the
  // account key are copied from the reply, so their values are not tested here.
  EXPECT_EQ(first.dump(), json({{"ok", true}, {"epoch", epoch}, {"seq", 0}, {"acct", acct},
                                {"events", json::array()}, {"more", false}})
                              .dump());
  EXPECT_EQ(acct.size(), 16u);

  ASSERT_NO_FATAL_FAILURE(s.connect_nt());
  // First below the average of 21000, then above it at 21010: the price has to be seen on one side
  // before it can cross to the other.
  s.print_for(20990.0, 5.0);
  s.print_for(21010.0, 4.0);
  const std::string poll =
      "/api/builder/alerts?after=0&epoch=" + std::to_string(epoch) + "&acct=" + acct;
  json polled;
  EXPECT_TRUE(eventually(
      [&] {
        // The mark stays at after=0, so each retry asks for the same range and the event is still
        // in the last reply.
        polled = s.get_ok(poll);
        return polled.is_object() && !polled["events"].empty();
      },
      10s));
  ASSERT_EQ(polled["events"].size(), 1u) << polled.dump();
  const json& ev = polled["events"][0];
  EXPECT_EQ(ev["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(ev["seq"], 1);
  EXPECT_EQ(polled["seq"], 1);

  const json sig = s.get_ok("/api/builder/signals?root=NQ");
  ASSERT_TRUE(sig.is_object());
  EXPECT_EQ(sig["ok"], true);
  EXPECT_EQ(sig["root"], "NQ");
  EXPECT_EQ(sig["acct"], acct);
  EXPECT_EQ(sig["on"], json::array({sid}));
  ASSERT_EQ(sig["signals"].size(), 1u) << sig.dump();
  const json& one = sig["signals"][0];
  std::vector<std::string> keys;
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  // The iteration order is compared too, so this pins the order of the fields as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "barTs", "price", "side", "title", "message", "strategyId",
                                            "strategyName", "tf"}));
  // The id joins the epoch and the event's seq: an epoch of 1700 with seq 1 gives "1700-1".
  EXPECT_EQ(one["id"], std::to_string(epoch) + "-1");
  EXPECT_EQ(one["ts"], ev["ts"]);
  EXPECT_EQ(one["barTs"], ev["barTs"]);
  EXPECT_EQ(one["price"], ev["price"]);
  EXPECT_EQ(one["side"], "none");
  EXPECT_EQ(one["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(one["message"], ev["message"]);
  EXPECT_EQ(one["strategyId"], sid);
  EXPECT_EQ(one["strategyName"], "Price crosses VWAP");
  EXPECT_EQ(one["tf"], "5m");

  // After a restart the service has a new epoch: the old mark re-bases, nothing is
  // replayed, and the stored history still has the event.
  ASSERT_NO_FATAL_FAILURE(s.restart());
  // The same address as before the restart, so it still carries the old epoch.
  const json after = s.get_ok(poll);
  ASSERT_TRUE(after.is_object());
  EXPECT_NE(after["epoch"], epoch);
  EXPECT_TRUE(after["events"].empty()) << after.dump();
  EXPECT_EQ(after["more"], false);
  const json history = s.get_ok("/api/builder/alerts?history=1");
  ASSERT_TRUE(history.is_object());
  ASSERT_EQ(history["events"].size(), 1u) << history.dump();
  EXPECT_EQ(history["events"][0]["title"], "Builder: NQ crossed VWAP");
  EXPECT_EQ(history["more"], false);
  // The signal comes from the file now, under the same id.
  const json again = s.get_ok("/api/builder/signals?root=NQ");
  ASSERT_EQ(again["signals"].size(), 1u);
  // The id keeps the epoch in which the alert rang, although the service now runs under another
  // one.
  EXPECT_EQ(again["signals"][0]["id"], std::to_string(epoch) + "-1");
  s.stop();
}

// A builder.sqlite that is no database: the station starts and runs its other
// routes, the builder's status carries the file's sentence, a builder route
// answers 503 with it, and the file is kept byte for byte through start and stop.
TEST(BuilderRoutesE2E, ADamagedBuilderFileKeepsTheBuilderOffAndIsKept) {
  Station s;
  // The first 16 bytes are SQLite's own file header and the 8192 after it are filler, so the file
  // looks like a database only at its start. The zero byte is added as its own string because a
  // literal would be cut off there.
  const std::string damaged = "SQLite format 3" + std::string(1, '\0') + std::string(8192, 'x');
  // The server has not run yet, so the test makes the data folder itself before it writes into it.
  std::filesystem::create_directories(s.tree.data_dir());
  qzv::testing::write_file(s.tree.data_dir() / "builder.sqlite", damaged);
  ASSERT_NO_FATAL_FAILURE(s.start());
  const HttpReply status = s.get("/api/builder/status");
  ASSERT_EQ(status.status, 200) << status.body;
  // The sentence from the status reply becomes the expected text for the refused save below, so
  // both routes must say exactly the same.
  const std::string sentence = qzv::json_out::parse(status.body)["message"];
  EXPECT_EQ(sentence.rfind("The Strategie Builder is off: ", 0), 0u) << sentence;
  EXPECT_NE(sentence.find("builder.sqlite is damaged or cannot be opened (file is not a database) - it was kept as it is"),
            std::string::npos)
      << sentence;
  const HttpReply save = s.post("/api/builder/strategies", {{"strategy", qzv::builder::example_strategy("simple")}});
  EXPECT_EQ(save.status, 503);
  EXPECT_EQ(qzv::json_out::parse(save.body)["detail"], sentence);
  EXPECT_EQ(s.get("/api/symbols").status, 200) << "the desk runs";
  s.stop();
  // Read after the stop, so the comparison covers shutdown as well as start-up and the refused
  // save.
  EXPECT_EQ(qzv::testing::read_file(s.tree.data_dir() / "builder.sqlite"), damaged);
  const std::string log = s.p->err();
  size_t n = 0;
  // Each search resumes one character after the last hit. The sentence must be logged once in all,
  // although two builder routes were called in between.
  for (size_t at = log.find("The Strategie Builder is off: "); at != std::string::npos;
       at = log.find("The Strategie Builder is off: ", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
}
