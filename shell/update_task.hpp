#pragma once
// The update task: once per start, in a task of the shell's runtime, it reads
// the channel, asks the hub, downloads the package while every window shows
// the progress, checks it, stops the server child, runs the installer and
// restarts the shell. Whatever fails ends the task: silently before a download
// began, else with the failure line for 8 s. The station keeps running; the
// task never asks the local server anything.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "server_child.hpp"
#include "shell_config.hpp"
#include "shell_runtime.hpp"
#include "updater.hpp"
#include "window_host.hpp"

namespace qzv::shell {

inline constexpr std::chrono::milliseconds ERROR_SHOWN_FOR{8000};
inline constexpr std::chrono::milliseconds INSTALL_DELAY{600};
inline constexpr std::chrono::milliseconds HEARTBEAT_EVERY{100};

struct UpdateEnv {
  WindowHost& host;
  const ShellConfig& config;
  ServerChild& child;
  Runtime& runtime;
  // Where the temporary folders go (the system's temporary folder when empty).
  fs::path temp_root;
  // The restart after a good install: true when the shell was started anew.
  // Empty: the shell's own restart (exec of itself), which returns only on
  // failure.
  std::function<bool()> restart;
};

// The updater of this build for the channel: the endpoints of the configured
// hubs, the build's key, the running version and the download bounds (the
// read and total time-outs run on the update's clock, scaled in the test build).
UpdaterConfig updater_config(const ShellConfig& config, const std::string& channel, const fs::path& temp_root);

// The update task (run_update of the start-up).
void run_update(const UpdateEnv& env);

}  // namespace qzv::shell
