#pragma once
// The Bookmap bridge script installer. Copying bookmap_bridge.py activates
// nothing: Bookmap's Python editor builds it into a JAR that the user adds, and
// Bookmap keeps running the previous build until then. So it installs only on
// request, and its status tells the installed file apart from the build Bookmap
// runs, by a content stamp written into the script that the running bridge
// announces in its hello. Plain functions for worker threads; status and install
// never throw.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"
#include "setup/install_common.hpp"

namespace qzv::bookmap_install {

namespace fs = std::filesystem;
using install_common::Context;
using install_common::InstallResult;

inline constexpr const char* SCRIPT = "bookmap_bridge.py";
inline constexpr const char* REG_VALUE = "BookmapPythonDir";
inline constexpr const char* ENV_DIR = "QZV_BOOKMAP_DIR";
inline constexpr const char* BOOKMAP_KEY = "Software\\Bookmap";  // HKCU, value WorkingDir
inline constexpr const char* UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Bookmap";  // HKLM

inline constexpr std::string_view TXT_NO_SOURCE = "the bundled bookmap_bridge.py is missing";
inline constexpr std::string_view TXT_NO_TARGET =
    "Bookmap was not found on this computer - install it first, or name its 'Python' script folder by hand";
inline constexpr std::string_view TXT_NO_TARGET_INSTALL =
    "Bookmap was not found - install Bookmap first, or name its 'Python' script folder by hand";
inline constexpr std::string_view TXT_PICK = "pick Bookmap's script folder (<BookmapDirectory>\\Python)";
inline constexpr std::string_view TXT_MISSING = "the bridge script is not installed yet";
inline constexpr std::string_view TXT_UNREADABLE = "the installed file cannot be read - close Bookmap and install again";
inline constexpr std::string_view TXT_OLDER = "an OLDER script is installed";
inline constexpr std::string_view TXT_BUILT = "the script is installed and Bookmap is running exactly this file";
inline constexpr std::string_view TXT_EDITED =
    "the installed file was changed after it was stamped - this station cannot match it to any build; install the "
    "shipped script again, then press Build";
inline constexpr std::string_view TXT_OTHER_BUILD =
    "the file is up to date, but Bookmap is running a DIFFERENT build - open the Python editor and press Build";
inline constexpr std::string_view TXT_CONNECTED =
    "Bookmap is connected, bridge protocol v%s - Bookmap runs the BUILD, not the file: press Build in the Python "
    "editor after every update";
inline constexpr std::string_view TXT_INSTALLED_PLAIN =
    "the script is installed - Bookmap runs the BUILD, not the file: press Build in the Python editor after every "
    "update";
inline constexpr std::string_view TXT_NEWER = " (the installed script is NEWER than the running bridge's announcement)";
inline constexpr std::string_view TXT_HELD =
    "Bookmap is holding the file - close Bookmap (and its Python editor) and try again";
inline constexpr std::string_view TXT_DENIED =
    "Windows denied permission to write in %s - this account may not change that folder. Check its permissions, or "
    "name another <BookmapDirectory>\\Python folder.";
inline constexpr std::string_view TXT_INSTALLED =
    "script installed in %s - now open Bookmap's Python editor, press Build, then add the built JAR under Settings > "
    "Configure add-ons and tick it";

// The five manual steps shown on the card.
const std::vector<std::string>& manual_steps();

// QZV_BOOKMAP_DIR and the remembered folder (each when it passes the check), the
// Python folder of Bookmap's working directory, C:\Bookmap\Python; no duplicates.
std::vector<std::string> candidates(const Context& ctx);
bool platform_installed(const Context& ctx);
std::string source_script(const Context& ctx);
std::string check_target(std::string_view path, const Context& ctx);

// The protocol version of a script file ("" when unreadable or absent).
std::string script_version(const fs::path& path);
// The content stamp: line ends normalised to LF, every stamp line blanked,
// first 16 hex digits of the SHA-256.
std::string stamp_of_text(std::string_view text);
std::string script_stamp(const fs::path& path);    // "" when unreadable
std::string declared_stamp(const fs::path& path);  // "" when unreadable or absent
// Release step: writes the content stamp into the script's stamp line and returns
// it. Throws std::runtime_error for a file that is not UTF-8 or has no stamp line.
std::string restamp(const fs::path& path);

// What the connected bridge announced; empty and 0 when not connected.
struct Running {
  std::string version;
  std::string stamp;
  int64_t seen_ms = 0;
};
// {state, message, source, target, candidates, found, manualSteps, installed,
//  version, bundledVersion, runningVersion, stamp, declaredStamp, stampStale,
//  bundledStamp, runningStamp, built, buildKnown, fileNewerThanBuild, sameVersion}.
json status(const Context& ctx, const Running& running = {});
InstallResult install(const Context& ctx, std::string_view dir = "");

}  // namespace qzv::bookmap_install
