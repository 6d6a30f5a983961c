// The forecast's model arrays: the input is read twice, once as the archive file
// itself (what a download or a hand-copied artefact could leave) and once as the
// NPY members of a well-formed archive (the input split at "\n--\n" into members),
// so that truncated, oversized and lying NPY headers reach their reader. Only
// ModelError may leave read_npz; what it answers never holds more than the
// inflation cap, and every array's bytes are its length times its item size.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "forecast/fcast_model.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace qzv;
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_MEMBERS = 8;

const fs::path& folder() { return fuzz::scratch_dir("qzv-fuzz-npz"); }

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A stored (uncompressed) archive of the members, written with libzip.
bool write_archive(const fs::path& p, const std::vector<std::string_view>& members) {
  std::error_code ec;
  fs::remove(p, ec);
  int err = 0;
  zip_t* za = zip_open(p.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    zip_source_t* src = zip_source_buffer(za, members[i].data(), members[i].size(), 0);
    if (!src) continue;
    const std::string name = "m" + std::to_string(i) + ".npy";
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  return zip_close(za) == 0;
}

void read_and_check(const fs::path& p) {
  fcast_model::Arrays arrays;
  try {
    arrays = fcast_model::read_npz(p);
  } catch (const fcast_model::ModelError&) {
    return;  // the documented refusal
  }
  uint64_t total = 0;
  for (const auto& [name, a] : arrays) {
    total += a.bytes.size();
    const size_t item = fcast_model::item_size(a.descr);
    QZV_FUZZ_CHECK(a.bytes.size() == a.length * item, name + ": bytes are not length times item size");
    (void)a.as_double();
  }
  QZV_FUZZ_CHECK(total <= static_cast<uint64_t>(fcast_model::MAX_INFLATED_BYTES),
                 "the arrays hold more than the inflation cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path raw = folder() / "raw.npz";
  write_bytes(raw, bytes);
  read_and_check(raw);

  std::vector<std::string_view> members;
  std::string_view rest = bytes;
  while (members.size() < MAX_MEMBERS) {
    const size_t cut = rest.find("\n--\n");
    members.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 4);
  }
  const fs::path built = folder() / "built.npz";
  if (write_archive(built, members)) read_and_check(built);
  return 0;
}
