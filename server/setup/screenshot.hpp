#pragma once
// Screenshots of the chart, heatmap and analytics windows. The page sends only
// the PNG bytes and three labels; the folder and the file name are decided here:
// the folder of the setting screenshot_dir, or the desktop when it is empty, and
// a name built from the kind's word, the cleaned labels and the local time, so
// nothing the page sends can become a path. A file that exists is never
// overwritten, and a configured folder that has become unusable is reported,
// never silently replaced by the desktop.
//
// Everything here touches the disk: call it from worker threads.
#include <array>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::config {
class Settings;
}

namespace qzv::screenshots {

namespace fs = std::filesystem;

inline constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
// Length 13 and type of the header chunk, right after the signature.
inline constexpr std::string_view IHDR_HEAD{"\x00\x00\x00\x0dIHDR", 8};
// The complete end chunk with its CRC.
inline constexpr std::string_view IEND_TAIL{"\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12};
// Signature, a complete header chunk (4 + 4 + 13 + 4) and the end chunk.
inline constexpr size_t PNG_MIN_BYTES = 45;

inline constexpr size_t DEFAULT_MAX_BYTES = 40u * 1048576u;
inline constexpr size_t MAX_BYTES = DEFAULT_MAX_BYTES;

struct KindWord {
  std::string_view kind;
  std::string_view word;
};
inline constexpr std::array<KindWord, 3> KINDS = {{
    {"chart", "Chart"},
    {"heatmap", "Heatmap"},
    {"analytics", "Analytics"},
}};

inline constexpr size_t SYMBOL_MAX = 24;
inline constexpr size_t TF_MAX = 12;
inline constexpr size_t FOLDER_PATH_MAX = 1024;  // characters
inline constexpr int SUFFIX_MAX = 999;            // names tried for one picture
inline constexpr std::string_view WRITE_CHECK_PREFIX = ".qzv-write-check-";

inline constexpr std::string_view TXT_TYPE_A_FOLDER = "type a folder - or use Reset to Desktop";
inline constexpr std::string_view TXT_PATH_TOO_LONG = "the path is too long";
inline constexpr std::string_view TXT_NOT_USABLE = "not a usable path";
inline constexpr std::string_view TXT_NETWORK_PATH =
    "network paths (\\\\server\\share) are not accepted - use a local folder or a mapped drive letter";
inline constexpr std::string_view TXT_NOT_ABSOLUTE =
    "the folder must be an absolute path like C:\\Users\\you\\Pictures";
inline constexpr std::string_view TXT_MISSING = "the folder does not exist: %s";
inline constexpr std::string_view TXT_IS_FILE = "that is a file, not a folder: %s";
inline constexpr std::string_view TXT_CANNOT_WRITE = "the station cannot write into %s: %s";
inline constexpr std::string_view TXT_CONFIG_UNUSABLE =
    "the screenshot folder in config.json is not usable: %s - pick another one in Setup > Screenshots "
    "or reset it to the Desktop";
inline constexpr std::string_view TXT_DESKTOP_MISSING = "the Desktop folder %s does not exist";
inline constexpr std::string_view TXT_FOLDER_GONE =
    "the screenshot folder %s does not exist any more - pick another one in Setup > Screenshots or "
    "reset it to the Desktop";
inline constexpr std::string_view TXT_NOT_PNG = "the picture is not a complete PNG";
inline constexpr std::string_view TXT_WRITE_FAILED = "the picture could not be written to %s: %s";
inline constexpr std::string_view TXT_ALL_TAKEN = "%s already holds %d screenshots named %s - nothing was overwritten";

// The desktop of the user: Desktop below the user's home folder (USERPROFILE,
// else HOME), whether it exists or not.
fs::path desktop_dir();

struct FolderCheck {
  bool ok = false;
  fs::path folder;    // normalised, when ok
  std::string error;  // the reason, when !ok
};
// The shape of a folder value, without touching the disk: a text, after trimming
// blanks and surrounding double quotes; at most FOLDER_PATH_MAX characters; no
// control characters; no network path; absolute after normalising.
FolderCheck shape(const json& value);
// shape, then: exists, is a folder, and a probe file can be created in it.
FolderCheck check_folder(const json& value);

struct Target {
  fs::path folder;
  bool desktop = false;
};
// screenshot_dir trimmed when it is not empty, else the desktop.
Target target(const config::Settings& settings);
// {"ok": true, "dir", "desktop", "desktopDir", "usable", "problem"}
json status(const config::Settings& settings);

// Signature, header chunk head, at least PNG_MIN_BYTES and the end chunk last.
bool is_png(std::string_view bytes);

// The file name word of a kind (exact, lower case), nullopt for an unknown kind.
std::optional<std::string_view> kind_word(std::string_view kind);
// Only ASCII letters, digits and hyphens, at most max characters.
std::string clean_label(std::string_view label, size_t max);
// QZV_<Word>[_<market>][_<timeframe>]_<%Y-%m-%d_%H-%M-%S>.png. Throws
// std::invalid_argument("unknown screenshot kind") for an unknown kind.
std::string file_name(std::string_view kind, std::string_view market, std::string_view timeframe,
                      const std::tm& local);

struct SaveResult {
  bool ok = false;
  fs::path path;       // the file written
  bool desktop = false;  // save_for: whether the folder is the desktop
  std::string error;   // the sentence, when !ok
  std::string reason;  // "not_png", "kind" or "folder"
};
// Writes the picture under a new name in the folder (the name, then "-2" up to
// "-999" before ".png", each created exclusively); when is the time of the
// picture (now when empty), named in local time. Never throws.
SaveResult save(std::string_view bytes, std::string_view kind, std::string_view market,
                std::string_view timeframe, const fs::path& folder,
                std::optional<std::time_t> when = std::nullopt);
// save into target(settings); a configured folder that fails the shape check
// fails with TXT_CONFIG_UNUSABLE. Never throws.
SaveResult save_for(const config::Settings& settings, std::string_view bytes, std::string_view kind,
                    std::string_view market, std::string_view timeframe);

}  // namespace qzv::screenshots
