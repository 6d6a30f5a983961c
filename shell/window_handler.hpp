#pragma once
// Where the server's window requests take effect: each entry of a batch opens
// or brings forward its window, sizes the main window, or ends the shell. The
// dashboard window gets the close guard that holds its close back until the
// station agrees.
#include <vector>

#include "shell_runtime.hpp"
#include "station_windows.hpp"
#include "window_poll.hpp"

namespace qzv::shell {

struct ShellContext {
  WindowHost& host;
  const ShellConfig& config;
  Runtime& runtime;
};

// Runs on the main thread; never fails. Errors of single entries are dropped.
void handle_window_requests(ShellContext& ctx, const std::vector<WindowRequest>& batch);

// The close guard of the dashboard window: refuses the close, focuses the
// window and posts "close-requested" in the background. When that post gets no
// answer at all (the server is gone), the window is destroyed on the main
// thread, bypassing the guard.
void install_close_guard(ShellContext& ctx);

}  // namespace qzv::shell
