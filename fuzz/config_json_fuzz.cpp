// config.json: any text either is refused with ConfigUnreadable or loads into
// settings whose checked keys hold their types (a wrong value left a line in the
// load errors) and whose run-time integers stay in bounds; writing frame_hz back
// keeps every other key in its place, and the file loads again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "fuzz/fuzz_check.hpp"
#include "platform/fsutil.hpp"
#include "testing/temp_dir.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

bool holds(const json& v, std::string_view type) {
  if (type == "str") return v.is_string();
  if (type == "bool") return v.is_boolean();
  if (type == "int") return v.is_number_integer();
  if (type == "dict") return v.is_object();
  return true;
}

const testing::TempDir& folder() {
  static testing::TempDir* dir = new testing::TempDir("qzv-fuzz-config");  // one per process
  static const int removed_at_exit = std::atexit([] { delete dir; });
  (void)removed_at_exit;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<config::Settings> loaded;
  try {
    loaded.emplace(config::settings_from_text(text, /*shipped=*/false, std::nullopt));
  } catch (const config::ConfigUnreadable&) {
    return 0;
  }
  const config::Settings& s = *loaded;
  // What the file said, read the same way.
  const json doc = json_out::parse(text, /*allow_nan=*/true, /*skip_bom=*/true);
  QZV_FUZZ_CHECK(doc.is_object(), "a text that is no object loaded");

  for (const auto& row : config::TUNABLE_SETTINGS) {
    if (row.kind != "int") continue;
    const int64_t v = config::tunable_int(s, row.key, static_cast<int64_t>(row.lo));
    QZV_FUZZ_CHECK(v >= row.lo && v <= row.hi, std::string(row.key) + " out of its bounds: " + std::to_string(v));
  }
  const auto errors = s.config_errors();
  for (const auto& t : config::SAFETY_TYPES) {
    const json v = s.get(t.key);
    QZV_FUZZ_CHECK(holds(v, t.type), std::string(t.key) + " does not hold a " + std::string(t.type));
    auto it = doc.find(std::string(t.key));
    if (it == doc.end() || holds(*it, t.type)) continue;
    const std::string head = std::string(t.key) + " in config.json is ";
    bool noted = false;
    for (const auto& e : errors) noted = noted || e.rfind(head, 0) == 0;
    QZV_FUZZ_CHECK(noted, "a wrong " + std::string(t.key) + " left no load error");
  }

  // The write-back of one run-time key keeps the rest of the file as it was.
  const fs::path file = folder() / "config.json";
  auto wrote = fsutil::replace_file(file, text, folder() / "config.json.part");
  QZV_FUZZ_CHECK(wrote.ok, "the fixture could not be written: " + wrote.error);
  QZV_FUZZ_CHECK(config::save_tunables(json{{"frame_hz", 120}}, file), "save_tunables failed on a loadable file");
  auto back = fsutil::read_file(file);
  QZV_FUZZ_CHECK(back.has_value(), "the saved file cannot be read");
  const json saved = json_out::parse(*back, true, true);
  std::vector<std::string> want, got;
  for (const auto& [k, v] : doc.items())
    if (k != "frame_hz") want.push_back(k);
  for (const auto& [k, v] : saved.items()) {
    if (k == "frame_hz") {
      QZV_FUZZ_CHECK(v == 120, "frame_hz was not written");
      continue;
    }
    got.push_back(k);
    // Compared as stored text: NaN is kept too, and 2 stays apart from 2.0.
    QZV_FUZZ_CHECK(json_out::store(v) == json_out::store(doc.at(k)), "the value of " + k + " changed");
  }
  QZV_FUZZ_CHECK(got == want, "the other keys changed or moved");
  try {
    (void)config::load_settings(file, false, std::nullopt);
  } catch (const config::ConfigUnreadable& e) {
    QZV_FUZZ_CHECK(false, std::string("the saved file does not load: ") + e.what());
  }
  return 0;
}
