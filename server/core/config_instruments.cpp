// The instrument table and the timeframe grammar: constants of the server that
// nothing changes at run time.
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::config {

// The local static is built on the first call, and C++ makes that initialisation thread-safe.
// Later calls hand out the same vector, so references and pointers into it stay valid while the
// program runs. Rows are filled by position: a new row has to keep the column order of
// InstrumentSpec.
const std::vector<InstrumentSpec>& INSTRUMENTS() {
  static const std::vector<InstrumentSpec> table = {
      {"NQ", "E-mini Nasdaq-100", 0.25, 20.0, 2, "CME", "08:30", "15:00", 40, "US Minis"},
      {"ES", "E-mini S&P 500", 0.25, 50.0, 2, "CME", "08:30", "15:00", 12, "US Minis"},
      {"YM", "Mini Dow ($5)", 1.0, 5.0, 0, "CBOT", "08:30", "15:00", 60, "US Minis"},
      {"RTY", "E-mini Russell 2000", 0.1, 50.0, 1, "CME", "08:30", "15:00", 30, "US Minis"},
      {"MNQ", "Micro Nasdaq-100", 0.25, 2.0, 2, "CME", "08:30", "15:00", 40, "US Micros"},
      {"MES", "Micro S&P 500", 0.25, 5.0, 2, "CME", "08:30", "15:00", 12, "US Micros"},
      {"MYM", "Micro Dow ($0.50)", 1.0, 0.5, 0, "CBOT", "08:30", "15:00", 60, "US Micros"},
      {"M2K", "Micro Russell 2000", 0.1, 5.0, 1, "CME", "08:30", "15:00", 30, "US Micros"},
      {"MGC", "Micro Gold", 0.1, 10.0, 2, "COMEX", "07:20", "12:30", 24, "US Micros"},
      {"MCL", "Micro Crude Oil", 0.01, 100.0, 2, "NYMEX", "08:00", "13:30", 12, "US Micros"},
      {"M6E", "Micro Euro FX", 0.0001, 12500.0, 4, "CME", "07:20", "14:00", 8, "US Micros"},
      {"SIL", "Micro Silver (1000 oz)", 0.005, 1000.0, 3, "COMEX", "07:25", "12:25", 40, "US Micros"},
      {"GC", "Gold", 0.1, 100.0, 2, "COMEX", "07:20", "12:30", 24, "Metals, Energy & FX"},
      {"SI", "Silver", 0.005, 5000.0, 3, "COMEX", "07:25", "12:25", 40, "Metals, Energy & FX"},
      {"CL", "Crude Oil WTI", 0.01, 1000.0, 2, "NYMEX", "08:00", "13:30", 12, "Metals, Energy & FX"},
      {"6E", "Euro FX", 0.00005, 125000.0, 5, "CME", "07:20", "14:00", 8, "Metals, Energy & FX"},
      {"FDAX", "DAX Futures (25 EUR)", 0.5, 25.0, 1, "EUREX", "02:00", "10:30", 40, "Europe (EUREX)"},
      {"FDXM", "Mini-DAX (5 EUR)", 1.0, 5.0, 0, "EUREX", "02:00", "10:30", 40, "Europe (EUREX)"},
      {"FDXS", "Micro-DAX (1 EUR)", 1.0, 1.0, 0, "EUREX", "02:00", "10:30", 40, "Europe (EUREX)"},
      {"FESX", "EURO STOXX 50 (10 EUR)", 1.0, 10.0, 0, "EUREX", "02:00", "10:30", 12, "Europe (EUREX)"},
      {"BTC", "Bitcoin (0.001 BTC)", 0.01, 0.001, 2, "BINANCE", "00:00", "23:59", 40, "Crypto"},
      {"ETH", "Ethereum (0.01 ETH)", 0.01, 0.01, 2, "BINANCE", "00:00", "23:59", 40, "Crypto"},
      {"SOL", "Solana (0.1 SOL)", 0.01, 0.1, 2, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"BNB", "BNB (0.1 BNB)", 0.1, 0.1, 2, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"XRP", "XRP (1 XRP)", 0.0001, 1.0, 4, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"DOGE", "Dogecoin (1 DOGE)", 0.00001, 1.0, 5, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"ADA", "Cardano (1 ADA)", 0.0001, 1.0, 4, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"LINK", "Chainlink (1 LINK)", 0.001, 1.0, 3, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"LTC", "Litecoin (0.1 LTC)", 0.01, 0.1, 2, "BINANCE", "00:00", "23:59", 20, "Crypto"},
      {"AVAX", "Avalanche (0.1 AVAX)", 0.001, 0.1, 3, "BINANCE", "00:00", "23:59", 20, "Crypto"},
  };
  return table;
}

// Walks the table from the top and compares exactly, so "NQ" is found and "nq" is not. The result
// points into the static table and must not be freed; it is null for an unknown root, which
// callers have to check.
const InstrumentSpec* find_instrument(std::string_view root) {
  for (const auto& inst : INSTRUMENTS())
    if (inst.root == root) return &inst;
  return nullptr;
}

namespace {

// Decodes one code point of valid UTF-8 at i (the text is sanitised first).
uint32_t next_cp(const std::string& s, size_t& i) {
  // Plain char may be signed; without the cast a lead byte such as 0xC2 would be negative and pass
  // for ASCII in the next line.
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // Strips the length marker from the lead byte. For C2 A0 this leaves 0x02, and the loop below
  // makes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  uint32_t cp = len == 1 ? c : c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // The size check keeps a sequence cut off at the end of the text from reading past it.
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// White space as a Unicode-aware text library knows it.
bool is_space_cp(uint32_t cp) {
  // The second range takes in the separators 0x1C-0x1F together with the ordinary space. The
  // zero-width space U+200B lies just past 0x200A and is not matched, so it stays in the text and
  // makes the grammar refuse it.
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Drops white space anywhere in the text, not just at the ends: " 1 5 m " becomes "15m".
// Sanitising comes first because next_cp relies on valid UTF-8.
std::string remove_spaces(const std::string& raw) {
  std::string s = pyfmt::utf8_sanitize(raw);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    uint32_t cp = next_cp(s, i);
    // Copies the original bytes from at up to the advanced i, so nothing has to be encoded again.
    if (!is_space_cp(cp)) out.append(s, at, i - at);
  }
  return out;
}

// The input as the error texts show it: cut to 24 characters and "...".
constexpr size_t SHOWN_MAX = 24;
std::string shown(const std::string& text) {
  // Length and cut both count code points, so a multi-byte character is not split in an error
  // text.
  if (pyfmt::cp_len(text) <= SHOWN_MAX) return pyfmt::utf8_sanitize(text);
  return pyfmt::cp_prefix(text, SHOWN_MAX) + "...";
}

const TimeframeLimit& limit_of(char unit) {
  for (const auto& l : TIMEFRAME_LIMITS)
    if (l.unit == unit) return l;
  return TIMEFRAME_LIMITS[0];  // unreachable: units come from the grammar
}

// Accepts ASCII digits alone, without sign or point; parse_text relies on this before it calls
// stoll.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Finds unit and digits, checks the number against the limits of that unit, then builds the
// canonical key. Throws TimeframeError when the form is unknown or the number out of range.
Timeframe parse_text(const std::string& text) {
  std::string compact = remove_spaces(text);
  char unit = 0;
  // A view into compact, which therefore has to outlive it and stay unchanged.
  std::string_view digits;
  if (compact.size() >= 2) {
    char first = compact.front();
    char last = compact.back();
    // Range and volume put the letter in front, time units put it behind. "R5m" fits neither: "5m"
    // is not all digits, and neither is "R5".
    if ((first == 'R' || first == 'r' || first == 'V' || first == 'v') &&
        all_digits(std::string_view(compact).substr(1))) {
      unit = static_cast<char>(first == 'r' ? 'R' : first == 'v' ? 'V' : first);
      digits = std::string_view(compact).substr(1);
    } else if (std::string_view("smhSMH").find(last) != std::string_view::npos &&
               all_digits(std::string_view(compact).substr(0, compact.size() - 1))) {
      // Setting bit 0x20 turns an ASCII capital into its small letter: 'M' 0x4D becomes 'm' 0x6D.
      unit = static_cast<char>(last | 0x20);  // lower case
      digits = std::string_view(compact).substr(0, compact.size() - 1);
    }
  }
  if (!unit) throw TimeframeError("unknown timeframe '" + shown(text) + "' - " + std::string(TIMEFRAME_SYNTAX));

  // Leading zeros are allowed; a number with very many digits is out of every range.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const TimeframeLimit& lim = limit_of(unit);
  // Twelve digits fit into int64_t; longer numbers skip stoll, which would throw its own exception
  // on overflow, and become INT64_MAX for the range check.
  int64_t n = digits.size() > 12 ? INT64_MAX : std::stoll(std::string(digits));
  if (n < lim.lo || n > lim.hi)
    throw TimeframeError("timeframe '" + shown(text) + "' is out of range - " + std::string(lim.name) +
                         " have to be " + std::to_string(lim.lo) + "-" + std::to_string(lim.hi));

  if (unit == 'R') return {"R" + std::to_string(n), "range", n};
  if (unit == 'V') return {"V" + std::to_string(n), "volume", n};
  int64_t seconds = n * (unit == 's' ? 1 : unit == 'm' ? 60 : 3600);
  // Equal durations share one key: "60s" and "1m" both give "1m", and 2 hours are 7200 seconds,
  // hence "120m". 90 seconds are no whole minute and stay "90s".
  std::string key = seconds % 60 == 0 ? std::to_string(seconds / 60) + "m" : std::to_string(seconds) + "s";
  return {key, "time", seconds};
}

// Null becomes empty text, which parse_text refuses as an unknown timeframe. A bare number such as
// 5 turns into "5" and is refused too, since it has no unit.
std::string value_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_out::literal(value);
}

}  // namespace

Timeframe parse_timeframe(std::string_view text) { return parse_text(std::string(text)); }
Timeframe parse_timeframe(const json& value) { return parse_text(value_text(value)); }
// Both canonical forms throw as parse_timeframe does; they return no fallback key.
std::string canonical_timeframe(std::string_view text) { return parse_timeframe(text).key; }
std::string canonical_timeframe(const json& value) { return parse_timeframe(value).key; }

// Gives [lo, hi] under each one-letter unit, read from the same table parse_text checks against,
// so the published bounds and the enforced ones cannot drift apart.
json timeframe_limits() {
  json out = json::object();
  for (const auto& l : TIMEFRAME_LIMITS) out[std::string(1, l.unit)] = json::array({l.lo, l.hi});
  return out;
}

}  // namespace qzv::config
