// Journal records: the input is a record file in the journal folder, as a file
// dropped in by hand or left by another version would be. The index, the list,
// the statistics, one record's read and a note written into it take whatever the
// file holds: only their documented errors leave them (JournalError for a refused
// note, DamagedError for a file that is no record), a damaged file is kept byte
// for byte, and a record that read before a note still reads, with its id, after
// it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "trading/journal.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

constexpr int64_t NOW = 1'772'640'000'000;  // a fixed clock: runs repeat exactly
const std::string ID = "J20260304-100000-ab12";

const fs::path& folder() { return fuzz::scratch_dir("qzv-fuzz-journal"); }

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path file = folder() / (ID + ".json");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  journal::Journal j(folder(), nullptr, [] { return NOW; });
  (void)j.state();
  const auto rows = j.list(200, 36500);
  (void)journal::Journal::stats(rows);
  (void)j.damaged();
  std::optional<json> rec;
  bool damaged = false;
  try {
    rec = j.get(ID);
  } catch (const journal::DamagedError&) {
    damaged = true;
  }
  if (rec) QZV_FUZZ_CHECK(rec->is_object() && rec->value("id", std::string()) == ID, "a record read under another id");
  (void)j.find_open({"Sim101"}, "NQ 03-26");
  try {
    (void)j.note(ID, json{{"setup", "fuzz"}, {"grade", "b"}, {"tags", "a b"}, {"notes", "checked"}});
  } catch (const journal::JournalError&) {
  } catch (const journal::DamagedError&) {
    QZV_FUZZ_CHECK(damaged, "a note found damage where the read found none");
  }
  if (damaged) QZV_FUZZ_CHECK(file_bytes(file) == bytes, "a damaged record file was changed");
  if (rec) {
    const auto after = j.get(ID);
    QZV_FUZZ_CHECK(after.has_value(), "a note lost the record");
    QZV_FUZZ_CHECK(after->value("id", std::string()) == ID, "a note changed the record's id");
  }
  return 0;
}
