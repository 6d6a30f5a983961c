// Calendar and news: the input goes to every reader of outside news text, as a
// day-page batch, one day's wikitext, the White House feed and the calendar
// archive file. Only the documented errors leave them (ReaderError, and the JSON
// parser's error for a batch); every archive record read passes the record check
// unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "analytics/news_events.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

const fs::path& archive_path() {
  static const fs::path p = fuzz::scratch_dir("qzv-fuzz-news") / "calendar_archive.json";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)news_events::parse_wiki_batch(text);
  } catch (const news_events::ReaderError&) {
  } catch (const nlohmann::json::parse_error&) {
  }
  try {
    (void)news_events::parse_wikitext(text, "2026-03-02");
  } catch (const news_events::ReaderError&) {
  }
  try {
    (void)news_events::parse_wh_feed(text);
  } catch (const news_events::ReaderError&) {
  }
  {
    std::ofstream out(archive_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  for (const auto& r : news_events::load_archive(archive_path().string())) {
    const auto again = news_events::check_record(news_events::to_json(r));
    QZV_FUZZ_CHECK(again.has_value() && *again == r, "an archive record that fails its own check: " + r.key());
  }
  return 0;
}
