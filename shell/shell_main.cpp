/*
 * Carries the shell from start-up to exit on the calling thread, with polling, updating and folder
 * cleanup in the background. The server wait comes before the first window. After the main loop
 * the child is stopped first, then the background work.
 */
#include "shell_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shell_runtime.hpp"
#include "stale_dirs.hpp"
#include "station_windows.hpp"
#include "update_task.hpp"
#include "window_handler.hpp"
#include "window_poll.hpp"

namespace qzv::shell {

void prepare_environment() { setenv(BROWSER_ARGS_VAR, BROWSER_ARGS, 1); }

int run_shell(WindowHost& host, const ShellConfig& config, ServerChild& child,
              const std::function<void(const std::optional<ChildEnd>&)>& on_child_end) {
  // The poll, the update task and the shell-event posts.
  Runtime runtime(4);
  ShellContext ctx{host, config, runtime, [&child] { return child.alive(); }};
  Station station{host, config};
  host.set_command_handler(
      [&station](const std::string& name, const json& args) { return run_command(station, name, args); });

  ensure_server(config, child);

  WindowSpec main_window{MAIN_LABEL,        config.base_address(), std::string(MAIN_WINDOW.title),
                         MAIN_WINDOW.width, MAIN_WINDOW.height,    MAIN_WINDOW.min_width,
                         MAIN_WINDOW.min_height};
  // Stays 1 when the main window fails. The shutdown below still runs, so a server started above
  // is stopped then too.
  int code = 1;
  std::thread cleanup;
  if (std::optional<std::string> err = make_window(station, main_window)) {
    std::fprintf(stderr, "qzv shell failed to set up: %s\n", err->c_str());
  } else {
    runtime.spawn([&] {
      poll_window_requests(config, runtime, [&](std::vector<WindowRequest> batch) {
        host.post([&ctx, batch = std::move(batch)] { handle_window_requests(ctx, batch); });
      });
    });
    // Captured by copy below, because this local is gone before runtime.stop() ends the task.
    UpdateEnv update{host, config, child, runtime, {}, {}};
    runtime.spawn([update] { run_update(update); });
    // This thread is not part of the runtime and needs its own join, since destroying a joinable
    // std::thread terminates the process.
    cleanup = std::thread([] { cleanup_stale_update_dirs(); });
    code = host.run();
  }
  // The exit event: the child gets its shutdown, then the background work ends.
  std::optional<ChildEnd> end = child.stop(config.stop_grace);
  if (on_child_end) on_child_end(end);
  runtime.stop();
  if (cleanup.joinable()) cleanup.join();
  return code;
}

}  // namespace qzv::shell
