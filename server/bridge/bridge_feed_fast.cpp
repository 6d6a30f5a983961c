// The fast path of the two hot message kinds, "trade" and "quote": a flat JSON
// object of texts and numbers is scanned in place and applied without building a
// JSON document. Anything outside that plain form (escapes, non-ASCII bytes,
// nested values, numbers in texts, a missing or unreadable field, a repeated key)
// goes the full way, so both paths take and refuse exactly the same lines.
#include <charconv>
#include <cmath>

#include "bridge/bridge_feed.hpp"
#include "market/hub_primitives.hpp"

namespace qzv::bridge {

namespace {

// Booleans are recognised so that one in an unrelated field does not push the line off this path;
// a field that is read as a text or a number still refuses them.
enum class Kind { text, number, null, boolean };

// The views point into the scanned line and own nothing, so that line must outlive the fields.
struct Field {
  std::string_view key;
  Kind kind = Kind::null;
  std::string_view text;  // the text, or the number's token
};

// An object with a seventeenth field is left to the full path.
constexpr size_t MAX_FIELDS = 16;

// Only the first `n` slots hold fields. Keys are unique because `scan_flat` refuses repeats, so
// the first hit in `find` is the sole one.
struct Flat {
  Field f[MAX_FIELDS];
  size_t n = 0;
  const Field* find(std::string_view key) const {
    for (size_t i = 0; i < n; ++i)
      if (f[i].key == key) return &f[i];
    return nullptr;
  }
};

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A JSON number token: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
size_t number_token(std::string_view s, size_t i) {
  // The result is the token's length, 6 for "-1.5e3,", and 0 when no valid number starts here; a
  // valid one has at least one digit, so 0 is unambiguous.
  const size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !digit(s[i])) return 0;
  // A leading zero ends the integer part. "007" gives a token of length 1, and `scan_flat` then
  // refuses the line because the next character is neither a comma nor a brace.
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return 0;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return 0;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i - start;
}

// A plain text: no escapes, ASCII, no control characters.
bool plain_text(std::string_view s, size_t& i, std::string_view& out) {
  if (i >= s.size() || s[i] != '"') return false;
  // On success `i` ends up just past the closing quote and `out` excludes both quotes. After a
  // failure `i` may have moved, which is harmless as the caller gives up the whole scan.
  const size_t start = ++i;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out = s.substr(start, i - start);
      ++i;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    ++i;
  }
  return false;
}

// Expects an empty `out`. When the answer is false, `out` may hold some fields already and must be
// discarded.
bool scan_flat(std::string_view s, Flat& out) {
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  for (;;) {
    while (i < s.size() && ws(s[i])) ++i;
    if (out.n == 0 && i < s.size() && s[i] == '}') return false;  // empty object: full path
    if (out.n == MAX_FIELDS) return false;
    // The slot is filled before it is counted: `n` grows only after the repeated-key check, which
    // therefore compares the new key with earlier ones and not with itself.
    Field& f = out.f[out.n];
    if (!plain_text(s, i, f.key)) return false;
    while (i < s.size() && ws(s[i])) ++i;
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    while (i < s.size() && ws(s[i])) ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') {
      f.kind = Kind::text;
      if (!plain_text(s, i, f.text)) return false;
    } else if (c == '-' || digit(c)) {
      const size_t len = number_token(s, i);
      if (!len) return false;
      f.kind = Kind::number;
      f.text = s.substr(i, len);
      i += len;
    } else if (s.compare(i, 4, "null") == 0) {
      f.kind = Kind::null;
      i += 4;
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 5, "false") == 0) {
      f.kind = Kind::boolean;
      f.text = s[i] == 't' ? "true" : "false";
      i += s[i] == 't' ? 4 : 5;
    } else {
      return false;  // nested value, NaN and the like
    }
    for (size_t k = 0; k < out.n; ++k)
      if (out.f[k].key == f.key) return false;
    ++out.n;
    while (i < s.size() && ws(s[i])) ++i;
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '}') return false;
    ++i;
    while (i < s.size() && ws(s[i])) ++i;
    // Anything but white space after the closing brace refuses the line.
    return i == s.size();
  }
}

// Judged by spelling, not value: "5.0" and "1e3" do not count as integers here and send the line
// to the full path.
bool is_integer_token(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// The number of a field, when it is a plain number (integers only when asked).
bool number(const Field* f, double& out) {
  if (!f || f->kind != Kind::number) return false;
  auto [p, ec] = std::from_chars(f->text.data(), f->text.data() + f->text.size(), out);
  // The whole token must be consumed, and one beyond the range of a double, such as 1e999, is
  // refused.
  return ec == std::errc() && p == f->text.data() + f->text.size() && std::isfinite(out);
}

bool integer(const Field* f, int64_t& out) {
  if (!f || f->kind != Kind::number || !is_integer_token(f->text)) return false;
  auto [p, ec] = std::from_chars(f->text.data(), f->text.data() + f->text.size(), out);
  return ec == std::errc() && p == f->text.data() + f->text.size();
}

// An optional field: absent or null gives the fallback; any other value must be
// a plain number, else the full path decides.
bool opt_number(const Flat& m, std::string_view key, double fallback, double& out) {
  const Field* f = m.find(key);
  if (!f || f->kind == Kind::null) {
    out = fallback;
    return true;
  }
  return number(f, out);
}

bool opt_integer(const Flat& m, std::string_view key, int64_t fallback, int64_t& out) {
  const Field* f = m.find(key);
  if (!f || f->kind == Kind::null) {
    out = fallback;
    return true;
  }
  return integer(f, out);
}

// A counter that is missing or not an integer starts again from 0, so its first bump stores 1.
void bump(json& block, const char* key) {
  auto it = block.find(key);
  int64_t v = (it != block.end() && it->is_number_integer()) ? it->get<int64_t>() : 0;
  block[key] = v + 1;
}

}  // namespace

bool NT8Feed::fast_symbol(std::string&) { return true; }

// False means nothing was applied and the full path must take the line; true means the line is
// finished, even if it was dropped or ended in an error note. All checks that can answer false
// therefore come before the first change of state, or a line could be applied twice.
bool NT8Feed::fast_apply(std::string_view line) {
  Flat m;
  if (!scan_flat(line, m)) return false;
  const Field* type = m.find("type");
  if (!type || type->kind != Kind::text) return false;
  const bool trade = type->text == "trade";
  if (!trade && type->text != "quote") return false;
  const Field* sym = m.find("symbol");
  if (!sym || sym->kind != Kind::text) return false;
  if (trade) {
    int64_t ts = 0, q = 0;
    double p = 0, bid = 0, ask = 0;
    if (!integer(m.find("ts"), ts) || !number(m.find("p"), p) || !integer(m.find("q"), q)) return false;
    if (!opt_number(m, "bid", 0.0, bid) || !opt_number(m, "ask", 0.0, ask)) return false;
    // "B" gives 1, "S" gives -1, and another text, null or no field gives 0. A number or boolean
    // goes to the full path.
    const Field* side = m.find("side");
    int s = 0;
    if (side && side->kind == Kind::text)
      s = side->text == "B" ? 1 : side->text == "S" ? -1 : 0;
    else if (side && side->kind != Kind::null)
      return false;
    std::string symbol(sym->text);
    // A name refused here has already been dealt with, so the line counts as finished.
    if (!fast_symbol(symbol)) return true;
    try {
      hub::StatePtr st = hub.ensure_symbol(symbol);
      if (!st) {
        note_unknown(symbol);
        return true;
      }
      // Goes first: if it throws, the quote update and the "trades" count below are skipped.
      st->add_trade(ts, p, q, s, true, bid, ask);
      // Zero stands for a side the print did not carry, so the stored side is not overwritten with
      // it.
      if (bid != 0.0) st->quote().bid = bid;
      if (ask != 0.0) st->quote().ask = ask;
      bump(hub.feed, "trades");
    } catch (const hub::InputRefused& e) {
      note_apply_error("trade", "bad value", e.what());
    } catch (const std::exception& e) {
      note_apply_error("trade", "error", e.what());
    }
    return true;
  }
  double bid = 0, ask = 0;
  int64_t bs = 0, as = 0, ts = 0;
  if (!opt_number(m, "bid", 0.0, bid) || !opt_number(m, "ask", 0.0, ask) || !opt_integer(m, "bidSize", 0, bs) ||
      !opt_integer(m, "askSize", 0, as))
    return false;
  // A quote without a time is stamped with the feed's current time, whereas a trade without one is
  // left to the full path.
  const Field* tsf = m.find("ts");
  if (!tsf || tsf->kind == Kind::null)
    ts = now();
  else if (!integer(tsf, ts))
    return false;
  std::string symbol(sym->text);
  if (!fast_symbol(symbol)) return true;
  try {
    hub::StatePtr st = hub.ensure_symbol(symbol);
    if (!st) {
      note_unknown(symbol);
      return true;
    }
    // Missing prices and sizes are passed on as 0 here, unlike the trade branch, which skips a
    // zero side.
    st->add_quote(bid, ask, bs, as, ts);
    bump(hub.feed, "quotes");
  } catch (const hub::InputRefused& e) {
    note_apply_error("quote", "bad value", e.what());
  } catch (const std::exception& e) {
    note_apply_error("quote", "error", e.what());
  }
  return true;
}

// Replaces the broker's name with the station name it feeds at present, for example "NQZ6" with
// "NQ MT5". Without such a mapping `symbol` stays as it came and the line is counted under
// "unmapped" in this feed's own status block.
bool MappedFeed::fast_symbol(std::string& symbol) {
  std::string station = mapped_active(symbol);
  if (station.empty()) {
    json& b = block();
    auto it = b.find("unmapped");
    int64_t n = it != b.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    b["unmapped"] = n + 1;
    return false;
  }
  symbol = std::move(station);
  return true;
}

}  // namespace qzv::bridge
