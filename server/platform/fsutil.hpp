#pragma once
// File access the station's services share: whole-file reads and the one
// atomic-replace path for files the station rewrites (write a side file, flush it,
// rename it over the old one; a failure leaves the old file and removes the side).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qzv::fsutil {

namespace fs = std::filesystem;

struct IoResult {
  bool ok = true;
  std::string error;  // an English sentence when !ok
};

// Reads at most max_bytes of a file. Answers nullopt (and the reason in *error)
// when the file is missing or cannot be read.
std::optional<std::string> read_file(const fs::path& path, std::string* error = nullptr,
                                     size_t max_bytes = static_cast<size_t>(-1));

// Writes bytes to `side` (created in the target's folder by the caller's naming
// rule), flushes it to disk and renames it over `target`. The target's folder is
// created when missing. On failure the side file is removed and the old target stays.
IoResult replace_file(const fs::path& target, std::string_view bytes, const fs::path& side);

// The same without the sync and without the fault hook, for files a power loss
// may cost but that are never seen half-written (the side file is renamed only
// when complete). The target's folder must exist. Texts: "cannot open|write|close
// <side>: <reason>", "cannot rename <side> to <target>: <reason>".
IoResult replace_file_unsynced(const fs::path& target, std::string_view bytes, const fs::path& side);

// Removes a file; a missing file is no error. false (and the reason in *error)
// when it could not be removed.
bool remove_file(const fs::path& path, std::string* error = nullptr);

// Removes a file or a folder with all it holds, without following links (a link
// goes, what it names stays); a missing path is no error. Answers how many
// entries went and stops at the first that cannot go (ec set). The station's own
// walk, because the MinGW build's std::filesystem::remove_all can crash when an
// entry cannot be removed (on Windows, a file another program holds open).
std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec);

// Fault seam for tests: when set, called before each write step ("open", "write",
// "sync", "rename") and before a removal ("remove"); answering false makes that
// step fail.
using FaultHook = std::function<bool(std::string_view step, const fs::path& path)>;
void set_fault_hook(FaultHook hook);

// The process id, for side-file names that two processes never share.
long process_id();

// ---------------------------------------------------------------------------
// File operations that report the system's own error numbers (errno values, and
// on Windows the system's error code beside them), for callers that tell a
// refused access or a file held by another program from other failures.

struct OsError {
  int err = 0;       // errno value
  int win_code = 0;  // Windows error code, 0 for none
  fs::path path;     // the file the failing step concerned
};

// A failure a test makes a step fail with.
struct StepFault {
  int err = 0;
  int win_code = 0;
};
// Asked before the steps "open" (of the part), each "write" (to the part) and
// "replace" (of the target); a fault makes that step fail with it.
using StepHook = std::function<std::optional<StepFault>(std::string_view step, const fs::path& path)>;

// Copies the regular file `source` with its access and modification times to
// `part` (a stale part is removed first; neither the source nor the part is
// followed if it is a link), flushes it to disk and renames it over `target` in
// one step. On failure the part is removed. nullopt: copied.
std::optional<OsError> copy_through_part(const fs::path& source, const fs::path& part, const fs::path& target,
                                         const StepHook& before = {});

// Creates a new empty file that only this account may read and write; fails
// (EEXIST) when anything, a link included, is in its place. 0 or the errno value.
int create_new_file(const fs::path& path);

// Creates a folder that only this account may enter (on Windows the access list
// it inherits applies); fails (EEXIST) when anything is in its place. 0 or the
// errno value.
int create_private_dir(const fs::path& path);

// Opens a new file for writing bytes, which must not exist yet (fopen's "wbx",
// which the older Windows C runtime lacks). nullptr with errno set (EEXIST when
// anything is in its place) on failure.
std::FILE* open_new_stream(const fs::path& path);

// Deletes a file (a link is removed, never followed). 0 or the errno value
// (ENOENT when there was none).
int unlink_file(const fs::path& path);

}  // namespace qzv::fsutil
