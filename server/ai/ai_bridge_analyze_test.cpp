#include <gtest/gtest.h>

#include <algorithm>

#include "ai/ai_bridge.hpp"
#include "platform/pyfmt.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::ai_bridge {
namespace {

using qzv::testing::FakeAiTools;
using qzv::testing::FakeOllama;
using qzv::testing::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* PNG_B64 = "iVBORw0KGgphYmM=";  // 8 signature bytes and "abc"
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "abc";

// The station's folders point into a temporary data folder for each test.
class AnalyzeTest : public ::testing::Test {
 protected:
  AnalyzeTest() {
    config::Paths paths;
    paths.root = data.path();
    paths.data_dir = data.path();
    config::install(paths, Settings());
    init();
    settings.set("ollama_url", fake.url());
    settings.set("ai_timeout_s", 20);
  }
  std::vector<std::filesystem::path> pictures() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(snapshot_dir())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static json chart_context() {
    json c = json::object();
    c["symbol"] = "NQ 12-26";
    c["price"] = 21000.25;
    c["tickSize"] = 0.25;
    c["decimals"] = 2;
    c["derived"] = {{"atr14", 12.0}};
    c["bars"] = json::array();
    for (int i = 0; i < 20; ++i) c["bars"].push_back({930 + i, 21000.0, 21004.0, 20996.0, 21001.0, 500, 20, 100});
    c["tape"] = std::string(3000, 't');
    c["bigTrades"] = std::string(2000, 'b');
    return c;
  }
  TempDir data{"qzv-analyze"};
  FakeOllama fake;
  Settings settings;
};

TEST_F(AnalyzeTest, AvailabilityWithOnlyClaudeOnThePath) {
  FakeAiTools tools;
  tools.install("claude", {.answer = "x"});
  json a = available_providers();
  EXPECT_EQ(a, (json{{"ollama", {{"available", true}, {"detail", "HTTP - checked at call time"}}},
                     {"claude", {{"available", true}, {"detail", tools.path_of("claude").string()}}},
                     {"codex", {{"available", false}, {"detail", "codex CLI not on PATH"}}}}));
}

TEST_F(AnalyzeTest, OllamaAnalysisWithPicture) {
  fake.set_capabilities("chart-eyes-1", {"completion", "vision"});
  fake.on_chat([](const FakeOllama::Request&) {
    return FakeOllama::chat_answer("**Bias:** long\nBuyers absorb at the low.", 900, 120);
  });
  settings.set("ollama_model", "chart-eyes-1");
  settings.set("ollama_context_chars", 6000);
  json ctx = chart_context();
  auto r = analyze(settings, "", "Was nun?", ctx, std::string("data:image/png;base64,") + PNG_B64);

  Strings keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"ok", "provider", "model", "text", "snapshot", "seconds", "forecast", "promptChars",
                           "promptTokens", "measuredPromptTokens", "answerTokens", "promptCap", "droppedSections",
                           "bias"}));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["provider"], "ollama");
  EXPECT_EQ(r["model"], "");
  EXPECT_EQ(r["text"], "**Bias:** long\nBuyers absorb at the low.");
  EXPECT_EQ(r["bias"], "long");
  EXPECT_EQ(r["forecast"], false);
  EXPECT_EQ(r["promptCap"], 6000);
  EXPECT_EQ(r["measuredPromptTokens"], 900);
  EXPECT_EQ(r["answerTokens"], 120);
  EXPECT_EQ(r["droppedSections"], json::array({"tape"}));
  EXPECT_TRUE(r["seconds"].is_number());

  auto chat = fake.requests("/api/chat").at(0).body;
  std::string sent = chat["messages"][0]["content"];
  EXPECT_EQ(sent, build_capped_prompt("Was nun?", ctx, 6000).prompt);
  EXPECT_EQ(r["promptChars"], pyfmt::cp_len(sent));
  EXPECT_EQ(r["promptTokens"], estimate_tokens(sent));
  EXPECT_EQ(chat["messages"][0]["images"], json::array({PNG_B64}));

  auto snap = std::filesystem::path(r["snapshot"].get<std::string>());
  EXPECT_EQ(snap.parent_path(), data.path() / "snapshots");
  EXPECT_TRUE(snap.filename().string().starts_with("scan_"));
  EXPECT_EQ(qzv::testing::read_file(snap), PNG_BYTES);
}

TEST_F(AnalyzeTest, RetiredLocalModelNamesTheModelThatAnswered) {
  auto r = analyze(settings, "OLLAMA", "", json::object(), "", "qwen3.5:397b");
  EXPECT_EQ(r["provider"], "ollama");
  EXPECT_EQ(r["model"], "kimi-k3:cloud");
  EXPECT_TRUE(r["text"].get<std::string>().starts_with("Note: qwen3.5:397b was retired"));
  EXPECT_EQ(r["bias"], "long");  // the bias line may follow the note
  EXPECT_EQ(r["promptCap"], DEFAULT_OLLAMA_CONTEXT_CHARS);
  EXPECT_EQ(r["snapshot"], "");
}

TEST_F(AnalyzeTest, UnknownProviderAndCaseOfTheWord) {
  auto r = analyze(settings, "gpt", "", json::object());
  EXPECT_EQ(r, (json{{"ok", false}, {"provider", "gpt"}, {"text", "Unknown provider 'gpt'. Use one of ollama, claude, codex."}}));
  FakeAiTools tools;
  tools.install("claude", {.answer = "bias: none"});
  r = analyze(settings, "Claude", "", json::object());
  EXPECT_EQ(r["provider"], "claude");
  EXPECT_EQ(r["bias"], "none");
  settings.set("ai_provider", "codex");
  r = analyze(settings, "", "", json::object());
  EXPECT_EQ(r["provider"], "codex");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["text"], "codex CLI not found on PATH.");
  EXPECT_FALSE(r.contains("bias"));
}

TEST_F(AnalyzeTest, ForecastThroughAToolWithThePictureCopy) {
  FakeAiTools tools;
  tools.install("claude", {.answer = "C+1 dir=up conf=0.60 range=20995.00-21010.00\n"
                                     "C+2 dir=up conf=0.55 range=21000.00-21015.00\n"
                                     "C+3 dir=flat conf=0.40 range=21002.00-21012.00\n"
                                     "why: buyers lift the offer\n- absorption at 20996\n"
                                     "setup: long entry=21000.25 stop=20994.00 target=21012.00 valid=25 min\n"});
  json ctx = chart_context();
  ctx["_dropped"] = json::array({"news"});
  auto r = analyze(settings, "claude", "", ctx, std::string("data:image/png;base64,") + PNG_B64, "", true);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["forecast"], true);
  EXPECT_EQ(r["forecastValid"], true) << r["forecastProblems"].dump();
  EXPECT_EQ(r["forecastProblems"], json::array());
  EXPECT_EQ(r["candles"].size(), 3u);
  EXPECT_EQ(r["setup"], (json{{"side", "long"}, {"entry", 21000.25}, {"stop", 20994.0}, {"target", 21012.0}, {"validMin", 25}}));
  EXPECT_EQ(r["setupProblems"], json::array());
  EXPECT_EQ(r["droppedSections"], json::array({"news"}));
  EXPECT_EQ(r["promptCap"], DEFAULT_PROMPT_CHARS);
  EXPECT_FALSE(r.contains("bias"));
  EXPECT_TRUE(r["measuredPromptTokens"].is_null());

  auto call = tools.calls("claude").at(0);
  EXPECT_EQ(call.cwd_files.size(), 1u);
  auto snap = std::filesystem::path(r["snapshot"].get<std::string>());
  EXPECT_EQ(call.cwd_files.at(0), snap.filename().string());
  EXPECT_NE(call.cwd, data.path().string());
  // The prompt names the copy in the run's folder, never the data folder.
  std::string expected_prompt = "A screenshot of the chart is at " + (std::filesystem::path(call.cwd) / snap.filename()).string() +
                                " - read it with the Read tool before answering.\n\n" +
                                build_prompt(FORECAST_QUESTION, ctx, DEFAULT_PROMPT_CHARS, FORECAST_SYSTEM_PROMPT);
  EXPECT_EQ(call.stdin_text, expected_prompt);
  EXPECT_EQ(call.stdin_text.find(data.path().string()), std::string::npos);
}

TEST_F(AnalyzeTest, ForecastThatFailsItsCheckIsStillShown) {
  fake.set_capabilities("fc-words-2", {"completion"});
  const std::string answer = "C+1 dir=up conf=0.6 range=21010.00-21020.00\nsetup: none";
  fake.on_chat([&](const FakeOllama::Request&) { return FakeOllama::chat_answer(answer); });
  settings.set("ollama_text_model", "fc-words-2");
  auto r = analyze(settings, "ollama", "", chart_context(), "", "", true);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["forecastValid"], false);
  EXPECT_EQ(r["text"], "[unreliable forecast: expected three C+ lines, found 1; C+1 must contain the open 21000.25, "
                       "got 21010.00-21020.00]\n\n" + answer);
  EXPECT_TRUE(r["setup"].is_null());
  EXPECT_EQ(r["setupProblems"], json::array({"setup: none - no trade zone"}));
  auto sent = fake.requests("/api/chat").at(0).body["messages"][0]["content"].get<std::string>();
  EXPECT_TRUE(sent.starts_with(FORECAST_SYSTEM_PROMPT));
  EXPECT_TRUE(sent.ends_with("--- QUESTION ---\nForecast the next three candles."));
}

TEST_F(AnalyzeTest, UnansweredForecast) {
  FakeAiTools tools;  // no codex
  auto r = analyze(settings, "codex", "", chart_context(), "data:image/png,notbase64", "", true);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["snapshot"], "");
  EXPECT_FALSE(r.contains("forecastValid"));
  EXPECT_FALSE(r.contains("candles"));
  EXPECT_TRUE(r["setup"].is_null());
  EXPECT_EQ(r["setupProblems"], json::array({"no answer from the provider"}));
  EXPECT_TRUE(pictures().empty());
}

TEST_F(AnalyzeTest, SnapshotDecodingAndTheNewestFortyKept) {
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::nullopt},
      {"no comma at all", std::nullopt},
      {"data:image/png,YWJj", std::nullopt},
      {"data:image/png;base64,YWJ", std::nullopt},    // cut short without padding
      {"data:image/png;base64,Y", std::nullopt},
      {"data:image/png;base64,YWJj", "abc"},
      {"data:image/png;base64,YW\nJj!", "abc"},       // outside the alphabet: skipped
      {"data:image/png;base64,YQ==trailing", "a"},   // the padding ends the data
      {"data:;base64,YWI=", "ab"},
  };
  for (const auto& c : cases) {
    auto p = save_snapshot(c.url);
    EXPECT_EQ(p.has_value(), c.bytes.has_value()) << c.url;
    if (p && c.bytes) {
      EXPECT_EQ(qzv::testing::read_file(*p), *c.bytes);
    }
  }
  for (auto& p : pictures()) std::filesystem::remove(p);

  std::vector<std::filesystem::path> saved;
  for (int i = 0; i < 41; ++i) saved.push_back(*save_snapshot("data:image/png;base64,YWJj"));
  auto left = pictures();
  EXPECT_EQ(left.size(), 40u);
  EXPECT_EQ(std::count(left.begin(), left.end(), saved.front()), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), saved.back()), 1);
  std::set<std::filesystem::path> unique(saved.begin(), saved.end());
  EXPECT_EQ(unique.size(), 41u);
}

}  // namespace
}  // namespace qzv::ai_bridge
