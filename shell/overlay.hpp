#pragma once
// The update's progress in every window: the shell evaluates one stored script
// with the current state in each page, which draws (or removes) a small box at
// the bottom centre. The script is the page's side; show_update is the shell's.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "progress_throttle.hpp"
#include "window_host.hpp"

namespace qzv::shell {

using json = nlohmann::ordered_json;

// One function expression of one argument (the state). Block comments only:
// the call is appended directly behind its last line.
extern const char* const UPDATE_OVERLAY_SCRIPT;

// The states of one update (UpdateProgress), written compactly. pct is null in
// "download" without a size and absent in "verify" and "error"; "gone" carries
// no version.
json download_state(const std::string& version, const DownloadProgress& progress);
json verify_state(const std::string& version);
json install_state(const std::string& version);
json error_state(const std::string& version);
json gone_state();

// "(" + the script without trailing white space and semicolons + ")(" + the
// state as compact JSON + ");".
std::string compose_update_call(const json& state);

// Hands the evaluation of the call to the main thread, where it runs once in
// every open window; a window whose evaluation fails is skipped. Any thread;
// the caller never touches a window itself.
void show_update(WindowHost& host, const json& state);

}  // namespace qzv::shell
