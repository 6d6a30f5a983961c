// Sync canonical text: any JSON text, as a hub version or a local body could hold
// it. A body without a canonical form is refused with CanonError and nothing else;
// the canonical text of the canonical text's parse is the same text, byte for
// byte, and the sync's own reader takes it back as that body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "platform/json_out.hpp"
#include "sync/builder_sync.hpp"

using namespace qzv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader of hub versions never throws, whatever the text.
  (void)builder_sync::read_body(text);
  json value;
  try {
    value = json_out::parse_keep_surrogates(text);
  } catch (const std::exception&) {
    return 0;
  }
  std::string canon;
  json body;
  try {
    body = builder_sync::body_of(value);
    canon = builder_sync::canonical_text(body);
    (void)builder_sync::twin(value);
  } catch (const builder_sync::CanonError&) {
    return 0;  // the documented refusal
  }
  json again;
  try {
    again = json_out::parse(canon);
  } catch (const std::exception& e) {
    QZV_FUZZ_CHECK(false, std::string("the canonical text does not parse: ") + e.what());
  }
  std::string canon2;
  try {
    canon2 = builder_sync::canonical_text(again);
  } catch (const builder_sync::CanonError& e) {
    QZV_FUZZ_CHECK(false, std::string("the canonical text's parse has no canonical text: ") + e.what());
  }
  QZV_FUZZ_CHECK(canon2 == canon, "the canonical text of the canonical text's parse differs");
  const auto read = builder_sync::read_body(canon, builder_sync::text_hash(canon));
  QZV_FUZZ_CHECK(read.has_value(), "the sync reader refused a canonical text with its own hash");
  QZV_FUZZ_CHECK(builder_sync::canonical_text(*read) == canon, "the sync reader changed the body");
  return 0;
}
