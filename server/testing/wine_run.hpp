#pragma once
// The end-to-end tests' Windows run: the test program of the Linux build starts
// the Windows build's servers under Wine and speaks to them as it speaks to the
// Linux ones (scripts/windows-test sets the variables below). Without
// QZV_E2E_WINE_SERVER, and always in a Windows build, nothing here is in force.
//   QZV_E2E_WINE_SERVER   qzv-server-test.exe, in place of the test server
//   QZV_E2E_WINE_PRODUCT  qzv-server.exe, in place of the product server
//   QZV_E2E_WINE_PREFIX   the Wine prefix the servers run in
//   QZV_E2E_WINE_FAKE_AI  fake_ai_tool.exe, the fake AI tools' program
//   QZV_E2E_WINE          the Wine loader (wine on PATH unless set)
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qzv::testing {

struct WineRun {
  std::filesystem::path loader;
  std::filesystem::path server;
  std::filesystem::path product;
  std::filesystem::path prefix;
  std::filesystem::path fake_ai;
};

// The Windows run's settings, or nullptr in a run against the Linux servers.
inline const WineRun* wine_run() {
#ifdef _WIN32
  return nullptr;
#else
  static const std::optional<WineRun> run = []() -> std::optional<WineRun> {
    auto var = [](const char* name) -> std::filesystem::path {
      const char* v = std::getenv(name);
      return v ? std::filesystem::path(v) : std::filesystem::path();
    };
    if (var("QZV_E2E_WINE_SERVER").empty()) return std::nullopt;
    WineRun r{var("QZV_E2E_WINE"), var("QZV_E2E_WINE_SERVER"), var("QZV_E2E_WINE_PRODUCT"),
              var("QZV_E2E_WINE_PREFIX"), var("QZV_E2E_WINE_FAKE_AI")};
    if (r.loader.empty()) r.loader = "wine";
    return r;
  }();
  return run ? &*run : nullptr;
#endif
}

// An absolute path of this side as a Windows program under Wine reads it: the
// Linux root is the drive Z:, and the separator a backslash.
inline std::string wine_path(const std::filesystem::path& p) {
  std::string s = std::filesystem::absolute(p).lexically_normal().string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

// The path as the server under test reads it: itself, or in the Windows run its
// form on Z:.
inline std::string server_path(const std::filesystem::path& p) {
  return wine_run() ? wine_path(p) : p.string();
}

}  // namespace qzv::testing
