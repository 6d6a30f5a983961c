/*
 * Deletes leftover update folders in a single pass over one directory. An entry must pass a name
 * test, a type test and an age test, in that order, before it is removed. File system errors
 * arrive as error codes, so one bad entry does not stop the pass.
 */
#include "stale_dirs.hpp"

#include <string>

#include "shell_config.hpp"
#include "updater.hpp"

namespace qzv::shell {

bool is_updater_dir_name(std::string_view name) {
  const std::string prefix = std::string(PRODUCT_NAME) + "-";
  if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  // The search starts behind the prefix, so the prefix's dash cannot double as the mark's first
  // one.
  return name.substr(prefix.size()).find(UPDATER_DIR_MARK) != std::string_view::npos;
}

void cleanup_stale_update_dirs(const fs::path& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    if (!is_updater_dir_name(entry.path().filename().string())) continue;
    std::error_code e;
    // The entry itself, not what a link points to: a link to a folder stays,
    // and so does its target.
    if (!entry.is_directory(e) || e || entry.is_symlink(e) || e) continue;
    fs::file_time_type written = entry.last_write_time(e);
    // A write time in the future counts as fresh, not as stale.
    if (e || written > now || now - written < STALE_UPDATE_AGE) continue;
    fs::remove_all(entry.path(), e);
  }
}

void cleanup_stale_update_dirs() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  cleanup_stale_update_dirs(tmp, fs::file_time_type::clock::now());
}

}  // namespace qzv::shell
