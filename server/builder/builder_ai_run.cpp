/*
 * Checks the model and effort names of an AI run and answers with an error text, or an empty
 * string when both are acceptable. The JSON types are checked first, then the stripped texts; only
 * the verdict is returned, not the stripped names.
 */
#include <string>

#include "builder/builder_ai.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::builder_ai {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool model_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || std::string_view("._:/@+-[]").find(c) != std::string_view::npos;
}

std::string check_texts(std::string_view model_in, std::string_view effort_in) {
  const std::string model = pyfmt::strip(model_in);
  const std::string effort = pyfmt::strip(effort_in);
  // Only ASCII passes, so the byte count is the character count here.
  bool model_ok = model.size() <= MODEL_NAME_MAX;
  // An empty name passes this loop and the length test, so leaving the model out is allowed.
  for (char c : model) model_ok = model_ok && model_char(c);
  if (!model_ok)
    return "The model name may only use letters, digits and . _ : / @ + - [ ] (at most 80 characters).";
  // A CLI would read a leading "-" as one of its switches.
  if (!model.empty() && model.front() == '-') return "The model name may not start with '-'.";
  bool effort_ok = effort.size() <= EFFORT_MAX;
  // "high" passes, while "very high" fails on its inner blank.
  for (char c : effort) effort_ok = effort_ok && ascii_letter(c);
  if (!effort_ok) return "The effort must be a single word of letters.";
  return {};
}

}  // namespace

std::string check_model_args(const json& model, const json& effort) {
  if (!model.is_null() && !model.is_string()) return "The model name must be text.";
  if (!effort.is_null() && !effort.is_string()) return "The effort must be text.";
  // Null becomes an empty text, which `check_texts` accepts.
  const std::string m = model.is_string() ? model.get<std::string>() : std::string();
  const std::string e = effort.is_string() ? effort.get<std::string>() : std::string();
  return check_texts(m, e);
}

}  // namespace qzv::builder_ai
