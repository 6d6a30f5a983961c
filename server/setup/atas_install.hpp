#pragma once
// The ATAS bridge add-on installer: puts MorvaneBridgeAtas.dll into ATAS's
// Strategies folder (%APPDATA%\ATAS\Strategies), on request and once per shipped
// version after start-up. Plain functions for worker threads; never throws.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"
#include "setup/install_common.hpp"

namespace qzv::atas_install {

namespace fs = std::filesystem;
using install_common::AutoInstallResult;
using install_common::Context;
using install_common::InstallResult;

inline constexpr const char* ADDON = "MorvaneBridgeAtas.dll";
inline constexpr const char* REG_VALUE = "AtasStrategiesDir";
inline constexpr const char* MARKER = "atas_auto.json";
inline constexpr const char* LOGGER = "qzv.atas";

inline constexpr std::string_view TXT_NO_SOURCE = "the bundled MorvaneBridgeAtas.dll is missing";
inline constexpr std::string_view TXT_NO_TARGET = "ATAS is not installed on this computer";
inline constexpr std::string_view TXT_NO_TARGET_INSTALL =
    "ATAS was not found - install ATAS first, or pick the 'ATAS\\Strategies' folder by hand";
inline constexpr std::string_view TXT_PICK = "pick the 'ATAS\\Strategies' folder";
inline constexpr std::string_view TXT_MISSING = "the bridge is not installed yet";
inline constexpr std::string_view TXT_UNREADABLE = "the installed file cannot be read - close ATAS and install again";
inline constexpr std::string_view TXT_OLDER = "an older bridge is installed";
inline constexpr std::string_view TXT_CURRENT = "the bridge is installed and up to date";
inline constexpr std::string_view TXT_HELD = "ATAS is holding the file - close ATAS and try again";
inline constexpr std::string_view TXT_INSTALLED =
    "bridge installed - restart ATAS, open a chart and add the chart strategy 'Morvane Bridge'";

// The three manual steps shown on the card.
const std::vector<std::string>& manual_steps();

// The remembered folder (when it passes), %APPDATA%\ATAS\Strategies, then
// Documents\ATAS\Strategies in the home folder.
std::vector<std::string> candidates(const Context& ctx);
// An ATAS program folder exists.
bool platform_installed(const Context& ctx);
std::string source_dll(const Context& ctx);
std::string check_target(std::string_view path, const Context& ctx);

// {state, message, source, target, candidates, installed, sameVersion, manualSteps}.
json status(const Context& ctx);
InstallResult install(const Context& ctx, std::string_view dir = "");
AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir);

}  // namespace qzv::atas_install
