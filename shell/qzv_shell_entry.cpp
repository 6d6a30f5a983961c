// qzv-shell: the desktop program of the station.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtk_window_host.hpp"
#include "shell_main.hpp"

#ifdef QZV_SHELL_TESTING
#include "fake_window_host.hpp"
#include "testing/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
  qzv::shell::prepare_environment();  // before GTK and before any thread
  using namespace qzv::shell;
  ShellConfig config = build_config();
  // As started, before GTK takes its own switches out: the installer and the
  // restart get them.
  config.argv0 = argc > 0 ? argv[0] : "qzv-shell";
  for (int i = 1; i < argc; ++i) config.args.emplace_back(argv[i]);
  ServerChild child;
#ifdef QZV_SHELL_TESTING
  if (const char* h = std::getenv("QZV_SHELL_HOST"); h && std::string(h) == "fake") {
    const char* trace = std::getenv("QZV_SHELL_TRACE");
    FakeWindowHost host(trace && *trace ? fs::path(trace) : fs::path("/dev/null"));
    return run_shell(host, config, child, [&](const std::optional<ChildEnd>& end) { note_child_end(host, end); });
  }
#endif
  std::string error;
  std::unique_ptr<GtkWindowHost> host = GtkWindowHost::open(&argc, &argv, &error);
  if (!host) {
    std::fprintf(stderr, "qzv shell failed to build: %s\n", error.c_str());
    return 1;
  }
#ifdef QZV_SHELL_TESTING
  install_test_hooks(*host);
#endif
  return run_shell(*host, config, child);
}
