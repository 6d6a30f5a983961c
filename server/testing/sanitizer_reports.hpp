#pragma once
// What the sanitizers found in the processes a test starts. In a sanitizer build
// every started process, and whatever it starts in turn, writes its reports to
// files of its own in a folder of the test (sanitizer.<program>.<pid>) instead of
// a standard error that the test keeps in memory, drops or never reads; the test
// that started it then fails with every report whole.
//
// Header-only: the shell's tests share it without linking any server library.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZV_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZV_SANITIZER_BUILD 1
#endif
#endif

namespace qzv::testing {

#ifdef QZV_SANITIZER_BUILD
inline constexpr bool sanitizer_build = true;
#else
inline constexpr bool sanitizer_build = false;
#endif

// The four sanitizers' options as this process has them (those of `make
// sanitize`: suppressions, leak checking), each with the reports sent to dir. A
// later flag wins, so the folder replaces any log_path given before it.
inline std::map<std::string, std::string> sanitizer_env(const std::filesystem::path& dir) {
  const std::string route = "log_path=" + (dir / "sanitizer").string() + ":log_exe_name=1";
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* own = std::getenv(name);
    env[name] = own && *own ? std::string(own) + ":" + route : route;
  }
  return env;
}

// Every report in dir that has content, whole, each under its file name; then
// UndefinedBehaviorSanitizer's report in output, the process's standard error:
// GCC's runtime of the combined build prints that one there whatever log_path
// says, and the process ends right after it, so it runs to the end of output.
// Empty when nothing was found.
inline std::string sanitizer_reports(const std::filesystem::path& dir, std::string_view output = {}) {
  std::string found;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("sanitizer.", 0) == 0) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().empty()) continue;
    found += "== " + file.filename().string() + "\n" + text.str();
    if (found.back() != '\n') found += '\n';
  }
  const size_t ub = output.find(": runtime error: ");
  if (ub != std::string_view::npos) {
    const size_t line = output.rfind('\n', ub);
    found += "== standard error\n";
    found += output.substr(line == std::string_view::npos ? 0 : line + 1);
    if (found.back() != '\n') found += '\n';
  }
  return found;
}

// Fails the running test with what sanitizer_reports finds for the process pid
// of program, and removes the report files, so that a later look at dir (the
// same object starting another process) shows only what is new.
inline void check_sanitizer_reports(const std::filesystem::path& program, long pid, const std::filesystem::path& dir,
                                    std::string_view output = {}) {
  const std::string found = sanitizer_reports(dir, output);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind("sanitizer.", 0) == 0) std::filesystem::remove(entry.path(), ec);
  if (!found.empty())
    ADD_FAILURE() << program.filename().string() << " (pid " << pid << ") left sanitizer reports:\n" << found;
}

}  // namespace qzv::testing
