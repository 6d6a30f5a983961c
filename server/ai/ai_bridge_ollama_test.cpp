#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/ai_bridge.hpp"
#include "testing/fake_https.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/seam/test_seam.hpp"
#include "testing/test_ca.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::ai_bridge {
namespace {

using namespace std::chrono_literals;
using qzv::testing::FakeOllama;

// The capability cache lives for the process, so every test uses model names
// of its own.
class OllamaTest : public ::testing::Test {
 protected:
  Settings settings_for(const FakeOllama& fake) {
    Settings s;
    s.set("ollama_url", fake.url());
    s.set("ai_timeout_s", 10);
    return s;
  }
  // Model names of this run: the capability cache outlives a test.
  std::string m(const std::string& base) const { return base + suffix_; }
  FakeOllama fake;
  std::string suffix_ = "-" + std::to_string(++runs_);
  static inline int runs_ = 0;
};

TEST_F(OllamaTest, ChatBodyAnswerAndTokenCounts) {
  fake.set_capabilities(m("plain-a"), {"completion", "tools"});
  fake.on_chat([](const FakeOllama::Request&) { return FakeOllama::chat_answer("\n  bias: long\nbecause  \n", 812, 0); });
  Settings s = settings_for(fake);
  s.set("ollama_text_model", m("plain-a"));
  auto r = run_ollama(s, "the prompt", std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "bias: long\nbecause");
  EXPECT_EQ(r.meta, (json{{"model", m("plain-a")}, {"measuredPromptTokens", 812}}));

  auto chats = fake.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].method, "POST");
  EXPECT_EQ(chats[0].raw_body,
            "{\"model\":\"" + m("plain-a") + "\",\"messages\":[{\"role\":\"user\",\"content\":\"the prompt\"}],\"stream\":false,"
            "\"options\":{\"temperature\":0.2,\"num_predict\":700,\"num_ctx\":16384}}");
  ASSERT_EQ(fake.requests("/api/show").size(), 1u);
  EXPECT_EQ(fake.requests("/api/show")[0].body, (json{{"model", m("plain-a")}}));

  // The probe is asked once per model for the process.
  run_ollama(s, "again", std::nullopt);
  EXPECT_EQ(fake.requests("/api/show").size(), 1u);
}

TEST_F(OllamaTest, ThinkingModelsGetThinkOffAndFormatPassesThrough) {
  fake.set_capabilities(m("thinker-b"), {"completion", "thinking"});
  Settings s = settings_for(fake);
  json schema = {{"type", "object"}};
  auto r = run_ollama(s, "p", std::nullopt, m("thinker-b"), 55, schema);
  EXPECT_TRUE(r.ok);
  auto body = fake.requests("/api/chat").at(0).body;
  EXPECT_EQ(body["options"]["num_predict"], 55);
  EXPECT_EQ(body["format"], schema);
  EXPECT_EQ(body["think"], false);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "options", "format", "think"}));
}

TEST_F(OllamaTest, A400IsRetriedWithoutFormatOnlyWhenFormatWasSent) {
  fake.set_capabilities(m("fmt-c"), {"completion"});
  fake.reject_format(true);
  Settings s = settings_for(fake);
  auto r = run_ollama(s, "p", std::nullopt, m("fmt-c"), std::nullopt, "json");
  EXPECT_TRUE(r.ok) << r.text;
  auto chats = fake.requests("/api/chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].body["format"], "json");
  EXPECT_FALSE(chats[1].body.contains("format"));

  fake.on_chat([](const FakeOllama::Request&) { return FakeOllama::error_reply(400, "bad\nrequest\t body"); });
  r = run_ollama(s, "p", std::nullopt, m("fmt-c"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Ollama error 400 with model " + m("fmt-c") + ": bad request body");
  EXPECT_EQ(fake.requests("/api/chat").size(), 3u);
}

TEST_F(OllamaTest, StatusFailures) {
  fake.set_capabilities(m("st-d"), {"completion"});
  Settings s = settings_for(fake);
  struct Case {
    FakeOllama::Reply reply;
    std::string text;
  } cases[] = {
      {FakeOllama::error_reply(404, "model \"" + m("st-d") + "\" not found, try pulling it first"),
       "Ollama model '" + m("st-d") + "' is not available (retired or not pulled) - pick another model (a local model can be "
       "fetched with:  ollama pull " + m("st-d") + "). Ollama says: model \"" + m("st-d") + "\" not found, try pulling it first"},
      {FakeOllama::error_reply(410, ""),
       "Ollama model '" + m("st-d") + "' is not available (retired or not pulled) - pick another model. Ollama says: Gone"},
      {[] {
         FakeOllama::Reply r;
         r.status = 500;
         r.body = "<html>oops</html>";
         return r;
       }(),
       "Ollama error 500 with model " + m("st-d") + ": Internal Server Error"},
      {[] {
         FakeOllama::Reply r;
         r.status = 502;
         r.reason = " ";
         r.body = "{}";
         return r;
       }(),
       "Ollama error 502 with model " + m("st-d") + ": no details"},
      {FakeOllama::error_reply(503, std::string(400, 'x')), "Ollama error 503 with model " + m("st-d") + ": " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    fake.on_chat([reply = c.reply](const FakeOllama::Request&) { return reply; });
    auto r = run_ollama(s, "p", std::nullopt, m("st-d"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.meta, (json{{"model", m("st-d")}}));
  }
}

TEST_F(OllamaTest, RedirectIsNotFollowed) {
  fake.set_capabilities(m("redir-e"), {"completion"});
  fake.on_chat([&](const FakeOllama::Request&) {
    FakeOllama::Reply r;
    r.status = 302;
    r.headers = {{"Location", fake.url() + "/api/tags"}};
    return r;
  });
  auto r = run_ollama(settings_for(fake), "p", std::nullopt, m("redir-e"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Ollama error: Redirect response '302 Found' for url '" + fake.url() + "/api/chat'");
  EXPECT_TRUE(fake.requests("/api/tags").empty());
}

TEST_F(OllamaTest, OddAnswers) {
  fake.set_capabilities(m("odd-f"), {"completion"});
  Settings s = settings_for(fake);
  fake.on_chat([](const FakeOllama::Request&) { return FakeOllama::chat_answer("   "); });
  auto r = run_ollama(s, "p", std::nullopt, m("odd-f"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "(empty response)");
  fake.on_chat([](const FakeOllama::Request&) {
    FakeOllama::Reply rep;
    rep.body = "not json";
    return rep;
  });
  r = run_ollama(s, "p", std::nullopt, m("odd-f"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Ollama error: ")) << r.text;
}

TEST_F(OllamaTest, SlowAnswerTimesOut) {
  fake.set_capabilities(m("slow-g"), {"completion"});
  fake.on_chat([](const FakeOllama::Request&) {
    auto r = FakeOllama::chat_answer("late");
    r.delay = 5s;
    return r;
  });
  Settings s = settings_for(fake);
  s.set("ai_timeout_s", 1);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_ollama(s, "p", std::nullopt, m("slow-g"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Ollama did not answer within 1s (model " + m("slow-g") + "). That usually means the model started looping - "
                    "lower ollama_num_predict or shrink the context.");
}

TEST_F(OllamaTest, CancelAbortsTheTransfer) {
  fake.set_capabilities(m("cancel-h"), {"completion"});
  fake.on_chat([](const FakeOllama::Request&) {
    auto r = FakeOllama::chat_answer("late");
    r.delay = 20s;
    return r;
  });
  Settings s = settings_for(fake);
  s.set("ai_timeout_s", 60);
  CancelToken token;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(run_ollama(s, "p", std::nullopt, m("cancel-h"), std::nullopt, nullptr, &token), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t.join();
}

TEST(Ollama, UnreachableServerAndTheNameGuessThatStays) {
  std::string url;
  {
    FakeOllama gone;
    url = gone.url();
  }
  Settings s;
  s.set("ollama_url", url + "/");
  auto r = run_ollama(s, "p", std::nullopt, "down-vl-i");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Ollama is not reachable at " + url + "/ - start it with 'ollama serve'.");
  EXPECT_EQ(r.meta, (json{{"model", "down-vl-i"}}));
  // The failed probe guessed from the name, and the guess holds for the process.
  FakeOllama up;
  up.set_capabilities("down-vl-i", {"completion"});
  s.set("ollama_url", up.url());
  EXPECT_TRUE(has_vision(s, "down-vl-i"));
  EXPECT_TRUE(up.requests("/api/show").empty());
  EXPECT_EQ(capabilities(s, "down-qwen3-think-j"), (std::set<std::string>{"thinking"}));
}

TEST_F(OllamaTest, TrailingSlashesLeaveTheAddressesAlone) {
  fake.set_capabilities(m("slash-k"), {"completion"});
  Settings s = settings_for(fake);
  s.set("ollama_url", fake.url() + "///");
  EXPECT_TRUE(run_ollama(s, "p", std::nullopt, m("slash-k")).ok);
  for (const auto& req : fake.requests()) EXPECT_TRUE(req.path == "/api/show" || req.path == "/api/chat") << req.path;
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(OllamaTest, PictureOnlyForModelsThatReadPictures) {
  qzv::testing::TempDir dir("qzv-ollama");
  auto pic = dir / "scan_1.png";
  qzv::testing::write_file(pic, std::string("\x89PNG\r\n\x1a\n", 8) + "abc");
  fake.set_capabilities(m("eyes-l"), {"completion", "vision"});
  fake.set_capabilities(m("blind-l"), {"completion", "tools"});
  fake.set_capabilities(m("words-l"), {"completion"});
  Settings s = settings_for(fake);
  s.set("ollama_model", m("eyes-l"));
  s.set("ollama_text_model", m("words-l"));

  auto r = run_ollama(s, "p", pic);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "bias: long");
  EXPECT_EQ(fake.requests("/api/chat").back().body["messages"][0]["images"], json::array({"iVBORw0KGgphYmM="}));

  // From the settings: the text model answers, and the note names it.
  s.set("ollama_model", m("blind-l"));
  r = run_ollama(s, "p", pic);
  EXPECT_EQ(r.text, "Note: " + m("words-l") + " cannot read images, so the screenshot was not sent - this answer rests on the "
                    "numbers alone.\n\nbias: long");
  auto body = fake.requests("/api/chat").back().body;
  EXPECT_EQ(body["model"], m("words-l"));
  EXPECT_FALSE(body["messages"][0].contains("images"));

  // Named by the caller: that model answers without the picture.
  r = run_ollama(s, "p", pic, m("blind-l"));
  EXPECT_TRUE(r.text.starts_with("Note: " + m("blind-l") + " cannot read images")) << r.text;
  EXPECT_EQ(fake.requests("/api/chat").back().body["model"], m("blind-l"));
  EXPECT_EQ(r.meta["model"], m("blind-l"));
}

TEST_F(OllamaTest, RetiredModelsAreReplaced) {
  Settings s = settings_for(fake);
  s.set("ollama_text_model", "QWEN3.5:397b");
  auto r = run_ollama(s, "p", std::nullopt, " qwen3.5:cloud ");
  const std::string note =
      "Note:  qwen3.5:cloud  was retired by Ollama on 2026-09-25 - this answer used kimi-k3:cloud. Pick a model in the "
      "AI model field to change it.";
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, note + "\n\nbias: long");
  EXPECT_EQ(r.meta["model"], "kimi-k3:cloud");
  EXPECT_EQ(r.meta["retiredModel"], " qwen3.5:cloud ");
  EXPECT_EQ(r.meta["retiredNote"], note);
  EXPECT_EQ(fake.requests("/api/chat").back().body["model"], "kimi-k3:cloud");

  // The failure text carries the note too.
  fake.on_chat([](const FakeOllama::Request&) { return FakeOllama::error_reply(500, "down"); });
  s.set("ollama_text_model", "fallback-m");
  r = run_ollama(s, "p", std::nullopt, "qwen3.5:cloud");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.text.starts_with("Note: qwen3.5:cloud was retired by Ollama on 2026-09-25 - this answer used "
                                 "fallback-m.")) << r.text;
  EXPECT_TRUE(r.text.ends_with("\n\nOllama error 500 with model fallback-m: down"));

  EXPECT_EQ(replace_retired(s, "llama3", false).model, "llama3");
  EXPECT_EQ(replace_retired(s, "llama3", false).note, "");
}

TEST(Ollama, CloudModelNames) {
  struct Case {
    const char* name;
    bool cloud;
  } cases[] = {{" GPT-OSS:120B-CLOUD ", true}, {"kimi-k3:cloud", true}, {"cloudy:7b", false}, {"llama3", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ollama_cloud_model(c.name), c.cloud) << c.name;
}

TEST_F(OllamaTest, ModelList) {
  Settings s = settings_for(fake);
  fake.on_tags([](const FakeOllama::Request&) {
    return FakeOllama::json_reply(200, json{{"models", {{{"name", "zeta"}}, {{"model", "x"}}, {{"name", "Alpha"}}, {{"name", "beta"}}}}});
  });
  EXPECT_EQ(ollama_models(s), (std::vector<std::string>{"", "Alpha", "beta", "zeta"}));
  EXPECT_EQ(fake.requests("/api/tags").at(0).method, "GET");
  fake.on_tags([](const FakeOllama::Request&) { return FakeOllama::error_reply(500, "x"); });
  EXPECT_TRUE(ollama_models(s).empty());
  fake.on_tags([](const FakeOllama::Request&) {
    FakeOllama::Reply r;
    r.body = "[1,2";
    return r;
  });
  EXPECT_TRUE(ollama_models(s).empty());
}

// A model server behind https is checked against the anchors every TLS client
// of the station takes (here the test authority, handed over as the system's
// would be), with its name in the certificate check.
TEST(Ollama, AnHttpsAddressIsCheckedAgainstTheStationsAnchors) {
  static const qzv::testing::TestCa ca;
  const std::string host = "models.example.net";
  qzv::testing::FakeHttps origin(ca.issue({host}));
  origin.handle([](const qzv::testing::FakeHttps::Request&) {
    qzv::testing::FakeHttps::Response r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"models":[{"name":"gamma"}]})";
    return r;
  });
  origin.start();
  qzv::testing::ScopedSeam seam;
  seam->map_host(host, "127.0.0.1", origin.port());
  Settings s;
  s.set("ollama_url", "https://" + host + ":" + std::to_string(origin.port()));
  EXPECT_TRUE(ollama_models(s).empty()) << "an authority the station does not trust is refused";
  EXPECT_TRUE(origin.requests().empty());
  seam->trust_pem(ca.pem());
  EXPECT_EQ(ollama_models(s), (std::vector<std::string>{"gamma"}));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests().at(0).target, "/api/tags");
  origin.stop();
}

}  // namespace
}  // namespace qzv::ai_bridge
