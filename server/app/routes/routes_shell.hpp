#pragma once
// Window requests and the desktop shell's routes.
//
// The pages cannot reach the shell, so every wish for a native window goes
// through the server: a page posts the kind and symbol of the window it wants,
// the server queues it, and the shell's poll (every 400 ms) drains the queue and
// opens or focuses the window. The same state keeps the windows that are open
// (from their heartbeats), the shell's one event (a held-back close of the
// dashboard window) and the analytics windows' beats; the always-on-top pins and
// the saved window session live in the station store.
//
// ShellState lives on the event loop and is touched only there (no lock).
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_router.hpp"
#include "http/http_types.hpp"
#include "core/store.hpp"
#include "core/winpin.hpp"
#include "platform/json_out.hpp"

namespace qzv::app {

// One wish for a native window, as queued for the shell.
struct WindowRequest {
  std::string kind;
  std::string symbol;
  bool operator==(const WindowRequest&) const = default;
};

// An event the shell reports ("close-requested", "close-cancelled").
struct ShellEvent {
  std::string kind;
};

// One open window, known from its heartbeats (epoch ms of the first and the last).
struct WindowRow {
  std::string kind;
  std::string symbol;
  int64_t opened = 0;
  int64_t ts = 0;
  json to_json() const;
};

inline constexpr size_t WINDOW_QUEUE_MAX = 16;
// The shell counts as alive while its last poll is younger than this.
inline constexpr int64_t SHELL_ALIVE_MS = 3000;
// An open window counts while its last heartbeat is at most this old.
inline constexpr int64_t WINDOW_BEAT_MS = 15000;
// Stored pin keys, oldest first.
inline constexpr size_t PIN_MAX = 32;
// Symbols keep at most this many letters and digits.
inline constexpr size_t SYMBOL_MAX = 12;

// What a page may request.
inline constexpr std::array<std::string_view, 9> WINDOW_KINDS = {
    "market", "dom", "ladder", "dashboard", "journal", "analytics", "builder", "builderguide", "quit"};
// Kinds that a shell must announce in its poll before they are queued.
inline constexpr std::array<std::string_view, 3> SHELL_OPTIONAL_KINDS = {"analytics", "builder",
                                                                         "builderguide"};
// Main-window size requests.
inline constexpr std::array<std::string_view, 2> SIZE_KINDS = {"login", "maximize"};
// Kinds whose pages send heartbeats.
inline constexpr std::array<std::string_view, 8> WINDOW_HERE_KINDS = {
    "main", "market", "dom", "ladder", "dashboard", "analytics", "builder", "builderguide"};
// Kinds that need a symbol to be opened.
inline constexpr std::array<std::string_view, 4> SYMBOL_KINDS = {"market", "dom", "ladder", "analytics"};

inline constexpr std::string_view PINNED_KEY = "qzv.pinned";
inline constexpr std::string_view SESSION_KEY = "qzv.session";

// The symbol rule: only the characters that are letters or digits in the Unicode
// sense, the first 12 of them, case kept.
std::string clean_symbol(std::string_view text);
// "main:" for the main window, else kind, ":" and the symbol in upper case.
std::string pin_key(std::string_view kind, std::string_view symbol);
// The stored pin list as read back: only the text items, each once (first
// occurrence), in stored order; anything but an array is the empty list.
std::vector<std::string> read_pins(const json& stored);

class ShellState {
 public:
  // The request queue: adding to a full queue drops its oldest entry.
  void push(WindowRequest request);
  // Every queued request, oldest first; the queue is then empty.
  std::vector<WindowRequest> drain();
  size_t queued() const { return queue_.size(); }

  // The shell's poll: when it came and the optional kinds it can build.
  void note_poll(int64_t now_ms, std::set<std::string> kinds);
  bool shell_alive(int64_t now_ms) const;
  bool announced(std::string_view kind) const { return kinds_.count(std::string(kind)) > 0; }

  // A heartbeat of the window kind:symbol: a new row, or a later `ts` for a known
  // one (the caller prunes afterwards).
  void beat(const std::string& kind, const std::string& symbol, int64_t now_ms);
  // Drops the rows whose last heartbeat is older than WINDOW_BEAT_MS.
  void prune(int64_t now_ms);
  // Every row after pruning, the dashboard included.
  size_t window_count(int64_t now_ms);
  // The rows after pruning, without the dashboard window, oldest first (ties in
  // the order the windows first beat).
  std::vector<WindowRow> open_windows(int64_t now_ms);

  // The shell is holding back a close of the dashboard window.
  bool closing() const { return closing_; }
  void set_closing(bool on) { closing_ = on; }

  // Heartbeats of analytics windows by (account key, instrument root).
  void note_analytics_beat(const std::string& account_key, const std::string& root, int64_t now_ms);
  std::optional<int64_t> analytics_beat(const std::string& account_key, const std::string& root) const;
  const std::map<std::pair<std::string, std::string>, int64_t>& analytics_beats() const {
    return analytics_beats_;
  }

 private:
  std::deque<WindowRequest> queue_;
  std::optional<int64_t> shell_seen_ms_;
  std::set<std::string> kinds_;
  std::vector<WindowRow> rows_;  // first beat order
  bool closing_ = false;
  std::map<std::pair<std::string, std::string>, int64_t> analytics_beats_;
};

// Switches the pin of one window: (kind, symbol, on) -> (found, changed).
using PinFn = std::function<http::Task<winpin::PinResult>(std::string kind, std::string symbol, bool on)>;

struct ShellDeps {
  // Required: the state the dashboard and the analytics auto mode read as well.
  std::shared_ptr<ShellState> state;
  // Required: the station store (pin list and saved session).
  store::Store* store = nullptr;
  // Epoch ms of now; empty: the system clock.
  std::function<int64_t()> now_ms;
  // Required: the own-page check; throws http::HttpError to refuse a request.
  std::function<void(const http::Request&)> own_page;
  // The signed-in account the request speaks for (its name, the empty name on a
  // run without required sign-in), or nullopt for nobody. Empty: nobody.
  std::function<std::optional<std::string>(const http::Request&)> seated_account;
  // Empty: winpin::apply_async.
  PinFn pin;
};

// Registers, in this order: POST /api/qzv/open, POST /api/qzv/window-here,
// GET and POST /api/qzv/pin, GET /api/qzv/session/windows, POST
// /api/qzv/session/save, POST /api/qzv/session/forget, POST /api/qzv/shell-event,
// POST /api/qzv/window-size, GET /api/qzv/window-requests. Every one of them
// applies the own-page check first. std::invalid_argument when a required
// dependency is missing.
void register_shell_routes(http::Router& router, ShellDeps deps);

}  // namespace qzv::app
