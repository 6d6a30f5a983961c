/*
 * Connects the pages of the app with the desktop shell that owns the windows. A page asks for a
 * window, the request waits in the queue of ShellState, and the shell fetches it with its next
 * poll, which also proves that the shell is running. Open windows send heartbeats; their rows give
 * the window count and the session that is saved to the store. Pins are kept in the store and
 * applied to the real windows through the pin function. ShellState takes no lock in the methods
 * here, so calls on it must not overlap.
 */
#include "app/routes/routes_shell.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utf8proc.h>

#include "core/user_key.hpp"

#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::app {

namespace {

using http::HttpError;
using http::Request;
using http::Response;
using http::Task;

constexpr std::string_view BAD_SYMBOL = "bad symbol";
constexpr std::string_view UNKNOWN_WINDOW_KIND = "unknown window kind";
constexpr std::string_view NOT_PINNABLE = "only a chart, heatmap or main window can stay on top";

// An exact, case-sensitive comparison: "Chart" is not found in a table that holds "chart".
template <size_t N>
bool member(const std::array<std::string_view, N>& table, std::string_view kind) {
  return std::find(table.begin(), table.end(), kind) != table.end();
}

// "kind must be one of a, b, c" with the kinds in alphabetical order.
template <size_t N>
std::string kind_must_be(const std::array<std::string_view, N>& table) {
  // Sorts a copy, so the table keeps its own order and the message does not depend on it.
  std::vector<std::string_view> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "kind must be one of ";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += sorted[i];
  }
  return out;
}

// Calls fn on each code point of UTF-8 text; invalid bytes are skipped.
template <class F>
void each_code_point(std::string_view text, F fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // On an invalid sequence utf8proc returns a negative number, which cannot be used to advance.
    // Moving on by one byte finds the next valid character: "A\xffB" yields A and B. It also makes
    // sure that the loop ends.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    // A callback that returns false ends the walk early; clean_symbol uses this at its length
    // limit.
    if (!fn(cp)) return;
    p += n;
    left -= n;
  }
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
  // Four bytes are enough for any code point in UTF-8.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t w = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
}

bool letter_or_digit(utf8proc_int32_t cp) { return pyfmt::is_alnum_cp(cp); }

// Maps one code point to one code point, so the number of characters stays the same. Letters
// outside ASCII are covered too, and invalid bytes are dropped on the way.
std::string upper(std::string_view text) {
  std::string out;
  each_code_point(text, [&](utf8proc_int32_t cp) {
    append_code_point(out, utf8proc_toupper(cp));
    return true;
  });
  return out;
}

// A JSON value as text: a text as it is, null as the empty text, anything else
// as its literal (5, True, [1, 2]).
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return json_out::literal(v);
}

// An absent key and a null both give the empty text, and a number becomes its digits, so
// {"symbol": 5} reads as "5". Callers check the result and need no type check.
std::string text_field(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : as_text(*it);
}

// The truth value of a JSON value: false, null, 0, and empty texts, arrays and
// objects are off; everything else is on.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    // Only the length counts here: the texts "false" and "0" are on.
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison. Empty text counts as ASCII, so callers that need a symbol test for that
  // separately.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The request body as a JSON object. A body must be declared as JSON: a foreign
// page can send one only after a preflight, which this server never approves. A
// missing body is the empty object when optional, else refused like a body that
// is not an object.
json object_body(const Request& req, bool required) {
  // A blank body is settled before the content type is looked at, so a POST with no body needs no
  // Content-Type header where the body is optional.
  if (blank(req.body)) {
    if (required) throw HttpError(422, std::string(http::DETAIL_BODY_NOT_OBJECT));
    return json::object();
  }
  if (!http::has_json_content_type(req)) throw HttpError(400, std::string(http::DETAIL_BODY_CONTENT_TYPE));
  json body;
  try {
    body = json_out::parse(req.body, /*allow_nan=*/false, /*skip_bom=*/true);
  } catch (const std::exception&) {
    throw HttpError(422, std::string(http::DETAIL_BODY_NOT_JSON));
  }
  // A literal null counts as no body, but only where the body is optional; otherwise the next
  // check refuses it.
  if (body.is_null() && !required) return json::object();
  if (!body.is_object()) throw HttpError(422, std::string(http::DETAIL_BODY_NOT_OBJECT));
  return body;
}

struct PinTarget {
  std::string kind;
  std::string symbol;
};

// Shared by the GET and the POST of the pin route, so both clean and refuse in the same way and
// arrive at the same key.
PinTarget pin_target(std::string kind, std::string_view raw_symbol) {
  PinTarget t{std::move(kind), clean_symbol(raw_symbol)};
  // The main window has no symbol. Dropping one that was sent keeps the title lookup and the
  // window search from depending on it.
  if (t.kind == "main") t.symbol.clear();
  // A kind that can be pinned is not enough: there must also be a window title for this kind and
  // symbol, as otherwise there is nothing to find the window by.
  if (!winpin::is_pin_kind(t.kind) || !winpin::title_for(t.kind, t.symbol))
    throw HttpError(400, std::string(NOT_PINNABLE));
  return t;
}

json rows_json(const std::vector<WindowRow>& rows) {
  json out = json::array();
  for (const WindowRow& r : rows) out.push_back(r.to_json());
  return out;
}

// What the handlers share; the coroutines hold it by shared pointer.
struct Ctx {
  ShellDeps deps;

  int64_t now() const { return deps.now_ms(); }
  ShellState& state() const { return *deps.state; }
  store::Store& store() const { return *deps.store; }
  void own_page(const Request& req) const { deps.own_page(req); }

  // Read from the store on every call, so a change made by another request is seen at once.
  std::vector<std::string> pins() const { return read_pins(store().get_kv(std::string(PINNED_KEY))); }
};
using CtxPtr = std::shared_ptr<const Ctx>;

// Queues a window for the shell to open. The answer says whether a shell is there to do it, so
// that the page can react when there is none.
Response open_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  json body = object_body(req, true);
  // Only an absent kind means "market". A null becomes the empty text and goes through the check
  // below like any other value.
  std::string kind = body.contains("kind") ? as_text(body["kind"]) : std::string("market");
  if (!member(WINDOW_KINDS, kind)) throw HttpError(400, kind_must_be(WINDOW_KINDS));
  std::string symbol = clean_symbol(text_field(body, "symbol"));
  // The shell keeps only ASCII letters and digits of a symbol: a letter of
  // another script would open nothing there, or a window for another symbol.
  if (member(SYMBOL_KINDS, kind) && (symbol.empty() || !is_ascii(symbol)))
    throw HttpError(400, std::string(BAD_SYMBOL));
  ShellState& s = c->state();
  // Without a running shell nothing is queued, since the request would otherwise open a window at
  // some later start.
  if (!s.shell_alive(c->now())) return Response::json(json{{"ok", true}, {"shell", false}});
  // These kinds are queued only if the shell has announced them. The flag shellUpdate lets the
  // page tell this case from a shell that is not running.
  if (member(SHELL_OPTIONAL_KINDS, kind) && !s.announced(kind))
    return Response::json(json{{"ok", true}, {"shell", false}, {"shellUpdate", true}});
  s.push(WindowRequest{kind, symbol});
  return Response::json(json{{"ok", true}, {"shell", true}});
}

// Takes the heartbeat of an open window. The context is passed by value so that the coroutine
// frame keeps it alive across the suspension; the request is a reference and has to outlive the
// coroutine.
Task<Response> window_here_route(CtxPtr c, Request& req) {
  c->own_page(req);
  json body = object_body(req, false);
  std::string kind = text_field(body, "kind");
  if (!member(WINDOW_HERE_KINDS, kind)) throw HttpError(400, std::string(UNKNOWN_WINDOW_KIND));
  std::string symbol = clean_symbol(text_field(body, "symbol"));
  ShellState& s = c->state();
  int64_t now = c->now();
  // The beat comes before the prune, with the same time, so the window that is calling cannot be
  // dropped by its own request.
  s.beat(kind, symbol, now);
  // A beat of an analytics window is also noted per account and instrument. It is skipped without
  // an account lookup, for a symbol that is not a known instrument, or when the request has no
  // seated account.
  if (kind == "analytics" && c->deps.seated_account) {
    std::string root = upper(symbol);
    if (config::find_instrument(root)) {
      if (std::optional<std::string> account = c->deps.seated_account(req))
        s.note_analytics_beat(user_key::user_key(*account), root, now);
    }
  }
  s.prune(now);
  if (winpin::is_pin_kind(kind)) {
    std::vector<std::string> pins = c->pins();
    if (std::find(pins.begin(), pins.end(), pin_key(kind, symbol)) != pins.end()) {
      // A remembered pin follows a window that the shell opened anew. The call
      // stands in a statement of its own: GCC 12 mishandles class temporaries
      // that live across the suspension of a co_await expression.
      auto pending = c->deps.pin(kind, symbol, true);
      co_await std::move(pending);
    }
  }
  // Asks for the time again, as the pin call may have taken a while; window_count then drops
  // windows that fell silent in the meantime.
  co_return Response::json(json{{"ok", true}, {"windows", s.window_count(c->now())}});
}

Response pin_get_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  PinTarget t = pin_target(req.query.str_or("kind", ""), req.query.str_or("symbol", ""));
  std::vector<std::string> pins = c->pins();
  // Reports the remembered choice from the store, not the state of a real window.
  bool on = std::find(pins.begin(), pins.end(), pin_key(t.kind, t.symbol)) != pins.end();
  return Response::json(json{{"ok", true}, {"on", on}});
}

Task<Response> pin_post_route(CtxPtr c, Request& req) {
  c->own_page(req);
  json body = object_body(req, true);
  PinTarget t = pin_target(text_field(body, "kind"), text_field(body, "symbol"));
  // An absent "on" means off, so a body with only kind and symbol removes the pin.
  bool on = body.contains("on") && truthy(body["on"]);
  std::string key = pin_key(t.kind, t.symbol);
  std::vector<std::string> pins = c->pins();
  // The key is taken out first even when it is added again: that rules out duplicates and moves a
  // renewed pin to the end, where the newest stand.
  pins.erase(std::remove(pins.begin(), pins.end(), key), pins.end());
  if (on) pins.push_back(key);
  // Drops from the front, the oldest first. With room for three, a, b, c and a new d leave b, c,
  // d.
  if (pins.size() > PIN_MAX) pins.erase(pins.begin(), pins.end() - static_cast<std::ptrdiff_t>(PIN_MAX));
  json stored = json::array();
  for (const std::string& p : pins) stored.push_back(p);
  // Stored before the windows are touched, so the choice is kept when no matching window is open;
  // a later heartbeat of such a window applies it.
  c->store().set_kv(std::string(PINNED_KEY), stored);
  auto pending = c->deps.pin(t.kind, t.symbol, on);  // see window_here_route
  winpin::PinResult r = co_await std::move(pending);
  co_return Response::json(json{{"ok", true}, {"on", on}, {"windows", r.found}, {"changed", r.changed}});
}

Response session_windows_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  json open = rows_json(c->state().open_windows(c->now()));
  json stored = c->store().get_kv(std::string(SESSION_KEY));
  json saved = json::array();
  json saved_at = 0;
  // The stored value may be absent or of another shape. Each part is taken on its own, and what
  // does not fit leaves the defaults, an empty list and 0.
  if (stored.is_object()) {
    auto w = stored.find("windows");
    if (w != stored.end() && w->is_array()) saved = *w;
    auto at = stored.find("at");
    if (at != stored.end()) saved_at = *at;
  }
  return Response::json(json{{"open", open}, {"saved", saved}, {"savedAt", saved_at}});
}

Response session_save_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  (void)object_body(req, false);  // optional and never read: the rows come from the heartbeats
  // One time serves for choosing the live windows and as the time of the session. With no live
  // window an empty list is stored, which replaces the older session.
  int64_t now = c->now();
  std::vector<WindowRow> rows = c->state().open_windows(now);
  json windows = rows_json(rows);
  c->store().set_kv(std::string(SESSION_KEY), json{{"at", now}, {"windows", windows}});
  return Response::json(json{{"ok", true}, {"saved", rows.size()}, {"windows", windows}});
}

Response session_forget_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  // An explicit empty session, so that an older one does not come back at the next start.
  c->store().set_kv(std::string(SESSION_KEY), json{{"at", c->now()}, {"windows", json::array()}});
  return Response::json(json{{"ok", true}});
}

Response shell_event_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  json body = object_body(req, true);
  // Only the two words below are accepted, and each sets the closing flag to a fixed value, so a
  // repeated event does no harm.
  ShellEvent event{text_field(body, "kind")};
  ShellState& s = c->state();
  if (event.kind == "close-requested")
    s.set_closing(true);
  else if (event.kind == "close-cancelled")
    s.set_closing(false);
  else
    throw HttpError(400, "unknown shell event " + pyfmt::quote(event.kind));
  return Response::json(json{{"ok", true}, {"closing", s.closing()}});
}

// Sends a size request through the same queue as the windows to open. The symbol is always empty,
// and as in open_route nothing is queued without a running shell.
Response window_size_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  json body = object_body(req, true);
  std::string kind = text_field(body, "kind");
  if (!member(SIZE_KINDS, kind)) throw HttpError(400, kind_must_be(SIZE_KINDS));
  ShellState& s = c->state();
  if (!s.shell_alive(c->now())) return Response::json(json{{"ok", true}, {"shell", false}});
  s.push(WindowRequest{kind, ""});
  return Response::json(json{{"ok", true}, {"shell", true}});
}

Response window_requests_route(const CtxPtr& c, Request& req) {
  c->own_page(req);
  std::set<std::string> kinds;
  // Splits a list such as "a,b" at the commas. Items that are not among the optional kinds are
  // ignored, which bounds the set whatever the query holds. Without the parameter the set is
  // empty.
  if (const std::string* q = req.query.find("kinds")) {
    std::string_view rest = *q;
    while (true) {
      size_t comma = rest.find(',');
      // With no comma left the length is npos, so this takes the rest of the text and the loop
      // ends after it.
      std::string_view item = rest.substr(0, comma);
      if (member(SHELL_OPTIONAL_KINDS, item)) kinds.emplace(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  ShellState& s = c->state();
  // The poll itself is the sign of life that open_route and window_size_route look for, so it is
  // noted even when no request is waiting.
  s.note_poll(c->now(), std::move(kinds));
  json open = json::array();
  // Draining empties the queue: a request is handed out once, in the order in which it came.
  for (const WindowRequest& r : s.drain()) open.push_back(json{{"kind", r.kind}, {"symbol", r.symbol}});
  return Response::json(json{{"open", open}});
}

int64_t system_now_ms() {
  using namespace std::chrono;
  // Wall-clock time and not a steady clock, as the values go into the stored session and have to
  // make sense after a restart.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules and records

json WindowRow::to_json() const {
  return json{{"kind", kind}, {"symbol", symbol}, {"opened", opened}, {"ts", ts}};
}

// Keeps letters and digits of any script and leaves the case alone: "ES 03-26" becomes "ES0326".
// Text without any of them gives an empty symbol, which the callers have to handle.
std::string clean_symbol(std::string_view text) {
  std::string out;
  size_t kept = 0;
  each_code_point(text, [&](utf8proc_int32_t cp) {
    if (!letter_or_digit(cp)) return true;
    append_code_point(out, cp);
    // Counts characters and not bytes, so a letter of several bytes is never cut in half. The walk
    // stops as soon as SYMBOL_MAX have been kept.
    return ++kept < SYMBOL_MAX;
  });
  return out;
}

// The form in which pins are stored and compared: chart and "es" give "chart:ES", so the case of
// the symbol makes no difference. Changing it would orphan the pins already in the store.
std::string pin_key(std::string_view kind, std::string_view symbol) {
  if (kind == "main") return "main:";
  return std::string(kind) + ":" + upper(symbol);
}

// Accepts whatever the store holds: no array gives no pins, and items that are not texts are
// skipped. Of duplicates the first stays, and the order is kept because pin_post_route drops the
// oldest from the front.
std::vector<std::string> read_pins(const json& stored) {
  std::vector<std::string> out;
  if (!stored.is_array()) return out;
  for (const json& item : stored) {
    if (!item.is_string()) continue;
    const std::string& key = item.get_ref<const std::string&>();
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  return out;
}

// ---------------------------------------------------------------------------
// ShellState

void ShellState::push(WindowRequest request) {
  // Added first and trimmed afterwards, so a full queue loses its oldest request and not the new
  // one.
  queue_.push_back(std::move(request));
  while (queue_.size() > WINDOW_QUEUE_MAX) queue_.pop_front();
}

std::vector<WindowRequest> ShellState::drain() {
  std::vector<WindowRequest> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
  // The moved entries are still in the queue with their contents gone, so they have to be cleared.
  queue_.clear();
  return out;
}

void ShellState::note_poll(int64_t now_ms, std::set<std::string> kinds) {
  shell_seen_ms_ = now_ms;
  // Replaces the former set instead of adding to it, so the kinds are those of the latest poll.
  kinds_ = std::move(kinds);
}

bool ShellState::shell_alive(int64_t now_ms) const {
  // False until the first poll. The limit is exclusive: a poll exactly SHELL_ALIVE_MS ago no
  // longer counts.
  return shell_seen_ms_ && now_ms - *shell_seen_ms_ < SHELL_ALIVE_MS;
}

// A window is known only by kind and symbol, so two windows with the same pair share one row. A
// known row gets a new ts and keeps its opened time; a new row starts with both equal.
void ShellState::beat(const std::string& kind, const std::string& symbol, int64_t now_ms) {
  for (WindowRow& r : rows_) {
    if (r.kind == kind && r.symbol == symbol) {
      r.ts = now_ms;
      return;
    }
  }
  rows_.push_back(WindowRow{kind, symbol, now_ms, now_ms});
}

void ShellState::prune(int64_t now_ms) {
  // A row exactly WINDOW_BEAT_MS old stays, and it goes one millisecond later. A window that
  // returns after that gets a new opened time.
  std::erase_if(rows_, [&](const WindowRow& r) { return now_ms - r.ts > WINDOW_BEAT_MS; });
}

size_t ShellState::window_count(int64_t now_ms) {
  prune(now_ms);
  return rows_.size();
}

// Gives the rows for the session, oldest window first. The dashboard is left out here, although
// window_count includes it, so the two numbers can differ.
std::vector<WindowRow> ShellState::open_windows(int64_t now_ms) {
  prune(now_ms);
  std::vector<WindowRow> out;
  for (const WindowRow& r : rows_)
    if (r.kind != "dashboard") out.push_back(r);
  // Stable, so windows first seen in the same millisecond keep the order of their first beats.
  std::stable_sort(out.begin(), out.end(),
                   [](const WindowRow& a, const WindowRow& b) { return a.opened < b.opened; });
  return out;
}

void ShellState::note_analytics_beat(const std::string& account_key, const std::string& root,
                                     int64_t now_ms) {
  // Keeps only the latest beat per account and root. prune does not touch this map, so whoever
  // reads a time from it has to judge its age.
  analytics_beats_[{account_key, root}] = now_ms;
}

std::optional<int64_t> ShellState::analytics_beat(const std::string& account_key,
                                                  const std::string& root) const {
  auto it = analytics_beats_.find({account_key, root});
  if (it == analytics_beats_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Routes

void register_shell_routes(http::Router& router, ShellDeps deps) {
  // The required parts are checked before the first route is added, so a throw leaves the router
  // as it was. The clock and the pin function have defaults and may be empty.
  if (!deps.state) throw std::invalid_argument("shell routes need the shell state");
  if (!deps.store) throw std::invalid_argument("shell routes need the station store");
  if (!deps.own_page) throw std::invalid_argument("shell routes need the own-page check");
  if (!deps.now_ms) deps.now_ms = system_now_ms;
  if (!deps.pin) deps.pin = winpin::apply_async;
  // One context for all handlers. Each lambda holds a share of it, so it lives as long as the
  // router keeps any of them.
  auto c = std::make_shared<const Ctx>(Ctx{std::move(deps)});

  router.post("/api/qzv/open", [c](Request& r) { return open_route(c, r); });
  router.post("/api/qzv/window-here", [c](Request& r) { return window_here_route(c, r); });
  router.get("/api/qzv/pin", [c](Request& r) { return pin_get_route(c, r); });
  router.post("/api/qzv/pin", [c](Request& r) { return pin_post_route(c, r); });
  router.get("/api/qzv/session/windows", [c](Request& r) { return session_windows_route(c, r); });
  router.post("/api/qzv/session/save", [c](Request& r) { return session_save_route(c, r); });
  router.post("/api/qzv/session/forget", [c](Request& r) { return session_forget_route(c, r); });
  router.post("/api/qzv/shell-event", [c](Request& r) { return shell_event_route(c, r); });
  router.post("/api/qzv/window-size", [c](Request& r) { return window_size_route(c, r); });
  router.get("/api/qzv/window-requests", [c](Request& r) { return window_requests_route(c, r); });
}

}  // namespace qzv::app
