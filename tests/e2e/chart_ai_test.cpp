// The chart windows' AI analysis against the real binary: a fake NinjaTrader
// add-on streams NQ with history and prints, the fake local model server answers;
// the wide context it saw, the AI log's routes, the picture's body limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.hpp"
#include "testing/wine_run.hpp"
#include "http_client.hpp"
#include "market/hub_primitives.hpp"
#include "testing/fake_addons.hpp"
#include "testing/fake_hub.hpp"
#include "testing/fake_ollama.hpp"

using namespace qzv::e2e;
using qzv::json;
using qzv::testing::FakeAddon;
using qzv::testing::FakeOllama;

namespace {


// The context the local model server was sent: the prompt's JSON object that
// begins with the instrument block.
json context_in(const FakeOllama::Request& r) {
  std::string prompt;
  for (const auto& m : r.body.value("messages", json::array()))
    if (m.value("role", "") == "user") prompt = m.value("content", "");
  const size_t at = prompt.find("{\"instrument\"");
  if (at == std::string::npos) return nullptr;
  // One JSON value from here: find its end by parsing ever longer prefixes would be
  // slow; the context is followed by a line break in the prompt.
  for (size_t end = prompt.find('\n', at); end != std::string::npos; end = prompt.find('\n', end + 1)) {
    json j = json::parse(prompt.substr(at, end - at), nullptr, false);
    if (!j.is_discarded()) return j;
  }
  json j = json::parse(prompt.substr(at), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}


}  // namespace

TEST(ChartAi, AnalysisOfAStreamingContractAndItsLog) {
  FakeOllama ollama;
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"ollama_url", ollama.url()}, {"ai_provider", "ollama"}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  const int bridge_port = tree.config()["bridge_port"];

  FakeAddon nt;
  ASSERT_TRUE(nt.connect(static_cast<uint16_t>(bridge_port)));
  const std::string nq = "NQ 12-26";
  nt.hello("1.7.4", {nq});
  ASSERT_TRUE(nt.wait_cmd("history", 5s).has_value());
  const int64_t now = qzv::hub::now_ms();
  nt.instrument(nq, 0.25, 20.0, true, {}, "12-26");
  std::vector<qzv::testing::FakeTick> ticks;
  for (int i = 0; i < 3000; ++i) ticks.push_back({now - 3'600'000 + i * 1200, 20990.0 + (i % 17) * 0.25, 1 + i % 4});
  nt.histticks(nq, ticks);
  nt.histdone(nq, {{"ok", true}});
  for (int i = 0; i < 30; ++i) nt.trade(nq, now - 1500 + i * 10, 21000.0 + (i % 3) * 0.25, 1 + i % 2, i % 2 ? "S" : "B");
  json st;
  ASSERT_TRUE(poll_status(
      port, [&](const json& s) { return s["feed"].value("message", "").find("history loaded for NQ 12-26") != std::string::npos; },
      st, 15s))
      << st["feed"].dump();

  const json ask = {{"symbol", "NQ"}, {"tf", "1m"}, {"provider", "ollama"}, {"question", "Where is support?"},
                    {"view", {{"bars", 120}}}};
  auto r = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE, ask.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  EXPECT_EQ(a["ok"], true) << r.body;
  EXPECT_EQ(a["provider"], "ollama");
  EXPECT_EQ(a["forecast"], false);
  EXPECT_EQ(a["bias"], "long");
  EXPECT_EQ(a["promptCap"], 7000);

  auto chats = ollama.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  json ctx = context_in(chats[0]);
  ASSERT_TRUE(ctx.is_object()) << chats[0].raw_body.substr(0, 400);
  // The local model's prompt budget may leave out sections it ranks low; the
  // keys it kept keep the context's order.
  const std::vector<std::string> order = {"instrument", "timeframe",  "clock",    "feed",     "quote",
                                          "dailyLevels", "sessionProfile", "bars", "deepStats", "bigTrades",
                                          "bigTradeThreshold", "tapeSpeed", "mEffort", "news", "minsToNextNews",
                                          "view"};
  std::vector<std::string> seen;
  for (const auto& k : keys_of(ctx))
    if (k != "_dropped") seen.push_back(k);
  std::vector<std::string> expected;
  for (const auto& k : order)
    if (ctx.contains(k)) expected.push_back(k);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ctx["instrument"]["symbol"], nq);
  EXPECT_EQ(ctx["view"], ask["view"]);
  EXPECT_FALSE(ctx.contains("dom"));
  EXPECT_EQ(ctx["news"], json::array());
  EXPECT_TRUE(ctx["minsToNextNews"].is_null());

  // The AI log: the run first, the row, an unknown id.
  json h = get_json(port, "/api/ai/history");
  ASSERT_TRUE(h.is_object());
  ASSERT_FALSE(h["entries"].empty());
  EXPECT_EQ(keys_of(h["entries"][0]), (std::vector<std::string>{"id", "ts", "provider", "symbol", "tf", "ok", "preview"}));
  EXPECT_EQ(h["entries"][0]["symbol"], nq);
  const int64_t id = h["entries"][0]["id"];
  json row = get_json(port, "/api/ai/history/" + std::to_string(id));
  EXPECT_EQ(row["prompt"], "Where is support?");
  auto missing = http_get(port, "/api/ai/history/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json({{"detail", "not found"}}));

  // Once the add-on sends depth, the book comes last.
  nt.depth(nq, {{20999.75, 5}, {20999.5, 7}}, {{21000.25, 4}}, qzv::hub::now_ms());
  bool with_dom = false;
  for (int attempt = 0; attempt < 20 && !with_dom; ++attempt) {
    auto again = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE, ask.dump());
    ASSERT_EQ(again.status, 200);
    auto all = ollama.requests("/api/chat");
    json c = context_in(all.back());
    if (c.is_object() && c.contains("dom")) {
      with_dom = true;
      std::vector<std::string> k = keys_of(c);
      if (k.back() == "_dropped") k.pop_back();
      EXPECT_EQ(k.back(), "dom");
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(with_dom);

  // A forecast: the fitted packet, header first; the fake's answer has no setup line.
  auto f = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE,
                        R"({"symbol":"NQ","tf":"1m","provider":"ollama","forecast":true})");
  ASSERT_EQ(f.status, 200) << f.body;
  json fa = json::parse(f.body);
  EXPECT_EQ(fa["forecast"], true);
  EXPECT_TRUE(fa["setup"].is_null());
  EXPECT_EQ(fa["setupProblems"], json::array({"no setup line"}));
  {
    std::string prompt;
    for (const auto& m : ollama.requests("/api/chat").back().body.value("messages", json::array()))
      if (m.value("role", "") == "user") prompt = m.value("content", "");
    const size_t at = prompt.find("{\"sym\"");
    ASSERT_NE(at, std::string::npos) << prompt.substr(0, 300);
    json packet;
    for (size_t end = prompt.find('\n', at); end != std::string::npos && !packet.is_object();
         end = prompt.find('\n', end + 1)) {
      json j = json::parse(prompt.substr(at, end - at), nullptr, false);
      if (!j.is_discarded()) packet = j;
    }
    ASSERT_TRUE(packet.is_object());
    const std::vector<std::string> k = keys_of(packet);
    ASSERT_GE(k.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(k.begin(), k.begin() + 6),
              (std::vector<std::string>{"sym", "tf", "hhmm", "price", "tickSize", "decimals"}));
    EXPECT_EQ(packet["sym"], nq);
    EXPECT_EQ(k[6], "derived");
  }

  // Refusals end the request before the model is asked.
  const size_t asked = ollama.requests("/api/chat").size();
  auto bad = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE, R"({"symbol":"NQ","model":"a&b"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body),
            json({{"detail", "model may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters)"}}));
  auto unknown = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE, R"({"symbol":"XYZ"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body), json({{"detail", "unknown symbol 'XYZ'"}}));
  EXPECT_EQ(ollama.requests("/api/chat").size(), asked);
}

TEST(ChartAi, PictureLargerThanTheLimitIsRefusedWhileReading) {
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  const std::string body(41943041, ' ');
  auto declared = http_request(port, "POST", "/api/ai/analyze", JSON_TYPE, body);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(json::parse(declared.body), json({{"detail", "the picture is larger than 40 MB"}}));
  auto [status, answer] = post_chunked(port, "/api/ai/analyze", "application/json", body);
  EXPECT_EQ(status, 413);
  EXPECT_NE(answer.find("the picture is larger than 40 MB"), std::string::npos) << answer.substr(0, 200);
}

TEST(ChartAi, TheLogIsShownToTheSeatedAccountOnly) {
  qzv::testing::FakeHub hub;
  hub.add_account("Trader One", "pw-1", 2000);
  hub.add_account("Trader Two", "pw-2", 2000);
  hub.start();
  StationTree tree;
  tree.write_config({{"qzv_login_required", true}, {"qzv_hub_url", hub.base_url()}, {"simulator_autostart_delay_s", 0.2}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree)) << p.err();
  const int port = tree.http_port();
  const auto cookie_of = [&](const std::string& user, const std::string& pw) {
    const SignIn ok = sign_in(port, user, pw);
    EXPECT_EQ(ok.reply.status, 200) << ok.reply.body;
    return ok.cookie;
  };
  const std::string other = cookie_of("Trader One", "pw-1");
  const std::string seated = cookie_of("Trader Two", "pw-2");  // the last sign-in sits at the station
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(seated.empty());

  json st;
  ASSERT_TRUE(poll_status(port, [](const json& s) { return s["feed"].value("source", "") == "sim"; }, st, 15s,
                          {{"Cookie", seated}}));
  std::vector<std::pair<std::string, std::string>> headers = JSON_TYPE;
  headers.push_back({"Cookie", seated});
  json a;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = http_request(port, "POST", "/api/ai/analyze", headers, R"({"symbol":"NQ","provider":"nope"})");
    if (r.status == 200) {
      a = json::parse(r.body);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["ok"], false);

  json mine = get_json(port, "/api/ai/history", {{"Cookie", seated}});
  ASSERT_EQ(mine["entries"].size(), 1u) << mine.dump();
  const std::string id = std::to_string(mine["entries"][0]["id"].get<int64_t>());
  EXPECT_EQ(get_json(port, "/api/ai/history/" + id, {{"Cookie", seated}})["provider"], "nope");

  EXPECT_EQ(get_json(port, "/api/ai/history", {{"Cookie", other}}), json({{"entries", json::array()}}));
  auto hidden = http_get(port, "/api/ai/history/" + id, {{"Cookie", other}});
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(json::parse(hidden.body), json({{"detail", "not found"}}));
}

TEST(ChartAi, ProvidersWithAFakeClaudeOnThePath) {
  qzv::testing::TempDir bin{"qzv-e2e-bin"};
  if (const qzv::testing::WineRun* wine = qzv::testing::wine_run()) {
    // A Windows server finds only programs: the fake AI tools' one.
    std::filesystem::copy_file(wine->fake_ai, bin.path() / "claude.exe");
  } else {
    const auto claude = bin.path() / "claude";
    qzv::testing::write_file(claude, "#!/bin/sh\necho fake\n");
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
  }
  StationTree tree;
  tree.write_config({{"simulator_enabled", false}, {"ollama_url", "http://127.0.0.1:9"}});
  ServerProcess p;
  ASSERT_TRUE(p.serve(tree, {{"PATH", bin.path().string()}, {"HOME", (tree.root() / "home").string()}})) << p.err();
  json a = get_json(tree.http_port(), "/api/ai/providers");
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"providers", "default", "ollamaModels", "ollamaModel",
                                                   "ollamaTextModel", "claudeModel", "codexModel", "claudeModels",
                                                   "codexModels", "modelLabels", "cliConfigured", "efforts",
                                                   "claudeEffort", "codexEffort"}));
  EXPECT_EQ(a["providers"]["claude"]["available"], true);
  EXPECT_EQ(a["providers"]["codex"], json({{"available", false}, {"detail", "codex CLI not on PATH"}}));
  EXPECT_EQ(a["ollamaModels"], json::array());  // the local model server does not answer
}
