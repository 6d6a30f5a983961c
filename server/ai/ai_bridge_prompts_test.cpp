/*
 * Pins down the prompt text that goes to the model and the readings taken from its reply, down to
 * single characters and message wording. The first tests build prompts from a small chart context
 * and follow how it shrinks as the budget falls; the later ones feed reply texts to the bias,
 * forecast and setup parsers. The tests share two fixtures, one context and one price packet,
 * which are built anew on each call, so no test depends on another. Key order matters in several
 * checks, since the json type keeps insertion order.
 */
#include <gtest/gtest.h>

#include "ai/ai_bridge.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::ai_bridge {
namespace {

// The 300-character tape outweighs all other sections together, so dropping it alone settles a
// small overrun. It stands in the middle of the keys, which lets the tests tell the drop order
// from the key order.
json sample_context() {
  json c = json::object();
  c["symbol"] = "CL 01-27";
  c["price"] = 75.2;
  c["derived"] = {{"atr14", 0.4}};
  c["bars"] = json::array({json::array({930, 75.1, 75.3, 75.0, 75.2, 1200, 40, 300})});
  c["tape"] = std::string(300, 't');
  c["levels"] = {{"pdh", 76.0}};
  c["bigTrades"] = json::array({1, 2, 3});
  return c;
}

TEST(Prompts, SystemTextsHaveTheirLinesAndNoTrailingLineFeed) {
  // Lines are line feeds plus one: seven lines mean six feeds, and a feed at the end would count
  // as an eighth line.
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(count(SYSTEM_PROMPT), 7);
  EXPECT_EQ(count(FORECAST_SYSTEM_PROMPT), 14);
  EXPECT_NE(SYSTEM_PROMPT.back(), '\n');
  EXPECT_NE(SYSTEM_PROMPT.find("language: \"bias: long\", \"bias: short\" or \"bias: none\" - the side"),
            std::string::npos);
  EXPECT_NE(FORECAST_SYSTEM_PROMPT.find("\nThen one line \"why:\" and at most three short lines starting with \"- \".\n"),
            std::string::npos);
}

TEST(Prompts, BuildPromptFillsTheTemplateAndCutsBlindlyAsBackstop) {
  json ctx = {{"a", "\xC3\xA4\xC3\xA4\xC3\xA4"}, {"n", 1.0}};
  // An empty question is replaced by the default request, and the context is written compactly,
  // with umlauts as raw UTF-8 instead of escapes.
  EXPECT_EQ(build_prompt("", ctx, 22000, "SYS"),
            "SYS\n\n--- CHART CONTEXT (JSON) ---\n{\"a\":\"\xC3\xA4\xC3\xA4\xC3\xA4\",\"n\":1.0}\n\n--- QUESTION ---\n"
            "Analyse the current order flow situation.");
  // The cut counts code points: 8 characters keep two umlauts.
  std::string cut = build_prompt("Q?", ctx, 8, "S");
  // Brace, quote, a, quote, colon and quote take six of the 8 characters, so two umlauts fit. The
  // truncation marker comes on top of the limit, and the context is no longer valid JSON.
  EXPECT_EQ(cut, "S\n\n--- CHART CONTEXT (JSON) ---\n{\"a\":\"\xC3\xA4\xC3\xA4...\"truncated\"\n\n--- QUESTION ---\nQ?");
  json weird = {{"x", std::nan("")}, {"y", -INFINITY}};
  // Non-finite numbers are written as bare words, which strict JSON does not have.
  EXPECT_EQ(serialize_context(weird), "{\"x\":NaN,\"y\":-Infinity}");
}

TEST(Prompts, FitContextDropsWholeSectionsFromTheEnd) {
  json ctx = sample_context();
  size_t full = context_chars(ctx);
  // The budget is inclusive: a context of exactly that size comes back unchanged, without a
  // _dropped key.
  auto same = fit_context(ctx, static_cast<int64_t>(full));
  EXPECT_EQ(same.context, ctx);
  EXPECT_TRUE(same.dropped.empty());

  auto less = fit_context(ctx, static_cast<int64_t>(full) - 1);
  // One character too many costs the whole tape, although levels and bigTrades were inserted after
  // it: sections go by a fixed priority, not by their place in the object.
  EXPECT_EQ(less.dropped, (std::vector<std::string>{"tape"}));
  EXPECT_FALSE(less.context.contains("tape"));
  EXPECT_EQ(less.context.back(), json::array({"tape"}));
  // The _dropped entry itself counts towards the budget.
  EXPECT_LE(context_chars(less.context), full - 1);

  // Header alone over budget: every section goes, the rest stays over budget.
  auto none = fit_context(ctx, 5);
  EXPECT_EQ(none.dropped, (std::vector<std::string>{"tape", "bigTrades", "levels", "bars", "derived"}));
  json expect_header = {{"symbol", "CL 01-27"}, {"price", 75.2},
                        {"_dropped", {"tape", "bigTrades", "levels", "bars", "derived"}}};
  EXPECT_EQ(none.context, expect_header);
  EXPECT_EQ(std::prev(none.context.end()).key(), "_dropped");
}

TEST(Prompts, FitContextKeepsEarlierDroppedNamesFirstAndLast) {
  json ctx = sample_context();
  ctx["_dropped"] = json::array({"news"});
  // Neither a section nor a name that may be dropped, so it must survive, while _dropped has to
  // move behind it.
  ctx["zzz"] = 1;  // a header key after _dropped
  // Removing the tape frees about 310 characters and its name in the list costs 7, so one section
  // covers the missing 10.
  auto r = fit_context(ctx, static_cast<int64_t>(context_chars(ctx)) - 10);
  EXPECT_EQ(r.dropped, (std::vector<std::string>{"news", "tape"}));
  EXPECT_EQ(std::prev(r.context.end()).key(), "_dropped");
  EXPECT_EQ(r.context["_dropped"], json::array({"news", "tape"}));
  EXPECT_EQ(r.context["zzz"], 1);
}

TEST(Prompts, CappedPromptFitsTheWholePrompt) {
  json ctx = sample_context();
  // The cap covers the frame too: the context has 457 characters and would fit, but system text,
  // markers and question add 65, and 522 is over 500.
  auto p = build_capped_prompt("What now?", ctx, 500, "SYSTEM");
  EXPECT_LE(static_cast<int64_t>(pyfmt::cp_len(p.prompt)), 500);
  EXPECT_FALSE(p.dropped.empty());
  EXPECT_EQ(p.dropped.front(), "tape");
  // Building again under a huge limit gives the same text, which shows that the context shrank by
  // whole sections and the blind cut never ran.
  EXPECT_EQ(p.prompt, build_prompt("What now?", p.context, 100000, "SYSTEM"));

  // A cap below the system text keeps a one-character question.
  auto tiny = build_capped_prompt("Long question here", ctx, 3, "A long system text");
  // The cap is no hard ceiling here: the closing marker alone is longer than 3 characters, and
  // only the question is shortened, to its first letter.
  EXPECT_TRUE(tiny.prompt.ends_with("--- QUESTION ---\nL")) << tiny.prompt;
  auto one = build_capped_prompt("Q", ctx, 3, "A long system text");
  EXPECT_TRUE(one.prompt.ends_with("--- QUESTION ---\nQ"));
}

TEST(Prompts, EstimateTokens) {
  EXPECT_EQ(estimate_tokens("abcdefghij"), 2);   // 2.5 -> 2 (halves to even)
  EXPECT_EQ(estimate_tokens("abcdefghijkl"), 3);
  EXPECT_EQ(estimate_tokens("abcdefghijklmn"), 4);  // 3.5 -> 4
  // head 4 + tail 4 chars: 2.0; context 89 chars / 1.78 = 50.0
  std::string ctx(89, 'x');
  // The two marker lines add nothing to the estimate: 2.0 for head and tail plus 50.0 for the
  // context makes 52.
  EXPECT_EQ(estimate_tokens("SYS!\n\n--- CHART CONTEXT (JSON) ---\n" + ctx + "\n\n--- QUESTION ---\nQQQQ"), 52);
  auto p = build_prompt("", sample_context());
  // Context counts at 1.78 characters per token instead of 4, so a prompt with context must come
  // out above the plain quarter.
  EXPECT_GT(estimate_tokens(p), static_cast<int64_t>(pyfmt::cp_len(p) / 4));
}

TEST(Prompts, ParseBias) {
  // An empty bias means that no usable line was found, while "none" is a stated neutral view. The
  // first line with a known word wins; a line such as "bias: longer term view" does not count and
  // the search goes on below it.
  struct Case {
    const char* text;
    const char* bias;
  } cases[] = {
      {"bias: long\nrest", "long"},
      {"**Bias:** Bullish\n...", "long"},
      {"  > ## BIAS = SHORT", "short"},
      {"Intro line\nTendenz = seitw\xC3\xA4rts\nbias: long", "none"},
      {"richtung: ABW\xC3\x84RTS", "short"},
      {"Richtung: aufwaerts", "long"},
      {"- bias: keine klare Richtung", "none"},
      {"bias: longer term view\nbias: short", "short"},
      {"The bias: long is implied", ""},
      {"no bias line here", ""},
      {"bias: maybe", ""},
      {"", ""},
      {"\n\n  *bias*: **neutral**", "none"},
      {"bias: _neutral_", ""},  // "_" is a word character: no word boundary
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bias(c.text), c.bias) << c.text;
}

// With atr14 at 0.40 a candle may be 0.80 wide, a stop 0.06 to 0.60 away and an entry 0.40 from
// the price.
json forecast_packet() { return {{"price", 75.20}, {"tickSize", 0.01}, {"decimals", 2}, {"derived", {{"atr14", 0.40}}}}; }

TEST(Prompts, ValidateForecastAcceptsGoodLines) {
  auto r = validate_forecast(
      "C+1 dir=up conf=0.6 range=75.10-75.40\nC+2 dir=flat conf=.5 range=75.20 - 75.50 extra\n"
      "  c+3 DIR=DOWN conf=0.40 range=75.00-75.30\nwhy: ...",
      forecast_packet());
  EXPECT_TRUE(r["valid"].get<bool>()) << r.dump();
  ASSERT_EQ(r["candles"].size(), 3u);
  // The values come back as numbers and lower-case words, however the line was spaced or
  // capitalised.
  EXPECT_EQ(r["candles"][2], (json{{"n", 3}, {"dir", "down"}, {"conf", 0.4}, {"low", 75.0}, {"high", 75.3}}));
}

TEST(Prompts, ValidateForecastProblems) {
  // Messages are compared word for word and in order. A line with an unknown direction or a conf
  // such as "5." is not counted as a C+ line, yet the lines that were found are still checked.
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"C+1 dir=up conf=0.6 range=75.40-75.60\nC+2 dir=up conf=0.6 range=75.40-75.60\nC+3 dir=up conf=0.6 range=75.40-75.60",
       {"C+1 must contain the open 75.20, got 75.40-75.60"}},
      // Text order counts; the containment rule is for the line with the digit 1.
      {"C+2 dir=up conf=0.6 range=75.40-75.60\nC+1 dir=up conf=1.5 range=75.30-75.10\nC+3 dir=up conf=0.6 range=90.00-91.00",
       {"C+1 low 75.30 is not below high 75.10", "C+1 conf 1.50 outside 0..1",
        "C+1 must contain the open 75.20, got 75.30-75.10", "C+3 range 90.00-91.00 is not near the price 75.20",
        "C+3 width 1.00 exceeds 2x atr14 (0.40)"}},
      {"C+1 dir=up conf=0.5 range=74.00-76.00\nC+2 dir=sideways conf=0.5 range=75-76\nC+3 dir=up conf=5. range=75-76",
       {"expected three C+ lines, found 1", "C+1 width 2.00 exceeds 2x atr14 (0.40)"}},
      {"nothing", {"expected three C+ lines, found 0"}},
  };
  for (const auto& c : cases) {
    auto r = validate_forecast(c.text, forecast_packet());
    EXPECT_FALSE(r["valid"].get<bool>());
    EXPECT_EQ(r["problems"].get<std::vector<std::string>>(), c.problems) << c.text;
  }
  // Without a price or atr in the packet only the line checks apply.
  auto r = validate_forecast("C+1 dir=up conf=0.5 range=1-2\nC+2 dir=up conf=0.5 range=1-2\nC+3 dir=up conf=0.5 range=1-2",
                             json::object());
  // Missing packet values switch off the containment, nearness and width checks instead of failing
  // the forecast.
  EXPECT_TRUE(r["valid"].get<bool>());
}

TEST(Prompts, ValidateSetupAcceptsAGoodLine) {
  auto r = validate_setup("C+1 ...\nsetup: long entry=75.18 stop=75.00 target=75.50 valid=30min", forecast_packet());
  EXPECT_EQ(r["problems"], json::array());
  EXPECT_EQ(r["setup"], (json{{"side", "long"}, {"entry", 75.18}, {"stop", 75.0}, {"target", 75.5}, {"validMin", 30}}));

  // The last setup line counts; markdown around it is fine; valid defaults to 20.
  auto last = validate_setup("setup: none\n**2.** **Setup**: short entry: 75.21 stop: 75.40 target: 74.90",
                             forecast_packet());
  EXPECT_EQ(last["setup"], (json{{"side", "short"}, {"entry", 75.21}, {"stop", 75.4}, {"target", 74.9}, {"validMin", 20}}));
  // Prices snap to the tick grid.
  auto snapped = validate_setup("setup: long entry=75.183 stop=75.004 target=75.5 valid=15 minutes", forecast_packet());
  // With a tick of 0.01, 75.183 is 7518.3 ticks, which rounds to 7518 and gives 75.18.
  EXPECT_EQ(snapped["setup"]["entry"], 75.18);
  EXPECT_EQ(snapped["setup"]["stop"], 75.0);
  EXPECT_EQ(snapped["setup"]["validMin"], 15);
}

TEST(Prompts, ValidateSetupProblems) {
  // Problems add up instead of stopping at the first. For the short from 76.00, the entry is 0.80
  // from the price where 0.40 is allowed and the target 3.00 away where 1.60 is allowed, while the
  // stop at 0.50 passes.
  struct Case {
    std::string text;
    json context;
    std::vector<std::string> problems;
  } cases[] = {
      {"no line", forecast_packet(), {"no setup line"}},
      {"setup: none - flow is balanced", forecast_packet(), {"setup: none - no trade zone"}},
      {"setup: long entry=75.18 stop=75.17 target=75.50", forecast_packet(),
       {"stop distance 0.01 is outside 0.15-1.5 x atr14 (0.4)"}},
      {"setup: long entry=75,18 stop=75.00 target=abcdefghijklmnopqrstuvwxyz", forecast_packet(),
       {"entry 75,18 is not a number", "target abcdefghijklmnop... is not a number"}},
      {"setup: short entry=75.20 target=", forecast_packet(),
       {"setup without stop", "target (empty) is not a number"}},
      {"setup: long entry=75.18 stop=75.00 target=75.50 valid=90", forecast_packet(),
       {"valid 90.0 min is outside 5-60"}},
      {"setup: long entry=75.18 stop=75.00 target=75.50 valid=30s", forecast_packet(), {"valid 30s is not a number"}},
      {"setup: long entry=75.18 stop=75.00 target=75.50", json{{"price", true}, {"tickSize", 0}, {"derived", 1}},
       {"no tick size in the packet", "no price in the packet", "no atr14 in the packet"}},
      {"setup: long entry=75.18 stop=75.30 target=75.10", forecast_packet(),
       {"long needs stop < entry < target, got 75.3 / 75.18 / 75.1", "target distance 0.08 is shorter than the stop distance 0.12"}},
      {"setup: short entry=76.00 stop=76.50 target=73.00", forecast_packet(),
       {"entry 76.0 is more than 1.0 x atr14 (0.4) from the price 75.2",
        "target distance 3.0 is more than 4 x atr14 (0.4)"}},
  };
  for (const auto& c : cases) {
    auto r = validate_setup(c.text, c.context);
    // One problem is enough to withhold the setup, and a plain "setup: none" is reported as a
    // problem too.
    EXPECT_TRUE(r["setup"].is_null()) << c.text;
    EXPECT_EQ(r["problems"].get<std::vector<std::string>>(), c.problems) << c.text;
  }
}

}  // namespace
}  // namespace qzv::ai_bridge
