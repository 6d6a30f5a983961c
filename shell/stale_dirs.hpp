#pragma once
// Temporary folders of earlier updates: the updater keeps its package in
// "<product>-<version>-updater-<random>" under the user's temporary folder,
// which stays behind when the shell ends inside the install. A one-off thread
// of each start removes those older than a day. A running download's folder is
// younger than that, so the two never meet.
#include <chrono>
#include <filesystem>
#include <string_view>

namespace qzv::shell {

namespace fs = std::filesystem;

inline constexpr std::chrono::hours STALE_UPDATE_AGE{24};

// At least 24 characters, "Morvane Trading Station-" first, and "-updater-"
// somewhere in the rest (either side may be empty).
bool is_updater_dir_name(std::string_view name);

// One pass over the folder: every entry with such a name that is a directory
// (not a symbolic link) and was last written at least 24 hours before now is
// deleted with its contents. Failures skip the entry; no report.
void cleanup_stale_update_dirs(const fs::path& folder, fs::file_time_type now);
// The pass over the system's temporary folder, now.
void cleanup_stale_update_dirs();

}  // namespace qzv::shell
