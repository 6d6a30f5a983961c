#pragma once
// Where the server's window requests take effect: each entry of a batch opens
// or brings forward its window, sizes the main window, or ends the shell. The
// dashboard window gets the close guard that holds its close back until the
// station agrees.
#include <functional>
#include <optional>
#include <vector>

#include "shell_runtime.hpp"
#include "station_windows.hpp"
#include "window_poll.hpp"

namespace qzv::shell {

struct ShellContext {
  WindowHost& host;
  const ShellConfig& config;
  Runtime& runtime;
  // Whether the server process the shell started still runs; nullopt (or no
  // function) when the shell holds no server process of its own.
  std::function<std::optional<bool>()> server_alive = {};
};

// Runs on the main thread; never fails. Errors of single entries are dropped.
void handle_window_requests(ShellContext& ctx, const std::vector<WindowRequest>& batch);

// The close guard of the dashboard window: refuses the close, focuses the
// window and posts "close-requested" in the background. While the server
// process the shell started lives, the post waits for its answer however busy
// the server is (a refused connection is tried again); once that process has
// ended, or without a process of its own when no answer comes within
// POST_TIMEOUT, the server is gone and the window is destroyed on the main
// thread, bypassing the guard.
void install_close_guard(ShellContext& ctx);

}  // namespace qzv::shell
