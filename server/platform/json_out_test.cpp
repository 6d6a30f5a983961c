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

TEST(JsonOut, LiteralAndSameValue) {
  EXPECT_EQ(jo::literal(json::parse(R"({"a":[1,2.0,"x",true,false,null]})")), "{'a': [1, 2.0, 'x', True, False, None]}");
  EXPECT_TRUE(jo::same_value(json(70), json(70.0)));
  EXPECT_TRUE(jo::same_value(json::parse("[70,{\"a\":1}]"), json::parse("[70.0,{\"a\":1.0}]")));
  EXPECT_FALSE(jo::same_value(json(70), json("70")));
  EXPECT_FALSE(jo::same_value(json(1), json(true)));
  EXPECT_TRUE(jo::same_value(json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})")));
}
