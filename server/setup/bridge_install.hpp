#pragma once
// The NinjaTrader 8 bridge add-on installer: finds NinjaTrader's bin\Custom folder
// (also behind a relocated or OneDrive-redirected Documents folder), compares the
// installed OstrelBridge.dll with the shipped one by content, installs on request
// and once per shipped version by itself after start-up. Plain functions; every
// call runs in a worker thread and answers a record, never throws.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"
#include "setup/install_common.hpp"

namespace qzv::bridge_install {

namespace fs = std::filesystem;
using install_common::AutoInstallResult;
using install_common::Context;
using install_common::InstallResult;

inline constexpr const char* ADDON = "OstrelBridge.dll";
inline constexpr const char* SOURCE_FILE = "OstrelBridge.cs";
inline constexpr const char* ADDONS_DIR = "AddOns";
inline constexpr const char* REG_VALUE = "NtCustomDir";
inline constexpr const char* MARKER = "bridge_auto.json";
inline constexpr const char* LOGGER = "qzv.bridge";
// Where Windows records the user's Documents folder (value Personal, HKCU).
inline constexpr const char* SHELL_FOLDERS_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

inline constexpr std::string_view TXT_NO_SOURCE = "the bundled OstrelBridge.dll is missing";
inline constexpr std::string_view TXT_NO_TARGET = "no NinjaTrader 8 folder found";
inline constexpr std::string_view TXT_NO_TARGET_INSTALL =
    "no NinjaTrader 8 folder found - pick 'Documents\\NinjaTrader 8\\bin\\Custom' by hand";
inline constexpr std::string_view TXT_PICK = "pick NinjaTrader's 'NinjaTrader 8\\bin\\Custom' folder";
inline constexpr std::string_view TXT_CONFLICT =
    "OstrelBridge.cs lives in NinjaTrader - remove it first, otherwise the type is defined twice";
inline constexpr std::string_view TXT_MISSING = "the bridge is not installed yet";
inline constexpr std::string_view TXT_UNREADABLE = "the installed file cannot be read - close NinjaTrader and install again";
inline constexpr std::string_view TXT_OLDER = "an older bridge is installed";
inline constexpr std::string_view TXT_CURRENT = "the bridge is installed and up to date";
inline constexpr std::string_view TXT_NOT_RENAMED =
    "OstrelBridge.cs is in NinjaTrader and could not be renamed - with both files the type is defined twice and "
    "NinjaScript stops compiling";
inline constexpr std::string_view TXT_HELD = "NinjaTrader is holding the file - close NinjaTrader and try again";
inline constexpr std::string_view TXT_INSTALLED = "bridge %s installed - restart NinjaTrader to load it";

// Candidate bin\Custom folders, best first, without duplicates: the remembered
// folder (when it passes the check), then below each Documents root.
std::vector<std::string> candidates(const Context& ctx);
// The shipped DLL, "" when missing.
std::string source_dll(const Context& ctx);
// "" when the named folder is acceptable, else the reason.
std::string check_target(std::string_view path, const Context& ctx);
// "major.minor" of a Windows executable's version resource, "" when unreadable.
std::string file_version(const std::string& path);
// Stale files present in a target folder: the DLL in AddOns and an interrupted copy's part.
std::vector<std::string> stale_copies(const std::string& target);

// {state, message, source, target, candidates, found, installed, sameVersion,
//  version, bundledVersion, stale}. Reads only.
json status(const Context& ctx);
// Installs into the named folder, or without one into the status target.
InstallResult install(const Context& ctx, std::string_view dir = "");
// Once per shipped version (marker bridge_auto.json in the data folder).
AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir);

}  // namespace qzv::bridge_install
