// Option chains and heads: any answer text of the options service. Only
// OptionsError leaves the readers; a chain's columns all have one length; the
// head's list bounds lie inside the text, the list's brackets where they say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/options_flow.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qzv;
using options_flow::Chain;
using options_flow::Head;
using options_flow::OptionsError;

namespace {

void check_chain(const Chain& c) {
  const size_t n = c.size();
  for (size_t s : {c.expiry.size(), c.last_time.size(), c.dte.size(), c.years.size(), c.strike.size(),
                   c.is_call.size(), c.oi.size(), c.volume.size(), c.iv.size(), c.delta.size(), c.bid.size(),
                   c.ask.size(), c.last.size()})
    QZV_FUZZ_CHECK(s == n, "chain columns of different lengths");
  QZV_FUZZ_CHECK(c.raw_count >= 0 && c.skipped >= 0 && c.unparsed >= 0, "a negative count");
  QZV_FUZZ_CHECK(static_cast<int64_t>(n) + c.skipped + c.unparsed <= c.raw_count,
                 "more contracts kept, skipped and unread than the list held");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::optional<Head> head;
  try {
    head = options_flow::read_head(raw, "");
  } catch (const OptionsError&) {
  }
  if (head) {
    QZV_FUZZ_CHECK(head->start >= 1 && head->start <= head->end && head->end < raw.size(), "list bounds outside the text");
    QZV_FUZZ_CHECK(raw[head->start - 1] == '[' && raw[head->end] == ']', "list bounds not on the brackets");
  }
  try {
    check_chain(options_flow::parse_chain(raw, "_SPX"));
  } catch (const OptionsError&) {
  }
  if (head) {
    try {
      check_chain(options_flow::parse_chain(raw, head->key, options_flow::DEFAULT_MAX_DTE,
                                            options_flow::DEFAULT_WINDOW_PCT, nullptr, &*head));
    } catch (const OptionsError&) {
    }
  }
  return 0;
}
