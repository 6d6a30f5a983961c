#pragma once
// Shared by the fuzz targets: a failed check prints what broke and aborts, which
// libFuzzer and the replay program both report as a finding of the input.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace qzv::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The input split at "\n" (a last piece without one counts too), at most `max` pieces.
template <class Fn>
void each_line(std::string_view bytes, size_t max, Fn&& fn) {
  size_t n = 0;
  while (!bytes.empty() && n < max) {
    const size_t nl = bytes.find('\n');
    fn(bytes.substr(0, nl));
    ++n;
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
}

// A folder of the process's own under the system's temporary folder, for targets
// whose reader takes a file; made on first use and removed when the process ends
// normally (a finding leaves it for a look).
inline const std::filesystem::path& scratch_dir(const char* tag) {
  struct Dir {
    std::filesystem::path path;
    explicit Dir(const char* t)
        : path(std::filesystem::temp_directory_path() / (std::string(t) + "-" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir(tag);
  return dir.path;
}

}  // namespace qzv::fuzz

#define QZV_FUZZ_CHECK(cond, what)                                  \
  do {                                                              \
    if (!(cond)) ::qzv::fuzz::fail(__FILE__, __LINE__, (what));     \
  } while (0)
