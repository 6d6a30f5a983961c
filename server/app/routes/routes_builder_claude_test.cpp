// The AI Creator's routes and the wish routes on a bare router over a real
// builder service, picture store and build registry, with the fake claude on the
// search path: uploads with their refusals, a build through its job view, the
// refusals that delete the request's pictures (and the one that cannot), the
// seat, the views of other accounts, cancels, and the wish list.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>

#include "app/routes/routes_builder.hpp"
#include "app/routes/routes_builder_testing.hpp"
#include "builder/engine/builder.hpp"
#include "builder/creator/builder_claude.hpp"
#include "builder/service/builder_service.hpp"
#include "http/guard.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::routes_builder {
namespace {

namespace asio = boost::asio;
namespace bc = builder_claude;
namespace fs = std::filesystem;
using builder_service::BuilderService;
using builder_store::BuilderStore;
using http::Response;

// Sends requests through the router and checks the answers against the files, build records and
// CLI calls they leave behind. A request goes from `call` or `post` to a handler, and a build then
// lives on the fixture's own loop, so a test has to drive that loop with `run_until` before it can
// see progress. The handlers look at fixture fields such as `session`, `seated` and
// `claude_present` on each request, so a test changes the caller or the station by assigning to
// them between calls. The destructor ends every build before the loop and the pool are destroyed.
constexpr size_t MIB = 1048576;
// The eight signature bytes of a PNG and four bytes of filler. It is no picture that could be
// drawn, yet the upload route takes it, so its content check cannot need a decodable image.
const std::string PNG("\x89PNG\r\n\x1a\nbody", 12);

std::string url(std::string_view type, std::string_view bytes) {
  return "data:" + std::string(type) + ";base64," + crypto::base64_encode(bytes);
}
// Keeps the signature in front and pads with 'x', so the size limits can be tested without failing
// the content check. A size under 12 would cut into PNG itself.
std::string png_of(size_t size) {
  std::string b = PNG;
  b.resize(size, 'x');
  return b;
}
// One event to a line: the newline ends the event, so the JSON has to be compact.
std::string ev(const json& j) { return json_out::compact(j) + "\n"; }
// A whole successful CLI run in three events: the init line, the assistant's message and the
// result, which repeats the same answer text.
std::string stream_of(const std::string& answer) {
  return ev({{"type", "system"}, {"subtype", "init"}, {"tools", json::array()}}) +
         ev({{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", answer}}})}}}}) +
         ev({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer}});
}
std::string strategy_answer() {
  // The strategy is the builder's own example, so it should pass validation at the first try; the
  // build test relies on that when it expects no repairs.
  const json status = {{"status", "strategy"},
                       {"explanation", "Rings when NQ crosses its VWAP."},
                       {"strategy", builder::example_strategy("simple")}};
  // Prose before the fenced block makes the build find the JSON inside an answer instead of
  // parsing the answer as a whole.
  return "Here it is.\n```json\n" + status.dump(2) + "\n```\n";
}

// Members are destroyed in reverse order, so the registry, the service and the store go before the
// pool and the loop declared above them. Keep new members that use the loop or the pool below
// those two.
class ClaudeRoutes : public ::testing::Test {
 protected:
  testing::TempDir dir{"qzv-claude-routes"};
  testing::FakeAiTools tools;
  config::Settings settings;
  asio::io_context loop;  // the build registry's
  asio::thread_pool pool{3};
  std::shared_ptr<BuilderStore> store = std::make_shared<BuilderStore>(dir / "builder.sqlite");
  std::shared_ptr<BuilderService> svc;
  std::shared_ptr<bc::UploadStore> uploads = std::make_shared<bc::UploadStore>(dir / "builder_uploads");
  std::shared_ptr<bc::BuildJobs> builds =
      std::make_shared<bc::BuildJobs>(bc::BuildJobs::Deps{.loop = loop.get_executor(), .pool = &pool});
  http::Router router;
  std::string session = "trader1";
  std::optional<std::string> seated = std::string("trader1");
  bool claude_present = true;

  ClaudeRoutes() {
    // The probe's result outlives a fixture. Without this reset a yes from an earlier test would
    // still be there, and the test that expects null before the probe would depend on the test
    // order.
    bc::reset_probe_cache();
    // The fake answers the probe's prompt with "Red." and any other prompt with the strategy, so
    // one installed tool serves both calls of a build with a picture.
    tools.install("claude", {.answer = stream_of(strategy_answer()), .when = {{std::string(bc::PROBE_PROMPT), stream_of("Red.")}}});
    builder_service::ServiceOptions o;
    o.ports = builder::Ports{};
    o.pool = &pool;
    svc = std::make_shared<BuilderService>(store, settings, o);
    // The handlers capture the fixture, and tests assign `session` and `seated` after this point
    // and expect the routes to follow.
    BuilderRouteDeps d = test_route_deps([this] { return svc; }, pool, settings, session, seated);
    d.rights = [](const std::string&) { return bc::full_rights(); };
    // Reads `claude_present` when asked, so a test can take the CLI away after the routes are
    // registered.
    d.providers = [this] { return json{{"claude", {{"available", claude_present}}}, {"ollama", {{"available", true}}}}; };
    d.uploads = [this] { return uploads; };
    d.claude_jobs = [this] { return builds; };
    register_builder_routes(router, std::move(d));
  }
  // The order matters: cancel, drive the loop until the tasks have finished, then join the pool. A
  // task still running afterwards would use a store and a service that are being destroyed.
  ~ClaudeRoutes() override {
    // Every build ends before the loop and the pool go.
    testing::run_task(loop, builds->cancel_all(20));
    testing::run_until(loop, [this] {
      // A job that was never spawned has no task to finish; waiting for its `task_done` could hold
      // up the teardown.
      for (const auto& j : builds->table().jobs())
        if (j->spawned && !j->task_done) return false;
      return true;
    });
    pool.join();
    bc::reset_probe_cache();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    return test_route_call(router, method, target, body);
  }
  Response post(const std::string& target, const json& body) { return call("POST", target, body.dump()); }
  static json body_of(const Response& r) { return json_out::parse(r.body); }
  // Gives the new picture's id. A refusal is recorded as a failure but does not stop the test; the
  // id is then empty.
  std::string upload(const std::string& data_url) {
    const Response r = post("/api/builder/claude/images", {{"data", data_url}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? body_of(r)["id"].get<std::string>() : std::string();
  }
  // The path where an upload is expected on disk. The folder is looked up by account, so the same
  // id under two accounts names two files.
  fs::path file_of(const std::string& account, const std::string& id, const std::string& ext = "png") {
    return *uploads->folder(account) / (id + "." + ext);
  }
  // A conversation of a single user message. The `images` key is left out when there are none; a
  // braced id such as `{id}` becomes the array `[id]`.
  static json chat(const std::string& text, json images = json::array()) {
    json m = {{"role", "user"}, {"text", text}};
    if (!images.empty()) m["images"] = std::move(images);
    return json::array({m});
  }
  // Null for any answer but 200. Indexing that null gives null again, so a comparison such as
  // `["phase"] == "asking"` is simply false.
  json job_view(const std::string& id) {
    const Response r = call("GET", "/api/builder/claude/jobs/" + id);
    return r.status == 200 ? body_of(r)["job"] : json(nullptr);
  }
  // Asks the job's own route again and again while the loop runs, until the state is neither
  // queued nor running. `v` holds the last view, so a timeout prints where the build was stuck.
  json wait_done(const std::string& id) {
    json v;
    EXPECT_TRUE(testing::run_until(
        loop,
        [&] {
          v = job_view(id);
          return v.is_object() && v["state"] != "queued" && v["state"] != "running";
        },
        60000))
        << v.dump();
    return v;
  }
  void expect_refusal(const Response& r, int status, const std::string& code, const std::string& error) {
    EXPECT_EQ(r.status, status) << r.body;
    // An answer that is not JSON is checked by its status alone.
    if (r.content_type != "application/json") return;
    const json b = body_of(r);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b.value("code", ""), code) << r.body;
    // The sentence may stand under `error` or under `detail`; a JSON answer has to carry one of
    // them, since `b` is const and cannot grow a missing key.
    EXPECT_EQ(b.contains("error") ? b["error"] : b["detail"], error) << r.body;
  }
};

// A picture the disk cannot take (here the account's folder cannot be made)
// answers 503 with the system's reason, and nothing of it stays.
TEST_F(ClaudeRoutes, APictureThatCannotBeWrittenIsA503) {
  // Only names the path. A plain file is then put there, so making the account's folder fails
  // whatever rights the test runs with.
  const fs::path folder = *uploads->folder("trader1");
  fs::create_directories(folder.parent_path());
  { std::ofstream(folder) << "in the way"; }
  const Response r = post("/api/builder/claude/images", {{"data", url("image/png", PNG)}});
  EXPECT_EQ(r.status, 503) << r.body;
  const json b = body_of(r);
  // Only the start is compared, because the reason after it is the system's own wording.
  EXPECT_EQ(b["detail"].get<std::string>().rfind("the picture could not be saved: ", 0), 0u) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  size_t left = 0;
  // Counts everything beside the blocking file, so a temporary file left next to it would show.
  for (const auto& e : fs::directory_iterator(folder.parent_path())) left += e.path() != folder;
  EXPECT_EQ(left, 0u);
  // With the obstacle gone the same upload succeeds: the failure is not remembered.
  fs::remove(folder);
  EXPECT_FALSE(upload(url("image/png", PNG)).empty());
}

TEST_F(ClaudeRoutes, PictureUploadsAndTheirRefusals) {
  const std::string id = upload(url("image/png", PNG));
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(fs::exists(file_of("trader1", id)));
  // Pins the folder name that belongs to trader1. A change in how it is derived fails here, and
  // pictures stored under the old name would no longer be found.
  EXPECT_EQ(file_of("trader1", id).parent_path().filename(), "be63fb56411ec473");
  // The type `image/jpg` is accepted beside the bytes of a JPEG, and the file gets the extension
  // jpg.
  const std::string jpg = upload(url("image/jpg", "\xff\xd8\xff\xe0jpeg"));
  EXPECT_TRUE(fs::exists(file_of("trader1", jpg, "jpg")));

  struct Case {
    json body;
    int status;
    std::string code, error;
  };
  // The size case is 4194305 bytes, one over the limit; the upload after the loop takes exactly
  // 4194304. An empty text and a number get the same sentence, and an extra field is refused even
  // beside a good picture.
  const std::vector<Case> cases = {
      {{{"data", url("image/webp", PNG)}}, 400, "bad_image", "The picture's content does not match its type."},
      {{{"data", "data:image/png;base64,iVBO!w0KGgo="}}, 400, "bad_image", "The picture data is not valid base64."},
      {{{"data", url("image/png", png_of(4 * MIB + 1))}}, 413, "too_big", "A picture may be at most 4 MB."},
      {{{"data", ""}}, 400, "bad_request", "data must be the picture as a data URL (data:image/png;base64,...)"},
      {{{"data", 5}}, 400, "bad_request", "data must be the picture as a data URL (data:image/png;base64,...)"},
      {{{"data", url("image/png", PNG)}, {"x", 1}}, 400, "bad_request", "unknown field 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    expect_refusal(post("/api/builder/claude/images", c.body), c.status, c.code, c.error);
  }
  EXPECT_FALSE(upload(url("image/png", png_of(4 * MIB))).empty());  // exactly 4 MiB passes

  // The thirteenth waiting picture; pictures older than an hour do not count.
  for (int i = 0; i < 9; ++i) upload(url("image/png", PNG));
  // Twelve are waiting by now: the PNG and the JPEG from the top, the one of 4 MiB and the nine of
  // the loop. The refused uploads do not count.
  expect_refusal(post("/api/builder/claude/images", {{"data", url("image/png", PNG)}}), 409, "cap",
                 "At most 12 pictures can wait for a build - send the build or remove some.");
  // Age is taken from the file's write time. Setting the first picture back two hours leaves
  // eleven that count, so the next upload fits.
  fs::last_write_time(file_of("trader1", id), fs::last_write_time(file_of("trader1", id)) - std::chrono::hours(2));
  EXPECT_FALSE(upload(url("image/png", PNG)).empty());
}

TEST_F(ClaudeRoutes, ABuildRunsAsAJobAndItsPicturesGoWithIt) {
  const std::string id = upload(url("image/png", bc::RED_PNG()));
  const Response r = post("/api/builder/claude/build",
                          {{"messages", chat("Alert me when NQ crosses VWAP", {id})}, {"step", "build"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json started = body_of(r);
  EXPECT_EQ(started["ok"], true);
  // The answer comes before the build has run; its outcome is only in the job view.
  EXPECT_EQ(started["state"], "queued");
  const json view = wait_done(started["job"].get<std::string>());
  EXPECT_EQ(view["state"], "done");
  const json& result = view["result"];
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  // The comparison covers the order of the keys too, so adding, dropping or moving a field of the
  // result fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reply", "strategy", "problems", "stats", "attempts", "repairs",
                                            "code", "error", "images", "seconds", "step", "status", "plan", "missing",
                                            "partial", "assumptions"}));
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["attempts"], 1);
  EXPECT_EQ(result["repairs"], 0);
  EXPECT_EQ(result["images"], 1);
  EXPECT_EQ(result["status"], "strategy");
  EXPECT_TRUE(result["plan"].is_null());
  // The validated strategy, unsaved: every field of a strategy but its id and its armed flag.
  const json& strategy = result["strategy"];
  for (const char* k : {"name", "root", "tf", "share", "nodes", "links", "notes"})
    EXPECT_TRUE(strategy.contains(k)) << k << " in " << strategy.dump();
  EXPECT_FALSE(strategy.contains("id"));
  EXPECT_FALSE(strategy.contains("armed"));
  // The probe before the build; the picture gone with the job; one build record.
  const auto calls = tools.calls("claude");
  // Two CLI calls, the probe first, but only one build record below: the probe is not counted as a
  // build.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].stdin_text.find(bc::PROBE_PROMPT), std::string::npos);
  // The picture may outlast the moment the view reads done, so the loop is driven on until the
  // file is gone.
  EXPECT_TRUE(testing::run_until(loop, [&] { return !fs::exists(file_of("trader1", id)); }));
  EXPECT_EQ(store->count_ai_runs("trader1", "", "build"), 1);
  // The catalog's picture flag after the probe's yes.
  EXPECT_EQ(_builder_claude_images(json{{"claude", true}}), json(true));
  // A cancel of a finished build.
  const Response c = call("DELETE", "/api/builder/claude/jobs/" + started["job"].get<std::string>());
  ASSERT_EQ(c.status, 200) << c.body;
  // Cancelling too late is no error: the answer is 200 and says that nothing was cancelled.
  EXPECT_EQ(body_of(c)["cancelled"], false);
}

TEST_F(ClaudeRoutes, RefusedBuildRequestsDeleteTheirPictures) {
  struct Case {
    std::string name;
    // A function, because the id exists only once the loop has uploaded the case's picture.
    std::function<json(const std::string& id)> body;
    int status;
    std::string code, error;
  };
  // In the case where model and effort are both wrong, the sentence names the model, so the model
  // is checked first.
  const std::vector<Case> cases = {
      {"step draft", [](const std::string& id) { return json{{"messages", chat("x", {id})}, {"step", "draft"}}; }, 400,
       "bad_request", "step must be plan or build"},
      {"strategy no object", [](const std::string& id) { return json{{"messages", chat("x", {id})}, {"strategy", 5}}; },
       400, "bad_request", "strategy must be an object"},
      {"model no text", [](const std::string& id) { return json{{"messages", chat("x", {id})}, {"model", 5}, {"effort", 5}}; },
       400, "bad_args", "model must be text"},
      {"a model with a switch", [](const std::string& id) { return json{{"messages", chat("x", {id})}, {"model", "--x"}}; },
       400, "bad_args", "The model name may not start with '-'."},
      {"plan no object", [](const std::string& id) { return json{{"messages", chat("x", {id})}, {"plan", "p"}}; }, 400,
       "bad_request", "plan must be an object"},
      {"a plan too long",
       [](const std::string& id) {
         // Written compactly this plan has 19994 characters and would fit. With a space after each
         // colon and comma, and the é as a six-character escape, it has 20002, just over the limit
         // of 20000.
         return json{{"messages", chat("x", {id})}, {"plan", {{"summary", std::string(19972, 'a')}, {"b", "\xc3\xa9"}}}};
       },
       400, "bad_request", "the plan may hold at most 20000 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh picture for each case, since the refusal before it has deleted the last one.
    const std::string id = upload(url("image/png", PNG));
    expect_refusal(post("/api/builder/claude/build", c.body(id)), c.status, c.code, c.error);
    EXPECT_FALSE(fs::exists(file_of("trader1", id)));
  }
  // A refusal of the message check knows no ids: it deletes nothing.
  const std::string kept = upload(url("image/png", PNG));
  json messages = chat("x", {kept});
  // Ending on the assistant's turn makes the conversation invalid, though its first message names
  // a real picture.
  messages.push_back({{"role", "assistant"}, {"text", "ok"}});
  expect_refusal(post("/api/builder/claude/build", {{"messages", messages}}), 400, "bad_request",
                 "The last message must be your request.");
  EXPECT_TRUE(fs::exists(file_of("trader1", kept)));
  // Fifteen characters cannot be an id, which has 24, so the request is refused for its form. The
  // next request has the right form but no file behind it, and gets the code `unknown`.
  expect_refusal(post("/api/builder/claude/build", {{"messages", chat("x", {std::string(15, 'a')})}}), 400,
                 "bad_request", "Unknown picture id.");
  // A picture that is gone, and two of 3.5 MiB.
  expect_refusal(post("/api/builder/claude/build", {{"messages", chat("x", {std::string(24, 'c')})}}), 400, "unknown",
                 "A picture is no longer available (pictures are kept for one hour) - attach it again.");
  // 3670016 bytes each, so both pass the limit for one picture, but together they make 7340032,
  // over the 6291456 of one message.
  const std::string a = upload(url("image/png", png_of(3 * MIB + MIB / 2)));
  const std::string b = upload(url("image/png", png_of(3 * MIB + MIB / 2)));
  expect_refusal(post("/api/builder/claude/build", {{"messages", chat("x", {a, b})}}), 413, "too_big",
                 "The pictures of one message may hold at most 6 MB together.");
  EXPECT_FALSE(fs::exists(file_of("trader1", a)));
  EXPECT_FALSE(fs::exists(file_of("trader1", b)));
}

TEST_F(ClaudeRoutes, OneBuildPerAccountTheSeatAndOtherAccounts) {
  // A slow CLI keeps the first build running.
  tools.install("claude", {.answer = stream_of(strategy_answer()), .pause_after_lines = 1, .pause_s = 30});
  const Response r = post("/api/builder/claude/build", {{"messages", chat("Alert me when NQ crosses VWAP")}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string job = body_of(r)["job"].get<std::string>();
  // Waits until the CLI is being asked, so the cancel further down meets a build in progress and
  // not one still queued.
  ASSERT_TRUE(testing::run_until(loop, [&] { return job_view(job)["phase"] == "asking"; }));
  // A second build: busy with the running job's id, and its picture goes.
  const std::string id = upload(url("image/png", PNG));
  const Response busy = post("/api/builder/claude/build", {{"messages", chat("again", {id})}});
  expect_refusal(busy, 409, "busy", std::string(bc::BUILD_BUSY_TEXT));
  // The refusal names the running job, so a client can go on to follow that one.
  EXPECT_EQ(body_of(busy)["job"], job);
  EXPECT_FALSE(fs::exists(file_of("trader1", id)));

  // Another account sees no such build and cannot cancel it.
  session = "trader2";
  // A build of another account gets the same answer as one that does not exist, so the answer does
  // not give away that it is there.
  expect_refusal(call("GET", "/api/builder/claude/jobs/" + job), 404, "no_job", "no such build");
  expect_refusal(call("DELETE", "/api/builder/claude/jobs/" + job), 404, "no_job", "no such build");
  // An id of the wrong form is refused with 400 before any lookup.
  expect_refusal(call("GET", "/api/builder/claude/jobs/XYZ"), 400, "bad_request", "bad job id");

  // Signed in but not seated: no upload and no build, but its own build is its own.
  session = "trader1";
  seated = std::string("trader2");
  expect_refusal(post("/api/builder/claude/images", {{"data", url("image/png", PNG)}}), 403, "seat",
                 builder_service::SEAT_TEXT);
  // The first build is still running, yet the answer is `seat` and not `busy`: the seat is checked
  // first.
  expect_refusal(post("/api/builder/claude/build", {{"messages", chat("x")}}), 403, "seat", builder_service::SEAT_TEXT);
  EXPECT_EQ(job_view(job)["state"], "running");
  const Response c = call("DELETE", "/api/builder/claude/jobs/" + job);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(body_of(c)["cancelled"], true);
  // The view reads cancelled at once, while the task itself still has to wind down. The record is
  // counted only after `task_done`, and index 0 is right because this test started a single build.
  EXPECT_EQ(job_view(job)["state"], "cancelled");
  ASSERT_TRUE(testing::run_until(loop, [&] { return builds->table().jobs()[0]->task_done; }, 20000));
  EXPECT_EQ(store->count_ai_runs("trader1", "", "build"), 1);  // the cancelled run's record
}

TEST_F(ClaudeRoutes, WithoutAClaudeCliNothingIsAccepted) {
  // The fake tool stays installed; what the providers report decides, not whether a claude can be
  // found.
  claude_present = false;
  expect_refusal(post("/api/builder/claude/images", {{"data", url("image/png", PNG)}}), 409, "no_cli",
                 std::string(bc::NOT_INSTALLED));
  expect_refusal(post("/api/builder/claude/build", {{"messages", chat("x")}}), 409, "no_cli",
                 std::string(bc::NOT_INSTALLED));
  // The catalog's picture flag: false without the CLI, null before its probe.
  EXPECT_EQ(_builder_claude_images(json{{"claude", false}}), json(false));
  // Null means not yet known, which differs from a no. It holds here because nothing in this test
  // has run the probe.
  EXPECT_EQ(_builder_claude_images(json{{"claude", true}}), json(nullptr));
}

TEST_F(ClaudeRoutes, TheWishList) {
  const Response r = post("/api/builder/wishes", {{"text", "Ichimoku cloud"}, {"missing", {{{"what", "Ichimoku"}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json wish = body_of(r)["wish"];
  std::vector<std::string> keys;
  for (auto it = wish.begin(); it != wish.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "ts", "text", "missing", "prompt"}));
  // An entry that gives only `what` is stored complete, with an empty `why` and an empty `nearest`
  // list.
  EXPECT_EQ(wish["missing"], (json::array({{{"what", "Ichimoku"}, {"why", ""}, {"nearest", json::array()}}})));
  const json list = body_of(call("GET", "/api/builder/wishes"));
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["max"], 100);
  EXPECT_EQ(list["wishes"].size(), 1u);

  expect_refusal(post("/api/builder/wishes", {{"text", "x"}, {"x", 1}}), 400, "bad_request", "unknown field 'x'");
  expect_refusal(post("/api/builder/wishes", {{"text", "x"}, {"missing", {{{"what", "a"}, {"x", 1}}}}}), 400,
                 "bad_request", "unknown field 'x' in missing");
  // Both characters are control characters. The text is cleaned before it is checked for being
  // empty, so it counts as no text.
  expect_refusal(post("/api/builder/wishes", {{"text", "\x01\x02"}}), 400, "bad_request",
                 "the wish has no text left after cleaning");
  // A leading zero makes the id malformed, so this is 400 and not the 404 of an unknown wish.
  expect_refusal(call("DELETE", "/api/builder/wishes/0123"), 400, "bad_request", "bad wish id");
  session = "trader2";
  // The wish exists but belongs to trader1. The owner's delete below succeeds, which shows that
  // this attempt removed nothing.
  expect_refusal(call("DELETE", "/api/builder/wishes/" + std::to_string(wish["id"].get<int64_t>())), 404, "not_found",
                 "Unknown wish.");
  session = "trader1";
  const Response gone = call("DELETE", "/api/builder/wishes/" + std::to_string(wish["id"].get<int64_t>()));
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(body_of(call("GET", "/api/builder/wishes"))["wishes"].empty());
}

}  // namespace
}  // namespace qzv::routes_builder
