/*
 * Fills one ShellConfig from the struct's defaults, the executable's location and the build's
 * macros. In the test build the environment overrides come last, so they win over everything set
 * before. An override that is missing, empty or out of range leaves the earlier value in place.
 */
#include "shell_config.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "updater.hpp"

namespace qzv::shell {

std::optional<fs::path> own_exe_dir() {
  std::error_code ec;
  // With the error_code a failed read throws nothing and ends in nullopt.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

#ifdef QZV_SHELL_TESTING
namespace {
// The whole text must be a number within lo and hi: "80x" fails because strtol stops at the x, and
// 70000 fails as a port because hi is 65535.
std::optional<long> env_number(const char* name, long lo, long hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end || n < lo || n > hi) return std::nullopt;
  return n;
}
}  // namespace
#endif

ShellConfig build_config() {
  ShellConfig c;
  c.exe_dir = own_exe_dir();
  c.resource_dir = c.exe_dir;
#ifdef QZV_SHELL_DEV_SERVER
  c.dev_fallback = true;
#endif
#ifdef QZV_UPDATE_PUBKEY_TEXT
  c.update_pubkey = QZV_UPDATE_PUBKEY_TEXT;
#endif
  c.update_hubs.assign(UPDATE_HUB_URLS.begin(), UPDATE_HUB_URLS.end());
#ifdef QZV_SHELL_TESTING
  if (auto p = env_number("QZV_SHELL_PORT", 1, 65535)) c.port = static_cast<int>(*p);
  if (auto n = env_number("QZV_SHELL_PROBES", 0, 100000)) c.probe_count = static_cast<int>(*n);
  if (auto ms = env_number("QZV_SHELL_PROBE_PAUSE_MS", 0, 600000)) c.probe_pause = std::chrono::milliseconds(*ms);
  if (auto ms = env_number("QZV_SHELL_STOP_GRACE_MS", 0, 600000)) c.stop_grace = std::chrono::milliseconds(*ms);
  if (const char* r = std::getenv("QZV_SHELL_RESOURCE_DIR"); r && *r) c.resource_dir = fs::path(r);
  if (const char* h = std::getenv("QZV_SHELL_UPDATE_HUBS"); h && *h) {
    std::istringstream in(h);
    std::vector<std::string> hubs;
    for (std::string base; in >> base;) hubs.push_back(base);
    // A value of blanks alone yields no base and keeps the built-in hubs.
    if (!hubs.empty()) c.update_hubs = hubs;
  }
  if (const char* k = std::getenv("QZV_SHELL_UPDATE_PUBKEY"); k && *k) c.update_pubkey = k;
  if (auto s = env_number("QZV_SHELL_TIME_SCALE", 1, 10000)) c.time_scale = static_cast<double>(*s);
#endif
  return c;
}

}  // namespace qzv::shell
