#include "window_handler.hpp"

namespace qzv::shell {

namespace {

std::optional<bool> server_alive(const ShellContext& c) { return c.server_alive ? c.server_alive() : std::nullopt; }

// Posts the close request; false when the server is gone and the window should close.
bool server_answers(ShellContext& c) {
  if (!server_alive(c)) return post_shell_event(c.config) == PostResult::answered;
  // A busy server loses no close prompt: its answer is waited for while it lives.
  const auto waiting = [&c] { return server_alive(c) == true && !c.runtime.stopping(); };
  while (waiting()) {
    if (post_shell_event(c.config, waiting) == PostResult::answered) return true;
    if (!c.runtime.pause(POST_RETRY)) return true;  // the shell is ending anyway
  }
  return c.runtime.stopping();
}

}  // namespace

void install_close_guard(ShellContext& ctx) {
  ShellContext* c = &ctx;  // the context lives as long as the main loop
  ctx.host.set_close_guard(DASHBOARD_LABEL, [c] {
    c->host.focus(DASHBOARD_LABEL);
    c->runtime.spawn([c] {
      if (!server_answers(*c)) c->host.post([c] { c->host.destroy(DASHBOARD_LABEL); });
    });
    return true;
  });
}

void handle_window_requests(ShellContext& ctx, const std::vector<WindowRequest>& batch) {
  Station st{ctx.host, ctx.config};
  for (const WindowRequest& r : batch) {
    const std::string& k = r.kind;
    if (k == "market") {
      (void)open_market_window(st, r.symbol);
    } else if (k == "dom") {
      (void)open_dom_window(st, r.symbol);
    } else if (k == "ladder" || k == "analytics" || k == "journal" || k == "builder" || k == "builderguide") {
      (void)open_or_focus(st, k, r.symbol);
    } else if (k == "dashboard") {
      const bool existed = ctx.host.has(DASHBOARD_LABEL);
      if (!open_or_focus(st, k, r.symbol) && !existed && ctx.host.has(DASHBOARD_LABEL)) install_close_guard(ctx);
    } else if (k == "login") {
      resize_main_window(st, true);
    } else if (k == "maximize") {
      resize_main_window(st, false);
    } else if (k == "quit") {
      ctx.host.exit(0);  // takes effect after this batch
    }
  }
}

}  // namespace qzv::shell
