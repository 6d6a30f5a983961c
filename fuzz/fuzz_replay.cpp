// Replays every seed and every input that ever failed through the fuzz targets,
// built with the normal compiler and without libFuzzer, so that an earlier
// finding fails the normal test run. Usage: fuzz_replay <fuzz folder>.
// Each target's entry point is renamed at compile time (see CMakeLists.txt).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define QZV_FUZZ_TARGET(name) extern "C" int qzv_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz/fuzz_targets.inc"
#undef QZV_FUZZ_TARGET

namespace fs = std::filesystem;

namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

const Target TARGETS[] = {
#define QZV_FUZZ_TARGET(name) {#name, qzv_fuzz_##name},
#include "fuzz/fuzz_targets.inc"
#undef QZV_FUZZ_TARGET
};

// The input files of a folder, in name order; dot files (.gitkeep) are no inputs.
std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().front() != '.') out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_replay <fuzz folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  size_t replayed = 0;
  for (const Target& t : TARGETS) {
    size_t seeds = 0;
    for (const char* kind : {"corpus", "crashes"}) {
      for (const auto& file : inputs(root / kind / t.name)) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Named first: a finding aborts the program, and this line says which input.
        std::fprintf(stderr, "replay %s %s\n", t.name, file.string().c_str());
        t.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
        if (std::string(kind) == "corpus") ++seeds;
      }
    }
    if (seeds == 0) {
      std::fprintf(stderr, "fuzz_replay: no seeds for %s under %s\n", t.name, root.string().c_str());
      return 1;
    }
  }
  std::printf("fuzz_replay: %zu inputs replayed\n", replayed);
  return 0;
}
