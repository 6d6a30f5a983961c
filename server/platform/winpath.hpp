#pragma once
// Path texts as Windows writes them: drive letters, backslashes, network paths.
// The trader names folders by pasting them from Explorer, so the rules about what
// such a text means live here, as rules over strings, and the callers decide what
// to touch only after these rules have spoken. In particular a network path is
// recognised from the text alone: even asking whether such a folder exists makes
// Windows sign in to the remote machine.
//
// Both separators are accepted everywhere. On a host that is not Windows a
// drive-letter path names nothing on this machine (host_path answers nullopt),
// while POSIX absolute paths are the host's own.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzv::winpath {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool HOST_IS_WINDOWS = true;
#else
inline constexpr bool HOST_IS_WINDOWS = false;
#endif

// Trim blanks, strip double quotes at both ends (Explorer's "copy as path" adds
// them), trim again.
std::string clean(std::string_view text);

// Starts with two separators of either kind (\\server\share, //server, /\server).
bool is_network(std::string_view text);

// "C:\..." or "C:/..." (a drive with its root).
bool is_drive_absolute(std::string_view text);
// Absolute by Windows rules (drive with root, or a network path), or on a POSIX
// host a text that starts with "/".
bool is_absolute(std::string_view text);

// The parts between separators, without empty ones and without the drive ("C:").
std::vector<std::string> parts(std::string_view text);

// Whether the last parts equal `tail`, compared case-insensitively.
bool ends_with_parts(std::string_view text, const std::vector<std::string>& tail);

// A leading home marker: "~" alone or followed by a separator becomes `home`.
// "~name" (another user's home) cannot be read here: nullopt. A text without the
// marker is returned unchanged.
std::optional<std::string> expand_home(std::string_view text, const std::string& home);

// %NAME% references replaced by the environment variable's value; unknown names
// stay as written (as Windows does). `lookup` answers nullopt for an unset name.
template <class Lookup>
std::string expand_vars(std::string_view text, Lookup&& lookup);

// Collapses "." and ".." by text, keeping the drive or root. For paths that
// cannot be asked of this host's file system.
std::string lexical_normal(std::string_view text);

// Case-insensitive key of a path text for removing duplicates (Unicode lower case).
std::string lower(std::string_view text);
// The key under which two texts name the same folder: lower case, and on a
// Windows host with one separator, since Windows takes '/' for '\'.
std::string path_key(std::string_view text);

// text + separator + part, with the separator the text already uses (a backslash
// for drive and network forms, the host's own otherwise).
std::string join(std::string_view base, std::string_view part);

// The file-system path that a text names on this host, or nullopt when it cannot
// name anything here (a drive path on a POSIX host, a text with a NUL).
std::optional<fs::path> host_path(std::string_view text);

// ---------------------------------------------------------------------------

template <class Lookup>
std::string expand_vars(std::string_view text, Lookup&& lookup) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      size_t end = text.find('%', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        std::string name(text.substr(i + 1, end - i - 1));
        std::optional<std::string> value = lookup(name);
        if (value) {
          out += *value;
          i = end + 1;
          continue;
        }
        // Unknown: kept as written.
        out.append(text.substr(i, end - i + 1));
        i = end + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace qzv::winpath
