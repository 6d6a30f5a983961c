#pragma once
// The bridge feeds: the trading platforms' add-ons connect to the server over
// loopback TCP and speak one protocol, a JSON object per line in both directions.
// `NT8Feed` is the NinjaTrader 8 listener and owns the protocol's market side;
// `MT5Feed` and `ATASFeed` are its variants for the MetaTrader 5 and ATAS add-ons,
// which live in their own symbol namespace ("NQ MT5", "NQ ATAS") and their own
// block of the hub's feed status.
//
// Account, order, execution and position reports travel on the same connection;
// they belong to the order router, which sees every incoming message first through
// `route` and takes the ones it owns. Without a router they are ignored.
//
// Threads: every call belongs to the event loop. Parsing of big lines (history
// batches of many megabytes) and the history merge run on the worker pool; the
// reader of a connection awaits each line's handling before it reads the next.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/line_link.hpp"
#include "market/hub.hpp"
#include "platform/json_out.hpp"

namespace qzv::bridge {

// ---- protocol constants -------------------------------------------------------------

inline constexpr bool NT8_BEAT_SAME_CLOCK = true;
// A heartbeat counts as fresh this long after its arrival.
inline constexpr int64_t BEAT_FRESH_MS = 45'000;
// The roots the NinjaTrader add-on subscribes by itself when the station names no
// contracts, in this order.
inline constexpr std::string_view NT8_DEFAULT_ROOTS[] = {"NQ", "ES", "GC", "6E", "CL"};
// Lowest add-on version that resolves bare roots in a subscription.
inline constexpr std::pair<int, int> ROOT_SUBSCRIBE_VERSION{1, 7};
// Smallest gap between a history's end and the first live print that the history
// note mentions.
inline constexpr int64_t HIST_SEAM_NOTE_MS = 30'000;
// Quiet time after late history bars before the contract's series are rebuilt.
inline constexpr double REBUILD_DELAY_S = 2.0;
// Lines at least this long are parsed on a worker.
inline constexpr size_t WORKER_PARSE_BYTES = 256 * 1024;
inline constexpr const char* LOOPBACK_DEFAULT = "127.0.0.1";
// Contracts whose root the station does not know are counted in the feed status
// (`unknownContracts`: name -> lines), at most this many names, each cut to
// UNKNOWN_NAME_CHARS characters.
inline constexpr size_t UNKNOWN_CONTRACTS_MAX = 20;
inline constexpr size_t UNKNOWN_NAME_CHARS = 64;

// ---- protocol helpers (pure) --------------------------------------------------------

// Side letter of a print: "B" +1, "S" -1, anything else (or none) 0.
int side_of(const json& letter);
// "time,price,qty;..." entries; empty, short and unreadable entries are skipped.
std::vector<hub::HistTick> parse_tick_batch(std::string_view data);
// "time,open,high,low,close,volume;..." entries, skipped by the same rules.
std::vector<hub::Candle> parse_bar_batch(std::string_view data);
// Success of a "histdone" and its reason on failure.
struct HistResult {
  bool ok = true;
  std::string reason;  // empty: none given
};
HistResult hist_result(const json& msg);
// (major, minor) from the start of a version text ("1.7.2", " 2.0beta"); none when
// it does not begin with digits, a point and digits.
std::optional<std::pair<int, int>> parse_version(const json& version);
// "59 s", "1 min", "12 min 4 s".
std::string span_text(int64_t ms);

// ---- environment --------------------------------------------------------------------

struct FeedEnv {
  boost::asio::any_io_executor loop;
  // Parsing of big lines and the history merge; nullptr runs them on the loop
  // (unit tests).
  boost::asio::thread_pool* pool = nullptr;
  // Wall clock in epoch ms; empty: the system clock.
  std::function<int64_t()> clock;
  LineOptions link;
};

// A message that could not be applied: its kind and text go into the note.
struct ApplyError : std::runtime_error {
  ApplyError(std::string kind_, const std::string& text) : std::runtime_error(text), kind(std::move(kind_)) {}
  std::string kind;
};

// ---- NinjaTrader --------------------------------------------------------------------

class NT8Feed {
 public:
  NT8Feed(hub::Hub& hub, config::Settings& settings, FeedEnv env);
  virtual ~NT8Feed();
  NT8Feed(const NT8Feed&) = delete;
  NT8Feed& operator=(const NT8Feed&) = delete;

  hub::Hub& hub;
  config::Settings& settings;

  // The platform's name in notes ("NinjaTrader"), the settings of the listening
  // address, and the station-name suffix (none for NinjaTrader).
  virtual const char* label() const { return "NinjaTrader"; }
  virtual const char* host_setting() const { return "bridge_host"; }
  virtual const char* port_setting() const { return "bridge_port"; }
  virtual const char* source_name() const { return "nt8"; }
  virtual std::string_view suffix() const { return {}; }
  virtual bool beat_same_clock() const { return NT8_BEAT_SAME_CLOCK; }

  // The listening address. A host that is not a loopback address is refused (the
  // bridge protocol carries orders and has no authentication): the loopback
  // default is used and `config_error()` tells why.
  std::string host() const;
  int port() const;
  const std::string& config_error() const { return config_error_; }

  // Opens the listener and notes "listening on ...". Never throws; a busy port is
  // a socket error in the result.
  ListenResult start();
  // Closes the listener and every connection; the current one notes its end.
  void stop();
  bool listening() const;
  uint16_t bound_port() const;

  // True while there is a current connection that is not closing.
  bool connected() const;
  // The current connection (the order router tells bridge sessions apart by it).
  LineConnPtr writer() const { return writer_; }

  // Writes one command line to the current connection and waits until it was
  // taken: false when not connected, on a send time-out (which drops the
  // connection) or a connection error.
  virtual Task<bool> send(json payload);
  // Names in an outgoing command as the add-on knows them (the variants map
  // station names back to broker names).
  virtual json map_out(json payload) const { return payload; }

  // Asks the add-on to stream a catalogue root: (requested, user-facing note).
  Task<std::pair<bool, std::string>> request_root(std::string root);
  // "" when a request would go out, else "unknown", "disconnected" or "too_old".
  std::string order_refusal(std::string_view root) const;
  // The bridge part of a history reload: the forced "history" command for a
  // contract; answers {ok, symbol, source, message} or {ok false, error}.
  Task<json> reload_history(std::string contract, int64_t days);
  // Moves the wall-clock marks after a step of the wall clock.
  void note_clock_step(int64_t delta, int64_t now);

  // Read by the clock, speed and journal checks.
  std::optional<std::pair<int, int>> bridge_version() const { return bridge_version_; }
  uint64_t link_gen() const { return link_gen_; }
  int64_t link_at() const { return link_at_; }
  uint64_t beat_gen() const { return beat_gen_; }
  int64_t beat_at() const { return beat_at_; }
  std::optional<int64_t> beat_delay_ms() const { return beat_delay_ms_; }
  const std::set<std::string>& extra_roots() const { return extra_roots_; }
  std::set<std::string>& hist_requested() { return hist_requested_; }

  // Hooks (set by the composition root).
  std::function<void(const std::string& contract)> on_history_done;
  std::function<void()> on_first_beat;
  // The order router: sees every incoming message first (names already mapped),
  // answers true when it took the message; prints and quotes, which it never
  // takes, bypass it on their fast path. Empty: no router, order-side messages
  // are ignored.
  std::function<bool(const json& msg)> route;
  // Called after this bridge's current connection ended (the router drops its
  // accounts).
  std::function<void()> on_link_down;

  // One incoming line of a connection, as the reader hands it over (public for
  // the tests and the benchmark).
  Task<void> handle_line(LineConnPtr conn, std::string line);
  // One parsed message (the same path without the framing).
  Task<void> apply_message(json msg);

  // A line as parsed by the reader (internal).
  struct ParsedLine;

  // The complete subscription list.
  std::vector<std::string> subscribe_symbols() const;

 protected:
  // Customisation points of the variants.
  virtual void note_listening(const std::string& host, int port);
  virtual void note(const std::string& text);
  virtual void note_append(const std::string& text);
  virtual void note_bridge(const std::string& version);
  virtual void note_counters(const json& counters);
  virtual void note_up(const LineConnPtr& conn);
  virtual void note_down();
  virtual void note_apply_error(const std::string& type, const std::string& kind, const std::string& text);
  // A market line of a contract whose root the station does not know (dropped).
  virtual void note_unknown(const std::string& symbol);
  static void count_unknown(json& block, const std::string& symbol);
  struct Configured {
    std::vector<std::string> good;
    std::vector<std::string> unknown;
  };
  virtual Configured configured_contracts() const;
  virtual bool roots_supported() const;
  virtual void note_requested(const std::string& root);
  virtual bool wants_union_push() const;
  virtual Task<void> apply(json msg);

  // The station name of an incoming print's or quote's contract on the fast
  // path; false drops the line (the variants count it as unmapped).
  virtual bool fast_symbol(std::string& symbol);

  // Base steps the variants reuse.
  Task<void> apply_base(json msg);
  Task<bool> request_history(const std::string& contract);
  Task<bool> send_line(json payload);
  int64_t now() const;
  int64_t history_days() const;

  FeedEnv env_;

 private:
  void on_open(const LineConnPtr& conn);
  void on_close(const LineConnPtr& conn, const std::string& error);
  Task<void> apply_trade(const json& m);
  Task<void> apply_hello(const json& m);
  void apply_status(const json& m);
  Task<void> apply_histdone(const json& m, const hub::StatePtr& st, const std::string& symbol);
  void schedule_rebuild(const std::string& contract);
  Task<void> apply_parsed(std::shared_ptr<ParsedLine> parsed);
  // Prints and quotes in their common flat form, without a JSON document;
  // false when the line needs the full path.
  bool fast_apply(std::string_view line);

  std::unique_ptr<LineListener> listener_;
  LineConnPtr writer_;
  std::shared_ptr<ParsedLine> batch_;  // the unpacked batch of the line being applied
  std::set<std::string> extra_roots_;
  std::optional<std::pair<int, int>> bridge_version_;
  uint64_t link_gen_ = 0;
  int64_t link_at_ = 0;
  uint64_t beat_gen_ = 0;
  int64_t beat_at_ = 0;
  std::optional<int64_t> beat_delay_ms_;
  std::set<std::string> hist_requested_;
  std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> rebuild_timers_;
  mutable std::string config_error_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// ---- MetaTrader 5 and ATAS ----------------------------------------------------------

// The variants: their own port, namespace "<ROOT><SUFFIX>" and status block. The
// add-on reports a broker's name for each contract ("NQZ6") with its root.
class MappedFeed : public NT8Feed {
 public:
  struct Texts {
    const char* label;        // "MetaTrader 5"
    const char* block;        // "mt5": the status block
    const char* host_setting;
    const char* port_setting;
    const char* suffix;       // " MT5"
    const char* unmapped;     // the note for an unmapped instrument (%r, %r)
    const char* requested;    // the note after a root request (%s)
    const char* logger;       // "qzv.mt5"
  };
  MappedFeed(hub::Hub& hub, config::Settings& settings, FeedEnv env, Texts texts);

  const char* label() const override { return t_.label; }
  const char* host_setting() const override { return t_.host_setting; }
  const char* port_setting() const override { return t_.port_setting; }
  const char* source_name() const override { return t_.block; }
  std::string_view suffix() const override { return t_.suffix; }
  bool beat_same_clock() const override { return false; }

  json map_out(json payload) const override;

  // Station name of a broker's name ("" when unknown); a name that already ends
  // with the suffix passes unchanged.
  std::string mapped(std::string_view name) const;
  // Broker name for a station name: the root's current broker name, else the bare
  // root.
  std::string broker_name(std::string_view station) const;
  // Station name of a root: "NQ" -> "NQ MT5".
  std::string sym(std::string_view root) const;
  // Upper-case broker name -> root, every name ever announced, in order of arrival.
  const std::vector<std::pair<std::string, std::string>>& brokers() const { return brokers_; }
  // The block of the feed status this feed writes.
  json& block();

 protected:
  void note_listening(const std::string& host, int port) override;
  void note(const std::string& text) override;
  void note_append(const std::string& text) override;
  void note_bridge(const std::string& version) override;
  void note_counters(const json& counters) override;
  void note_up(const LineConnPtr& conn) override;
  void note_down() override;
  void note_apply_error(const std::string& type, const std::string& kind, const std::string& text) override;
  void note_unknown(const std::string& symbol) override { count_unknown(block(), symbol); }
  Configured configured_contracts() const override;
  bool roots_supported() const override { return true; }
  void note_requested(const std::string& root) override;
  bool wants_union_push() const override { return true; }
  Task<void> apply(json msg) override;
  bool fast_symbol(std::string& symbol) override;

 private:
  Task<void> apply_instrument(json msg);
  void merge(const json& fields);
  const std::string* root_of_broker(const std::string& upper) const;
  // The station name of a broker name that feeds market data now ("" if none).
  std::string mapped_active(std::string_view name) const;

  Texts t_;
  std::vector<std::pair<std::string, std::string>> brokers_;
  // Root -> the broker name that feeds its station contract now, and the link on
  // which that name announced itself.
  std::map<std::string, std::pair<std::string, uint64_t>> active_;
};

class MT5Feed : public MappedFeed {
 public:
  MT5Feed(hub::Hub& hub, config::Settings& settings, FeedEnv env);
};

class ATASFeed : public MappedFeed {
 public:
  ATASFeed(hub::Hub& hub, config::Settings& settings, FeedEnv env);
};

}  // namespace qzv::bridge
