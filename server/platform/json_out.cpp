#include "platform/json_out.hpp"

#include <charconv>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/json_writer.hpp"
#include "platform/pyfmt.hpp"

namespace qzv::json_out {

namespace {

// Invalid UTF-8 cleaned to U+FFFD, except lone surrogates in their three-byte form
// (as parse_keep_surrogates keeps them), which stay for the escape loop below.
std::string sanitize_keeping_surrogates(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i + 2 < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
               b2 = static_cast<unsigned char>(s[i + 2]);
    if (b0 == 0xED && (b1 & 0xE0) == 0xA0 && (b2 & 0xC0) == 0x80) {
      out += pyfmt::utf8_sanitize(s.substr(start, i - start));
      out.append(s.substr(i, 3));
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  out += pyfmt::utf8_sanitize(s.substr(start));
  return out;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii, bool escape_del = false,
                  bool strict_utf8 = false, bool escape_surrogates = false) {
  out += '"';
  // Plain ASCII without anything to escape (keys, symbols, most texts) goes out as
  // it is; everything else is checked, sanitised and escaped byte by byte.
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (escape_del && c == 0x7F)) {
      plain = false;
      break;
    }
  if (plain) {
    out += s;
    out += '"';
    return;
  }
  std::string sanitized;
  const bool valid = pyfmt::is_valid_utf8(s);
  if (!valid && strict_utf8) throw Utf8Error("a string is not valid UTF-8");
  if (!valid) sanitized = escape_surrogates && ensure_ascii ? sanitize_keeping_surrogates(s) : pyfmt::utf8_sanitize(s);
  const std::string_view text = valid ? s : std::string_view(sanitized);
  size_t i = 0;
  char buf[16];
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (c == 0x7F && escape_del && ensure_ascii)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one multi-byte sequence (valid by construction, or a kept lone
    // surrogate, which comes out as its own \udXXX escape) and escape it.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
    }
    out += buf;
  }
  out += '"';
}

void write_float(std::string& out, double v, bool allow_nan, bool as_text = false) {
  if (std::isnan(v) || std::isinf(v)) {
    if (as_text) {
      out += '"';
      pyfmt::append_float_repr(out, v);
      out += '"';
      return;
    }
    if (!allow_nan) throw NonFiniteError("Out of range float values are not JSON compliant");
    out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
    return;
  }
  pyfmt::append_float_repr(out, v);
}

template <class Int>
void write_int(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void newline(std::string& out, const Style& st, int level) {
  out += '\n';
  out.append(static_cast<size_t>(st.indent * level), ' ');
}

void write(std::string& out, const json& v, const Style& st, int level) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: write_int(out, v.get<int64_t>()); return;
    case json::value_t::number_unsigned: write_int(out, v.get<uint64_t>()); return;
    case json::value_t::number_float: write_float(out, v.get<double>(), st.allow_nan, st.non_finite_as_text); return;
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), st.ensure_ascii, st.escape_del, st.strict_utf8,
                   st.escape_surrogates);
      return;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, level + 1);
        write(out, el, st, level + 1);
      }
      if (st.indent >= 0) newline(out, st, level);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      auto member = [&](const std::pair<const std::string, json>& kv) {
        if (!first) out += st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, level + 1);
        write_string(out, kv.first, st.ensure_ascii, st.escape_del, st.strict_utf8, st.escape_surrogates);
        out += st.key_sep;
        write(out, kv.second, st, level + 1);
      };
      if (st.sort_keys) {
        std::vector<const std::pair<const std::string, json>*> items;
        items.reserve(v.size());
        for (const auto& kv : v.get_ref<const json::object_t&>()) items.push_back(&kv);
        std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
        for (const auto* kv : items) member(*kv);
      } else {
        for (const auto& kv : v.get_ref<const json::object_t&>()) member(kv);
      }
      if (st.indent >= 0) newline(out, st, level);
      out += '}';
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      out += "null";
      return;
  }
}

// Sentinels that stand in for the non-finite literals while nlohmann parses.
constexpr const char* NAN_MARK = "\x01qzv:NaN\x01";
constexpr const char* INF_MARK = "\x01qzv:Infinity\x01";
constexpr const char* NINF_MARK = "\x01qzv:-Infinity\x01";

// Where the string whose text starts at `i` ends: the index of its closing quote,
// or in.size() when it never closes. Long strings (a base64 body of megabytes) are
// skipped with memchr rather than a byte at a time; every byte is looked at a
// bounded number of times, however many escapes the string holds.
size_t string_end(std::string_view in, size_t i) {
  const char* base = in.data();
  size_t quote = 0;
  bool have_quote = false;
  while (i < in.size()) {
    if (!have_quote || quote < i) {
      const void* q = std::memchr(base + i, '"', in.size() - i);
      quote = q ? static_cast<size_t>(static_cast<const char*>(q) - base) : in.size();
      have_quote = true;
    }
    const void* b = std::memchr(base + i, '\\', quote - i);
    if (!b) return quote;
    i = static_cast<size_t>(static_cast<const char*>(b) - base) + 2;  // the escaped character too
  }
  return in.size();
}

// Replaces NaN, Infinity and -Infinity outside strings by quoted sentinels; answers
// false, with `out` untouched, for a text without them. Nearly every text has none,
// so nothing is copied until the first one: a bridge connection reads every line
// through here.
bool rewrite_non_finite(std::string_view in, std::string& out) {
  static constexpr std::string_view LITERALS[] = {"NaN", "Infinity", "-Infinity"};
  static constexpr std::string_view SENTINELS[] = {"\"\\u0001qzv:NaN\\u0001\"", "\"\\u0001qzv:Infinity\\u0001\"",
                                                   "\"\\u0001qzv:-Infinity\\u0001\""};
  size_t copied = 0;  // in[0, copied) is in `out` already
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      i = string_end(in, i + 1);
      continue;
    }
    const int k = c == 'N' ? 0 : c == 'I' ? 1 : c == '-' ? 2 : -1;
    if (k < 0 || in.substr(i, LITERALS[k].size()) != LITERALS[k]) continue;
    if (copied == 0) out.reserve(in.size() + 16);
    out.append(in.substr(copied, i - copied));
    out.append(SENTINELS[k]);
    i += LITERALS[k].size() - 1;
    copied = i + 1;
  }
  if (copied == 0) return false;
  out.append(in.substr(copied));
  return true;
}

// Where the first bracket that opens level MAX_DEPTH + 1 is (strings skipped): its
// position counted from 1, or 0 when the text stays within the limit.
size_t too_deep_at(std::string_view in) {
  int depth = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      i = string_end(in, i + 1);
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_DEPTH) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return 0;
}

json::parse_error too_deep_error(size_t at) {
  return json::parse_error::create(101, at, "syntax error - nesting deeper than " + std::to_string(MAX_DEPTH) + " levels",
                                   nullptr);
}

// parse, and with allow_exceptions false a discarded value for whatever parse throws
// as json::parse_error: malformed lines are most of what a fuzzer or a broken peer
// sends, and throwing costs more than reading them.
json parse_text(std::string_view text, bool allow_nan, bool allow_exceptions) {
  if (const size_t at = too_deep_at(text)) {
    if (allow_exceptions) throw too_deep_error(at);
    return json(json::value_t::discarded);
  }
  std::string rewritten;
  if (!allow_nan || !rewrite_non_finite(text, rewritten))
    return json::parse(text.begin(), text.end(), nullptr, allow_exceptions);
  json::parser_callback_t cb = [](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::value && parsed.is_string()) {
      const auto& s = parsed.get_ref<const std::string&>();
      if (s == NAN_MARK)
        parsed = std::nan("");
      else if (s == INF_MARK)
        parsed = HUGE_VAL;
      else if (s == NINF_MARK)
        parsed = -HUGE_VAL;
    }
    return true;
  };
  json result = json::parse(rewritten, cb, allow_exceptions);
  // A top-level sentinel does not pass through the callback as a value event.
  if (result.is_string()) {
    const auto& s = result.get_ref<const std::string&>();
    if (s == NAN_MARK) return std::nan("");
    if (s == INF_MARK) return HUGE_VAL;
    if (s == NINF_MARK) return -HUGE_VAL;
  }
  return result;
}

}  // namespace

std::string dump(const json& value, const Style& style) {
  std::string out;
  write(out, value, style, 0);
  if (style.final_newline) out += '\n';
  return out;
}

void append(std::string& out, const json& value, const Style& style) { write(out, value, style, 0); }

void append_string(std::string& out, std::string_view text, const Style& style) {
  write_string(out, text, style.ensure_ascii, style.escape_del, style.strict_utf8, style.escape_surrogates);
}

std::string compact(const json& value) {
  Style st;
  return dump(value, st);
}

void CompactWriter::key(std::string_view k) {
  lead();
  write_string(out_, k, false);
  out_ += ':';
  comma_ = false;
}

void CompactWriter::str(std::string_view s) {
  lead();
  write_string(out_, s, false);
}

void CompactWriter::integer(int64_t v) {
  lead();
  write_int(out_, v);
}

void CompactWriter::number(double v) {
  lead();
  write_float(out_, v, true);
}

void CompactWriter::optional_number(const std::optional<double>& v) {
  if (v)
    number(*v);
  else
    null();
}

void CompactWriter::boolean(bool v) {
  lead();
  out_ += v ? "true" : "false";
}

void CompactWriter::null() {
  lead();
  out_ += "null";
}

void CompactWriter::tree(const json& v) {
  lead();
  write(out_, v, Style{}, 0);
}

std::string store(const json& value) {
  Style st;
  st.ensure_ascii = true;
  return dump(value, st);
}

std::string config_file(const json& value) {
  Style st;
  st.indent = 2;
  st.item_sep = ",";
  st.key_sep = ": ";
  st.final_newline = true;
  return dump(value, st);
}

std::string canonical(const json& value) {
  Style st;
  st.sort_keys = true;
  st.allow_nan = false;
  return dump(value, st);
}

namespace {
Style hash_style() {
  Style st;
  st.sort_keys = true;
  st.ensure_ascii = true;
  st.escape_del = true;
  st.non_finite_as_text = true;
  return st;
}
}  // namespace

std::string hash_text(const json& value) { return dump(value, hash_style()); }

void append_hash_text(std::string& out, const json& value) {
  static const Style st = hash_style();
  write(out, value, st, 0);
}

void append_hash_string(std::string& out, std::string_view text) { write_string(out, text, true, true); }

namespace {

constexpr const char* SURROGATE_MARK = "\x01qzv:sur:";  // + 4 hex digits + "\x01"

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Replaces each lone surrogate escape inside strings by an escaped sentinel that the
// parser accepts; answers whether anything was replaced.
bool rewrite_lone_surrogates(std::string_view in, std::string& out) {
  bool changed = false;
  bool in_string = false;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    if (in[i + 1] != 'u') {
      out += c;
      out += in[++i];
      continue;
    }
    int cp = hex4(in, i + 2);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 11 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
      int lo = hex4(in, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {  // a proper pair stays as written
        out.append(in.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "\\u0001qzv:sur:%04x\\u0001", cp);
      out += buf;
      i += 5;
      changed = true;
      continue;
    }
    out += c;
    out += in[++i];
  }
  return changed;
}

void restore_surrogates(json& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.find(SURROGATE_MARK) == std::string::npos) return;
    std::string out;
    const size_t mlen = std::char_traits<char>::length(SURROGATE_MARK);
    for (size_t i = 0; i < s.size();) {
      if (s.compare(i, mlen, SURROGATE_MARK) == 0 && i + mlen + 5 <= s.size() && s[i + mlen + 4] == '\x01') {
        int cp = hex4(s, i + mlen);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
          i += mlen + 5;
          continue;
        }
      }
      out += s[i++];
    }
    s = std::move(out);
  } else if (v.is_array()) {
    for (auto& el : v) restore_surrogates(el);
  } else if (v.is_object()) {
    // Keys may carry them too: rebuild the object in its order.
    json rebuilt = json::object();
    bool keys_changed = false;
    for (auto& [k, val] : v.items()) {
      restore_surrogates(val);
      if (k.find(SURROGATE_MARK) != std::string::npos) keys_changed = true;
    }
    if (keys_changed) {
      for (auto& [k, val] : v.items()) {
        json key = k;
        restore_surrogates(key);
        rebuilt[key.get<std::string>()] = std::move(val);
      }
      v = std::move(rebuilt);
    }
  }
}

}  // namespace

json parse_keep_surrogates(std::string_view text, bool allow_nan, bool skip_bom) {
  if (skip_bom && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string rewritten;
  if (!rewrite_lone_surrogates(text, rewritten)) return parse(text, allow_nan, false);
  json v = parse(rewritten, allow_nan, false);
  restore_surrogates(v);
  return v;
}

json parse(std::string_view text, bool allow_nan, bool skip_bom) {
  if (skip_bom && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return parse_text(text, allow_nan, true);
}

json parse_or_discarded(std::string_view text, bool allow_nan) {
  try {
    return parse_text(text, allow_nan, false);
  } catch (const std::exception&) {
    return json(json::value_t::discarded);
  }
}

std::string literal(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: return pyfmt::float_repr(v.get<double>());
    case json::value_t::string: return pyfmt::quote(v.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ", ";
        first = false;
        out += literal(el);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& kv : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += pyfmt::quote(kv.key()) + ": " + literal(kv.value());
      }
      return out + "}";
    }
    default: return "None";
  }
}

bool same_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned()) return b.get<int64_t>() >= 0 && a.get<uint64_t>() == static_cast<uint64_t>(b.get<int64_t>());
    if (b.is_number_unsigned()) return a.get<int64_t>() >= 0 && b.get<uint64_t>() == static_cast<uint64_t>(a.get<int64_t>());
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& kv : a.items()) {
      auto it = b.find(kv.key());
      if (it == b.end() || !same_value(kv.value(), *it)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace qzv::json_out
