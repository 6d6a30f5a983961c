#pragma once
// The Bookmap feed: Bookmap's bridge script connects to a loopback listener and
// streams instrument data, trades and increments of the order book as one JSON
// object per line. The feed keeps the book of every Bookmap instrument, turns
// book levels into prices and hands prints, quotes and book snapshots to the
// market state under the station name "<ROOT> BMAP". Data only: nothing is ever
// sent to the bridge. Its status lives in the block `bookmap` of the hub's feed
// status.
//
// Everything runs on the event loop; one reader per connection applies its lines
// in order, and a new connection replaces the one before.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::config {
class Settings;
}
namespace qzv::hub {
class Hub;
class SymbolState;
}  // namespace qzv::hub
namespace qzv::bridge {
class LineListener;
class LineConn;
}  // namespace qzv::bridge

namespace qzv::bookmap {

// Station name of a Bookmap contract: the root followed by the suffix.
inline constexpr std::string_view SUFFIX = " BMAP";
// Longest incoming line; a longer one ends the connection.
inline constexpr size_t STREAM_LIMIT = 33'554'432;
inline constexpr const char* HOST_SETTING = "bookmap_host";
inline constexpr const char* PORT_SETTING = "bookmap_port";
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int64_t DEFAULT_PORT = 5678;
// Fields of the status block that describe only the current connection.
inline constexpr std::array<const char*, 7> SESSION_FIELDS = {"conflict", "conflictRx", "lastBeatRx", "version",
                                                              "versionRx", "stamp", "stampRx"};
// An alias that holds a station name gives it up to a new alias of the same root
// (a contract roll) only when it has sent nothing on the current connection, or
// nothing for this long: a second alias that is still streaming stays refused.
inline constexpr int64_t ALIAS_IDLE_MS = 120'000;

// Bookmap's time in seconds (with fractions), milliseconds or nanoseconds, as
// whole epoch ms; an unreadable, zero or negative value gives `now`.
int64_t normalise_ms(const json& value, int64_t now);
// The root of a Bookmap name: the longest root of the instrument table that the
// upper-case name begins with ("SILK6" -> SIL, "SIK6" -> SI); none without one.
std::optional<std::string> root_of_name(std::string_view name);

// One Bookmap instrument, by Bookmap's alias.
struct Instrument {
  std::string symbol;       // the station name
  double pips = 0.0;        // price of one book level
  double size_mult = 1.0;   // Bookmap's trade size to contracts
  std::map<int64_t, int64_t> bids, asks;  // level -> size
  int64_t seen_at = 0;      // arrival of its last instrument, trade or book line
  uint64_t seen_conn = 0;   // the connection that line came on
};

// What the Bookmap installer shows of the running bridge: its hello, only while
// the bridge is connected (empty texts and 0 otherwise).
struct BridgeHello {
  bool live = false;
  std::string version;
  std::string stamp;
  int64_t seen_at = 0;  // arrival of the hello's stamp, else of its version
};

// The same read from a copy of the status block `bookmap` (what the Bookmap setup
// route hands to the installer's status): version and stamp only while
// `connected` is true; the seen time is `stampRx`, else `versionRx` (0 when
// unreadable).
BridgeHello bridge_hello(const json& block);

struct StartResult {
  bool ok = false;
  bool socket_error = false;  // a busy port, an address not on this machine
  std::string error;          // English sentence
};

class BookmapFeed {
 public:
  // loop: where the listener runs. wall_ms: the arrival clock (epoch ms); empty:
  // the system clock.
  BookmapFeed(hub::Hub& hub, config::Settings& settings, boost::asio::any_io_executor loop,
              std::function<int64_t()> wall_ms = {});
  ~BookmapFeed();
  BookmapFeed(const BookmapFeed&) = delete;
  BookmapFeed& operator=(const BookmapFeed&) = delete;

  // Opens the listener on bookmap_host:bookmap_port and resets the status block
  // to {listening, connected false}. A host that is not a loopback address is
  // refused (logged as a configuration error) and 127.0.0.1 is used. Never throws.
  StartResult start();
  // Closes the listener and the current connection.
  void stop();
  bool listening() const;
  // The bound port (the chosen one when the setting is 0); 0 when not listening.
  uint16_t port() const;
  // The host start() listens on after the loopback check.
  std::string listen_host() const;

  // One received line: parsed, counted and applied; a line that is not a JSON
  // object is skipped. Never throws.
  void apply_line(std::string_view line, int64_t now);
  // One message object; throws only for programmer errors (callers catch).
  void apply(const json& msg, int64_t now);
  // A line of connection `conn`, applied at the wall clock's now; lines of a
  // connection that a newer one replaced are dropped.
  void receive(uint64_t conn, std::string_view line);
  // Connection events, as the listener reports them (public for tests).
  void connection_opened(uint64_t conn, int64_t now);
  void connection_closed(uint64_t conn);

  // The status block (a copy of the hub's feed["bookmap"]; an empty object when
  // the block is missing).
  json status_block() const;
  BridgeHello hello() const;
  const std::map<std::string, Instrument>& instruments() const { return instruments_; }
  int64_t lines() const { return lines_; }
  bool connected() const { return current_ != 0; }

 private:
  struct Net;
  int64_t wall() const;
  void merge_block(const json& fields);
  void drop_session_fields(json& block);
  void on_instrument(const json& msg, int64_t now, bool retry = false);
  void on_trade(const json& msg, int64_t now);
  void on_depth(const json& msg, int64_t now);
  // The record of an alias; a refused alias gets a second chance here once the
  // holder of its station name went idle.
  Instrument* record_for(const std::string& alias, int64_t now);
  bool holder_idle(const Instrument& holder, int64_t now) const;
  std::optional<std::string> root_holder(const std::string& root) const;
  void keep_root(const std::string& root, const std::optional<std::string>& before, const std::string& symbol);
  std::shared_ptr<hub::SymbolState> state_for(const Instrument& rec);

  hub::Hub& hub_;
  config::Settings& settings_;
  boost::asio::any_io_executor loop_;
  std::function<int64_t()> wall_ms_;
  std::unique_ptr<Net> net_;
  std::map<std::string, Instrument> instruments_;
  // Instrument lines refused for a station name held by another alias, by alias.
  std::map<std::string, json> refused_;
  // The instrument line each alias was last taken with.
  std::map<std::string, json> announced_;
  int64_t lines_ = 0;
  uint64_t current_ = 0;  // the current connection's number; 0 = none
  std::string host_;
};

}  // namespace qzv::bookmap
