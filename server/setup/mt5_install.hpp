#pragma once
// The MetaTrader 5 bridge add-on installer: finds the terminals' MQL5\Experts
// folders below %APPDATA%\MetaQuotes\Terminal, compares the installed OstrelMT5.ex5
// with the shipped one by content, installs on request and once per shipped
// version after start-up. Plain functions for worker threads; never throws.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"
#include "setup/install_common.hpp"

namespace qzv::mt5_install {

namespace fs = std::filesystem;
using install_common::AutoInstallResult;
using install_common::Context;
using install_common::InstallResult;

inline constexpr const char* ADDON = "OstrelMT5.ex5";
inline constexpr const char* SOURCE_FILE = "OstrelMT5.mq5";
inline constexpr const char* REG_VALUE = "Mt5ExpertsDir";
inline constexpr const char* MARKER = "mt5_auto.json";
inline constexpr const char* LOGGER = "qzv.mt5install";

inline constexpr std::string_view TXT_NO_SOURCE = "the bundled OstrelMT5.ex5 is missing";
inline constexpr std::string_view TXT_NO_TARGET = "no MetaTrader 5 folder found";
inline constexpr std::string_view TXT_NO_TARGET_INSTALL =
    "no MetaTrader 5 folder found - pick the terminal's 'MQL5\\Experts' folder by hand (File > Open Data Folder in "
    "MetaTrader shows it)";
inline constexpr std::string_view TXT_PICK = "pick MetaTrader's 'MQL5\\Experts' folder";
inline constexpr std::string_view TXT_CONFLICT =
    "OstrelMT5.mq5 lives in the Experts folder - MetaEditor recompiles it over the shipped bridge; remove it first";
inline constexpr std::string_view TXT_MISSING = "the bridge is not installed yet";
inline constexpr std::string_view TXT_UNREADABLE = "the installed file cannot be read - close MetaTrader and install again";
inline constexpr std::string_view TXT_OLDER = "an older bridge is installed";
inline constexpr std::string_view TXT_CURRENT = "the bridge is installed and up to date";
inline constexpr std::string_view TXT_NOT_RENAMED =
    "OstrelMT5.mq5 is in the Experts folder and could not be renamed - MetaEditor would recompile it over the "
    "shipped bridge";
inline constexpr std::string_view TXT_HELD =
    "MetaTrader is holding the file - close MetaTrader (or remove the EA from the chart) and try again";
inline constexpr std::string_view TXT_INSTALLED = "bridge installed - restart MetaTrader, then drag OstrelMT5 onto a chart";

// The two manual steps shown on the card.
const std::vector<std::string>& manual_steps();

// Terminal data folders holding an MQL5 folder, the most recently changed first.
std::vector<std::string> terminal_dirs(const Context& ctx);
// Candidate Experts folders: the remembered one (when it passes), then each terminal's.
std::vector<std::string> candidates(const Context& ctx);
// The card's label of an Experts folder: the last component of the installation
// path in its terminal's origin.txt, else the data folder's name.
std::string label_for(const std::string& experts_dir);
std::string source_ex5(const Context& ctx);
std::string check_target(std::string_view path, const Context& ctx);

// {state, message, source, target, candidates, found, installed, sameVersion,
//  terminals [{path, label, installed, sameVersion}], manualSteps}.
json status(const Context& ctx);
InstallResult install(const Context& ctx, std::string_view dir = "");
AutoInstallResult auto_install(const Context& ctx, const fs::path& data_dir);

// origin.txt's bytes as text: by byte-order mark UTF-16 LE / BE, a zero second
// byte as UTF-16 LE, else UTF-8 (bad bytes replaced); leading U+FEFF and NULs
// dropped, trimmed.
std::string decode_origin(std::string_view bytes);

}  // namespace qzv::mt5_install
