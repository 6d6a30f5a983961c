// The AI Creator through the real binary: trader1 is seated through the fake
// account hub, the fake claude on the search path answers the picture probe with
// "Red." and the build with the NQ VWAP cross. A build with one uploaded picture
// probes first, then builds, ends done with the strategy, and its picture is gone;
// the strategy saves without errors.
#include <gtest/gtest.h>

#include <csignal>

#include "builder/engine/builder.hpp"
#include "builder/creator/builder_claude.hpp"
#include "harness.hpp"
#include "http_client.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/fake_hub.hpp"

using namespace qzv::e2e;
using qzv::json;
namespace bc = qzv::builder_claude;

namespace {

std::string line(const json& j) { return qzv::json_out::compact(j) + "\n"; }
// What Claude Code prints for one answer in stream-json mode with no tools.
std::string stream_of(const std::string& answer) {
  return line({{"type", "system"}, {"subtype", "init"}, {"tools", json::array()}, {"model", "claude-sonnet-5-5"}}) +
         line({{"type", "assistant"},
               {"message", {{"content", json::array({{{"type", "text"}, {"text", answer}}})}}}}) +
         line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", answer}});
}

struct Station {
  qzv::testing::FakeHub hub;
  qzv::testing::FakeAiTools tools;  // first on PATH, which the server keeps
  StationTree tree;
  ServerProcess p;
  std::string cookie;

  void start() {
    hub.add_account("trader1", "pw-1", 2000);
    hub.start();
    tree.write_config({{"qzv_login_required", true},
                       {"qzv_hub_url", hub.base_url()},
                       {"simulator_enabled", false},
                       {"ai_timeout_s", 60}});
    ASSERT_TRUE(p.serve(tree)) << p.err();
    const SignIn login = sign_in(tree.http_port(), "trader1", "pw-1");
    ASSERT_EQ(login.reply.status, 200) << login.reply.body;
    cookie = login.cookie;
  }
  HttpReply get(const std::string& target) { return http_get(tree.http_port(), target, {{"Cookie", cookie}}); }
  HttpReply post(const std::string& target, const json& body) {
    auto h = JSON_TYPE;
    h.push_back({"Cookie", cookie});
    return http_request(tree.http_port(), "POST", target, h, body.dump());
  }
  json ok(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? qzv::json_out::parse(r.body) : json(nullptr);
  }
};

}  // namespace

TEST(AiCreator, ABuildWithAPictureProbesBuildsAndLeavesNoPicture) {
  Station s;
  json strategy = qzv::builder::example_strategy("simple");
  const json status = {{"status", "strategy"}, {"explanation", "Rings when NQ crosses its VWAP."}, {"strategy", strategy}};
  const std::string answer = "Here it is.\n```json\n" + status.dump(2) + "\n```\n";
  s.tools.install("claude", {.answer = stream_of(answer), .when = {{std::string(bc::PROBE_PROMPT), stream_of("Red.")}}});
  ASSERT_NO_FATAL_FAILURE(s.start());

  const std::string data = "data:image/png;base64," + qzv::crypto::base64_encode(bc::RED_PNG());
  const json uploaded = s.ok(s.post("/api/builder/claude/images", {{"data", data}}));
  ASSERT_TRUE(uploaded.is_object());
  const std::string id = uploaded["id"].get<std::string>();
  EXPECT_EQ(id.size(), 24u);
  const auto picture = s.tree.data_dir() / "builder_uploads" / "be63fb56411ec473" / (id + ".png");
  EXPECT_TRUE(std::filesystem::exists(picture));

  const json started = s.ok(s.post(
      "/api/builder/claude/build",
      {{"messages", json::array({{{"role", "user"}, {"text", "Alert me when NQ crosses VWAP"}, {"images", {id}}}})},
       {"step", "build"}}));
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["state"], "queued");
  const std::string job = started["job"].get<std::string>();
  json view;
  ASSERT_TRUE(eventually(
      [&] {
        const HttpReply r = s.get("/api/builder/claude/jobs/" + job);
        if (r.status != 200) return false;
        view = qzv::json_out::parse(r.body)["job"];
        return view["state"] != "queued" && view["state"] != "running";
      },
      90s))
      << view.dump();
  EXPECT_EQ(view["state"], "done") << view.dump();
  const json& result = view["result"];
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["status"], "strategy");
  EXPECT_EQ(result["images"], 1);
  EXPECT_EQ(result["attempts"], 1);

  // The probe ran first, then the build with the picture, in empty folders.
  const auto calls = s.tools.calls("claude");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].stdin_text.find(bc::PROBE_PROMPT), std::string::npos);
  EXPECT_NE(calls[1].stdin_text.find("Alert me when NQ crosses VWAP"), std::string::npos);
  EXPECT_NE(calls[1].stdin_text.find("\"Image 1:\""), std::string::npos);
  EXPECT_TRUE(calls[1].cwd_files.empty());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(picture); }, 10s)) << "the picture stayed";

  // The strategy comes back unsaved and saves without errors.
  EXPECT_FALSE(result["strategy"].contains("id"));
  const json saved = s.ok(s.post("/api/builder/strategies", {{"strategy", result["strategy"]}}));
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["ok"], true);
  for (const auto& problem : saved["problems"]) EXPECT_NE(problem["level"], "error") << problem.dump();

  // A body far beyond a picture's data URL is refused while it is read.
  const std::string huge = "{\"data\": \"data:image/png;base64," + std::string(9u << 20, 'A') + "\"}";
  auto h = JSON_TYPE;
  h.push_back({"Cookie", s.cookie});
  const HttpReply big = http_request(s.tree.http_port(), "POST", "/api/builder/claude/images", h, huge);
  EXPECT_EQ(big.status, 413) << big.body.substr(0, 200);
  EXPECT_EQ(qzv::json_out::parse(big.body), json({{"detail", "A picture may be at most 4 MB."}}));

  s.p.signal(SIGTERM);
  EXPECT_EQ(s.p.wait_exit(30s), 0) << s.p.err();
}
