// The AI Creator's CLI runs: the input line, the line-by-line check, the outcome
// rules, real runs against the fake claude, and the picture probe.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ai/ai_text.hpp"
#include "builder/creator/builder_claude.hpp"
#include "platform/pyfmt.hpp"
#include "platform/crypto.hpp"
#include "testing/fake_ai_tools.hpp"
#include "testing/run_loop.hpp"
#include "testing/temp_dir.hpp"

namespace qzv::builder_claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qzv::testing::FakeAiTools;
using qzv::testing::run_task;
using Strings = std::vector<std::string>;

std::string ev(const json& j) { return json_out::compact(j) + "\n"; }
std::string init_line(json tools = json::array()) {
  return ev({{"type", "system"}, {"subtype", "init"}, {"tools", std::move(tools)}, {"model", "x"}});
}
std::string assistant_line(const std::string& text) {
  return ev({{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}});
}
std::string result_line(const json& text, const std::string& subtype = "success", bool is_error = false,
                        json errors = nullptr) {
  json r = {{"type", "result"}, {"subtype", subtype}, {"is_error", is_error}, {"result", text}};
  if (!errors.is_null()) r["errors"] = std::move(errors);
  return ev(r);
}
std::string good_run(const std::string& answer) { return init_line() + assistant_line(answer) + result_line(answer); }

// Keeps an environment variable changed for one test.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(StreamLine, TheProbeLineIsOneCompactUserEvent) {
  const StreamLine sl = stream_line(PROBE_PROMPT, {Image{RED_PNG(), "image/png"}});
  ASSERT_EQ(sl.problem, "");
  const std::string data = crypto::base64_encode(RED_PNG());
  EXPECT_EQ(data.size() % 4, 0u);
  EXPECT_EQ(sl.line,
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Image 1:\"},"
            "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"" +
                data +
                "\"}},{\"type\":\"text\",\"text\":\"What colour is this image? Answer with one word.\"}]},"
                "\"parent_tool_use_id\":null}\n");
  // The same bytes as the JSON writer gives for the event built of its blocks.
  std::string jpeg = "\xff\xd8\xff\xe0jpeg";
  const std::vector<Image> two = {Image{RED_PNG(), ""}, Image{jpeg, "image/jpeg"}};
  json blocks = _image_blocks(two).blocks;
  const std::string prompt = "Grüße \"quoted\"\n\ttab \x01 \u2028";
  blocks.push_back(json{{"type", "text"}, {"text", prompt}});
  json event = {{"type", "user"}, {"message", {{"role", "user"}, {"content", blocks}}}, {"parent_tool_use_id", nullptr}};
  EXPECT_EQ(stream_line(prompt, two).line, json_out::compact(event) + "\n");
  // Non-ASCII stays as it is; a wrong declared type names the picture.
  EXPECT_NE(stream_line("Grüße", {}).line.find("Grüße"), std::string::npos);
  EXPECT_EQ(stream_line("p", {Image{RED_PNG(), "image/png"}, Image{RED_PNG(), "image/jpeg"}}).problem,
            "Picture 2 is not a PNG, JPEG or WEBP picture.");
  EXPECT_EQ(stream_line("p", {Image{"GIF89a", ""}}).problem, "Picture 1 is not a PNG, JPEG or WEBP picture.");
  EXPECT_EQ(stream_line("p", {Image{RED_PNG(), ""}}).problem, "");  // no declared type: the real one
}

TEST(StreamCheck, JudgesEachLine) {
  struct Case {
    std::string name;
    Strings lines;
    std::vector<bool> answers;  // feed's answer per line
    std::string refusal;
    bool init_ok;
    int64_t events;
  };
  const json tool_use = {{"type", "assistant"},
                         {"message", {{"content", json::array({{{"type", "server_tool_use"}, {"name", "web"}}})}}}};
  const json tool_result = {{"type", "user"},
                            {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", "x"}}})}}}};
  const std::vector<Case> cases = {
      {"an init with one tool", {init_line({"Bash"}), assistant_line("a")}, {false, false}, std::string(TOOLS_REFUSED),
       false, 1},
      {"tools that are no list", {init_line("none")}, {false}, std::string(TOOLS_REFUSED), false, 1},
      {"a banner before the init", {"Claude Code v9", "  ", init_line(), assistant_line("a")}, {true, true, true, true},
       "", true, 2},
      {"an assistant event first", {assistant_line("a"), init_line()}, {false, false}, std::string(NO_INIT), false, 1},
      {"hooks before the init", {ev({{"type", "system"}, {"subtype", "hook_started"}}), init_line(), result_line("x")},
       {true, true, true}, "", true, 3},
      {"a second init with tools", {init_line(), init_line({"Read"})}, {true, false}, std::string(TOOLS_REFUSED), true, 2},
      {"a server tool use", {init_line(), ev(tool_use)}, {true, false}, std::string(TOOLS_REFUSED), true, 2},
      {"a tool result", {init_line(), ev(tool_result)}, {true, false}, std::string(TOOLS_REFUSED), true, 2},
      {"lines that are no objects", {init_line(), "[1,2]", "{broken", "\"text\"", "{} {}"}, {true, true, true, true, true},
       "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _StreamCheck check;
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(check.feed(c.lines[i]), c.answers[i]) << i;
    EXPECT_EQ(check.refusal, c.refusal);
    EXPECT_EQ(check.init_ok, c.init_ok);
    EXPECT_EQ(check.events, c.events);
  }
  // Of two results the later one is the answer.
  _StreamCheck two;
  for (const auto& l : {init_line(), result_line("first"), result_line("second")}) EXPECT_TRUE(two.feed(l));
  ASSERT_TRUE(two.result.has_value());
  EXPECT_EQ((*two.result)["result"], "second");
  // A control character inside a string is read leniently.
  _StreamCheck lenient;
  lenient.feed(init_line());
  EXPECT_TRUE(lenient.feed("{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"a\tb\"}"));
  ASSERT_TRUE(lenient.result.has_value());
  EXPECT_EQ((*lenient.result)["result"], "a\tb");
}

// The line check reads lines without building them; it must count exactly the
// lines the lenient reader takes as one object, and see what it would see.
TEST(StreamCheck, ItReadsLinesAsTheLenientReaderDoes) {
  const auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const Strings lines = {
      "{\"a\":1.}",           "{\"a\":1.5e}",          "{\"a\":-Infinity,\"b\":NaN}",
      "{\"a\":\"\\x\"}",       "{\"a\":\"\\u12G4\"}",   "{\"a\":\"\\ud800\"}",
      "{\"a\":\"tab\there\"}",  "{\"a\":[1,2,]}",        "{\"a\":{}} x",
      "{\"a\":{}}  ",           "{\"a\" 1}",             "{\"a\":tru}",
      "{\"a\":01}",            "{,}",                  "{\"a\":\"\xc3\"}",
      "{\"a\":" + deep(510) + "}", "{\"a\":" + deep(511) + "}", "{\"a\":-}",
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.substr(0, 40));
    _StreamCheck check;
    check.feed(init_line());
    check.feed(l);
    const auto d = ai_text::raw_decode(l, 0);
    const bool one_object = d && d->value.is_object() && pyfmt::strip(std::string_view(l).substr(d->end)).empty();
    EXPECT_EQ(check.events, one_object ? 2 : 1);
  }
  // Escaped names and duplicate keys: the event's last value counts, as the reader keeps it.
  const std::vector<std::pair<std::string, bool>> tool_lines = {
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool\\u005fuse\"}]}}", false},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"mcp_tool_use\"}]},\"message\":{}}", true},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"type\":\"web_search_tool_result\"}]}}", false},
      {"{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":5}, \"tool_use\", {\"text\":\"tool_use\"}]}}", true},
      {"{\"type\":\"assistant\",\"message\":[{\"type\":\"tool_use\"}]}", true},
  };
  for (const auto& [l, passes] : tool_lines) {
    SCOPED_TRACE(l);
    _StreamCheck check;
    check.feed(init_line());
    EXPECT_EQ(check.feed(l), passes);
    const auto d = ai_text::raw_decode(l, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(_has_tool_use(d->value), !passes);
  }
  _StreamCheck esc;
  EXPECT_TRUE(esc.feed("{\"type\":\"sys\\u0074em\",\"subtype\":\"init\",\"tools\":[ ]}"));
  EXPECT_TRUE(esc.init_ok);
}

TEST(StreamOutcome, TheFirstRuleThatAppliesWins) {
  const auto checked = [](const Strings& lines) {
    _StreamCheck c;
    for (const auto& l : lines) c.feed(l);
    return c;
  };
  struct Case {
    std::string name;
    ai_bridge::CliLinesResult run;
    Strings lines;
    Triple want;
  };
  const json five = json::array({"e1", "e2", "e3", "e4", "e5"});
  const std::vector<Case> cases = {
      {"a refusal", {false, "CLI stopped by its reader at output line 1", 0}, {init_line({"Bash"})},
       {false, std::string(TOOLS_REFUSED), "tools"}},
      {"the bridge's time-out", {false, "CLI timed out after 300s", std::nullopt}, {init_line()},
       {false, "CLI timed out after 300s", "timeout"}},
      {"a failure with key-like text", {false, "CLI exited 1: bad key sk-ant-abcdefghijklmnopqrstuvwx", 1}, {},
       {false, "CLI exited 1: bad key [redacted]", "cli"}},
      {"a failure without text", {false, "", 1}, {}, {false, "The Claude CLI failed.", "cli"}},
      {"no init and exit code 3", {true, "garbage", 3}, {}, {false, "The Claude CLI exited with code 3: garbage", "cli"}},
      {"no init and exit code 0", {true, "garbage", 0}, {}, {false, std::string(NO_INIT), "tools"}},
      {"no result, exit 2", {true, "x", 2}, {init_line()}, {false, "The Claude CLI exited with code 2 without a result.", "cli"}},
      {"no result", {true, "x", 0}, {init_line()}, {false, "The Claude CLI ended without a result.", "cli"}},
      {"an error result with five errors", {true, "x", 0}, {init_line(), result_line("", "error_during_execution", true, five)},
       {false, "Claude reported an error: error_during_execution e1; e2; e3", "cli"}},
      {"an error flag with an answer", {true, "x", 0}, {init_line(), result_line("Overloaded", "success", true)},
       {false, "Claude reported an error: Overloaded", "cli"}},
      {"exit code 1 after a good result", {true, "x", 1}, {init_line(), result_line("fine")},
       {false, "The Claude CLI exited with code 1.", "cli"}},
      {"a result of blanks", {true, "x", 0}, {init_line(), result_line("  \n ")},
       {false, "Claude returned an empty answer.", "cli"}},
      {"a result that is no text", {true, "x", 0}, {init_line(), result_line(5)}, {false, "Claude returned an empty answer.", "cli"}},
      {"success", {true, "x", 0}, {init_line(), result_line(" the answer ")}, {true, " the answer ", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triple t = _stream_outcome(c.run, checked(c.lines));
    EXPECT_EQ(t.ok, c.want.ok);
    EXPECT_EQ(t.text, c.want.text);
    EXPECT_EQ(t.code, c.want.code);
  }
}

// ---------------------------------------------------------------------------
// Runs against the fake claude

class CliRun : public ::testing::Test {
 protected:
  CliRun() { reset_probe_cache(); }
  ~CliRun() override {
    pool.join();
    reset_probe_cache();
  }
  boost::asio::io_context io;
  boost::asio::thread_pool pool{3};
  FakeAiTools tools;
  config::Settings settings;
  CliEnv env() {
    CliEnv e;
    e.pool = &pool;
    return e;
  }
  Triple text(std::string prompt = "P", CliEnv e = {}) {
    if (!e.pool) e.pool = &pool;
    return run_task(io, run_claude_text(settings, std::move(prompt), "", "", nullptr, std::move(e)));
  }
  Triple images(std::vector<Image> pics, CliEnv e = {}) {
    if (!e.pool) e.pool = &pool;
    return run_task(io, run_claude_images(settings, "P", std::move(pics), "", "", nullptr, std::move(e)));
  }
  ProbeResult probe(CliEnv e = {}, ImageRunner runner = {}) {
    if (!e.pool) e.pool = &pool;
    return run_task(io, probe_images(settings, std::move(e), std::move(runner)));
  }
};

TEST_F(CliRun, TheProbeRunsTheExactCommandLineInAnEmptyFolderWithoutSecrets) {
  EnvScope secret("OSTREL_TOKEN", "station-secret");
  EnvScope tool_key("ANTHROPIC_API_KEY", "the-tool-needs-this");
  tools.install("claude", {.answer = good_run("Red.")});
  const ProbeResult p = probe();
  EXPECT_TRUE(p.ok) << p.message;
  EXPECT_EQ(p.message, "");
  const auto calls = tools.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.args, (Strings{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                             "--tools", "", "--strict-mcp-config", "--no-session-persistence", "--effort", "low"}));
  EXPECT_EQ(c.stdin_text, stream_line(PROBE_PROMPT, {Image{RED_PNG(), "image/png"}}).line);
  EXPECT_TRUE(c.cwd_files.empty());
  EXPECT_TRUE(fs::path(c.cwd).filename().string().starts_with("qzv-ai-"));
  EXPECT_FALSE(fs::exists(c.cwd)) << "the run's folder stays behind";
  EXPECT_EQ(c.env.count("OSTREL_TOKEN"), 0u);
  EXPECT_EQ(c.env.at("ANTHROPIC_API_KEY"), "the-tool-needs-this");
  EXPECT_EQ(c.env.at("NO_COLOR"), "1");
  EXPECT_EQ(probe_state(), std::optional<bool>(true));
}

TEST_F(CliRun, AToolInTheInitStopsTheRunAtOnceAndItsGrandchild) {
  tools.install("claude", {.answer = init_line({"Bash"}) + assistant_line("late") + result_line("late"),
                           .pause_after_lines = 1,
                           .pause_s = 60,
                           .grandchild = true});
  const auto t0 = std::chrono::steady_clock::now();
  const Triple t = text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.code, "tools");
  EXPECT_EQ(t.text, TOOLS_REFUSED);
  const auto calls = tools.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].grandchild_pid.has_value());
  EXPECT_TRUE(testing::process_gone(*calls[0].grandchild_pid));
}

TEST_F(CliRun, FlagsAnOlderCliRefuses) {
  settings.set("claude_effort", "high");
  struct Case {
    std::string name;
    Strings reject;
    FakeAiTools::Rejection words;
    bool pictures;
    Triple want;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"--effort, clap's words", {"--effort"}, FakeAiTools::Rejection::unexpected_argument, false, {true, "ok", ""}, 2},
      {"--effort, other words", {"--effort"}, FakeAiTools::Rejection::unknown_option, false, {true, "ok", ""}, 2},
      {"--no-session-persistence", {"--no-session-persistence"}, FakeAiTools::Rejection::unknown_option, false,
       {true, "ok", ""}, 2},
      {"both", {"--effort", "--no-session-persistence"}, FakeAiTools::Rejection::unexpected_argument, false,
       {true, "ok", ""}, 3},
      {"--verbose", {"--verbose"}, FakeAiTools::Rejection::unexpected_argument, false,
       {false, std::string(STREAM_UNSUPPORTED), "cli_update"}, 1},
      {"--verbose with pictures", {"--verbose"}, FakeAiTools::Rejection::unknown_option, true,
       {false, std::string(IMAGES_UNSUPPORTED), "cli_update"}, 1},
      {"--input-format", {"--input-format"}, FakeAiTools::Rejection::unexpected_argument, false,
       {false, std::string(STREAM_UNSUPPORTED), "cli_update"}, 1},
      {"--tools", {"--tools"}, FakeAiTools::Rejection::unexpected_argument, false,
       {false,
        "The installed claude CLI does not know --tools, which a run without tools needs - please update Claude Code.",
        "cli_update"},
       1},
      {"--strict-mcp-config", {"--strict-mcp-config"}, FakeAiTools::Rejection::unknown_option, false,
       {false,
        "The installed claude CLI does not know --strict-mcp-config, which a run without tools needs - please update "
        "Claude Code.",
        "cli_update"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.install("claude", {.answer = good_run("ok"), .reject = c.reject, .rejection = c.words});
    const size_t before = tools.calls("claude").size();
    const Triple t = c.pictures ? images({Image{RED_PNG(), "image/png"}}) : text();
    EXPECT_EQ(t.ok, c.want.ok);
    EXPECT_EQ(t.text, c.want.text);
    EXPECT_EQ(t.code, c.want.code);
    const auto calls = tools.calls("claude");
    ASSERT_EQ(calls.size() - before, c.calls);
    const Strings& last = calls.back().args;
    // The stream check and the tool switches never go; a repeat has the same input.
    for (const char* kept : {"--input-format", "--output-format", "--verbose", "--tools", "--strict-mcp-config"})
      EXPECT_NE(std::find(last.begin(), last.end(), kept), last.end()) << kept;
    EXPECT_EQ(calls.back().stdin_text, calls[before].stdin_text);
    if (c.want.ok && std::find(c.reject.begin(), c.reject.end(), "--effort") != c.reject.end()) {
      EXPECT_EQ(std::find(last.begin(), last.end(), "--effort"), last.end());
      EXPECT_EQ(std::find(last.begin(), last.end(), "high"), last.end());
    }
  }
}

TEST_F(CliRun, ResultRulesOverARealProcess) {
  tools.install("claude", {.answer = good_run("fine"), .exit_code = 1});
  Triple t = text();
  EXPECT_EQ(t.text, "The Claude CLI exited with code 1.");
  EXPECT_EQ(t.code, "cli");
  tools.install("claude", {.answer = init_line() + result_line("", "error_max_turns", true,
                                                               json::array({"a", "b", "c", "d", "e"}))});
  t = text();
  EXPECT_EQ(t.text, "Claude reported an error: error_max_turns a; b; c");
  tools.install("claude", {.answer = init_line() + result_line("   ")});
  EXPECT_EQ(text().text, "Claude returned an empty answer.");
  tools.install("claude", {.answer = "Claude Code 9.9\n" + good_run("the strategy")});
  t = text();
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.text, "the strategy");
  tools.install("claude", {.answer = init_line() + result_line("first") + result_line("second")});
  EXPECT_EQ(text().text, "second");
}

TEST_F(CliRun, SizesOfTheInputLine) {
  tools.install("claude", {.answer = good_run("ok")});
  // 5.25 MiB of picture make an input line of about 7 MiB: it goes.
  std::string big = std::string("\x89PNG\r\n\x1a\n", 8);
  big.resize(5505024, 'p');
  Triple t = images({Image{big, "image/png"}});
  EXPECT_TRUE(t.ok) << t.text;
  ASSERT_EQ(tools.calls("claude").size(), 1u);
  EXPECT_GT(tools.calls("claude")[0].stdin_text.size(), 7u * 1048576);
  // 7.5 MiB make more than 9 MiB: refused before any process starts.
  big.resize(7864320, 'p');
  t = images({Image{big, "image/png"}});
  EXPECT_EQ(t.code, "too_big");
  EXPECT_EQ(t.text, "The pictures are too big for one request - send fewer or smaller pictures.");
  t = text(std::string(9437185, 'x'));
  EXPECT_EQ(t.text, "The request is too big for one Claude call - start a new chat.");
  EXPECT_EQ(tools.calls("claude").size(), 1u);
}

TEST_F(CliRun, NoCliBadArgumentsAndBadPictures) {
  Triple t = text();
  EXPECT_EQ(t.code, "no_cli");
  EXPECT_EQ(t.text, NOT_INSTALLED);
  EXPECT_EQ(probe().message, NOT_INSTALLED);
  EXPECT_EQ(probe_state(), std::optional<bool>(false));
  tools.install("claude", {.answer = good_run("ok")});
  t = run_task(io, run_claude_text(settings, "P", "--evil", "", nullptr, env()));
  EXPECT_EQ(t.code, "bad_args");
  t = images({Image{"GIF89a....", "image/gif"}});
  EXPECT_EQ(t.code, "bad_image");
  EXPECT_EQ(t.text, "Picture 1 is not a PNG, JPEG or WEBP picture.");
  EXPECT_TRUE(tools.calls("claude").empty());
}

TEST_F(CliRun, TheBackstopEndsACallThatNeverReturns) {
  tools.install("claude", {.answer = good_run("ok")});
  CliEnv e = env();
  // A runner that only ends when its token fires.
  e.call = [](const std::vector<std::string>&, std::string_view, int64_t, const std::optional<fs::path>&,
              const ai_bridge::LineReader&, const process::CancelToken* cancel) -> ai_bridge::CliLinesResult {
    while (!cancel->wait_for(std::chrono::milliseconds(50))) {
    }
    throw ai_bridge::Cancelled();
  };
  double asked = -1;
  e.backstop = [&asked](double seconds) -> tasks::Task<void> {
    asked = seconds;
    co_await tasks::sleep_for(std::chrono::milliseconds(50));
  };
  const Triple t = text("P", e);
  EXPECT_EQ(asked, 330.0);
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.code, "timeout");
  EXPECT_EQ(t.text, "Claude did not answer within 300 s.");
}

TEST_F(CliRun, ACancelOfTheJobPassesAsACancellation) {
  tools.install("claude", {.answer = good_run("ok"), .sleep_s = 30, .grandchild = true});
  CliEnv e = env();
  process::CancelToken token = e.cancel;
  auto f = boost::asio::co_spawn(io, run_claude_text(settings, "P", "", "", nullptr, e), boost::asio::use_future);
  ASSERT_TRUE(testing::run_until(io, [&] {
    const auto calls = tools.calls("claude");
    return !calls.empty() && calls[0].grandchild_pid.has_value();
  }));
  token.cancel();
  ASSERT_TRUE(testing::run_until(io, [&] { return f.wait_for(0s) == std::future_status::ready; }, 20000));
  EXPECT_THROW(f.get(), ai_bridge::Cancelled);
  EXPECT_TRUE(testing::process_gone(*tools.calls("claude")[0].grandchild_pid));
}

// ---------------------------------------------------------------------------
// The probe

TEST_F(CliRun, ProbeAnswersAndTheirCache) {
  double clock = 1000;
  CliEnv e = env();
  e.mono = [&clock] { return clock; };
  const fs::path exe = tools.path_of("claude");
  const auto touch = [&exe] { fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::seconds(2)); };

  // A final yes, answered from the cache afterwards.
  tools.install("claude", {.answer = good_run("Red.")});
  EXPECT_EQ(probe_state(), std::nullopt);
  EXPECT_TRUE(probe(e).ok);
  EXPECT_TRUE(probe(e).ok);
  EXPECT_EQ(tools.calls("claude").size(), 1u);
  EXPECT_EQ(probe_state(exe), std::optional<bool>(true));

  // A new binary (a new modification time): not checked until the next probe.
  tools.install("claude", {.answer = good_run("crimson")});
  touch();
  EXPECT_EQ(probe_state(), std::nullopt);
  ProbeResult p = probe(e);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message, IMAGES_UNSUPPORTED);
  EXPECT_EQ(probe_state(), std::optional<bool>(false));
  clock += 10000;
  EXPECT_EQ(probe(e).message, IMAGES_UNSUPPORTED);  // final: never asked again
  EXPECT_EQ(tools.calls("claude").size(), 2u);

  // A time-out is a transient no, asked again after 300 s.
  tools.install("claude", {.answer = good_run("It is RED"), .sleep_s = 5});
  touch();
  settings.set("ai_timeout_s", 1);
  p = probe(e);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.message,
            "Claude could not check pictures just now (CLI timed out after 1s). Picture stays on - the station checks "
            "again with the next build with a picture after 5 minutes (or after a restart of the station).");
  EXPECT_EQ(probe_state(), std::nullopt);
  const auto key = _binary_key(exe);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(_probe_entry(*key).has_value());
  EXPECT_FALSE(_probe_entry(*key)->final);
  EXPECT_EQ(tools.calls("claude").size(), 3u);
  settings.set("ai_timeout_s", 20);
  clock += 299;
  EXPECT_FALSE(probe(e).ok);  // still within the retry pause
  EXPECT_EQ(tools.calls("claude").size(), 3u);
  clock += 2;
  EXPECT_TRUE(probe(e).ok);
  EXPECT_EQ(tools.calls("claude").size(), 4u);
  EXPECT_EQ(probe_state(), std::optional<bool>(true));
}

TEST_F(CliRun, ProbeVerdictsOfOtherOutcomes) {
  tools.install("claude", {.answer = "x"});
  struct Case {
    Triple answer;
    bool ok, final;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{true, "reddish", ""}, false, true, std::string(IMAGES_UNSUPPORTED)},
      {{true, "red", ""}, true, true, ""},
      {{false, "old", "cli_update"}, false, true, std::string(IMAGES_UNSUPPORTED)},
      {{false, std::string(TOOLS_REFUSED), "tools"}, false, true, std::string(TOOLS_REFUSED)},
      {{false, "", "cli"}, false, false,
       "Claude could not check pictures just now (no answer). Picture stays on - the station checks again with the "
       "next build with a picture after 5 minutes (or after a restart of the station)."},
  };
  const auto key = _binary_key(tools.path_of("claude"));
  ASSERT_TRUE(key.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.text);
    reset_probe_cache();
    json seen_effort, seen_timeout;
    const Triple answer = c.answer;
    ImageRunner runner = [&, answer](const Settings&, std::string prompt, std::vector<Image> pics, json, json effort,
                                     json timeout, CliEnv) -> tasks::Task<std::optional<Triple>> {
      EXPECT_EQ(prompt, PROBE_PROMPT);
      EXPECT_EQ(pics.size(), 1u);
      seen_effort = effort;
      seen_timeout = timeout;
      co_return answer;
    };
    const ProbeResult p = probe({}, runner);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(_probe_entry(*key)->final, c.final);
    EXPECT_EQ(seen_effort, "low");
    EXPECT_EQ(seen_timeout, 120);
  }
  // A runner that fails is a transient no naming the kind of failure.
  reset_probe_cache();
  ImageRunner failing = [](const Settings&, std::string, std::vector<Image>, json, json, json,
                           CliEnv) -> tasks::Task<std::optional<Triple>> {
    throw std::logic_error("boom");
    co_return std::nullopt;
  };
  const ProbeResult p = probe({}, failing);
  EXPECT_NE(p.message.find("(the picture check failed (logic_error))"), std::string::npos) << p.message;
}

TEST(Concurrency, ProbeStateIsReadFromWorkersWhileProbesWriteTheCache) {
  FakeAiTools tools;
  tools.install("claude", {.answer = "x"});
  reset_probe_cache();
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  config::Settings settings;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        (void)probe_state();
        ++reads;
      }
    });
  ImageRunner runner = [](const Settings&, std::string, std::vector<Image>, json, json, json,
                          CliEnv) -> tasks::Task<std::optional<Triple>> { co_return Triple{true, "red", ""}; };
  for (int i = 0; i < 50; ++i) {
    reset_probe_cache();
    CliEnv e;
    e.pool = &pool;
    EXPECT_TRUE(run_task(io, probe_images(settings, e, runner)).ok);
  }
  while (reads < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  pool.join();
  EXPECT_EQ(probe_state(), std::optional<bool>(true));
  reset_probe_cache();
}

}  // namespace
}  // namespace qzv::builder_claude
