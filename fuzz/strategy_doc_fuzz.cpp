// Strategy documents: any JSON text goes through validation, the one-time repair
// and the graph hash, as a document pasted, imported or synced from elsewhere
// would. Nothing escapes but the parser's own error; repairing twice gives the
// result of repairing once; a valid document's graph hash is the same after a
// round trip through its own text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "builder/engine/builder.hpp"
#include "builder/engine/builder_repair.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/json_out.hpp"

using namespace qzv;

namespace {

bool has_error(const json& problems) {
  if (!problems.is_array()) return false;
  for (const auto& p : problems)
    if (p.is_object() && p.value("level", std::string()) == "error") return true;
  return false;
}

void check_repair(const json& doc, const char* what) {
  const auto once = builder::repair_retired(doc);
  const auto twice = builder::repair_retired(once.first);
  // Compared by their text: a document may hold NaN, which is never equal to itself
  // as a value.
  QZV_FUZZ_CHECK(json_out::compact(twice.first) == json_out::compact(once.first),
                 std::string(what) + ": a second repair changed the document");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json doc;
  try {
    // The builder reads documents keeping lone surrogates for its text cleaning.
    doc = json_out::parse_keep_surrogates(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // not JSON: the parser's documented refusal
  }
  check_repair(doc, "the raw document");
  const builder::Validated v = builder::validate_strategy(doc);
  QZV_FUZZ_CHECK(v.strategy.is_object(), "validation gave no document");
  check_repair(v.strategy, "the normal form");
  const std::string hash = builder::graph_hash(v.strategy);
  if (has_error(v.problems)) return 0;
  const std::string text = json_out::compact(v.strategy);
  json back;
  try {
    back = json_out::parse_keep_surrogates(text);
  } catch (const std::exception& e) {
    QZV_FUZZ_CHECK(false, std::string("a valid document's own text does not read back: ") + e.what());
  }
  QZV_FUZZ_CHECK(builder::graph_hash(back) == hash, "the graph hash changed through the document's own text");
  QZV_FUZZ_CHECK(builder::graph_hash(builder::validate_strategy(back).strategy) == hash,
                 "validating the read-back document changed its graph hash");
  return 0;
}
