#pragma once
// Fake bridge add-ons for tests and benchmarks: a client that connects to a bridge
// listener on loopback and speaks the bridge protocol as the platforms' add-ons
// do (one JSON object per line), in the NinjaTrader flavour (the platform's
// contract names) or the MetaTrader 5 / ATAS flavour (broker names with `root` on
// instrument lines). Everything the server sends is read on a thread of the fake,
// checked (each line one JSON object with a `cmd`) and kept in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::testing {

using namespace std::chrono_literals;

enum class AddonFlavour { nt8, mt5, atas };

struct FakeTick {
  int64_t ts;
  double price;
  int64_t qty;
};

struct FakeBar {
  int64_t ts;
  double o, h, l, c;
  int64_t v;
};

// How a scripted fake answers one command: a receipt (ok with `id`, ok with
// `count`, refused with `msg`, or none), after `delay_ms`, then the reports in
// order. In the reports' text values "$ref", "$account" and "$id" stand for the
// command's reference, account and the receipt's id; the number-or-text value
// "$now" stands for the fake's wall clock in epoch ms.
struct ReceiptPolicy {
  enum class Kind { ok_id, ok_count, refused, none };
  Kind kind = Kind::none;
  std::string id;
  int64_t count = 0;
  std::string msg;
  int delay_ms = 0;
  std::vector<json> reports;
};

class FakeAddon {
 public:
  explicit FakeAddon(AddonFlavour flavour = AddonFlavour::nt8);
  ~FakeAddon();
  FakeAddon(const FakeAddon&) = delete;
  FakeAddon& operator=(const FakeAddon&) = delete;

  // Connects to 127.0.0.1:port, retrying until the timeout; true when connected.
  bool connect(uint16_t port, std::chrono::milliseconds timeout = 5s);
  // Closes the connection (the server sees the end of the stream).
  void close();
  // True while the server has not closed the connection.
  bool open() const;
  // The fake's own port (the server reports it in its "connected from" note).
  uint16_t local_port() const;

  // Writes bytes as they are / one message as a line.
  bool send_raw(std::string_view bytes);
  bool send(const json& msg);

  // The next server line not yet taken, waiting up to the timeout.
  std::optional<json> next(std::chrono::milliseconds timeout = 5s);
  // The next command named cmd, skipping (and keeping) others; none on timeout.
  std::optional<json> wait_cmd(std::string_view cmd, std::chrono::milliseconds timeout = 5s);
  // Every line received so far, in order.
  std::vector<json> received() const;
  // Lines that broke the protocol (not JSON, not an object, no `cmd`).
  std::vector<std::string> protocol_errors() const;

  // Every line received, exactly as sent (key order included), also the ones
  // that broke the protocol.
  std::vector<std::string> raw_lines() const;

  // ---- the order side -----------------------------------------------------------------
  // The policy for commands named cmd of one account ("" for any account, also
  // for the account query). The responder runs on the fake's reader thread.
  void respond(const std::string& cmd, const std::string& account, ReceiptPolicy policy);
  void clear_responses();
  bool accounts(const json& rows);
  bool routed(const std::string& ref, bool ok, json fields = json::object());
  bool order_report(const json& fields);
  bool orders_complete(const std::string& account);
  bool exec(const json& fields);
  bool pos(const json& fields);

  // ---- the add-on's messages ----------------------------------------------------------
  bool hello(const std::string& version, const std::vector<std::string>& symbols);
  // NinjaTrader: symbol is the contract name. MT5/ATAS: the broker's name with root.
  bool instrument(const std::string& symbol, double tick_size, double point_value, bool depth = true,
                  const std::string& root = {}, const std::string& expiry = {});
  bool trade(const std::string& symbol, int64_t ts, double price, int64_t qty, const char* side = "B",
             double bid = 0.0, double ask = 0.0);
  bool quote(const std::string& symbol, double bid, double ask, int64_t bid_size, int64_t ask_size, int64_t ts);
  bool depth(const std::string& symbol, const std::vector<std::pair<double, int64_t>>& bids,
             const std::vector<std::pair<double, int64_t>>& asks, int64_t ts);
  bool histticks(const std::string& symbol, const std::vector<FakeTick>& ticks);
  bool histbars(const std::string& symbol, const std::vector<FakeBar>& bars, const std::string& tf = "1m");
  bool histdaily(const std::string& symbol, const std::vector<FakeBar>& bars);
  bool histdone(const std::string& symbol, json extra = json::object());
  // The heartbeat: rows {s, depth, trades}.
  bool status(int64_t ts, int64_t trades, int64_t quotes, const json& rows = json::array());

  // Packed batches as the add-ons write them.
  static std::string pack_ticks(const std::vector<FakeTick>& ticks);
  static std::string pack_bars(const std::vector<FakeBar>& bars);
  // One trade line (for load generators).
  static std::string trade_line(const std::string& symbol, int64_t ts, double price, int64_t qty, const char* side);

  AddonFlavour flavour() const { return flavour_; }

 private:
  struct Impl;
  void read_loop();
  AddonFlavour flavour_;
  std::unique_ptr<Impl> impl_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> all_;
  std::deque<json> unread_;
  std::vector<std::string> errors_;
  std::vector<std::string> raw_;
  std::map<std::pair<std::string, std::string>, ReceiptPolicy> policies_;
  bool open_ = false;
  void answer(const json& command);
};

}  // namespace qzv::testing
