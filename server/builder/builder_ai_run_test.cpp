// A Custom AI run: the model and effort check.
#include <gtest/gtest.h>

#include "builder/builder_ai.hpp"

namespace qzv::builder_ai {
namespace {

// Compared whole with the returned text, so a changed word or limit here must change in the check
// too.
constexpr const char* BAD_MODEL =
    "The model name may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters).";
// The text leaves out the length limit, which the rows pin: 12 letters pass, 13 get this same
// refusal.
constexpr const char* BAD_EFFORT = "The effort must be a single word of letters.";
constexpr const char* LEADING_DASH = "The model name may not start with '-'.";

// Each row passes one model and effort pair to check_model_args; an empty want means accepted, and
// null or "" counts as no choice.
TEST(CheckModelArgs, Table) {
  struct Case {
    json model, effort;
    std::string want;
  };
  // Rows with two faults fix which one is reported: for an array model with an object effort, the
  // model's type.
  const std::vector<Case> cases = {
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"claude-sonnet-5-5[1m]", "high", ""},
      {"  org/model:tag@v1+x  ", " High ", ""},  // trimmed first
      {std::string(80, 'a'), std::string(12, 'x'), ""},
      {std::string(81, 'a'), "", BAD_MODEL},
      {"a&b", "", BAD_MODEL},
      {"a b", "", BAD_MODEL},
      {"modèle", "", BAD_MODEL},
      {"--x", "", LEADING_DASH},
      {"-", "", LEADING_DASH},
      {"  -x", "", LEADING_DASH},
      {"-a&b", "", BAD_MODEL},  // the characters are named before the dash
      {"gpt-5", std::string(13, 'x'), BAD_EFFORT},
      {"gpt-5", "very high", BAD_EFFORT},
      {"gpt-5", "high1", BAD_EFFORT},
      {"--x", std::string(13, 'x'), LEADING_DASH},  // the model comes first
      {5, "high", "The model name must be text."},
      {"m", true, "The effort must be text."},
      {json::array(), json::object(), "The model name must be text."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the trace has to name the failing pair.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.dump() + " / " + c.effort.dump());
    EXPECT_EQ(check_model_args(c.model, c.effort), c.want);
  }
}

}  // namespace
}  // namespace qzv::builder_ai
