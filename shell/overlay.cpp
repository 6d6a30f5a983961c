/*
 * Builds the JSON states of an update, wraps one in a call of the overlay script and has the main
 * thread evaluate that call in the open windows.
 */
#include "overlay.hpp"

#include <memory>

namespace qzv::shell {

json download_state(const std::string& version, const DownloadProgress& p) {
  return json{{"phase", "download"},
              {"version", version},
              {"got", p.got},
              {"total", p.total ? json(*p.total) : json(nullptr)},
              {"pct", p.pct ? json(*p.pct) : json(nullptr)}};
}

json verify_state(const std::string& version) { return json{{"phase", "verify"}, {"version", version}}; }
json install_state(const std::string& version) {
  return json{{"phase", "install"}, {"version", version}, {"pct", 100}};
}
json error_state(const std::string& version) { return json{{"phase", "error"}, {"version", version}}; }
json gone_state() { return json{{"phase", "gone"}}; }

std::string compose_update_call(const json& state) {
  std::string script = UPDATE_OVERLAY_SCRIPT;
  // White space goes first to uncover the semicolons: "f;" plus a newline becomes "f". A semicolon
  // left inside the brackets would be a syntax error.
  while (!script.empty() && (script.back() == ' ' || script.back() == '\t' || script.back() == '\n' ||
                             script.back() == '\r' || script.back() == '\f' || script.back() == '\v'))
    script.pop_back();
  while (!script.empty() && script.back() == ';') script.pop_back();
  // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
  return "(" + script + ")(" + state.dump(-1, ' ', false, json::error_handler_t::replace) + ");";
}

void show_update(WindowHost& host, const json& state) {
  auto call = std::make_shared<const std::string>(compose_update_call(state));
  // The job shares the finished text, so state may go after the call, but host must outlive the
  // job's run.
  host.post([&host, call] {
    for (const std::string& label : host.labels()) host.eval(label, *call);  // a failure skips that window
  });
}

}  // namespace qzv::shell
