#pragma once
// The fixed values of the shell, gathered in one record so that every module
// takes them from its caller instead of reading globals. The shipped build fills
// the record with constants; the test build (QZV_SHELL_TESTING) lets a few
// environment variables replace them, so that tests run on free ports with short
// waits and their own resource folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qzv::shell {

namespace fs = std::filesystem;

inline constexpr const char* PRODUCT_NAME = "Morvane Trading Station";
inline constexpr const char* APP_IDENTIFIER = "de.morvane.tradingstation";
inline constexpr const char* SHELL_VERSION = "1.9.112";
inline constexpr int SERVER_PORT = 7020;
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{400};
inline constexpr int PROBE_COUNT = 100;
inline constexpr std::chrono::milliseconds PROBE_PAUSE{300};
// The grace a server child gets after SIGTERM to run its shutdown before it is
// killed; above the server's own bounded shutdown waits.
inline constexpr std::chrono::milliseconds STOP_GRACE{10000};

// The browser switches the web views get, and the server child inherits.
inline constexpr const char* BROWSER_ARGS_VAR = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* BROWSER_ARGS =
    "--disable-background-timer-throttling --disable-backgrounding-occluded-windows "
    "--disable-renderer-backgrounding --disable-features=CalculateNativeWinOcclusion";

struct ShellConfig {
  int port = SERVER_PORT;
  int probe_count = PROBE_COUNT;
  std::chrono::milliseconds probe_pause = PROBE_PAUSE;
  std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
  std::chrono::milliseconds stop_grace = STOP_GRACE;
  // The folder of the shell's executable; empty when it cannot be had.
  std::optional<fs::path> exe_dir;
  // Where "icons/window.png" is looked for first (the executable's folder in an
  // installed build).
  std::optional<fs::path> resource_dir;
  // Whether start_server may fall back to QZV_DEV_SERVER_DIR (development builds).
  bool dev_fallback = false;

  // The update: the minisign public key of this build (empty: no updater), the
  // hub bases the endpoints are made of, and how fast the update's clock runs
  // (1 in the shipped build; the test build speeds its waits up).
  std::string update_pubkey;
  std::vector<std::string> update_hubs;
  double time_scale = 1.0;
  // How the shell was started, for the installer and the restart.
  std::string argv0;
  std::vector<std::string> args;

  // "http://127.0.0.1:<port>", the main window's address and the base of every page.
  std::string base_address() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The folder of the running executable (/proc/self/exe), if it can be read.
std::optional<fs::path> own_exe_dir();

// The configuration of this build: constants, with the test build's
// environment overrides (QZV_SHELL_PORT, QZV_SHELL_PROBES,
// QZV_SHELL_PROBE_PAUSE_MS, QZV_SHELL_STOP_GRACE_MS, QZV_SHELL_RESOURCE_DIR, and for the update
// QZV_SHELL_UPDATE_HUBS (blank-separated bases), QZV_SHELL_UPDATE_PUBKEY and
// QZV_SHELL_TIME_SCALE) when it is one.
ShellConfig build_config();

}  // namespace qzv::shell
