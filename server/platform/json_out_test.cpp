#include "platform/json_out.hpp"

#include <cmath>
#include <gtest/gtest.h>

using qzv::json;
namespace jo = qzv::json_out;

TEST(JsonOut, StylesKeepOrderAndNumberForms) {
  json doc = json::parse(R"({"b":2,"a":2.0,"t":"Grüße","n":null,"l":[1,1e16,0.5],"e":{}})");
  EXPECT_EQ(jo::compact(doc), R"({"b":2,"a":2.0,"t":"Grüße","n":null,"l":[1,1e+16,0.5],"e":{}})");
  EXPECT_EQ(jo::store(doc), R"({"b":2,"a":2.0,"t":"Gr\u00fc\u00dfe","n":null,"l":[1,1e+16,0.5],"e":{}})");
  EXPECT_EQ(jo::canonical(doc), R"({"a":2.0,"b":2,"e":{},"l":[1,1e+16,0.5],"n":null,"t":"Grüße"})");
  EXPECT_EQ(jo::config_file(json::parse(R"({"a":[1,2],"b":{},"c":[],"d":{"x":"é"}})")),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"x\": \"é\"\n  }\n}\n");
}

TEST(JsonOut, EscapesAsciiFormWithSurrogatePairsAndControls) {
  json s = "😀\x01\"\\\n";
  EXPECT_EQ(jo::store(s), R"("\ud83d\ude00\u0001\"\\\n")");
  EXPECT_EQ(jo::compact(s), "\"😀\\u0001\\\"\\\\\\n\"");
}

TEST(JsonOut, NonFiniteNumbersRoundTripInStoreFormAndAreRefusedForHashes) {
  json v = json::array({std::nan(""), HUGE_VAL, -HUGE_VAL, 1.5});
  std::string text = jo::store(v);
  EXPECT_EQ(text, "[NaN,Infinity,-Infinity,1.5]");
  json back = jo::parse(text);
  ASSERT_TRUE(back.is_array());
  EXPECT_TRUE(std::isnan(back[0].get<double>()));
  EXPECT_EQ(back[1].get<double>(), HUGE_VAL);
  EXPECT_EQ(back[2].get<double>(), -HUGE_VAL);
  EXPECT_THROW(jo::canonical(v), jo::NonFiniteError);
  // Inside a string the words stay text.
  EXPECT_EQ(jo::parse(R"({"k":"NaN Infinity"})")["k"], "NaN Infinity");
  EXPECT_TRUE(std::isnan(jo::parse("NaN").get<double>()));
  EXPECT_THROW(jo::parse("[NaN]", false), json::parse_error);
}

TEST(JsonOut, ParseSkipsByteOrderMarkOnlyWhenAsked) {
  EXPECT_EQ(jo::parse("\xEF\xBB\xBF{\"a\":1}", true, true)["a"], 1);
  EXPECT_TRUE(jo::parse_or_discarded("{oops").is_discarded());
}

// The non-finite literals anywhere outside strings, and the two reading paths
// agreeing: parse's value where it reads one, parse_or_discarded's discarded value
// exactly where parse throws.
TEST(JsonOut, NonFiniteLiteralsAtEveryPlaceAndBothReadingPathsAgree) {
  struct Case {
    const char* text;
    const char* store;  // jo::store of the value; nullptr where the text is refused
  };
  const Case cases[] = {
      {"[NaN]", "[NaN]"},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"[Infinity,-Infinity,NaN,1]", "[Infinity,-Infinity,NaN,1]"},
      {R"({"a":"x\"NaN","b":-Infinity})", R"({"a":"x\"NaN","b":-Infinity})"},
      {R"({"s":"\\","n":NaN})", R"({"s":"\\","n":NaN})"},
      // Escaped backslashes and quotes inside a string: only the real closing quote ends it.
      {R"({"a":"\\\"NaN\\","b":NaN,"c":"\\\\"})", R"({"a":"\\\"NaN\\","b":NaN,"c":"\\\\"})"},
      {R"(["\"Infinity\"",Infinity])", R"(["\"Infinity\"",Infinity])"},
      {R"(["Infinity",-1,-2.5e3])", R"(["Infinity",-1,-2500.0])"},
      {"[1NaN]", nullptr},
      {"[Na]", nullptr},
      {"[-Inf]", nullptr},
      {"[NaN", nullptr},
      {R"({"a":"NaN)", nullptr},
      {"", nullptr},
      {"{oops", nullptr},
      {"[1e999]", nullptr},
      {"\"\xff\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json lenient = jo::parse_or_discarded(c.text);
    if (!c.store) {
      EXPECT_THROW(jo::parse(c.text), json::exception);
      EXPECT_TRUE(lenient.is_discarded());
      continue;
    }
    EXPECT_EQ(jo::store(jo::parse(c.text)), c.store);
    ASSERT_FALSE(lenient.is_discarded());
    EXPECT_EQ(jo::store(lenient), c.store);
  }
  // Without allow_nan the literals are malformed text on both paths.
  EXPECT_THROW(jo::parse("[Infinity]", false), json::parse_error);
  EXPECT_TRUE(jo::parse_or_discarded("[Infinity]", false).is_discarded());
  EXPECT_EQ(jo::parse_or_discarded(R"(["NaN"])", false)[0], "NaN");
}

TEST(JsonOut, LiteralAndSameValue) {
  EXPECT_EQ(jo::literal(json::parse(R"({"a":[1,2.0,"x",true,false,null]})")), "{'a': [1, 2.0, 'x', True, False, None]}");
  EXPECT_TRUE(jo::same_value(json(70), json(70.0)));
  EXPECT_TRUE(jo::same_value(json::parse("[70,{\"a\":1}]"), json::parse("[70.0,{\"a\":1.0}]")));
  EXPECT_FALSE(jo::same_value(json(70), json("70")));
  EXPECT_FALSE(jo::same_value(json(1), json(true)));
  EXPECT_TRUE(jo::same_value(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})")));
}

// Copies, the writer and comparisons recurse per level: no text from outside may
// build a value deeper than the limit, whichever reading path it takes.
TEST(JsonOut, NestingBeyondTheLimitIsRefusedBeforeAnyValueIsBuilt) {
  auto nested = [](int depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  const std::string deep_array = nested(100'000, "[", "]");
  const std::string deep_member = R"({"type":"zzz","a":)" + deep_array + R"(,"b":1,"c":2})";
  const std::string deep_object = nested(100'000, R"({"v":)", "}");
  const std::string with_nan = R"({"x":NaN,"a":)" + deep_array + "}";
  for (const std::string* text : {&deep_array, &deep_member, &deep_object, &with_nan}) {
    for (bool allow_nan : {true, false}) {
      EXPECT_THROW(jo::parse(*text, allow_nan), json::parse_error);
      EXPECT_TRUE(jo::parse_or_discarded(*text, allow_nan).is_discarded());
    }
  }
  try {
    jo::parse(deep_array);
  } catch (const json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 512 levels"), std::string::npos) << e.what();
  }
  // At the limit it parses; brackets inside strings do not count.
  json at_limit = jo::parse(nested(jo::MAX_DEPTH, "[", "]"));
  EXPECT_TRUE(at_limit.is_array());
  EXPECT_EQ(jo::compact(at_limit).size(), 2 * static_cast<size_t>(jo::MAX_DEPTH) + 1);
  EXPECT_THROW(jo::parse(nested(jo::MAX_DEPTH + 1, "[", "]")), json::parse_error);
  const std::string quoted = "[\"" + std::string(10'000, '[') + "\\\"{{{\"]";
  // After a long string full of escapes the counting goes on where it closed.
  std::string escapes;
  for (int i = 0; i < 5'000; ++i) escapes += "\\\\\\\"[";
  EXPECT_THROW(jo::parse("[\"" + escapes + "\"," + deep_array + "]"), json::parse_error);
  EXPECT_EQ(jo::parse("[\"" + escapes + "\"," + nested(3, "[", "]") + "]")[0].get<std::string>().size(), 15'000u);
  EXPECT_EQ(jo::parse(quoted)[0].get<std::string>().size(), 10'004u);
  EXPECT_EQ(jo::parse("\xEF\xBB\xBF" + nested(3, "[", "]"), true, true), json::parse("[[[1]]]"));
}

// The two switches the builder's answers need: invalid UTF-8 must be noticed (not
// cleaned silently), and a lone surrogate kept from an old stored row must go out
// as its escape, while every other invalid byte is still cleaned.
TEST(JsonOut, StrictUtf8ThrowsAndEscapeSurrogatesWritesTheKeptSurrogate) {
  const qzv::json kept = qzv::json_out::parse_keep_surrogates(R"({"title":"a\ud800b","x":"\u00e9"})");
  qzv::json_out::Style strict;
  strict.strict_utf8 = true;
  strict.allow_nan = false;
  EXPECT_THROW(qzv::json_out::dump(kept, strict), qzv::json_out::Utf8Error);
  EXPECT_EQ(qzv::json_out::dump(qzv::json{{"t", "\xc3\xa9"}}, strict), "{\"t\":\"\xc3\xa9\"}");
  // Off by default: the old cleaning to U+FFFD stays.
  EXPECT_EQ(qzv::json_out::compact(qzv::json{{"t", "a\xff"}}), "{\"t\":\"a\xef\xbf\xbd\"}");

  qzv::json_out::Style esc;
  esc.ensure_ascii = true;
  esc.escape_surrogates = true;
  EXPECT_EQ(qzv::json_out::dump(kept, esc), R"({"title":"a\ud800b","x":"\u00e9"})");
  // Other invalid bytes beside a kept surrogate are still cleaned.
  EXPECT_EQ(qzv::json_out::dump(qzv::json{{"t", std::string("\xff\xed\xbf\xbf!")}}, esc), R"({"t":"\ufffd\udfff!"})");
  // Without ensure_ascii the switch does nothing: the surrogate is cleaned.
  qzv::json_out::Style no_ascii;
  no_ascii.escape_surrogates = true;
  EXPECT_EQ(qzv::json_out::dump(qzv::json{{"t", std::string("\xed\xa0\x80")}}, no_ascii).find("\\ud800"),
            std::string::npos);
}
