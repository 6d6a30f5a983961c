#pragma once
// What the bridge add-on installers share: where they look (Context), the check
// of a folder the user names, the content digest, the folder memory in the
// registry, the copy through a ".part" file, the marker of the automatic install
// and the result records. Every operation here answers; none throws.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/fsutil.hpp"
#include "platform/json_out.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::install_common {

namespace fs = std::filesystem;

// The station's key under HKEY_CURRENT_USER; the remembered folders are values here.
inline constexpr const char* STATION_KEY = "Software\\MorvaneTradingStation";

inline constexpr std::string_view TXT_NETWORK = "network paths are not allowed";
inline constexpr std::string_view TXT_NOT_USABLE = "not a usable path";
inline constexpr std::string_view TXT_NOT_ABSOLUTE = "the path must be absolute";
inline constexpr std::string_view TXT_LINK = "the folder is a link - name the real folder";

// Where the installers look. Context::current() describes this process; tests
// build one over temporary folders.
struct Context {
  bool shipped = false;          // the installed station (else a development run)
  fs::path exe_dir;              // the server executable's folder
  fs::path project_root;         // the station's root folder on a development run
  std::string home;              // the user's home folder
  // Environment variables (APPDATA, OneDrive..., QZV_BOOKMAP_DIR); env::get when empty.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  // The registry; env::registry() when null.
  env::Registry* registry = nullptr;
  // Program folders whose presence means that the platform is installed.
  std::vector<std::string> atas_program_dirs = {"C:\\Program Files (x86)\\ATAS Platform",
                                                "C:\\Program Files\\ATAS Platform"};
  std::vector<std::string> bookmap_program_dirs = {"C:\\Program Files\\Bookmap",
                                                   "C:\\Program Files (x86)\\Bookmap"};
  std::string bookmap_default_python = "C:\\Bookmap\\Python";
  // Wall clock in epoch seconds for the marker files; the system clock when empty.
  std::function<int64_t()> now_s;

  // This process: is_shipped_build, the executable's folder, `root` as the
  // development root, the home folder, the real environment and registry.
  static Context current(const fs::path& root);

  std::optional<std::string> env(const std::string& name) const;
  env::Registry& reg() const;
  int64_t now_seconds() const;
};

// ---------------------------------------------------------------------------
// Folder texts

// The target check shared by every installer, in this order: clean the text
// (empty is acceptable and means "no folder named"); a network path is refused
// before anything touches it; home expansion; absolute; resolved (links and ".."
// followed; the folder need not exist) and again no network path; the platform's
// tail rule over the resolved text (its refusal sentence); the named path must not
// itself be a link. `path` is the cleaned, home-expanded text when `error` is empty.
struct TargetCheck {
  std::string error;
  std::string path;
};
using TailRule = std::function<bool(const std::string& resolved)>;
TargetCheck check_target(std::string_view text, const Context& ctx, const TailRule& tail,
                         std::string_view tail_refusal);

// Candidate folders in order, duplicates (by lower-cased text) dropped, the first kept.
class CandidateList {
 public:
  void add(const std::string& path);
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::set<std::string> seen_;
};

// Whether a folder text names an existing folder / file on this host.
bool is_dir(std::string_view path);
bool is_file(std::string_view path);
// The first candidate that exists as a folder, "" when none.
std::string first_existing(const std::vector<std::string>& candidates);
// The file-system path of a text (an empty path when the text names nothing here).
fs::path host(std::string_view path);

// The remembered folder (a string value under STATION_KEY), "" when unset or unreadable.
std::string read_remembered(const Context& ctx, const std::string& value);
// Writes it; failures are ignored.
void remember(const Context& ctx, const std::string& value, const std::string& folder);

// ---------------------------------------------------------------------------
// Files

// First 16 lower-case hex digits of the SHA-256 of the file's bytes, "" when unreadable.
std::string digest(const fs::path& file);
std::string digest_of_bytes(std::string_view bytes);

// The first of `dirs` holding `name` as a regular file that is not a link; "" when none.
std::string find_shipped(const std::vector<fs::path>& dirs, const std::string& name);
// The installed station's places for shipped files: the executable's folder, its
// parent and its grandparent.
std::vector<fs::path> packaged_dirs(const Context& ctx);

// A failed file operation as the station reports it: "[Errno 13] Permission denied: 'C:\x'".
std::string os_error_text(int err, const fs::path& path);

// Copies `source` with its timestamps to `name`.part in `dir` (a stale part is
// removed first; neither the source nor the part is followed if it is a link),
// flushes it and renames it over `name` in one step. On failure the part is
// removed; `permission` tells a refused access (EACCES/EPERM), `win_code` carries
// the Windows error code when there is one (32 sharing, 33 lock violation).
struct CopyOutcome {
  bool ok = true;
  bool permission = false;
  int win_code = 0;
  std::string error;  // the system's text
};
CopyOutcome copy_via_part(const fs::path& source, const fs::path& dir, const std::string& name);

// Test seam: called before each step of copy_via_part ("open", "write", "replace"),
// before digest reads a file ("read")
// and before a write probe ("probe"); a fault makes that step fail with it.
// (err: the errno value; win_code: the Windows error code, 0 for none)
using CopyFault = fsutil::StepFault;
using CopyFaultHook = std::function<std::optional<CopyFault>(std::string_view step, const fs::path& path)>;
void set_copy_fault(CopyFaultHook hook);
std::optional<CopyFault> copy_fault(std::string_view step, const fs::path& path);

// Renames a file aside to the first free name of name.bak, name.bak1 .. name.bak49;
// answers the new file name, nullopt when no name is free or the rename fails.
std::optional<std::string> move_aside(const fs::path& file);

// Deletes a file (a link is removed, never followed); answers "" or the system's text.
std::string remove_file(const fs::path& file);

// ---------------------------------------------------------------------------
// Automatic install marker and result records

// `sha` of the marker file, "" when missing, unreadable or invalid.
std::string read_marker_sha(const fs::path& data_dir, const std::string& name);
// {"sha": .., "ok": .., "error": .., "at": ..} with ", " and ": ", no final line
// end; the data folder is created first. Failures are ignored.
void write_marker(const fs::path& data_dir, const std::string& name, const std::string& sha, bool ok,
                  const std::string& error, int64_t at_s);

// The answer of an install.
struct InstallResult {
  bool ok = false;
  std::string target;
  std::string message;
  std::string error;
  std::vector<std::string> removed;
  bool report_removed = false;          // NinjaTrader and MetaTrader 5 list them
  std::optional<std::string> version;   // NinjaTrader: the shipped DLL's file version
  json to_json() const;
  static InstallResult failure(std::string error);
};

// The answer of an automatic install: `done` only when it installed, the status
// verdict, and one of reason / target / error.
struct AutoInstallResult {
  bool done = false;
  std::string state;
  std::string reason;
  std::string target;
  std::string error;
  json to_json() const;
};

inline constexpr std::string_view REASON_NOTHING = "nothing to do";
inline constexpr std::string_view REASON_OFFERED = "already offered this version";

// The automatic install, once per shipped version: with the state of `status`
// "missing" or "outdated" and a shipped digest, and a marker whose `sha` is not
// that digest, it runs `install` without a named folder and writes the marker.
struct AutoSpec {
  std::string marker;       // file name in the data folder
  std::string logger;       // logger name
  std::string success_log;  // with "{}" for the target
  std::string failure_log;  // with "{}" for the error
};
AutoInstallResult run_auto_install(const fs::path& data_dir, const std::string& state,
                                   const std::string& shipped_digest,
                                   const std::function<InstallResult()>& install, const AutoSpec& spec,
                                   const Context& ctx);

// ---------------------------------------------------------------------------
// Steps of an install

// A folder text (a remembered or configured one) added to the candidates when it
// passes the target check; a refused or empty text is ignored, so a wrong choice
// made once cannot become permanent.
void add_checked(CandidateList& list, std::string_view text, const Context& ctx, const TailRule& tail,
                 std::string_view tail_refusal);

// The folder an install writes to: the named one after the target check, else
// the discovered one (`no_target` when there is none); a network path is refused
// in both cases. `error` is the sentence of the refusal.
TargetCheck install_target(std::string_view named, const Context& ctx, const TailRule& tail,
                           std::string_view tail_refusal, const std::function<std::string()>& discover,
                           std::string_view no_target);

// Creates a missing target folder with its parents: "" or "cannot create <target>: <why>".
std::string create_target(const std::string& target);

// One clean-up step before the copy: `entry` names what went ("" when nothing
// was there), `error` is the sentence of a failure.
struct CleanStep {
  std::string entry;
  std::string error;
};
// Deletes a leftover file: "" or "could not remove the stale <file>: <why>".
std::string remove_stale(const std::string& file);
// A leftover "<name>.part" in the target folder, removed; its entry is "<name>.part".
CleanStep remove_stale_part(const std::string& target, std::string_view name);
// A source file beside the add-on may be someone's working copy: renamed aside,
// not deleted. Its entry is "<source_name> -> <new name>"; `not_renamed` when it stays.
CleanStep move_source_aside(const std::string& file, std::string_view source_name, std::string_view not_renamed);

// The failure sentence of a copy: `held` for a refused access, else
// "copy failed: <why>"; "" when it succeeded.
std::string copy_error(const CopyOutcome& copied, std::string_view held);

// A success in `target` with `message`; what the clean-up took away is listed in
// the result and appended to the message as " (removed: a, b)".
InstallResult installed_with_removed(const std::string& target, std::string message,
                                     const std::vector<std::string>& removed);

// An install's body with the exceptions of the libraries below it turned into
// "copy failed: <why>".
InstallResult guarded(const std::function<InstallResult()>& body);

// ---------------------------------------------------------------------------
// Status

// The add-on in the target folder against the shipped one.
struct InstalledCopy {
  std::string path;       // "" without a target
  bool installed = false;
  std::string have;       // digest of the installed file, "" when missing or unreadable
  std::string want;       // digest of the shipped file
  bool same = false;
};
InstalledCopy compare_installed(const std::string& target, std::string_view name, const std::string& source);

// The verdict of a status up to an up-to-date copy, which each platform words itself.
struct StateTexts {
  std::string_view no_target_state;  // "no-<platform>"
  std::string_view no_source;
  std::string_view no_target;
  std::string_view conflict;         // a source file beside the add-on ("" when it cannot happen)
  std::string_view missing;
  std::string_view unreadable;
  std::string_view older;
};
struct Verdict {
  std::string state;
  std::string message;
};
// nullopt when the installed copy is the shipped one. `conflict` is asked only
// with a source and a target.
std::optional<Verdict> verdict(const std::string& source, const std::string& target, const InstalledCopy& copy,
                               const StateTexts& texts, const std::function<bool()>& conflict = nullptr);

// The automatic install over a status document: its "state", and the digest of its "source".
AutoInstallResult auto_install_from_status(const json& status, const fs::path& data_dir,
                                           const std::function<InstallResult()>& install, const AutoSpec& spec,
                                           const Context& ctx);

// "a, b" joined.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);
// "%s" in a sentence replaced in order by the arguments.
using pyfmt::fill;

}  // namespace qzv::install_common
