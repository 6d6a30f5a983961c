/*
 * Fetches one candle series per call over a websocket and returns it as time-ordered columns.
 * fetch_ohlcv turns its arguments into an Exchange and runs a private io_context, on which run
 * connects and talk sends the requests and reads the answers. FrameReader cuts the received text
 * into payloads and heartbeats, read_payload collects bar rows from the payloads, and
 * build_candles finally sorts and deduplicates them. Both coroutines hold the Exchange by
 * reference, so it has to outlive the loop. The replaceable session source is the mutable state
 * that calls share, and a mutex guards it.
 */
#include "analytics/tvdata.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include "platform/pyfmt.hpp"
#include "platform/ws_client.hpp"

namespace qzv::tvdata {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The size 30 is repeated in the header's declaration. With fewer initialisers the array would
// still compile, but its tail would hold entries with an empty root, which tv_symbol("") would
// then match.
const std::array<TvSymbol, 30> TV_SYMBOLS{{
    {"NQ", "CME_MINI", "NQ1!"},       {"ES", "CME_MINI", "ES1!"},       {"YM", "CBOT_MINI", "YM1!"},
    {"RTY", "CME_MINI", "RTY1!"},     {"MNQ", "CME_MINI", "MNQ1!"},     {"MES", "CME_MINI", "MES1!"},
    {"MYM", "CBOT_MINI", "MYM1!"},    {"M2K", "CME_MINI", "M2K1!"},     {"MGC", "COMEX_MINI", "MGC1!"},
    {"MCL", "NYMEX", "MCL1!"},        {"M6E", "CME_MINI", "M6E1!"},     {"SIL", "COMEX_MINI", "SIL1!"},
    {"GC", "COMEX", "GC1!"},          {"SI", "COMEX", "SI1!"},          {"CL", "NYMEX", "CL1!"},
    {"6E", "CME", "6E1!"},            {"FDAX", "EUREX", "FDAX1!"},      {"FDXM", "EUREX", "FDXM1!"},
    {"FDXS", "EUREX", "FDXS1!"},      {"FESX", "EUREX", "FESX1!"},      {"BTC", "BINANCE", "BTCUSDT"},
    {"ETH", "BINANCE", "ETHUSDT"},    {"SOL", "BINANCE", "SOLUSDT"},    {"BNB", "BINANCE", "BNBUSDT"},
    {"XRP", "BINANCE", "XRPUSDT"},    {"DOGE", "BINANCE", "DOGEUSDT"},  {"ADA", "BINANCE", "ADAUSDT"},
    {"LINK", "BINANCE", "LINKUSDT"},  {"LTC", "BINANCE", "LTCUSDT"},    {"AVAX", "BINANCE", "AVAXUSDT"},
}};

// Exact, case-sensitive linear search: "NQ" is found, "nq" is not. The pointer refers into the
// static table, so the caller neither frees it nor has to copy it.
const TvSymbol* tv_symbol(std::string_view root) {
  for (const auto& s : TV_SYMBOLS)
    if (s.root == root) return &s;
  return nullptr;
}

std::string normalize_interval(std::string_view interval) {
  const std::string text = pyfmt::strip(interval);
  // The exact pass has to come first because "1m" and "1M" differ only in case. "1M" matches
  // itself here; the case-blind pass alone would stop at "1m", which stands earlier in the table.
  for (const auto& iv : INTERVAL_STRINGS)
    if (iv.name == text) return std::string(iv.name);
  const std::string lower = pyfmt::lower_ascii(text);
  // Reached only by spellings that match no name exactly, such as "1H" for "1h" or "1w" for "1W".
  for (const auto& iv : INTERVAL_STRINGS)
    if (pyfmt::lower_ascii(iv.name) == lower) return std::string(iv.name);
  std::string valid;
  for (const auto& iv : INTERVAL_STRINGS) {
    if (!valid.empty()) valid += ", ";
    valid += iv.name;
  }
  throw TradingViewError("Unknown interval '" + std::string(interval) + "'. Valid: " + valid);
}

size_t bar_count(const Candles& candles) { return candles.close.size(); }

// ---- framing ------------------------------------------------------------------------

namespace {

constexpr std::string_view FRAME_MARK = "~m~";
constexpr std::string_view HEARTBEAT_MARK = "~h~";

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3
// gives 0xC0.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// True when no byte of [from, from + n) has its high bit set (eight at a time).
bool ascii_run(std::string_view s, size_t from, size_t n) {
  const char* p = s.data() + from;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy permits a read from an unaligned address. Byte order is irrelevant, as the mask tests
    // the top bit of all eight bytes alike.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) & 0x80) return false;
  return true;
}

// The byte length of the first `n` code points of valid UTF-8, or npos when the
// text holds fewer.
size_t bytes_of_code_points(std::string_view s, size_t from, size_t n) {
  // The usual payload is ASCII: then code points are bytes.
  if (from + n <= s.size() && ascii_run(s, from, n)) return n;
  // Steps over one lead byte and its continuation bytes per code point. For "é1" and n = 2 the
  // first two bytes are not ASCII, so the walk goes 2 bytes, then 1, and answers 3. This relies on
  // the text being valid UTF-8 with no character cut off at its end, which feed ensures for its
  // buffer.
  size_t i = from;
  for (size_t k = 0; k < n; ++k) {
    if (i >= s.size()) return std::string_view::npos;
    ++i;
    while (i < s.size() && continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i - from;
}

}  // namespace

std::string frame(std::string_view payload) {
  std::string out;
  // Sixteen spare bytes cover the two three-byte marks and a length of up to ten digits.
  out.reserve(payload.size() + 16);
  out += FRAME_MARK;
  // The length counts code points, not bytes: "é1" is three bytes long but is framed as
  // "~m~2~m~é1". bytes_of_code_points does the reverse when reading.
  out += std::to_string(pyfmt::cp_len(payload));
  out += FRAME_MARK;
  out += payload;
  return out;
}

void FrameReader::feed(std::string_view message, std::vector<std::string>& payloads,
                       std::vector<std::string>& heartbeats) {
  // Validity is settled per message before anything is appended, so the buffer stays valid UTF-8
  // and code points can be counted in it. The cheap ASCII test spares the full validation for the
  // usual message.
  if (ascii_run(message, 0, message.size()) || pyfmt::is_valid_utf8(message))
    buffer_.append(message);
  else
    buffer_ += pyfmt::utf8_sanitize(message);
  size_t pos = 0;
  // pos marks the end of what has been consumed. A break leaves the rest from pos on in the buffer
  // for the next message; a continue has moved pos past something unusable.
  while (pos < buffer_.size()) {
    const std::string_view rest = std::string_view(buffer_).substr(pos);
    if (rest.size() < FRAME_MARK.size()) {
      // A remainder such as "~m" may be the start of a mark and is kept.
      if (FRAME_MARK.substr(0, rest.size()) != rest) pos = buffer_.size();  // junk, not a header start
      break;
    }
    if (rest.substr(0, FRAME_MARK.size()) != FRAME_MARK) {
      // Text that is no frame header: skipped up to the next header.
      const size_t next = rest.find(FRAME_MARK, 1);
      // The search started at offset 1, so pos advances on every pass and the loop cannot stall on
      // the same text.
      pos = next == std::string_view::npos ? buffer_.size() : pos + next;
      continue;
    }
    size_t i = FRAME_MARK.size();
    size_t length = 0;
    size_t digits = 0;
    // Stopping after twelve digits keeps length far below the range of a 64-bit size_t. A run that
    // reaches twelve is then treated as a broken header.
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && digits < 12) {
      length = length * 10 + static_cast<size_t>(rest[i] - '0');
      ++i;
      ++digits;
    }
    if (i == rest.size()) break;  // the header goes on in the next message
    // The tail may be shorter than the mark, so only the characters present are compared. "~m~5~"
    // still passes as a possible header and waits below, whereas "~m~5x" is broken.
    const std::string_view tail = rest.substr(i, FRAME_MARK.size());
    if (digits == 0 || digits >= 12 || tail != FRAME_MARK.substr(0, tail.size())) {
      // A broken header: skipped up to the next one.
      const size_t next = rest.find(FRAME_MARK, 1);
      pos = next == std::string_view::npos ? buffer_.size() : pos + next;
      continue;
    }
    if (tail.size() < FRAME_MARK.size()) break;  // the header's end is still to come
    i += FRAME_MARK.size();
    // A code point takes at least one byte, so a length above the limit could never fit. Throwing
    // here avoids buffering towards it.
    if (length > MESSAGE_LIMIT) throw TradingViewError("a frame larger than the message limit was announced");
    const size_t bytes = bytes_of_code_points(rest, i, length);
    // pos still points at the header, so the next call parses this frame again from its beginning.
    if (bytes == std::string_view::npos) break;  // the payload goes on in the next message
    std::string payload(rest.substr(i, bytes));
    pos += i + bytes;
    // The mark stays part of the stored heartbeat, which lets talk send it back unchanged inside a
    // new frame.
    if (payload.rfind(HEARTBEAT_MARK, 0) == 0)
      heartbeats.push_back(std::move(payload));
    else
      payloads.push_back(std::move(payload));
  }
  // Whole frames are removed in one erase after the loop rather than one by one, which avoids
  // shifting the buffer for each frame.
  buffer_.erase(0, pos);
  if (buffer_.size() > MESSAGE_LIMIT) throw TradingViewError("an incomplete frame outgrew the message limit");
}

// ---- rows ---------------------------------------------------------------------------

namespace {

// NaN keeps the place of a missing value, so the candle columns stay equally long.
double entry(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

// Takes the first six entries as time and five values and ignores further ones. A row that is too
// short or has no usable time is dropped without an error.
void add_row(const json& values, std::vector<Row>& rows) {
  if (!values.is_array() || values.size() < 6) return;
  const json& t = values[0];
  if (!t.is_number()) return;  // a bar without a usable time cannot be placed
  Row r;
  r.t = t.get<double>();
  // The bound lies just below the int64_t maximum of about 9.22e18, so the later cast to whole
  // seconds in build_candles is defined.
  if (!std::isfinite(r.t) || std::fabs(r.t) >= 9.2e18) return;
  for (size_t k = 0; k < 5; ++k) r.v[k] = entry(values[k + 1]);
  rows.push_back(r);
}

}  // namespace

// Reads the rows whatever the message's "m" says, so the caller has to check the kind. Unexpected
// shapes are skipped silently, and rows already in the vector are kept.
void parse_series_update(const json& message, std::vector<Row>& rows) {
  if (!message.is_object()) return;
  auto p = message.find("p");
  if (p == message.end() || !p->is_array() || p->size() < 2 || !(*p)[1].is_object()) return;
  for (const auto& [key, series] : (*p)[1].items()) {
    (void)key;
    if (!series.is_object()) continue;
    // "v" is read before "s". On equal times build_candles keeps the later row, so a bar in "s"
    // replaces the same bar in "v".
    if (auto v = series.find("v"); v != series.end() && v->is_array()) {
      for (const auto& row : *v) add_row(row, rows);
    }
    if (auto s = series.find("s"); s != series.end() && s->is_array()) {
      for (const auto& el : *s) {
        if (!el.is_object()) continue;
        auto f = el.find("f");
        if (f != el.end() && f->is_array() && f->size() >= 6) {
          add_row(*f, rows);
          // A long enough "f" settles the element even if add_row refused it; "v" is then not
          // consulted.
          continue;
        }
        auto v = el.find("v");
        if (v != el.end() && v->is_array() && v->size() >= 6) add_row(*v, rows);
      }
    }
  }
}

// ---- the payload reader without a document ---------------------------------------------

namespace {

// Where a value sits in an update message: {"m": .., "p": [id, {name: {"v": [row..],
// "s": [{"f": row, "v": row}..]}}]}. Everything else is skipped.
enum class Role { other, root, p, series_map, series, v_list, s_list, row, s_elem, f_row, sv_row };

// Collects a row entry by entry without allocating. count runs on past six so that longer rows are
// still accepted, while the surplus values are not stored.
struct RowBuf {
  double v[6] = {0, 0, 0, 0, 0, 0};
  size_t count = 0;
  bool time_ok = false;
  void add(double x, bool number) {
    if (count == 0) time_ok = number;
    if (count < 6) v[count] = number ? x : std::numeric_limits<double>::quiet_NaN();
    ++count;
  }
  bool usable() const { return count >= 6 && time_ok && std::isfinite(v[0]) && std::fabs(v[0]) < 9.2e18; }
  Row row() const {
    Row r;
    r.t = v[0];
    for (size_t k = 0; k < 5; ++k) r.v[k] = v[k + 1];
    return r;
  }
};

// Event handler for json::sax_parse that keeps a stack with one Frame per open container. The Role
// given to a container when it opens decides what its contents mean, and end hands finished rows
// up to the enclosing series. A callback that returns false aborts the parse.
class PayloadSax {
 public:
  PayloadSax(std::string& kind, std::vector<Row>& rows) : kind_(kind), out_(rows) {}
  bool is_object = false;

  bool null() { return scalar(0, false, nullptr); }
  bool boolean(bool) { return scalar(0, false, nullptr); }
  bool number_integer(json::number_integer_t v) { return scalar(static_cast<double>(v), true, nullptr); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(static_cast<double>(v), true, nullptr); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v, true, nullptr); }
  bool string(json::string_t& v) { return scalar(0, false, &v); }
  bool binary(json::binary_t&) { return scalar(0, false, nullptr); }
  // The key is stored in the enclosing object's frame because it arrives before its value, and
  // child_role and placed need it then.
  bool key(json::string_t& k) {
    if (!stack_.empty()) stack_.back().key = k;
    return true;
  }
  // A text nested deeper than any message of the service is no message of it.
  bool start_object(std::size_t) {
    if (stack_.size() >= static_cast<size_t>(json_out::MAX_DEPTH)) return false;
    push(child_role(true));
    if (stack_.size() == 1) is_object = true;
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) {
    if (stack_.size() >= static_cast<size_t>(json_out::MAX_DEPTH)) return false;
    push(child_role(false));
    return true;
  }
  bool end_array() { return end(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // The rows, kept only for the two update kinds.
  void finish() {
    // "m" may follow "p" in the text, so rows can be judged only after the whole payload is read.
    // Until then they wait in rows_, and a parse that fails midway leaves the caller's vector
    // untouched.
    if (kind_ == "timescale_update" || kind_ == "du") out_.insert(out_.end(), rows_.begin(), rows_.end());
  }

 private:
  struct Frame {
    Role role;
    size_t index = 0;  // arrays: the position of the next element
    std::string key;   // objects: the key of the next value
    RowBuf buf;        // row roles
    RowBuf f, v;       // s_elem: its "f" and "v" rows
    std::vector<Row> v_rows, s_rows;  // series: rows of "v", rows of "s"
  };

  static bool is_row(Role r) { return r == Role::row || r == Role::f_row || r == Role::sv_row; }

  // Derives the role from the frame on top, its key or index, and the container type. For
  // {"p":["cs_a",{"s1":{"s":[{"v":[..]}]}}]} the roles run root, p, series_map, series, s_list,
  // s_elem, sv_row. Below an "other" container everything is "other".
  Role child_role(bool object) const {
    if (stack_.empty()) return object ? Role::root : Role::other;
    const Frame& top = stack_.back();
    switch (top.role) {
      case Role::root: return !object && top.key == "p" ? Role::p : Role::other;
      // index counts the elements already finished, so 1 means the second element of "p".
      case Role::p: return object && top.index == 1 ? Role::series_map : Role::other;
      case Role::series_map: return object ? Role::series : Role::other;
      case Role::series:
        if (!object && top.key == "v") return Role::v_list;
        if (!object && top.key == "s") return Role::s_list;
        return Role::other;
      case Role::v_list: return object ? Role::other : Role::row;
      case Role::s_list: return object ? Role::s_elem : Role::other;
      case Role::s_elem:
        if (!object && top.key == "f") return Role::f_row;
        if (!object && top.key == "v") return Role::sv_row;
        return Role::other;
      default: return Role::other;
    }
  }

  void push(Role r) {
    Frame f;
    f.role = r;
    stack_.push_back(std::move(f));
  }

  // A finished value (scalar or container) in the frame on top.
  void placed(double x, bool number, const json::string_t* text) {
    if (stack_.empty()) return;
    Frame& top = stack_.back();
    // A nested container inside a row also ends up here as a non-number, so it fills its position
    // with NaN and later values do not shift.
    if (is_row(top.role)) top.buf.add(x, number);
    if (top.role == Role::root && top.key == "m" && text) kind_ = *text;
    ++top.index;
  }

  bool scalar(double x, bool number, const json::string_t* text) {
    placed(x, number, text);
    return true;
  }

  bool end() {
    // The frame is moved out and popped first, so that parent and the closing call to placed refer
    // to the enclosing container.
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    Frame* parent = stack_.empty() ? nullptr : &stack_.back();
    switch (done.role) {
      case Role::row:
        // With the row popped, the list is on top and its series directly below, which is where
        // series_of looks.
        if (parent && done.buf.usable()) series_of(*parent).v_rows.push_back(done.buf.row());
        break;
      case Role::f_row:
        if (parent) parent->f = done.buf;
        break;
      case Role::sv_row:
        if (parent) parent->v = done.buf;
        break;
      case Role::s_elem:
        if (parent) {
          // "f" with six entries or more wins over "v", even when its time is unusable.
          const RowBuf& pick = done.f.count >= 6 ? done.f : done.v;
          if (pick.usable()) series_of(*parent).s_rows.push_back(pick.row());
        }
        break;
      case Role::series:
        // Rows of "v" go before those of "s" whichever key came first in the text, giving the same
        // precedence as parse_series_update.
        rows_.insert(rows_.end(), done.v_rows.begin(), done.v_rows.end());
        rows_.insert(rows_.end(), done.s_rows.begin(), done.s_rows.end());
        break;
      default:
        break;
    }
    placed(0, false, nullptr);
    return true;
  }

  // The series frame that holds a v_list or s_list frame.
  Frame& series_of(Frame&) { return stack_[stack_.size() - 2]; }

  std::string& kind_;
  std::vector<Row>& out_;
  std::vector<Row> rows_;
  std::vector<Frame> stack_;
};

}  // namespace

bool read_payload(std::string_view payload, std::string& kind, std::vector<Row>& rows) {
  kind.clear();
  PayloadSax sax(kind, rows);
  // False covers malformed text as well as text nested beyond MAX_DEPTH. kind is cleared again
  // because "m" may have been read before the parse stopped.
  if (!json::sax_parse(payload.begin(), payload.end(), &sax)) {
    kind.clear();
    return false;
  }
  if (!sax.is_object) {
    kind.clear();
    return true;
  }
  sax.finish();
  return true;
}

Candles build_candles(std::string symbol, std::string interval, const std::vector<Row>& rows) {
  // Stable by time and then by arrival: the last of each time is the one kept.
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(rows.size());
  // Times must be finite and within int64_t, as both row readers ensure. Fractions are cut, so
  // 60.4 and 60 count as the same bar.
  for (size_t i = 0; i < rows.size(); ++i) order.emplace_back(static_cast<int64_t>(std::trunc(rows[i].t)), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Candles c;
  c.symbol = std::move(symbol);
  c.interval = std::move(interval);
  for (size_t k = 0; k < order.size(); ++k) {
    // Skips a row when its successor has the same time. Arrivals at 60, 120 and 60.4 sort to
    // indices 0, 2, 1; index 0 is skipped, and the bar at 60 comes from index 2.
    if (k + 1 < order.size() && order[k + 1].first == order[k].first) continue;
    const Row& r = rows[order[k].second];
    c.ts.push_back(order[k].first);
    c.open.push_back(r.v[0]);
    c.high.push_back(r.v[1]);
    c.low.push_back(r.v[2]);
    c.close.push_back(r.v[3]);
    c.volume.push_back(r.v[4]);
  }
  return c;
}

// ---- session identifiers -------------------------------------------------------------

namespace {

std::mutex source_mu;
SessionSource& source_slot() {
  static SessionSource s;
  return s;
}

std::string random_suffix() {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Draws another 32 bytes in the rare case that rejection leaves fewer than twelve characters.
  while (out.size() < 12) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw TradingViewError("the random source failed");
    for (unsigned char b : buf) {
      if (b >= 252) continue;  // 252 = 7 x 36: no letter drawn more often than another
      out += ALPHABET[b % ALPHABET.size()];
      if (out.size() == 12) break;
    }
  }
  return out;
}

}  // namespace

// Swaps the source under the lock and hands back the old one, so a caller can reinstate it later.
SessionSource set_session_source(SessionSource source) {
  std::lock_guard lk(source_mu);
  SessionSource old = std::move(source_slot());
  source_slot() = std::move(source);
  return old;
}

std::string session_suffix() {
  {
    // Called under the lock: a replaced source may keep state between calls.
    std::lock_guard lk(source_mu);
    // The mutex is not recursive, so a source must not call session_suffix or set_session_source
    // itself.
    if (source_slot()) return source_slot()();
  }
  return random_suffix();
}

// ---- the fetch ------------------------------------------------------------------------

namespace {

std::string error_text(const std::exception& e) {
  // Only the message of the error code is used, since what() of a system_error can carry extra
  // context around it.
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

struct Exchange {
  std::string full;
  std::string interval;
  std::string code;
  int64_t bars = 0;
  std::string session;
  bool backadjust = false;
  double timeout_s = 0;
  std::string cs, qs;
};

// The symbol description: keys in order, a blank after each comma and colon.
std::string symbol_description(const Exchange& x) {
  json d = json::object();
  d["symbol"] = x.full;
  d["adjustment"] = "splits";
  d["session"] = x.session;
  // The key is left out entirely when no back adjustment is asked for.
  if (x.backadjust) d["backadjustment"] = "default";
  json_out::Style style;
  style.item_sep = ", ";
  style.key_sep = ": ";
  style.ensure_ascii = true;
  return json_out::dump(d, style);
}

std::string message(std::string_view function, json params) {
  // Builds the {"m": .., "p": ..} object that outgoing requests share. It is framed after
  // serialisation because the length refers to the final text.
  json m = json::object();
  m["m"] = function;
  m["p"] = std::move(params);
  return frame(json_out::compact(m));
}

struct Outcome {
  std::vector<Row> rows;
  // Set by a refusal as well as by "series_completed"; it means that reading can stop, not that
  // rows exist.
  bool complete = false;
  std::string error;  // a noted refusal of the service
};

asio::awaitable<Outcome> talk(ws_client::StreamClient& ws, const Exchange& x) {
  Outcome out;
  // The whole conversation gets twice the time-out: 25 s allows 50 s, the figure that
  // no_answer_text later reports.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * x.timeout_s));
  // The order matters: the chart session is created before "symbol_1" is resolved in it, and
  // create_series then refers to both.
  std::vector<std::string> messages = {
      message("set_auth_token", json::array({AUTH_TOKEN})),
      message("chart_create_session", json::array({x.cs, ""})),
      message("quote_create_session", json::array({x.qs})),
      message("quote_add_symbols", json::array({x.qs, x.full})),
      message("resolve_symbol", json::array({x.cs, "symbol_1", "=" + symbol_description(x)})),
      message("create_series", json::array({x.cs, "s1", "s1", "symbol_1", x.code, x.bars})),
  };
  try {
    for (auto& m : messages) co_await ws.write(std::move(m));
  } catch (const std::exception& e) {
    throw TradingViewUnreachable("Connection error: " + error_text(e));
  }
  FrameReader reader;
  std::vector<std::string> payloads, heartbeats;
  while (!out.complete) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // The cast cuts fractions, so 1 ms is added, and a wait is never under a second. With 0.4 ms
    // left the read still gets 1000 ms, so the loop may overrun the deadline by about a second.
    const auto wait = std::max(std::chrono::duration_cast<milliseconds>(left) + milliseconds(1), milliseconds(1000));
    // feed only appends, so payloads of the previous message would otherwise be read twice.
    payloads.clear();
    heartbeats.clear();
    try {
      std::optional<std::string> msg = co_await ws.read_for(wait);
      if (!msg) throw std::runtime_error("the connection was closed");
      reader.feed(*msg, payloads, heartbeats);
      for (const auto& hb : heartbeats) co_await ws.write(frame(hb));
    } catch (const std::exception& e) {
      // Rows that have already arrived outweigh the failure: they are returned with complete
      // unset, and fetch_ohlcv builds candles from them. Without rows the failure becomes
      // TradingViewUnreachable.
      if (!out.rows.empty()) break;
      throw TradingViewUnreachable("Connection error: " + error_text(e));
    }
    std::string kind;
    for (const auto& p : payloads) {
      if (!read_payload(p, kind, out.rows)) continue;  // not JSON: skipped
      if (kind == "series_completed") {
        // Ends the outer loop only; the remaining payloads of this message are still read.
        out.complete = true;
      } else if (kind == "symbol_error" || kind == "series_error" || kind == "critical_error" ||
                 kind == "protocol_error") {
        // Only a refusal is parsed into a document, because read_payload does not keep its
        // parameters.
        const json doc = json_out::parse_or_discarded(p, false);
        auto params = doc.is_object() ? doc.find("p") : doc.end();
        out.error = kind + ": " + json_out::literal(doc.is_object() && params != doc.end() ? *params : json(nullptr));
        out.complete = true;
      }
    }
  }
  co_return out;
}

asio::awaitable<Outcome> run(asio::any_io_executor ex, const Exchange& x) {
  ws_client::StreamOptions opt;
  opt.ping_s = 0;
  opt.message_limit = MESSAGE_LIMIT;
  opt.connect_timeout_s = x.timeout_s;
  opt.headers = {{"Origin", ORIGIN}, {"User-Agent", USER_AGENT}};
  std::shared_ptr<ws_client::StreamClient> ws;
  try {
    ws = co_await ws_client::connect_stream(ex, WS_URL, opt);
  } catch (const std::exception& e) {
    throw TradingViewUnreachable("Cannot reach TradingView: " + error_text(e));
  }
  // co_await is not allowed inside a catch handler, so the exception is stored, the connection
  // closed, and the exception rethrown afterwards. The close is thus attempted on both paths.
  std::exception_ptr failure;
  Outcome out;
  try {
    out = co_await talk(*ws, x);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ws->close(milliseconds(static_cast<int64_t>(CLOSE_TIMEOUT_S * 1000)));
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

std::string no_answer_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  return std::string("TradingView did not answer within ") + buf + " s";
}

}  // namespace

Candles fetch_ohlcv(std::string_view symbol, std::string_view exchange, std::string_view interval, int64_t n_bars,
                    bool extended_session, double timeout_s, bool backadjust) {
  Exchange x;
  // An unknown interval throws here, before any connection is opened.
  x.interval = normalize_interval(interval);
  for (const auto& iv : INTERVAL_STRINGS)
    if (iv.name == x.interval) x.code = iv.code;
  // Out-of-range counts are adjusted rather than refused: 5 becomes 10 and 50000 becomes 10000.
  x.bars = std::clamp<int64_t>(n_bars, MIN_BARS, MAX_BARS);
  x.full = pyfmt::upper_ascii(exchange) + ":" + pyfmt::upper_ascii(symbol);
  x.cs = "cs_" + session_suffix();
  x.qs = "qs_" + session_suffix();
  x.session = extended_session ? "extended" : "regular";
  x.backadjust = backadjust;
  // NaN, infinity, zero and negative values fall back to 25 s, so the deadline arithmetic starts
  // from a finite positive number.
  x.timeout_s = std::isfinite(timeout_s) && timeout_s > 0 ? timeout_s : 25.0;

  // A private loop that this thread runs: the time-outs are real deadlines.
  asio::io_context ioc(1);
  std::optional<Outcome> result;
  std::exception_ptr failure;
  // The handler stores the result through references to locals, which is sound because it runs
  // inside ioc.run() below, on this thread.
  asio::co_spawn(ioc, run(ioc.get_executor(), x), [&](std::exception_ptr e, Outcome o) {
    if (e)
      failure = e;
    else
      result = std::move(o);
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw TradingViewUnreachable("Connection error: the exchange ended without an answer");
  Outcome& out = *result;
  // A refusal takes precedence over rows received before it.
  if (!out.error.empty())
    throw TradingViewError("TradingView rejected the request (" + out.error + "). Check symbol/exchange.");
  // Without rows, the complete flag separates a deadline that ran out, which is worth retrying,
  // from a finished answer that held no bars.
  if (out.rows.empty() && !out.complete) throw TradingViewUnreachable(no_answer_text(2 * x.timeout_s));
  if (out.rows.empty()) throw TradingViewError("No data for " + x.full + " " + x.interval + ".");
  return build_candles(x.full, x.interval, out.rows);
}

}  // namespace qzv::tvdata
