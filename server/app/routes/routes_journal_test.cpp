/*
 * Drives the journal HTTP routes in process, against a real store, journal folder, hub and paper
 * engine in a temporary directory. Requests go through the router, and the checks look at the
 * status, the JSON body and the files left on disk. Closing a record searches the store's fills
 * for the matching round and takes the figures from it, or from the request when nothing matches.
 * Time comes from a settable wall clock and the process's TZ, because record ids carry a local
 * date and time. Faults are injected through a file-step hook for journal files and a SQLite VFS
 * for the store.
 */
#include "app/routes/routes_journal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "http/guard.hpp"
#include "market/hub_primitives.hpp"
#include "platform/fsutil.hpp"
#include "testing/fault_vfs.hpp"
#include "testing/fill_rows.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"
#include "trading/dashboard.hpp"

namespace qzv::routes_journal {
namespace {

namespace fs = std::filesystem;
using http::make_request;
using http::Response;

// The tests count in small offsets from here, so T0 + 10 appears as 1768519200010 where a request
// or an expected record spells the time out, and ids made near it start with J20260115-232000.
constexpr int64_t T0 = 1768519200000;  // 2026-01-15 23:20:00 UTC
const std::string PNG =
    "data:image/png;base64,"
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// Members are built in declaration order, and the order carries dependencies: the hub, engine and
// broker read settings, the store's options name the VFS, and the journal writes below the
// temporary directory and uses the store. The constructor body runs after all of them, so it can
// hand out their addresses.
struct JournalRoutes : ::testing::Test {
  JournalRoutes() {
    // Ids are written in local time. Without a fixed zone the expected J20260115-232000 prefix
    // would depend on the machine, and an earlier test may have left another zone behind.
    setenv("TZ", "UTC", 1);
    tzset();
    JournalRouteDeps d;
    d.hub = &hub;
    d.engine = &engine;
    d.router = &broker;
    d.store = &store;
    d.journal = &journal;
    d.pool = &pool;
    d.own_page = guard::own_page_checker("127.0.0.1");
    // Stands for the conversion from the computer's clock to the data clock. It records the times
    // it was asked about, so a test can show which accounts use it, and subtracts data_lead: with
    // a lead of 60000, a request for E looks for rows at E - 60000.
    d.journal_clock = [this](const std::string&, int64_t t) {
      clock_calls.push_back(t);
      return t - data_lead;
    };
    // The lambda reads the field on each call, so a test that assigns wall moves the time for the
    // routes, hub, engine, broker and journal together.
    d.clock = [this] { return wall; };
    register_journal_routes(router, d);
    nq = hub.ensure_symbol("NQ 09-26");
    // Three prints that span the round below: the entry price, one tick under it, and the exit
    // price a point above it. The dip at T0 + 20 is what gives the closed record a drawdown.
    nq->add_trade(T0 + 10, 21850.25, 1, market::BUY);
    nq->add_trade(T0 + 20, 21850.00, 1, market::SELL);
    nq->add_trade(T0 + 30, 21851.25, 1, market::BUY);
    // The paper engine's rows: a market buy and a limit sell, each with its fee.
    fill(T0 + 10, "SIM/SIM 1", "buy", 21850.25, "market", 1);
    fill(T0 + 30, "SIM/SIM 1", "sell", 21851.25, "limit", 0);
  }
  // Joining first lets pool work finish while the store and journal it uses still exist. The fault
  // hook is global to the process, so it is cleared here in case a test stopped early with one
  // installed.
  ~JournalRoutes() override {
    pool.join();
    fsutil::set_fault_hook({});
  }

  config::Settings settings;
  // One minute after T0, so the fixture's trades lie in the recent past.
  int64_t wall = T0 + 60000;
  hub::Hub hub{settings, [this] {
                 hub::StateEnv env;
                 env.clock = [this] { return wall; };
                 return env;
               }()};
  testing::TempDir dir{"qzv-journal-routes"};
  // Has to be declared before the store, whose options take its name. It passes writes through
  // until a test calls fail_from.
  testing::FaultVfs vfs{"qzv-journal-routes"};
  store::Store store{dir / "ostrel.sqlite", [this] {
                       store::Options o;
                       o.vfs = vfs.name();
                       return o;
                     }()};
  boost::asio::thread_pool pool{2};
  trading::Engine engine{settings, &store, [this] { return wall; }};
  broker::Router broker{settings,
                        [this] { return &store; },
                        {},
                        {},
                        [this] { return engine.paper_accounts(); },
                        [] { return broker::Token(3); },
                        [this] { return wall; }};
  journal::Journal journal{dir / "journal", &store, [this] { return wall; }};
  http::Router router;
  hub::StatePtr nq;
  // How many milliseconds the data clock runs behind the computer's. At zero both clocks agree and
  // the conversion changes nothing.
  int64_t data_lead = 0;
  std::vector<int64_t> clock_calls;

  // Logs one fill of a single contract. The position argument is the net position after the fill,
  // so an entry passes 1 and the exit that flattens it passes 0; the round search relies on that.
  void fill(int64_t ts, const std::string& account, const std::string& side, double price, const std::string& type,
            int64_t position) {
    store::Fill f;
    f.ts = ts;
    f.account = account;
    f.symbol = "NQ 09-26";
    f.side = side;
    f.qty = 1;
    f.price = price;
    f.order_type = type;
    // The paper account's rows carry their own fee of 2.5. Other accounts log 0, which leaves room
    // for the test that expects the fee from the account's settings.
    f.commission = account == "SIM/SIM 1" ? 2.5 : 0.0;
    f.position = position;
    store.log_fill(f);
  }
  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<http::Headers::Field> h = {{"Host", "127.0.0.1:7020"}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return router.call(make_request(method, target, body, h));
  }
  // Uses EXPECT because a fatal googletest assertion cannot be used in a function that returns a
  // value. After a wrong status the body is still parsed and returned, so the caller's own checks
  // run too.
  json ok(const std::string& method, const std::string& target, const std::string& body = "") {
    Response r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json_out::parse(r.body);
  }
  // Compares the whole body and not just the message, so an additional field in an error answer
  // fails the test as well.
  void refused(const std::string& method, const std::string& target, const std::string& body, int status,
               const std::string& detail) {
    Response r = call(method, target, body);
    EXPECT_EQ(r.status, status) << target << " " << body;
    EXPECT_EQ(json_out::parse(r.body), json({{"detail", detail}})) << target << " " << body;
  }
  // The request for a long entry of one contract at 21850.25, which is the price of the fixture's
  // first fill. The context object is there to be found again in the stored record.
  std::string open_body(int64_t entry_ts, const std::string& account = "SIM 1", bool image = true) {
    json b = {{"account", account}, {"symbol", "NQ 09-26"}, {"side", "long"},   {"qty", 1},
              {"entryTs", entry_ts}, {"entryPx", 21850.25}, {"tf", "1m"},       {"context", {{"view", {{"bars", 120}}}}}};
    if (image) b["image"] = PNG;
    return b.dump();
  }
  // Returns the raw text, so tests can check key order and byte equality, which parsed JSON would
  // hide. The record file has to exist, as the result is dereferenced directly.
  std::string record_text(const std::string& id) { return *fsutil::read_file(dir / "journal" / (id + ".json")); }
  // Counts whatever lies in the folder, pictures and leftover temporary files included. A folder
  // that does not exist yet sets the error code and counts as 0.
  size_t files() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir / "journal", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

// The C library takes over a changed TZ at tzset, so both calls belong together. The setting
// applies to the whole process.
void set_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Checks the accepted range of the time fields, from 0 up to the last millisecond an id can date,
// in two zones where the platform allows it.
TEST_F(JournalRoutes, TimeFieldsStayWithinTheIdDate) {
  struct Zone {
    const char* tz;
    int64_t last;  // the last millisecond the ids can date (the local 9999-12-31)
  };
#ifdef _WIN32
  // Windows' C runtime places no time after the year 3000 (and reads no zone
  // names from TZ): there its last second is the bound.
  const std::vector<Zone> zones = {{"UTC", 32535244799999}};
#else
  // Tokyo is nine hours ahead, so its year 9999 ends 32400000 ms earlier: 253402300799999 -
  // 32400000 = 253402268399999. The bound therefore moves with the zone and cannot be a constant.
  const std::vector<Zone> zones = {{"UTC", 253402300799999}, {"Asia/Tokyo", 253402268399999}};
#endif
  for (const Zone& z : zones) {
    set_zone(z.tz);
    ASSERT_EQ(journal::last_stamp(), z.last) << z.tz;
    // The values cover a number far too large, the first millisecond of the year 10000 in UTC,
    // 2^63 (one more than a signed 64-bit integer holds), a negative time, and the first value
    // past the zone's own bound.
    for (const std::string& t : {std::string("1000000000000000"), std::string("253402300800000"),
                                std::string("9223372036854775808"), std::string("-1"), std::to_string(z.last + 1)}) {
      refused("POST", "/api/journal/open", R"({"account":"SIM 1","symbol":"NQ 09-26","entryTs":)" + t + "}", 400,
              "entryTs has to be a whole number");
      // No record is open at this point, yet the answer is 400 and not 404: the time fields are
      // checked before the record is looked up.
      for (const char* k : {"exitTs", "peakSeenTs", "troughSeenTs"})
        refused("POST", "/api/journal/close",
                std::string(R"({"account":"SIM 1","symbol":"NQ 09-26",")") + k + R"(":)" + t + "}", 400,
                std::string(k) + " has to be a whole number");
    }
    // A refused request must not leave a file behind, not even a temporary one.
    EXPECT_EQ(files(), 0u) << z.tz;
    // The edges: each record is read, noted, closed, listed and deleted.
    for (const int64_t t : {int64_t{0}, z.last}) {
      // The same time serves as entry, exit and peak, so a trade of zero length at either edge has
      // to pass through the whole life of a record.
      const std::string ts = std::to_string(t);
      json o = ok("POST", "/api/journal/open", R"({"account":"SIM 1","symbol":"NQ 09-26","entryTs":)" + ts + "}");
      const std::string id = o["id"];
      EXPECT_TRUE(journal::valid_id(id)) << z.tz << " " << id;
      EXPECT_EQ(ok("GET", "/api/journal/entry/" + id)["entry"]["entryTs"], t);
      EXPECT_EQ(ok("POST", "/api/journal/note", R"({"id":")" + id + R"(","grade":"a"})")["entry"]["notes"]["grade"],
                "A");
      json c = ok("POST", "/api/journal/close",
                  R"({"id":")" + id + R"(","exitTs":)" + ts + R"(,"peakSeenTs":)" + ts + R"(,"pnl":1.0})");
      EXPECT_EQ(c["closed"], true);
      EXPECT_EQ(c["entry"]["exitTs"], t);
      // days=0 lifts the age limit. The record at time 0 dates from 1970 and the default list
      // would be too short for it.
      json all = ok("GET", "/api/journal/list?days=0");
      // Exactly one entry, because the pass before deleted its own record. That delete also frees
      // the account and symbol, for which a second open would return the record already open.
      ASSERT_EQ(all["entries"].size(), 1u);
      EXPECT_EQ(all["entries"][0]["id"], id);
      ok("POST", "/api/journal/delete", R"({"id":")" + id + R"("})");
      EXPECT_EQ(files(), 0u);
    }
  }
  // Undoes the process-wide zone for code that runs after this test.
  set_zone("UTC");
}

TEST_F(JournalRoutes, RecordsUnderOlderIdsAreListedAndDeletable) {
  // What an earlier version wrote for an entry time it could not date.
  const std::string odd = "J-2922750550516-164704-0914dd";
  // The odd record is made from a good one, so that it differs just in its id, entry time and
  // picture name and is otherwise a complete record.
  const std::string good = ok("POST", "/api/journal/open", open_body(T0 + 10))["id"];
  json text = json_out::parse(record_text(good));
  text["id"] = odd;
  text["entryTs"] = -92233720368547;
  text["entry"]["image"] = odd + "_entry.png";
  testing::write_file(dir / "journal" / (odd + ".json"), json_out::compact(text));
  testing::write_file(dir / "journal" / (odd + "_entry.png"), *journal::decode_image(PNG));
  testing::write_file(dir / "journal" / "notes.json", R"({"id":"notes"})");
  testing::write_file(dir / "journal" / "other.json", R"({"id":"J20260115-232000-abcdef"})");

  json list = ok("GET", "/api/journal/list");
  // Two of the four record-like files count. notes.json has no id as its name, and other.json
  // holds a well-formed id inside but under a file name that does not match, so the name decides.
  ASSERT_EQ(list["entries"].size(), 2u);
  // The list runs from the newest entry to the oldest, which puts the negative entry time last.
  json row = list["entries"][1];
  EXPECT_EQ(row["id"], odd);
  EXPECT_EQ(row["file"], odd + ".json");
  EXPECT_EQ(row["hasEntryImage"], true);
  // Reading by id stays strict, although the list shows the record. Its file field is the handle
  // that the delete route accepts instead.
  refused("GET", "/api/journal/entry/" + odd, "", 400, "bad id");
  // Delete takes the file's own name, only of a record file of the folder.
  const std::vector<std::string> bad_names = {"../" + odd + ".json", "notes.json", "other", "J-1.json",
                                              odd + ".json.tmp"};
  // Covers a path out of the folder, a JSON file that is no record, a name without extension, a
  // malformed id and a temporary file. The existence check below shows that notes.json survived
  // its refusal.
  for (const std::string& bad : bad_names)
    refused("POST", "/api/journal/delete", json({{"id", bad}}).dump(), 400, "bad id");
  EXPECT_TRUE(fs::exists(dir / "journal" / "notes.json"));
  // The answer repeats the name as it was sent, with its extension. The entry picture goes
  // together with the record.
  EXPECT_EQ(ok("POST", "/api/journal/delete", json({{"id", odd + ".json"}}).dump()),
            json({{"ok", true}, {"id", odd + ".json"}}));
  EXPECT_FALSE(fs::exists(dir / "journal" / (odd + ".json")));
  EXPECT_FALSE(fs::exists(dir / "journal" / (odd + "_entry.png")));
  list = ok("GET", "/api/journal/list");
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["id"], good);
}

// A record that no longer parses must stay visible and deletable, must refuse reads and changes,
// and must not be rewritten by them.
TEST_F(JournalRoutes, ADamagedRecordIsReportedAndKept) {
  // Three records of an earlier run; one of them cut short on disk.
  std::vector<std::string> ids;
  {
    // A separate journal object in its own scope writes the files, so the one behind the routes
    // has to read them from disk and cannot answer from what it wrote itself.
    journal::Journal before{dir / "journal", &store, [this] { return wall; }};
    for (const char* sym : {"NQ 09-26", "ES 09-26", "GC 12-26"})
      ids.push_back(before.open_entry(json{{"account", "SIM 1"}, {"symbol", sym}, {"entryTs", T0}}, std::nullopt, {},
                                      "paper")
                        .first["id"]);
  }
  const fs::path cut_file = dir / "journal" / (ids[1] + ".json");
  const std::string whole = record_text(ids[1]);
  // Dropping the last 40 bytes removes the closing brace, so the text is no longer valid JSON.
  testing::write_file(cut_file, whole.substr(0, whole.size() - 40));
  const std::string cut = record_text(ids[1]);

  // Starts after the setup, so the single log line expected below can only stem from the requests
  // that follow.
  testing::LogCapture log("qzv.trade");
  json list = ok("GET", "/api/journal/list");
  ASSERT_EQ(list["entries"].size(), 3u);
  EXPECT_EQ(list["entries"][0]["status"], "open");
  EXPECT_EQ(list["entries"][1]["status"], "open");
  // The damaged record comes after the readable ones and carries nothing but its id and the flag,
  // since no other field can be trusted to exist. The open count of 2 leaves it out.
  EXPECT_EQ(list["entries"][2], json({{"id", ids[1]}, {"damaged", true}}));
  EXPECT_EQ(list["stats"]["open"], 2);
  const std::string sentence = "the journal record " + ids[1] + " is damaged - it was kept as it is";
  refused("GET", "/api/journal/entry/" + ids[1], "", 409, sentence);
  refused("POST", "/api/journal/note", R"({"id":")" + ids[1] + R"(","text":"x"})", 409, sentence);
  // Account and symbol are sent too, and they still do not lead to another record. An id whose
  // file exists but is damaged ends in 409, unlike an id that names no file, which falls back to
  // the open record.
  refused("POST", "/api/journal/close", R"({"id":")" + ids[1] + R"(","account":"SIM 1","symbol":"ES 09-26"})", 409,
          sentence);
  ok("GET", "/api/journal/list");
  ok("GET", "/api/journal/state");
  // Byte equality after two lists, a state request and three refused requests: none of them
  // repaired or replaced the file.
  EXPECT_EQ(record_text(ids[1]), cut);
  const std::string text = log.text();
  // One line in total, although the damaged file was met several times: the damage is logged once
  // and not per request.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(ids[1] + ".json is damaged (" + std::to_string(cut.size()) + " bytes): "), std::string::npos)
      << text;
  EXPECT_EQ(ok("POST", "/api/journal/delete", R"({"id":")" + ids[1] + R"("})"), json({{"ok", true}, {"id", ids[1]}}));
  EXPECT_FALSE(fs::exists(cut_file));
  EXPECT_EQ(ok("GET", "/api/journal/list")["entries"].size(), 2u);
}

// Runs the same requests with the write step failing and then with the rename step failing, the
// two steps at which a changed record can get stuck.
TEST_F(JournalRoutes, AFailedWriteAnswers503AndKeepsTheRecord) {
  const std::string id = ok("POST", "/api/journal/open", open_body(T0 + 10))["id"];
  const std::string before = record_text(id);
  const std::string prefix = "the journal record could not be written: cannot ";
  for (const char* failing : {"write", "rename"}) {
    SCOPED_TRACE(failing);
    // The hook returns false to refuse a step. Only the named one is refused, so in the rename
    // pass the data has already been written when the failure comes.
    fsutil::set_fault_hook([failing](std::string_view step, const fs::path&) { return step != failing; });
    // The message has to start with the fixed prefix and end with the hook's reason; what lies
    // between depends on the step and path and is left open.
    auto unwritten = [&](const std::string& target, const std::string& body) {
      Response r = call("POST", target, body);
      EXPECT_EQ(r.status, 503) << target << " " << r.body;
      const std::string detail = json_out::parse(r.body).value("detail", "");
      EXPECT_TRUE(detail.starts_with(prefix) && detail.ends_with(": refused")) << detail;
    };
    // New records, with and without a picture.
    unwritten("/api/journal/open", open_body(T0 + 20, "Sim103"));
    // These opens use accounts without an open record. With SIM 1 the route would return the
    // existing record and would have nothing to write.
    unwritten("/api/journal/open", open_body(T0 + 30, "Sim101", false));
    unwritten("/api/journal/note", R"({"id":")" + id + R"(","text":"lost"})");
    unwritten("/api/journal/close", R"({"id":")" + id + R"(","exitTs":1768519200030,"image":")" + PNG + R"("})");
    // Neither the lost note nor the close with its exit picture shows in the record.
    EXPECT_EQ(record_text(id), before);
    EXPECT_EQ(files(), 2u);  // the record and its entry picture
    // A delete writes nothing: it still goes through.
    fsutil::set_fault_hook({});
    // The record to delete has to be created while writes work, so the hook is lifted for this one
    // request and then set again.
    const std::string extra = ok("POST", "/api/journal/open", open_body(T0 + 40, "Sim102", false))["id"];
    fsutil::set_fault_hook([failing](std::string_view step, const fs::path&) { return step != failing; });
    ok("POST", "/api/journal/delete", R"({"id":")" + extra + R"("})");
    fsutil::set_fault_hook({});
  }
  json listed = ok("GET", "/api/journal/list?days=0");
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(listed["entries"][0]["status"], "open");
  // The mode lives in the store's key-value table, whose rows wait in the store's
  // queue: a disk that takes no write keeps it queued and counted, not lost.
  vfs.fail_from(testing::FaultVfs::Op::write, 1, SQLITE_FULL);
  Response r = call("POST", "/api/journal/mode", R"({"on":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  // settle reports false while the disk is full, and the row stays counted as unstored. Once the
  // fault is cleared, a second settle writes it and the count returns to 0.
  EXPECT_FALSE(store.settle());
  EXPECT_GE(store.unstored().rows, 1);
  vfs.clear();
  EXPECT_TRUE(store.settle());
  EXPECT_EQ(store.unstored().rows, 0);
}

// Follows one paper trade from open to close and checks the stored text, the matched fills and the
// computed figures.
TEST_F(JournalRoutes, OpenAndCloseAPaperTrade) {
  json o = ok("POST", "/api/journal/open", open_body(T0 + 10));
  const std::string id = o["id"];
  // Date and time come from the entry time in local time, and six hex digits follow to tell apart
  // records of the same second.
  EXPECT_TRUE(std::regex_match(id, std::regex("^J20260115-232000-[0-9a-f]{6}$"))) << id;
  EXPECT_EQ(o["new"], true);
  EXPECT_EQ(o["entry"]["kind"], "paper");
  EXPECT_EQ(o["entry"]["root"], "NQ");
  EXPECT_EQ(o["entry"]["hasEntryImage"], true);
  EXPECT_EQ(o["entry"]["hasExitImage"], false);
  // Compares raw text, so the order of the leading keys and the compact form are part of what is
  // fixed here.
  EXPECT_TRUE(record_text(id).starts_with(R"({"id":")" + id + R"(","version":1,"status":"open","account":"SIM 1",)"
                                          R"("accountKey":"SIM 1","kind":"paper",)"));
  EXPECT_NE(record_text(id).find(R"("entry":{"ts":1768519200010,"image":")" + id +
                                 R"(_entry.png","context":{"view":{"bars":120}},"market":{}})"),
            std::string::npos);
  // A second open for the same account and symbol, five seconds later, returns the open record
  // instead of making another one.
  EXPECT_EQ(ok("POST", "/api/journal/open", open_body(T0 + 5010))["new"], false);
  EXPECT_EQ(ok("POST", "/api/journal/open", open_body(T0 + 5010))["id"], id);

  json c = ok("POST", "/api/journal/close",
              R"({"account":"SIM 1","symbol":"NQ 09-26","exitTs":1768519200030,"exitPx":21851.25})");
  EXPECT_EQ(c["closed"], true);
  EXPECT_EQ(c["entry"]["roundFound"], true);
  const json rec = json_out::parse(record_text(id));
  // The record asks for account SIM 1 while the rows are logged under SIM/SIM 1, so this also
  // shows that a paper account's name is mapped to the form used in the store.
  EXPECT_EQ(rec["fills"], json::parse(R"([{"ts":1768519200010,"side":"buy","qty":1,"price":21850.25,"commission":2.5,)"
                                      R"("orderType":"market","position":1},{"ts":1768519200030,"side":"sell","qty":1,)"
                                      R"("price":21851.25,"commission":2.5,"orderType":"limit","position":0}])"));
  // One point from 21850.25 to 21851.25 is 4 ticks and 20.0 in money, so a tick is worth 5.0. Two
  // fees of 2.5 leave 15.0 net. The print at 21850.00 lies one tick under the entry, hence a
  // drawdown of -5.0 at T0 + 20. The best price is also the exit, so nothing is given back and the
  // efficiency is 20 / 20 = 1.
  const json want = json::parse(R"({"pnl":20.0,"commission":5.0,"pnlNet":15.0,"priced":true,"maxProfit":20.0,
    "maxProfitPts":1.0,"maxProfitTicks":4.0,"maxProfitTs":1768519200030,"maxDrawdown":-5.0,"maxDrawdownPts":-0.25,
    "maxDrawdownTicks":-1.0,"maxDrawdownTs":1768519200020,"excursionSource":"ticks","maxClosePnl":15.0,
    "giveback":0.0,"efficiency":1.0,"durationMs":20})");
  for (auto it = want.begin(); it != want.end(); ++it) EXPECT_EQ(rec[it.key()], it.value()) << it.key();
  // The same close again changes nothing: by its id it is answered as closed
  // already; by account and symbol alone there is no open record left.
  json by_id = ok("POST", "/api/journal/close",
                  R"({"id":")" + id + R"(","account":"SIM 1","symbol":"NQ 09-26","exitTs":1768519200030})");
  EXPECT_EQ(by_id["closed"], false);
  refused("POST", "/api/journal/close", R"({"account":"SIM 1","symbol":"NQ 09-26","exitTs":1768519200030})", 404,
          "no open journal entry for this position");
  EXPECT_EQ(json_out::parse(record_text(id)), rec);
}

// Collects the error texts of the routes, followed by two requests that look wrong but are
// accepted.
TEST_F(JournalRoutes, Refusals) {
  refused("POST", "/api/journal/open", R"({"symbol":"NQ 09-26"})", 400, "account and symbol are required");
  refused("POST", "/api/journal/open", R"({"account":"SIM 1","symbol":"NQ 09-26","qty":"abc"})", 400,
          "qty has to be a whole number");
  refused("POST", "/api/journal/open", R"({"account":"SIM 1","symbol":"NQ 09-26","entryTs":[1]})", 400,
          "entryTs has to be a whole number");
  for (const char* k : {"exitTs", "peakSeenTs", "troughSeenTs"})
    refused("POST", "/api/journal/close",
            std::string(R"({"account":"SIM 1","symbol":"NQ 09-26",")") + k + R"(":"soon"})", 400,
            std::string(k) + " has to be a whole number");
  // Prices that no contract can have (beyond 2^53 of its ticks) are refused before anything is written.
  for (const char* v : {"1e308", "9223372036854775808", "18446744073709551616"}) {
    refused("POST", "/api/journal/open", std::string(R"({"account":"SIM 1","symbol":"NQ 09-26","entryPx":)") + v + "}",
            400, "entryPx must be a finite number.");
    refused("POST", "/api/journal/close", std::string(R"({"account":"SIM 1","symbol":"NQ 09-26","exitPx":)") + v + "}",
            400, "exitPx must be a finite number.");
  }
  EXPECT_EQ(files(), 0u);
  refused("POST", "/api/journal/close", R"({"id":"x"})", 400, "bad id");
  refused("POST", "/api/journal/close", R"({"symbol":"NQ 09-26"})", 400, "account and symbol are required");
  refused("POST", "/api/journal/close", R"({"account":"SIM 1","symbol":"ES 09-26"})", 404,
          "no open journal entry for this position");
  refused("GET", "/api/journal/entry/nope", "", 400, "bad id");
  // A malformed id gives 400, and a well-formed one without a file gives 404, here and for the
  // note below.
  refused("GET", "/api/journal/entry/J20260115-232000-abcdef", "", 404, "no such journal entry");
  refused("POST", "/api/journal/note", R"({"id":"J20260115-232000-abcdef"})", 404, "no such journal entry");
  // Thirteen hex digits follow the last dash, where a created id has six.
  refused("POST", "/api/journal/delete", R"({"id":"J20260115-232000-abcdef0123456"})", 400, "bad id");
  refused("POST", "/api/journal/mode", R"({"notes":"loud"})", 400, "notes has to be one of silent, popup");
  refused("GET", "/api/journal/list?days=3651", "", 400, "days has to be between 0 and 3650");
  // Numbers as texts read as numbers.
  json o = ok("POST", "/api/journal/open", R"({"account":"SIM 1","symbol":"NQ 09-26","qty":"2","entryTs":"5"})");
  EXPECT_EQ(o["entry"]["qty"], 2);
  EXPECT_EQ(o["entry"]["entryTs"], 5);
  // A closing request with a well-formed id that names no file uses the open record.
  json c = ok("POST", "/api/journal/close",
              R"({"id":"J20260115-232000-abcdef","account":"SIM 1","symbol":"NQ 09-26","exitTs":100,"pnl":12.5})");
  EXPECT_EQ(c["id"], o["id"]);
  // The fixture's fills lie at T0, far from an exit at 100, so no round is found and the profit
  // sent with the request is taken over.
  EXPECT_EQ(c["entry"]["roundFound"], false);
  EXPECT_EQ(c["entry"]["pnl"], 12.5);
}

// Pins the tolerance between the requested exit and the round's last fill: 6 s is too far, 4 s
// still matches.
TEST_F(JournalRoutes, MatchingNearTheEdge) {
  const int64_t E = T0 + 600000;
  fill(E, "SIM/SIM 1", "buy", 21850.0, "market", 1);
  fill(E + 20000, "SIM/SIM 1", "sell", 21852.0, "market", 0);
  ok("POST", "/api/journal/open", open_body(E, "SIM 1", false));
  json far = ok("POST", "/api/journal/close",
                R"({"account":"SIM 1","symbol":"NQ 09-26","exitTs":)" + std::to_string(E + 14000) + R"(,"pnl":40.0})");
  EXPECT_EQ(far["entry"]["roundFound"], false);  // the round's exit lies 6 s later
  EXPECT_EQ(far["entry"]["pnl"], 40.0);
  // The first record is closed by now, so the same account, symbol and entry time open a new one.
  ok("POST", "/api/journal/open", open_body(E, "SIM 1", false));
  json near = ok("POST", "/api/journal/close",
                 R"({"account":"SIM 1","symbol":"NQ 09-26","exitTs":)" + std::to_string(E + 16000) + R"(,"pnl":1.0})");
  EXPECT_EQ(near["entry"]["roundFound"], true);  // 4 s later
  // The fills win over the request: two points at 20 each make 40.0, not the 1.0 that was sent.
  // The duration is likewise the 20000 ms between the fills and not the 16000 ms of the request.
  EXPECT_EQ(near["entry"]["pnl"], 40.0);
  EXPECT_EQ(near["entry"]["durationMs"], 20000);
}

// Covers the two searches for bridge accounts: first on the data clock, then on the computer's
// clock.
TEST_F(JournalRoutes, BridgeRowsOnTheDataClock) {
  const int64_t E = T0 + 900000;
  data_lead = 60000;
  // Rows of the bridge stamped on the data clock, a minute behind the computer's.
  fill(E - 60000, "Sim101", "buy", 21850.0, "market", 1);
  fill(E - 40000, "Sim101", "sell", 21851.0, "market", 0);
  // The rows carry no fee, so the commission has to come from this setting: 1.25 for each of the
  // two fills gives 2.5.
  dashboard::save_account_settings(store, "Sim101", json{{"commission", 1.25}});
  ok("POST", "/api/journal/open", open_body(E, "Sim101", false));
  json c = ok("POST", "/api/journal/close",
              R"({"account":"Sim101","symbol":"NQ 09-26","exitTs":)" + std::to_string(E + 20000) + "}");
  EXPECT_EQ(c["entry"]["roundFound"], true) << c.dump();
  EXPECT_EQ(c["entry"]["commission"], 2.5);  // the account's fee per contract
  // The conversion is asked once for the entry and once for the exit, with the times as the
  // request gave them.
  EXPECT_EQ(clock_calls, (std::vector<int64_t>{E, E + 20000}));
  // Rows on the computer's clock are found by the second search.
  const int64_t F = E + 3600000;
  fill(F, "Sim101", "buy", 21850.0, "market", 1);
  fill(F + 20000, "Sim101", "sell", 21853.0, "market", 0);
  ok("POST", "/api/journal/open", open_body(F, "Sim101", false));
  c = ok("POST", "/api/journal/close",
         R"({"account":"Sim101","symbol":"NQ 09-26","exitTs":)" + std::to_string(F + 20000) + "}");
  EXPECT_EQ(c["entry"]["roundFound"], true);
  EXPECT_EQ(c["entry"]["pnl"], 60.0);
  // Paper accounts stay on the computer's clock.
  clock_calls.clear();
  ok("POST", "/api/journal/open", open_body(T0 + 10));
  ok("POST", "/api/journal/close", R"({"account":"SIM 1","symbol":"NQ 09-26","exitTs":1768519200030})");
  EXPECT_TRUE(clock_calls.empty());
}

TEST_F(JournalRoutes, PicturesNotesModeListAndDelete) {
  const std::string id = ok("POST", "/api/journal/open", open_body(T0 + 10))["id"];
  Response img = call("GET", "/api/journal/image/" + id + "/entry");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.content_type, "image/png");
  // Keeps browsers from storing the picture.
  EXPECT_EQ(*img.headers.find("Cache-Control"), "no-store");
  ASSERT_TRUE(img.file);
  EXPECT_EQ(*fsutil::read_file(*img.file), *journal::decode_image(PNG));
  // A picture the record does not have and a picture kind that does not exist get the same answer.
  refused("GET", "/api/journal/image/" + id + "/exit", "", 404, "no such image");
  refused("GET", "/api/journal/image/" + id + "/other", "", 404, "no such image");

  // A lower-case grade is raised, and tags are split at commas and spaces with repeats dropped:
  // "x, y x" becomes x and y.
  json n = ok("POST", "/api/journal/note", R"({"id":")" + id + R"(","grade":"b","tags":"x, y x"})");
  EXPECT_EQ(n["entry"]["notes"]["grade"], "B");
  EXPECT_EQ(n["entry"]["notes"]["tags"], json::parse(R"(["x","y"])"));
  refused("POST", "/api/journal/note", R"({"id":")" + id + R"(","grade":"E"})", 400,
          "grade has to be A, B, C, D or empty");
  // The refused grade E left the stored B alone.
  EXPECT_EQ(ok("GET", "/api/journal/entry/" + id)["entry"]["notes"]["grade"], "B");

  json m = ok("POST", "/api/journal/mode", R"({"on":true})");
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["on"], true);
  EXPECT_EQ(store.get_kv("journal.mode")["on"], true);
  EXPECT_EQ(ok("GET", "/api/journal/state")["count"], 1);

  // Forty days are 3456000000 ms, more than a 32-bit int holds, hence the LL. The default list
  // leaves out a record of that age, while days=0 still shows it.
  wall = T0 + 40LL * 86400000;
  EXPECT_EQ(ok("GET", "/api/journal/list")["entries"].size(), 0u);
  json all = ok("GET", "/api/journal/list?days=0");
  ASSERT_EQ(all["entries"].size(), 1u);
  EXPECT_EQ(all["stats"]["open"], 1);
  EXPECT_EQ(all["on"], true);

  // The record file cannot go: the record stays whole and listed.
  fsutil::set_fault_hook([&](std::string_view step, const fs::path& p) {
    // Refuses the removal of the record file alone; removing its picture would be allowed. The
    // picture must still be served afterwards, so a failed delete may not take it away first.
    return !(step == "remove" && p.filename() == id + ".json");
  });
  refused("POST", "/api/journal/delete", R"({"id":")" + id + R"("})", 409,
          "file is in use by another program - not deleted");
  json still = ok("GET", "/api/journal/list?days=0");
  ASSERT_EQ(still["entries"].size(), 1u);
  EXPECT_EQ(still["entries"][0]["hasEntryImage"], true);
  EXPECT_EQ(call("GET", "/api/journal/image/" + id + "/entry").status, 200);
  fsutil::set_fault_hook({});
  EXPECT_EQ(ok("POST", "/api/journal/delete", R"({"id":")" + id + R"("})"), json({{"ok", true}, {"id", id}}));
  // The exit picture did not exist in the first place, and its absence does not disturb the
  // delete.
  for (const char* f : {".json", "_entry.png", "_exit.png"}) EXPECT_FALSE(fs::exists(dir / "journal" / (id + f)));
  refused("POST", "/api/journal/delete", R"({"id":")" + id + R"("})", 404, "no such journal entry");
}

// Sends a cross-site request to the nine journal routes. The ids name no record and the bodies are
// empty objects, so a 403 instead of 404 or 400 shows that the check comes before the rest of the
// handling.
TEST_F(JournalRoutes, EveryRouteTakesTheOwnPageCheck) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/journal/state"},
           {"GET", "/api/journal/list"},
           {"GET", "/api/journal/entry/J20260115-232000-abcdef"},
           {"GET", "/api/journal/image/J20260115-232000-abcdef/entry"},
           {"POST", "/api/journal/open"},
           {"POST", "/api/journal/close"},
           {"POST", "/api/journal/note"},
           {"POST", "/api/journal/delete"},
           {"POST", "/api/journal/mode"}}) {
    Response r = router.call(make_request(method, path, "{}",
                                          {{"Host", "127.0.0.1:7020"},
                                           {"Content-Type", "application/json"},
                                           {"Sec-Fetch-Site", "cross-site"}}));
    EXPECT_EQ(r.status, 403) << path;
  }
}

// Tests the round search on its own with a plain store. One fill object is reused, so quantity and
// price carry over from row to row and just the time, side and position change.
TEST(JournalRounds, TheSearchWantsAWholeFlatWindow) {
  testing::TempDir dir{"qzv-journal-rounds"};
  store::Store store{dir / "ostrel.sqlite"};
  store::Fill f;
  f.account = "SIM/SIM 1";
  f.symbol = "NQ 09-26";
  f.qty = 1;
  f.price = 21000.0;
  f.ts = T0;
  f.side = "buy";
  f.position = 1;
  store.log_fill(f);
  f.ts = T0 + 1000;
  f.side = "sell";
  f.position = 0;
  store.log_fill(f);
  EXPECT_TRUE(find_round(store, {"SIM/SIM 1"}, "NQ 09-26", T0, T0 + 1000, false));
  // Without an entry time: the latest candidate.
  EXPECT_TRUE(find_round(store, {"SIM/SIM 1"}, "NQ 09-26", 0, T0 + 1000, false));
  EXPECT_FALSE(find_round(store, {"Other"}, "NQ 09-26", T0, T0 + 1000, false));
  f.ts = T0 + 2000;
  f.side = "buy";
  f.position = 1;
  store.log_fill(f);  // an open position: the net is not 0
  // The complete round is still in the store, but the new buy at T0 + 2000 falls into the searched
  // window and leaves its net at one contract, so the same call that matched above finds nothing
  // now.
  EXPECT_FALSE(find_round(store, {"SIM/SIM 1"}, "NQ 09-26", T0, T0 + 1000, false));
  // A fetch that returns the store's full 2000 rows matches nothing.
  testing::write_fill_rows(store, testing::alternating_fills(2000, T0 + 10000, "SIM 2"));
  // A result as long as the row limit cannot be told from one that was cut short, so its net
  // position proves nothing.
  EXPECT_FALSE(find_round(store, {"SIM 2"}, "NQ 09-26", T0 + 10000, T0 + 10001, false));
}

}  // namespace
}  // namespace qzv::routes_journal
