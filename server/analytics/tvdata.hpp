#pragma once
// The public candle client: candles of one market from TradingView's public
// charting websocket, without an account or key. Blocking: one call opens one
// connection, asks for one series, collects it and closes. Never call it on the
// event loop; calls from different threads share nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_out.hpp"

namespace qzv::tvdata {

// A refusal or an unusable answer: never heals by itself.
struct TradingViewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// No connection or no answer: heals by itself (a caller of TradingViewError still
// catches it).
struct TradingViewUnreachable : TradingViewError {
  using TradingViewError::TradingViewError;
};

struct TvSymbol {
  std::string_view root;
  std::string_view exchange;
  std::string_view symbol;
};
// The analytics markets: root -> the service's continuous contract or pair.
extern const std::array<TvSymbol, 30> TV_SYMBOLS;
// The entry of a root, nullptr when the root has no analytics.
const TvSymbol* tv_symbol(std::string_view root);

struct IntervalString {
  std::string_view name;  // canonical interval name
  std::string_view code;  // the service's resolution code
};
inline constexpr std::array<IntervalString, 14> INTERVAL_STRINGS{{{"1m", "1"},
                                                                   {"3m", "3"},
                                                                   {"5m", "5"},
                                                                   {"15m", "15"},
                                                                   {"30m", "30"},
                                                                   {"45m", "45"},
                                                                   {"1h", "1H"},
                                                                   {"2h", "2H"},
                                                                   {"3h", "3H"},
                                                                   {"4h", "4H"},
                                                                   {"1d", "1D"},
                                                                   {"2d", "2D"},
                                                                   {"1W", "1W"},
                                                                   {"1M", "1M"}}};

inline constexpr int64_t MAX_BARS = 10000;
inline constexpr int64_t MIN_BARS = 10;

// Connection values.
inline constexpr const char* WS_HOST = "data.tradingview.com";
inline constexpr const char* WS_URL = "wss://data.tradingview.com/socket.io/websocket";
inline constexpr const char* ORIGIN = "https://www.tradingview.com";
inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36";
// The placeholder token the service accepts from clients without an account.
inline constexpr const char* AUTH_TOKEN = "unauthorized_user_token";
// One received message may hold at most this many bytes (10,000 bars are under 2 MiB).
inline constexpr size_t MESSAGE_LIMIT = 32u << 20;
inline constexpr double CLOSE_TIMEOUT_S = 5.0;

// The candles of one series: equal-length columns, ascending by time, no two
// bars with the same time.
struct Candles {
  std::string symbol;    // "EXCHANGE:SYMBOL", upper case
  std::string interval;  // canonical interval name
  std::vector<int64_t> ts;  // bar start, whole seconds since the epoch
  std::vector<double> open, high, low, close, volume;  // null from the service: NaN
};

// Throws TradingViewUnreachable or TradingViewError.
Candles fetch_ohlcv(std::string_view symbol, std::string_view exchange = "CME_MINI",
                    std::string_view interval = "1h", int64_t n_bars = 500, bool extended_session = false,
                    double timeout_s = 25.0, bool backadjust = false);

// The canonical interval name; throws TradingViewError "Unknown interval ...".
std::string normalize_interval(std::string_view interval);

size_t bar_count(const Candles& candles);

// ---- the wire, open for the tests and the benchmark ----------------------------

// "~m~<length>~m~<payload>", the length in code points of the UTF-8 payload.
std::string frame(std::string_view payload);

// The framed text stream of one connection: messages go in, payloads come out;
// an incomplete frame at the end waits for the next message.
class FrameReader {
 public:
  // Appends one websocket message (bytes decoded as UTF-8 with replacement
  // characters) and takes every whole frame from the buffer: heartbeats ("~h~...")
  // go to `heartbeats`, every other payload to `payloads`, in arrival order.
  // Throws TradingViewError when a frame cannot fit the message limit.
  void feed(std::string_view message, std::vector<std::string>& payloads, std::vector<std::string>& heartbeats);
  size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// One bar row as it arrived: time in seconds, then open, high, low, close,
// volume (a null or non-number entry: NaN).
struct Row {
  double t = 0;
  double v[5] = {0, 0, 0, 0, 0};
};
// Appends the rows of a "timescale_update" or "du" message.
void parse_series_update(const json& message, std::vector<Row>& rows);
// One payload read without building a document (the receive loop's path): its
// `m` into `kind` ("" when it has none or is no JSON object) and, for
// "timescale_update" and "du", its rows appended as parse_series_update reads
// them. False for a payload that is not JSON.
bool read_payload(std::string_view payload, std::string& kind, std::vector<Row>& rows);
// Stable order by time, of equal times the last arrived, times cut to whole seconds.
Candles build_candles(std::string symbol, std::string interval, const std::vector<Row>& rows);

// The 12 characters after "cs_" and "qs_": a-z0-9 from RAND_bytes unless a
// test replaced the source. Answers the previous source; an empty one restores
// the default.
using SessionSource = std::function<std::string()>;
SessionSource set_session_source(SessionSource source);
std::string session_suffix();

}  // namespace qzv::tvdata
