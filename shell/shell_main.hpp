#pragma once
// Start-up and the life of the shell: make sure a local server answers, open
// the main window on the server's root page, start the window-request poll, run
// the main loop, and stop the server child when the loop ends.
#include <functional>
#include <optional>

#include "server_child.hpp"
#include "shell_config.hpp"
#include "window_host.hpp"

namespace qzv::shell {

// Sets the web views' browser switches in the process environment. The first
// statement of main: before GTK and before any thread.
void prepare_environment();

// The start-up hook and the main loop. Blocks in ensure_server (no window
// exists yet), creates the main window (its failure ends the shell with 1 and
// a message on stderr), polls, runs the loop, and on its end stops the child
// (on_child_end gets how it ended). The process's exit code.
int run_shell(WindowHost& host, const ShellConfig& config, ServerChild& child,
              const std::function<void(const std::optional<ChildEnd>&)>& on_child_end = {});

}  // namespace qzv::shell
