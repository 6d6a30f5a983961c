#pragma once
// File access the station's services share: whole-file reads and the one
// atomic-replace path for files the station rewrites (write a side file, flush it,
// rename it over the old one; a failure leaves the old file and removes the side).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Removes a file; a missing file is no error. false (and the reason in *error)
// when it could not be removed.
bool remove_file(const fs::path& path, std::string* error = nullptr);

// Fault seam for tests: when set, called before each write step ("open", "write",
// "sync", "rename") and before a removal ("remove"); answering false makes that
// step fail.
using FaultHook = std::function<bool(std::string_view step, const fs::path& path)>;
void set_fault_hook(FaultHook hook);

// The process id, for side-file names that two processes never share.
long process_id();

}  // namespace qzv::fsutil
