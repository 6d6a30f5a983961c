// The shared answer search's own steps; the searches built on them are tested
// with their features (the analytics answer, the AI Creator's scans).
#include <gtest/gtest.h>

#include "ai/ai_text.hpp"

namespace qzv::ai_text {
namespace {

TEST(AiText, DecodeOrRepairRepairsAtMostFiftyTimesAndEndsAtTheSpan) {
  const std::string text = R"(x {"a":[1,],} y)";
  int repairs = 0;
  const auto d = decode_or_repair(text, 2, repairs);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(json_out::compact(d->value), R"({"a":[1]})");
  EXPECT_EQ(d->end, text.find(" y"));  // the end of the brace span in the text
  EXPECT_EQ(repairs, 1);
  // A value that decodes counts no repair; a used-up budget gives nothing.
  EXPECT_TRUE(decode_or_repair(R"({"a":1})", 0, repairs).has_value());
  EXPECT_EQ(repairs, 1);
  repairs = MAX_REPAIRS;
  EXPECT_FALSE(decode_or_repair(text, 2, repairs).has_value());
  EXPECT_EQ(repairs, MAX_REPAIRS);
  // An unclosed span is one repair that gives nothing.
  repairs = 0;
  EXPECT_FALSE(decode_or_repair("{\"a\":", 0, repairs).has_value());
  EXPECT_EQ(repairs, 1);
}

TEST(AiText, AnswerTailCountsCodePointsAndDropsByteOrderMarks) {
  const std::string euro = "\xE2\x82\xAC";
  std::string text = "ab";
  for (size_t i = 0; i < PARSE_MAX_CHARS; ++i) text += euro;
  EXPECT_EQ(answer_tail(text).size(), PARSE_MAX_CHARS * 3);
  EXPECT_EQ(answer_tail("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(answer_tail(""), "");
}

}  // namespace
}  // namespace qzv::ai_text
