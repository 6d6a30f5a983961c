// Reading one Cboe delayed option chain. The answer runs to tens of megabytes, so it
// is never decoded as one document: the head (the answer with the option list cut
// out) is decoded alone, each option object is found by a byte scanner, filtered by
// its OCC symbol, and only the objects that pass are decoded.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "analytics/options_flow.hpp"

namespace qzv::options_flow {

// ---------------------------------------------------------------------------
// Pacer

namespace {

// A default thread id belongs to no running thread, so until mark_loop_thread() has been called
// each new Pacer counts itself as off the loop and may sleep.
std::atomic<std::thread::id> g_loop_thread{};
std::atomic<uint64_t> g_pauses{0};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t PACE_NS = static_cast<int64_t>(PACE_S * 1e9);
constexpr auto PACE_SLEEP = std::chrono::microseconds(static_cast<int64_t>(PACE_SLEEP_S * 1e6));

}  // namespace

void mark_loop_thread() { g_loop_thread.store(std::this_thread::get_id()); }

// Whether it may sleep is settled once, here, from the constructing thread. Build the Pacer on the
// thread that will call it, and after mark_loop_thread(), or the loop thread could be put to
// sleep.
Pacer::Pacer()
    : active_(std::this_thread::get_id() != g_loop_thread.load()), last_ns_(steady_ns()) {}

// Sleeps for PACE_SLEEP once at least PACE_NS of work has passed since construction or the last
// pause. Otherwise it costs one clock read, or nothing but a branch on the loop thread.
void Pacer::operator()() {
  if (!active_) return;
  if (steady_ns() - last_ns_ < PACE_NS) return;
  std::this_thread::sleep_for(PACE_SLEEP);
  g_pauses.fetch_add(1, std::memory_order_relaxed);
  // The clock is read again after the sleep so that the time asleep does not count as work towards
  // the next pause.
  last_ns_ = steady_ns();
}

uint64_t pacer_pauses() { return g_pauses.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Underlyings

std::optional<std::string_view> root_key(std::string_view root) {
  for (const auto& [r, key] : ROOT_KEY)
    if (r == root) return key;
  return std::nullopt;
}

// Returns a pointer into the UNDERLYINGS table, which the caller does not own, or null for a key
// that is not listed. read_head relies on that null to build a label of its own.
const Underlying* underlying(std::string_view key) {
  for (const auto& u : UNDERLYINGS)
    if (u.key == key) return &u;
  return nullptr;
}

// Appends one contract as a row across parallel columns. Each call pushes exactly one value to
// each vector, so index i means the same contract in all of them; a new column must be pushed here
// too or the rows drift apart.
void Chain::add(std::string symbol, std::string expiry_iso, std::optional<std::string> last_trade_time,
                int days, double year_fraction, double strike_pts, bool call, double open_interest,
                double day_volume, double implied_vol, double delta_v, double bid_v, double ask_v,
                double last_price) {
  symbols.push_back(std::move(symbol));
  expiry.push_back(std::move(expiry_iso));
  last_time.push_back(std::move(last_trade_time));
  dte.push_back(days);
  years.push_back(year_fraction);
  strike.push_back(strike_pts);
  is_call.push_back(call ? 1 : 0);
  oi.push_back(open_interest);
  volume.push_back(day_volume);
  iv.push_back(implied_vol);
  delta.push_back(delta_v);
  bid.push_back(bid_v);
  ask.push_back(ask_v);
  last.push_back(last_price);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr int64_t MINUTE_MS = 60'000;
// A year is 365 days, or 8760 hours, with no leap day: 437 hours to settlement give 437 / 8760 =
// 0.04989.
constexpr double YEAR_MS = 365.0 * 86'400'000.0;
constexpr size_t MAX_SYMBOL = 40;
constexpr size_t OCC_TAIL = 15;  // expiry (6), right (1), strike times 1000 (8)
constexpr int PACE_EVERY_OBJECTS = 64;
constexpr std::string_view OPTIONS_KEY = "\"options\"";
constexpr std::string_view OPTION_KEY = "\"option\"";

// Wider than JSON white space, as it also takes form feed and vertical tab. That only helps the
// scanner find an object; the decoders still judge its bytes.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// A finite JSON number that is not a boolean; everything else reads 0.
double num(const json& v) {
  if (!v.is_number() || v.is_boolean()) return 0.0;
  const double d = v.get<double>();
  return std::isfinite(d) ? d : 0.0;
}

// Looks a member up without throwing: null when the value is not an object or lacks the name, so
// lookups can be chained on untrusted shapes.
const json* member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The view points into the json value and lives no longer than it does. A null pointer or a value
// that is not a string gives an empty view, the same as an empty string.
std::string_view text_of(const json* v) {
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// The short name of a decoding failure: the reader's error kind.
std::string failure_kind(const std::exception& e) {
  const std::string what = e.what();
  constexpr std::string_view mark = "json.exception.";
  const size_t at = what.find(mark);
  if (at != std::string::npos) {
    const size_t from = at + mark.size();
    const size_t to = what.find('.', from);
    if (to != std::string::npos) return what.substr(from, to - from);
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return "invalid_argument";
  return "error";
}

// The fields of one option object that the chain keeps.
enum Field : int { OPEN_INTEREST, VOLUME, IV, DELTA, BID, ASK, LAST_PRICE, FIELD_COUNT };

// A member that is absent or has the wrong type reads as 0, or as no value for last_time, so a
// caller cannot tell a missing number from a real zero.
struct OptionFields {
  double v[FIELD_COUNT] = {};
  std::optional<std::string> last_time;
};

// Switching on the length first leaves at most two comparisons for a key. The result is a Field
// index, FIELD_COUNT for last_trade_time, or -1 for a key to ignore.
int field_of(std::string_view key) {
  switch (key.size()) {
    case 2: return key == "iv" ? IV : -1;
    case 3: return key == "bid" ? BID : key == "ask" ? ASK : -1;
    case 5: return key == "delta" ? DELTA : -1;
    case 6: return key == "volume" ? VOLUME : -1;
    case 13: return key == "open_interest" ? OPEN_INTEREST : -1;
    case 15: return key == "last_trade_time" ? FIELD_COUNT : -1;
    case 16: return key == "last_trade_price" ? LAST_PRICE : -1;
    default: return -1;
  }
}

// Event reader of one flat option object: it keeps the wanted top-level members and
// validates the rest as the full reader would (later duplicates win).
struct OptionSax {
  using J = nlohmann::json;
  OptionFields& out;
  // 0 before the outer brace, 1 among the object's own members, higher inside a nested value.
  // Values count at depth 1 alone, so an "iv" inside a nested object cannot overwrite the real
  // one.
  int depth = 0;
  int field = -1;

  void set_number(double d) {
    if (depth != 1 || field < 0) return;
    if (field == FIELD_COUNT) out.last_time.reset();
    else out.v[field] = std::isfinite(d) ? d : 0.0;
  }
  // A value of the wrong type overwrites rather than being ignored, because the last duplicate
  // decides: "volume":7 followed by "volume":"12" ends as 0, not 7.
  void set_other() {
    if (depth != 1 || field < 0) return;
    if (field == FIELD_COUNT) out.last_time.reset();
    else out.v[field] = 0.0;
  }
  bool null() { set_other(); return true; }
  bool boolean(bool) { set_other(); return true; }
  bool number_integer(J::number_integer_t v) { set_number(static_cast<double>(v)); return true; }
  bool number_unsigned(J::number_unsigned_t v) { set_number(static_cast<double>(v)); return true; }
  bool number_float(J::number_float_t v, const J::string_t&) { set_number(v); return true; }
  bool string(J::string_t& s) {
    if (depth == 1 && field == FIELD_COUNT) {
      if (s.empty()) out.last_time.reset();
      else out.last_time = s;
    } else {
      set_other();
    }
    return true;
  }
  bool binary(J::binary_t&) { set_other(); return true; }
  bool start_object(std::size_t) {
    // Must run before depth goes up: the container is itself the value of the current key and
    // resets that field to 0. For the outer object depth is still 0, so nothing happens.
    set_other();
    ++depth;
    return true;
  }
  bool key(J::string_t& k) {
    if (depth == 1) field = field_of(k);
    return true;
  }
  bool end_object() { --depth; return true; }
  bool start_array(std::size_t) {
    set_other();
    ++depth;
    return true;
  }
  bool end_array() { --depth; return true; }
  // Returning false stops the parse and makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The common case read by hand: a flat object of plain ASCII strings without
// escapes, numbers and literals. It answers only when the bytes are certainly valid
// JSON and leaves everything else (escapes, arrays, NaN, bytes outside ASCII, any
// doubt) to the full reader, so both give the same verdict and values.
bool decode_plain(std::string_view b, OptionFields& out) {
  size_t i = 0;
  const size_t n = b.size();
  auto ws = [&] {
    while (i < n && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  };
  // A string without escapes or bytes outside printable ASCII; i ends after the quote.
  auto str = [&](std::string_view& s) {
    if (i >= n || b[i] != '"') return false;
    const size_t from = ++i;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(b[i]);
      if (c == '"') {
        s = b.substr(from, i - from);
        ++i;
        return true;
      }
      // Escapes need decoding and high bytes need UTF-8 checks, neither of which is done here, so
      // the whole object goes to the full reader.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++i;
    }
    return false;
  };
  auto digits = [&] {
    const size_t from = i;
    while (i < n && b[i] >= '0' && b[i] <= '9') ++i;
    return i - from;
  };
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  auto number = [&](double& v) {
    const size_t from = i;
    if (i < n && b[i] == '-') ++i;
    if (i >= n) return false;
    // A leading zero ends the integer part. For 01 the number stops after the 0, the caller then
    // meets 1 where a comma or brace must stand, and the object is refused.
    if (b[i] == '0') ++i;
    else if (digits() == 0) return false;
    if (i < n && b[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < n && (b[i] == 'e' || b[i] == 'E')) {
      ++i;
      if (i < n && (b[i] == '+' || b[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    const auto r = std::from_chars(b.data() + from, b.data() + i, v);
    // A value outside the range of double, such as 1e999, is an error here, so the slower readers
    // decide about it.
    if (r.ec != std::errc() || r.ptr != b.data() + i) return false;
    v += 0.0;  // -0 reads as 0
    return true;
  };
  auto word = [&](std::string_view w) {
    if (b.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  };

  // Fields are gathered in a local and moved to out on success, so a refusal halfway leaves out as
  // it was for the next reader.
  OptionFields f;
  ws();
  if (i >= n || b[i] != '{') return false;
  ++i;
  ws();
  if (i < n && b[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!str(key)) return false;
      ws();
      if (i >= n || b[i] != ':') return false;
      ++i;
      ws();
      if (i >= n) return false;
      // Looked up before the value is read, but each value is still checked when the key is
      // unknown, since one bad member makes the whole object invalid.
      const int field = field_of(key);
      const char c = b[i];
      if (c == '"') {
        std::string_view text;
        if (!str(text)) return false;
        if (field == FIELD_COUNT) {
          if (text.empty()) f.last_time.reset();
          else f.last_time = std::string(text);
        } else if (field >= 0) {
          f.v[field] = 0.0;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        double v = 0;
        if (!number(v)) return false;
        if (field == FIELD_COUNT) f.last_time.reset();
        else if (field >= 0) f.v[field] = std::isfinite(v) ? v : 0.0;
      } else if (word("true") || word("false") || word("null")) {
        if (field == FIELD_COUNT) f.last_time.reset();
        else if (field >= 0) f.v[field] = 0.0;
      } else {
        return false;
      }
      ws();
      if (i < n && b[i] == ',') {
        ++i;
        ws();
        // After a comma the loop demands another key, so a trailing comma as in {"bid":1,} fails
        // in str().
        continue;
      }
      if (i < n && b[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  // Anything but white space after the closing brace is refused.
  if (i != n) return false;
  out = std::move(f);
  return true;
}

// Decodes one option object; false when it is not valid JSON.
bool decode_option(std::string_view bytes, OptionFields& out) {
  if (decode_plain(bytes, out)) return true;
  OptionSax sax{out};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax);
  } catch (...) {
    ok = false;
  }
  if (ok) return true;
  // The event reader knows no NaN or Infinity, which Cboe's encoder may write; the
  // full reader of the station accepts them (they then read 0).
  out = OptionFields{};
  try {
    const json o = json_out::parse(bytes);
    if (!o.is_object()) return false;
    // Must stay in the order of Field, because the loop uses one index for both.
    static constexpr std::array<std::string_view, FIELD_COUNT> names{
        "open_interest", "volume", "iv", "delta", "bid", "ask", "last_trade_price"};
    for (int f = 0; f < FIELD_COUNT; ++f)
      if (const json* v = member(o, names[f])) out.v[f] = num(*v);
    const std::string_view lt = text_of(member(o, "last_trade_time"));
    if (!lt.empty()) out.last_time = std::string(lt);
    return true;
  } catch (...) {
    return false;
  }
}

// Packs a 6-byte expiry text into one key.
uint64_t pack6(const char* p) {
  uint64_t k = 0;
  std::memcpy(&k, p, 6);
  return k;
}

bool all_digits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Expects two digits already checked by all_digits: "26" gives 26.
int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// What is worked out once per distinct expiry text and shared by its contracts. A bad date is kept
// too, with ok false, so it is not tried again. The two years slots are indexed by the AM flag and
// filled on first use, since AM and PM contracts can share a date.
struct Expiry {
  bool ok = false;
  Date date;
  std::string iso;
  int dte = 0;
  double years[2] = {0, 0};  // PM, AM settlement
  bool years_done[2] = {false, false};
};

bool is_am_root(std::string_view root) {
  return std::find(AM_ROOTS.begin(), AM_ROOTS.end(), root) != AM_ROOTS.end();
}

// The symbol as ASCII text, bytes outside it replaced.
std::string ascii_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
    else out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace

// Finds the list by text search, swaps it for an empty one and decodes what is left, so
// {"data":{"options":[...],"x":1}} is parsed as {"data":{"options":[],"x":1}}. Start and end are
// offsets into raw, from just after '[' to the ']', and fit no other buffer. Throws OptionsError
// when the list, the price or both times are missing, or the rest is not JSON.
Head read_head(std::string_view raw, std::string_view key) {
  const size_t pos = raw.find(OPTIONS_KEY);
  if (pos == std::string_view::npos) throw OptionsError("the Cboe answer carries no option list");
  size_t i = skip_space(raw, pos + OPTIONS_KEY.size());
  // The first match is the only one tried. If it is a string value, as in "note":"options", no
  // colon follows and the answer is refused.
  if (i >= raw.size() || raw[i] != ':') throw OptionsError("the Cboe answer carries no option list");
  i = skip_space(raw, i + 1);
  if (i >= raw.size() || raw[i] != '[') throw OptionsError("the Cboe answer carries no option list");
  Head h;
  h.start = i + 1;
  // The first ']' after the opening bracket ends the list, so option objects must not contain one.
  h.end = raw.find(']', h.start);
  if (h.end == std::string_view::npos)
    throw OptionsError("the option list of the Cboe answer is not closed");

  std::string doc;
  doc.reserve(pos + (raw.size() - h.end) + 16);
  doc.append(raw.substr(0, pos));
  doc.append("\"options\":[]");
  doc.append(raw.substr(h.end + 1));
  json top;
  try {
    top = json_out::parse(doc);
  } catch (const std::exception& e) {
    throw OptionsError("the Cboe answer is not the expected JSON (" + failure_kind(e) + ")");
  }
  const json* data = member(top, "data");
  const json* list = data ? member(*data, "options") : nullptr;
  // Confirms that the list cut out was the one inside data. If another "options" came first, data
  // either has no list or still holds a full one.
  if (list == nullptr || !list->is_array() || !list->empty())
    throw OptionsError("the Cboe answer is not the expected JSON (no data block)");

  const json* price = member(*data, "current_price");
  h.spot = price ? num(*price) : 0.0;
  if (!(h.spot > 0)) throw OptionsError("the Cboe answer carries no index price");

  std::optional<int64_t> cboe = utc_text_ms(text_of(member(top, "timestamp")));
  std::optional<int64_t> quote = ny_text_ms(text_of(member(*data, "last_trade_time")));
  // The two times stand in for each other. Without an index time the quote time is the answer time
  // less the delay: 15:15:02 UTC with 15 minutes gives 15:00:02.
  if (!quote && cboe) quote = *cboe - DELAY_MIN * MINUTE_MS;
  if (!quote && !cboe) throw OptionsError("the Cboe answer carries no time");
  if (!cboe) cboe = quote;
  h.cboe_ts = *cboe;
  // Quotes cannot be newer than the answer that carries them, so a later index time is pulled
  // back.
  h.quote_ts = std::min(*quote, *cboe);

  if (!key.empty()) h.key = std::string(key);
  else h.key = std::string(text_of(member(top, "symbol")));
  if (const Underlying* u = underlying(h.key)) {
    h.label = std::string(u->label);
  } else {
    std::string_view bare = h.key;
    while (!bare.empty() && bare.front() == '_') bare.remove_prefix(1);
    h.label = std::string(bare);
  }
  // The New York date of the quotes, from which parse_chain counts the days to expiry.
  h.day = ny_day(h.quote_ts);
  return h;
}

// Walks the list once and puts each object through cheaper tests first: shape, symbol, date and
// strike window, settlement, and only then decoding. A caller that already has the Head of this
// same raw can pass it to save reading it twice. Symbols in keep bypass the day and strike filter,
// but not the settlement test.
Chain parse_chain(std::string_view raw, std::string_view key, int max_dte, double window_pct,
                  const std::unordered_set<std::string>* keep, const Head* head) {
  Head own;
  if (head == nullptr) {
    own = read_head(raw, key);
    head = &own;
  }
  Chain c;
  c.key = head->key;
  c.label = head->label;
  c.spot = head->spot;
  c.quote_ts = head->quote_ts;
  c.cboe_ts = head->cboe_ts;
  c.day = head->day;

  // A negative window counts as 0. With spot 5000 and 12 percent the strikes from 4400 to 5600
  // pass, both ends included.
  const double w = std::max(0.0, window_pct) / 100.0;
  const double lo = c.spot * (1 - w);
  const double hi = c.spot * (1 + w);
  const std::optional<Date> session = parse_iso_date(c.day);
  const bool use_keep = keep != nullptr && !keep->empty();

  // Clamped because the head may come from the caller; the scan below needs start <= end <=
  // raw.size().
  const size_t end = std::min(head->end, raw.size());
  const size_t start = std::min(head->start, end);
  const char* base = raw.data();

  std::unordered_map<uint64_t, Expiry> expiries;
  int64_t matched = 0;
  int64_t unreadable = 0;
  Pacer pace;

  // Cut at the end of the list so that skipping spaces and matching keys cannot run past it.
  const std::string_view region = raw.substr(0, end);
  size_t p = start;
  while (p < end) {
    const void* hit = std::memchr(base + p, '{', end - p);
    if (hit == nullptr) break;
    const size_t open = static_cast<const char*>(hit) - base;
    // Set before the shape tests, so that each continue below resumes just behind this brace and
    // an object nested in a rejected one still gets its turn.
    p = open + 1;

    // {  "option"  :  "<1..40 of anything but quote and backslash>"  <no braces>  }
    size_t q = skip_space(region, open + 1);
    if (region.substr(q, OPTION_KEY.size()) != OPTION_KEY) continue;
    q = skip_space(region, q + OPTION_KEY.size());
    if (q >= end || base[q] != ':') continue;
    q = skip_space(region, q + 1);
    if (q >= end || base[q] != '"') continue;
    const size_t sym_from = q + 1;
    size_t s = sym_from;
    while (s < end && s - sym_from <= MAX_SYMBOL && base[s] != '"' && base[s] != '\\') ++s;
    const size_t sym_len = s - sym_from;
    // The scan above may take one byte more than MAX_SYMBOL, which is how a symbol of 41 bytes is
    // told from one of 40.
    if (s >= end || base[s] != '"' || sym_len < 1 || sym_len > MAX_SYMBOL) continue;
    const void* closing = std::memchr(base + s + 1, '}', end - (s + 1));
    if (closing == nullptr) continue;
    const size_t close = static_cast<const char*>(closing) - base;
    // Another opening brace before the first closing one means the object is not flat. It stays
    // unmatched and ends up in unparsed through the brace count at the end.
    if (std::memchr(base + s + 1, '{', close - (s + 1)) != nullptr) continue;

    p = close + 1;
    ++matched;
    // Asking every 64 objects keeps the clock reads of the pacer rare next to the work.
    if (matched % PACE_EVERY_OBJECTS == 0) pace();

    const std::string_view sym_bytes = raw.substr(sym_from, sym_len);
    // An OCC tail with nothing before it has no root.
    if (sym_len <= OCC_TAIL) {
      ++unreadable;
      continue;
    }
    // Fields are taken from the right because the root varies in length: in SPXW260320C05000000
    // the tail is 260320C05000000.
    const char* tail = sym_bytes.data() + sym_len - OCC_TAIL;
    const char right = tail[6];
    if ((right != 'C' && right != 'P') || !all_digits(tail + 7, 8)) {
      ++unreadable;
      continue;
    }
    auto [it, fresh] = expiries.try_emplace(pack6(tail));
    Expiry& ex = it->second;
    if (fresh && all_digits(tail, 6) && session) {
      const Date d{2000 + two(tail), two(tail + 2), two(tail + 4)};
      // The round trip through ISO text rejects digits that form no date, such as month 13.
      // Without a readable session day no expiry is accepted at all.
      if (const auto valid = parse_iso_date(iso_date(d))) {
        ex.ok = true;
        ex.date = *valid;
        ex.iso = iso_date(d);
        // Calendar days, negative for an expiry before the session day: from 2026-03-02 to
        // 2026-03-20 is 18.
        ex.dte = static_cast<int>(day_number(d) - day_number(*session));
      }
    }
    if (!ex.ok) {
      ++unreadable;
      continue;
    }
    double strike = 0;
    for (int k = 0; k < 8; ++k) strike = strike * 10 + (tail[7 + k] - '0');
    // 05000000 becomes 5000000 and then 5000.0. Eight digits fit a double exactly, so the one
    // rounding is in this division.
    strike /= 1000.0;

    std::string symbol;
    // The symbol text is built inside the lookup, so without a keep set rejected contracts cost no
    // string. Line order matters: it is filled later if still empty.
    const bool kept = use_keep && keep->count(symbol = ascii_text(sym_bytes)) > 0;
    if (!kept && (ex.dte < 0 || ex.dte > max_dte || strike < lo || strike > hi)) {
      ++c.skipped;
      continue;
    }
    const bool am = is_am_root(sym_bytes.substr(0, sym_len - OCC_TAIL));
    if (!ex.years_done[am]) {
      // AM roots settle at 9:30 New York time and the others at 16:00, so on the expiry day itself
      // one can be over while the other still trades.
      const int64_t settle = am ? ny_ms(ex.date, 9, 30) : ny_ms(ex.date, 16, 0);
      ex.years[am] = static_cast<double>(settle - c.quote_ts) / YEAR_MS;
      ex.years_done[am] = true;
    }
    const double years = ex.years[am];
    // Already settled at the quote time. This also drops contracts named in keep, and exactly zero
    // counts as settled.
    if (years <= 0) {
      ++c.skipped;
      continue;
    }
    OptionFields f;
    if (!decode_option(raw.substr(open, close + 1 - open), f)) {
      ++unreadable;
      continue;
    }
    if (symbol.empty()) symbol = ascii_text(sym_bytes);
    // A contract with very little time left is raised to MIN_YEAR_FRACTION, so years in the chain
    // is never zero or negative.
    c.add(std::move(symbol), ex.iso, std::move(f.last_time), ex.dte,
          std::max(years, MIN_YEAR_FRACTION), strike, right == 'C', f.v[OPEN_INTEREST], f.v[VOLUME],
          f.v[IV], f.v[DELTA], f.v[BID], f.v[ASK], f.v[LAST_PRICE]);
  }

  // Each opening brace in the list counts as one object, matched or not. The difference to matched
  // is what the shape tests refused, so size + skipped + unparsed adds up to raw_count.
  const int64_t total = std::count(base + start, base + end, '{');
  c.raw_count = std::max(total, matched);
  c.unparsed = unreadable + std::max<int64_t>(0, total - matched);
  return c;
}

}  // namespace qzv::options_flow
