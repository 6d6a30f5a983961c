#pragma once
// A fake crypto exchange on a loopback port for tests, speaking the exchange's
// public market-data wire: the combined stream as a websocket at "/stream" (frames
// {stream, data}; the server pings every connection) and the REST routes
// "/api/v3/aggTrades" (latest page, or the page from `fromId`) and
// "/api/v3/klines" (with `endTime` paging back) over plain HTTP. The REST data are
// synthetic: per symbol a run of aggregate trades with consecutive ids, one every
// `spacing_ms` up to a newest time, and candles back from a newest open time.
// Any REST route can be scripted to answer something else (429 or 418 with
// Retry-After, an error status, a body that is not JSON), and every request is
// recorded.
//
// Every method may be called from the test thread while the exchange runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::testing {

class FakeExchange {
 public:
  struct Options {
    // The server pings every websocket after this long without traffic.
    std::chrono::milliseconds ping_interval{20'000};
  };
  FakeExchange();
  explicit FakeExchange(Options options);
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // Starts listening on an ephemeral port; stop() closes it.
  void start();
  void stop();
  uint16_t port() const { return port_; }
  std::string stream_url() const;  // ws://127.0.0.1:<port>
  std::string rest_url() const;    // http://127.0.0.1:<port>

  // ---- stream ----
  size_t stream_clients() const;             // connections open now
  size_t stream_connects() const;            // connections accepted so far
  std::vector<std::string> stream_targets() const;  // path and query of each connection
  // Waits until `n` connections are open (true) or the time is up.
  bool wait_clients(size_t n, std::chrono::milliseconds timeout) const;
  // Sends {stream, data} to every open connection and waits until it is written;
  // answers how many connections took it.
  size_t send_frame(const std::string& stream, const json& data);
  size_t send_raw(const std::string& text);
  // A frame of about `bytes` bytes (a valid {stream, data} with padding).
  size_t send_oversized(size_t bytes);
  // Closes every open connection with 1000.
  void close_streams();

  // ---- REST data ----
  // Aggregate trades of a symbol: ids first_id..last_id, id last_id at newest_ms,
  // each older id spacing_ms earlier. Unset symbols: ids 1..1,000,000 ending at
  // the start time, one every 20 s.
  void set_trades(const std::string& symbol, int64_t first_id, int64_t last_id, int64_t newest_ms,
                  int64_t spacing_ms);
  // Candles of a symbol: `available` candles of each interval, the newest opening
  // at the interval's bucket of newest_ms. Unset symbols: unlimited, ending now.
  void set_klines(const std::string& symbol, int64_t newest_ms, int64_t available);

  // A scripted answer of a route ("aggTrades" or "klines").
  struct Scripted {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "{}";
    bool always = false;  // false: the next request only
    int skip = 0;         // ordinary answers to give before this one
  };
  void script(const std::string& route, Scripted answer);
  static Scripted reply(int status, std::string body = "{}",
                        std::vector<std::pair<std::string, std::string>> headers = {});
  void clear_scripts();

  struct Call {
    std::string route;   // "aggTrades", "klines", or the path for anything else
    std::string target;  // path and query as sent
    std::map<std::string, std::string> query;
    std::string user_agent;
    int status = 0;      // what the fake answered
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls() const;
  size_t count(const std::string& route) const;
  void clear_calls();

  struct Impl;

 private:
  Options options_;
  uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qzv::testing
