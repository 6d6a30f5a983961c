// AI answers: any text a model or a command-line tool prints. The answer object is
// found in it and every mark is checked against a small packet, as the analytics
// window does with a real answer. Nothing escapes; the markings always have their
// shape, and no number in a kept mark is infinite or not-a-number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/analytics_ai.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/json_out.hpp"

using namespace qzv;

namespace {

const json& packet() {
  static const json p = json::parse(R"({"tick":0.25,"decimals":2,"bounds":[90,110],"derived":{"medRange":4}})");
  return p;
}

void check_numbers(const json& v, const std::string& where) {
  if (v.is_number_float()) {
    QZV_FUZZ_CHECK(std::isfinite(v.get<double>()), where + ": a number that is not finite");
  } else if (v.is_structured()) {
    for (const auto& x : v) check_numbers(x, where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<json> answer = analytics_ai::parse_answer(text);
  if (!answer) return 0;
  QZV_FUZZ_CHECK(analytics_ai::looks_like_answer(*answer), "parse_answer gave an object that is no answer");
  const json m = analytics_ai::validate_markings(*answer, packet());
  QZV_FUZZ_CHECK(m.is_object() && m.contains("valid") && m["valid"].is_boolean(), "markings without valid");
  QZV_FUZZ_CHECK(m.contains("problems") && m["problems"].is_array(), "markings without a problem list");
  QZV_FUZZ_CHECK(m.contains("marks") && m["marks"].is_object(), "markings without marks");
  for (const char* k : {"levels", "zones", "scenarios"})
    QZV_FUZZ_CHECK(m["marks"].contains(k) && m["marks"][k].is_array(), std::string("marks without ") + k);
  check_numbers(m["marks"], "marks");
  (void)json_out::compact(m);  // what the window is sent
  return 0;
}
