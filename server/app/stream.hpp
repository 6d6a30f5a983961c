#pragma once
// The websocket stream to the station windows: admission and greeting on /ws, the
// per-connection record, the snapshot ("series"), the incremental frames built for
// the frame loop, the heatmap column deltas, the status and settings broadcasts.
//
// Everything here runs on the event loop and needs no lock. Only series builds run
// on workers; their result is installed back on the loop before it is used.
//
// Back-pressure: at most one frame or snapshot is in flight to a window
// (Client::sending) and at most one status message (Client::sending_status); a
// busy window is skipped, never queued. A snapshot that cannot go now becomes a
// parked subscription served on the next slow beat.
//
// Services of other parts of the system reach the stream through StreamHooks; an
// empty hook is a service that is not part of this build and gives the value that
// stands for "not available".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/http_server.hpp"
#include "app/tasks.hpp"
#include "platform/json_out.hpp"

namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::config {
class Settings;
}
namespace qzv::series {
class Series;
}

namespace qzv::stream {

using app::Task;

inline constexpr int SNAPSHOT_MAX_BARS = 6000;
inline constexpr int64_t SNAPSHOT_TAPE = 600;
inline constexpr size_t FRAME_MAX_BARS = 300;
inline constexpr size_t DOM_FRAME_MAX_COLS = 240;
inline constexpr int64_t SPEED_INTERVAL_MS = 100;
inline constexpr double ORDER_PUSH_MIN_S = 0.15;
inline constexpr int64_t DOM_COLUMN_MS_DEFAULT = 500;
inline constexpr int64_t DOM_HISTORY_MINUTES_DEFAULT = 60;
inline constexpr uint16_t CLOSE_REFUSED = 4401;

// One open window connection.
struct Client {
  explicit Client(std::shared_ptr<http::WebSocket> connection) : ws(std::move(connection)) {}

  std::shared_ptr<http::WebSocket> ws;
  std::optional<std::string> symbol;
  std::string tf = "1m";
  int64_t bar_cursor = 0;
  int64_t tape_idx = -1;
  int64_t big_ts = 0;
  int64_t depth_ts = 0;
  int64_t speed_at = 0;
  bool dom = false;
  int64_t dom_ts = 0;
  int64_t dom_rev = -1;
  bool dom_reset = true;
  int64_t dom_gen = 0;
  uint64_t gen = 0;
  bool sending = false;
  bool sending_status = false;
  // The once-a-second blocks are owed from the beat until a frame carries them.
  bool slow_due = false;
  // Parked subscription: (name to resolve, timeframe).
  std::optional<std::pair<std::string, std::string>> pending;

  void reset_dom_cursor() {
    dom_ts = 0;
    dom_rev = -1;
    dom_reset = true;
  }
};
using ClientPtr = std::shared_ptr<Client>;

// The last order view delivered off the beat.
struct OrderPush {
  std::optional<std::string> key;
  double at = 0.0;
  void sent(std::string k) { key = std::move(k); }
  bool due(const std::string& k, double beat) const { return key != k && beat - at >= ORDER_PUSH_MIN_S; }
  void pushed(std::string k, double beat) {
    key = std::move(k);
    at = beat;
  }
};

// Neighbouring services; each empty one is "not built".
struct StreamHooks {
  // Greeting: the economic calendar payload without a root (72 hours).
  std::function<json()> news_payload;
  // The forecast block of a contract, on the slow beat and in the snapshot.
  std::function<json(const std::string& contract)> forecast_payload;
  // The speed reference block; null when no reference instrument is set.
  std::function<json(int64_t now)> speed_ref_payload;
  // The open time of the day volume profile.
  std::function<json()> profile_open_time;
  // Crypto feed.
  std::function<bool()> crypto_connected;
  std::function<bool()> crypto_consent;  // the outside-source gate for "binance"
  std::function<void(const std::string& root)> request_deep_prints;
  std::function<size_t()> crypto_pairs;
  // A bridge's history request for a root; answers the bridge's note. The feed is
  // "nt", "mt5" or "atas".
  std::function<Task<std::string>(std::string feed, std::string root)> request_root;
  // Order router and paper engine.
  std::function<std::string()> route;  // the router's route: "sim" or "nt"
  std::function<bool(int64_t now)> armed;
  std::function<json(int64_t now)> router_status_block;
  std::function<json(const std::string& contract, int64_t now)> router_trading_block;
  std::function<std::string()> order_view_key;
  std::function<bool()> paper_touched;
  std::function<json(const std::string& contract, int64_t now)> paper_status_block;
  // The AI level book status of the seated account; null when none.
  std::function<json()> ai_alert;
  // Rebuilds after a settings change (worker thread); empty: the contracts of
  // the hub are rebuilt with their own rebuild.
  std::function<void()> rebuild_for_settings;
  std::function<void()> rebuild_for_big_trades;
};

struct StreamDeps {
  hub::Hub* hub = nullptr;
  config::Settings* settings = nullptr;
  boost::asio::thread_pool* pool = nullptr;
  boost::asio::any_io_executor loop;
  std::string bound_host = "127.0.0.1";
  std::filesystem::path config_file;  // where settings changes are written back
  int64_t server_started_ms = 0;
  std::function<bool()> login_required;
  std::function<std::optional<std::string>(std::string_view token)> session_user;
  std::function<int64_t()> wall_ms;      // empty: the system clock
  std::function<double()> mono_s;        // empty: the steady clock
  std::function<double()> frame_rate;    // the frame pacer's measured rate; empty: 0.0
  StreamHooks hooks;
};

// Settings groups that decide what a settings change rebuilds.
const std::vector<std::string>& SERIES_SETTINGS();
const std::vector<std::string>& BIG_TRADE_SETTINGS();
const std::vector<std::string>& DOM_GRID_SETTINGS();
const std::vector<std::string>& SHARED_SETTINGS();

// A DOM "on" flag: false, null, 0, "", [] and {} (and a missing field) are off.
bool truthy(const json* value);

// Bar records from the cursor on (see the frame's bars): the newest two with a
// cursor <= 0, the open newest one always, at most `limit`.
json bars_since(const series::Series& series, int64_t cursor, size_t limit = FRAME_MAX_BARS);

class Stream {
 public:
  explicit Stream(StreamDeps deps);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The /ws handler: admits, greets and serves one connection until it closes.
  Task<void> websocket_endpoint(std::shared_ptr<http::WebSocket> ws);
  // Whether an upgrade request passes the Host, Origin, token and sign-in checks.
  bool admit(const http::Request& req) const;

  // One text message of a window, as the receive loop hands it over: parsed, an
  // object's op run, a failure answered with "op %s failed: %s". Answers false
  // once the window is gone (the loop then ends); throws nothing else.
  Task<bool> handle_text(ClientPtr client, std::string text);
  // One command of a window (a parsed JSON object).
  Task<void> handle_op(ClientPtr client, json message);
  void select(Client& client, std::optional<std::string> contract, std::optional<std::string> tf = std::nullopt);
  Task<void> send_snapshot(ClientPtr client, uint64_t generation);
  Task<void> snapshot_now(ClientPtr client);
  Task<void> resnapshot(ClientPtr client);

  // The frame of one idle window, or nullopt (the frame loop then sends nothing).
  std::optional<json> build_frame(Client& client, int64_t now, bool slow);
  std::optional<json> dom_frame(hub::SymbolState& state, Client& client);
  std::shared_ptr<hub::SymbolState> handover_target(const std::string& contract) const;
  // Marks the window busy and sends the frame's text as a task of its own.
  void send_frame_text(ClientPtr client, std::string text);
  // For each idle window with a selection: build and send its frame. Answers the
  // per-window error texts ("frame error for %s: %s").
  std::vector<std::string> send_frames(int64_t now, bool slow);

  void serve_pending();
  json status_payload(int64_t now) const;
  void broadcast_status(int64_t now);
  bool maybe_push_orders(int64_t now);
  void broadcast_settings(const json& block, const std::vector<std::string>& keys, const Client* skip);

  json hello_payload(int64_t now) const;
  json settings_block() const;
  json crypto_block() const;

  // Frame-loop side work on the windows.
  std::set<std::string> subscribed_timeframes(const std::string& contract) const;
  void history_done(const std::string& contract);
  void resnapshot_all();
  bool reconfigure_dom_grids();

  // Removes a window from the set (a failed send, a closed connection).
  void drop(const Client& client);

  const std::vector<ClientPtr>& clients() const { return clients_; }
  // Time one frame may spend building the once-a-second blocks before the rest
  // wait for the next frame.
  double slow_budget_s = 0.004;
  OrderPush& order_push() { return order_push_; }
  StreamDeps& deps() { return deps_; }
  // Called with the new window count whenever it changes.
  std::function<void(size_t)> on_count;

 private:
  int64_t wall() const;
  double mono() const;
  Task<void> receive_loop(ClientPtr client);
  Task<void> settings_op(ClientPtr client, json message);
  Task<void> subscribe_op(ClientPtr client, json message);
  Task<bool> send_to(ClientPtr client, std::string text);
  json snapshot_message(hub::SymbolState& state, series::Series& series, const std::string& tf);
  Task<series::Series*> series_for(std::shared_ptr<hub::SymbolState> state, std::string tf);
  void spawn(Task<void> task);

  // The frame without its once-a-second blocks, and those blocks (levels, profile,
  // feed, clock, M-Effort, forecast) as one object.
  struct FrameSource {
    std::shared_ptr<hub::SymbolState> state;
    series::Series* series = nullptr;
  };
  std::optional<json> frame_base(Client& client, int64_t now, bool slow, FrameSource& source);
  json slow_blocks(hub::SymbolState& state, series::Series& series, int64_t now);
  // Within one beat the slow blocks of a contract and timeframe are the same for
  // every window: serialised once, then spliced into each frame's text.
  std::map<std::string, std::string> slow_tails_;
  const std::string* slow_tail(const FrameSource& source, const std::string& tf, int64_t now, double& building_s);

  StreamDeps deps_;
  std::vector<ClientPtr> clients_;
  OrderPush order_push_;
  std::shared_ptr<bool> alive_;
};

}  // namespace qzv::stream
