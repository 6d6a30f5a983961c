// The one cleaning of outside text and the lenient search for a JSON answer in a
// model's reply, shared by the analytics window's AI and the builder's AI runs.
#include "ai/ai_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <utf8proc.h>

#include "platform/pyfmt.hpp"

namespace qzv::ai_text {

std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Floats must be taken before the general number test, which is true for them as well; the order
  // sends only integers to dump.
  if (value.is_number_float()) return pyfmt::float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return {};
}

// ===========================================================================
// Cleaning outside text

namespace {

// Line feed, tab and carriage return are control characters too, so clean_text has to handle them
// before it asks here.
bool removed_category(int32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;  // Cs
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS;
}

}  // namespace

// Works on code points, not bytes, so that the limit never splits a character. The order is map
// and remove, collapse, trim, cap: characters removed first cannot keep two blanks apart, and the
// cap counts only what is left.
std::string clean_text(const json& value, size_t limit, bool multiline) {
  const std::string raw = scalar_text(value);
  std::vector<int32_t> cps;
  cps.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    // Lone surrogate halves decode as themselves (and go as Cs); broken bytes are U+FFFD.
    int32_t cp = pyfmt::decode_cp(raw, i, true);
    if (cp < 0) cp = 0xFFFD;
    if (cp == '\n') {
      cps.push_back(multiline ? '\n' : ' ');
    } else if (cp == '\t' || cp == '\r') {
      // Holds in multi-line mode too, so a CR LF pair becomes a blank and a line feed.
      cps.push_back(' ');
    } else if (!removed_category(cp)) {
      cps.push_back(cp);
    }
  }
  // Collapse blanks.
  std::vector<int32_t> out;
  out.reserve(cps.size());
  for (size_t i = 0; i < cps.size();) {
    const int32_t cp = cps[i];
    // Runs of blanks and runs of line feeds are collapsed separately: four feeds become two, but
    // feeds with blanks between them are separate runs and all stay.
    if (multiline && (cp == ' ' || cp == '\n')) {
      size_t j = i;
      while (j < cps.size() && cps[j] == cp) ++j;
      const size_t run = j - i;
      if (cp == ' ')
        out.push_back(' ');
      else
        out.insert(out.end(), std::min<size_t>(run, 2), '\n');
      i = j;
    } else if (!multiline && pyfmt::is_space_cp(cp)) {
      size_t j = i;
      while (j < cps.size() && pyfmt::is_space_cp(cps[j])) ++j;
      // Two or more space characters of whatever kind become one plain blank; a lone one is kept
      // as it is.
      if (j - i >= 2)
        out.push_back(' ');
      else
        out.push_back(cp);
      i = j;
    } else {
      out.push_back(cp);
      ++i;
    }
  }
  // Trim the ends.
  size_t b = 0, e = out.size();
  while (b < e && pyfmt::is_space_cp(out[b])) ++b;
  while (e > b && pyfmt::is_space_cp(out[e - 1])) --e;
  bool cut = false;
  if (e - b > limit) {
    // Room for the dots comes out of the limit: 12 code points under a limit of 10 keep 7 and gain
    // three dots. Trimming again keeps a blank from standing before the dots.
    e = b + (limit > 3 ? limit - 3 : 0);
    while (e > b && pyfmt::is_space_cp(out[e - 1])) --e;
    cut = true;
  }
  std::string text;
  text.reserve(e - b + 3);
  for (size_t k = b; k < e; ++k) pyfmt::append_utf8(text, out[k]);
  if (cut) text += "...";
  return text;
}

std::string quote_safe(const json& value, size_t first_limit, size_t limit) {
  const std::string first = clean_text(value, first_limit);
  std::string spaced;
  spaced.reserve(first.size());
  // Going byte by byte is enough, because the three marks are ASCII and such bytes never occur
  // inside a multi-byte UTF-8 character.
  for (size_t i = 0; i < first.size();) {
    const char c = first[i];
    if (c == '<' || c == '>' || c == '`') {
      while (i < first.size() && (first[i] == '<' || first[i] == '>' || first[i] == '`')) ++i;
      spaced += ' ';
    } else {
      spaced += c;
      ++i;
    }
  }
  // The new blanks may stand next to old ones: "a < b" has become three blanks in a row, which
  // this pass merges into one.
  return clean_text(spaced, limit);
}

std::string _quoted_title(const json& title) {
  const std::string t = quote_safe(title, 400, TITLE_MAX - 4);
  // Tested after cleaning, so a title made only of marks, such as "<<>>", gives an empty text and
  // not an empty pair of quotes.
  if (t.empty()) return {};
  return "<<" + t + ">>";
}

// ===========================================================================
// The lenient reader

namespace {

// Recursive descent over a view, which must outlive the reader. The methods share the cursor i by
// reference and move it past what they consume; after a false result the cursor and the output may
// be half-way and must be discarded.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool value(size_t& i, json& out, int depth) {
    skip_ws(i);
    if (i >= s_.size()) return false;
    const char c = s_[i];
    if (c == '{') return object(i, out, depth + 1);
    if (c == '[') return array(i, out, depth + 1);
    if (c == '"') {
      std::string str;
      if (!string(i, str)) return false;
      out = std::move(str);
      return true;
    }
    // The comma operator assigns first and then returns true. A literal does not look at what
    // follows it, so in "truex" the x is left to the caller.
    if (literal(i, "true")) return out = true, true;
    if (literal(i, "false")) return out = false, true;
    if (literal(i, "null")) return out = nullptr, true;
    if (literal(i, "NaN")) return out = std::nan(""), true;
    if (literal(i, "Infinity")) return out = HUGE_VAL, true;
    // Has to come before number, which accepts a minus sign only with a digit behind it and would
    // refuse this word.
    if (literal(i, "-Infinity")) return out = -HUGE_VAL, true;
    return number(i, out);
  }

 private:
  std::string_view s_;

  void skip_ws(size_t& i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
  }

  bool literal(size_t& i, std::string_view word) const {
    // compare throws for an offset past the end; value has already made sure that i is inside the
    // text. A remainder shorter than the word simply does not match.
    if (s_.compare(i, word.size(), word) != 0) return false;
    i += word.size();
    return true;
  }

  bool object(size_t& i, json& out, int depth) {
    // The outermost container has depth 1, so exactly MAX_DEPTH levels pass. The bound also limits
    // the recursion, and with it the stack used by a reply full of open braces.
    if (depth > json_out::MAX_DEPTH) return false;
    ++i;  // '{'
    out = json::object();
    skip_ws(i);
    // The empty object is settled here because the loop insists on a key. After a comma it insists
    // again, so {"a":1,} fails and is left to decode_or_repair.
    if (i < s_.size() && s_[i] == '}') {
      ++i;
      return true;
    }
    for (;;) {
      skip_ws(i);
      if (i >= s_.size() || s_[i] != '"') return false;
      std::string key;
      if (!string(i, key)) return false;
      skip_ws(i);
      if (i >= s_.size() || s_[i] != ':') return false;
      ++i;
      json v;
      if (!value(i, v, depth)) return false;
      // A repeated key overwrites the earlier value.
      out[key] = std::move(v);
      skip_ws(i);
      if (i >= s_.size()) return false;
      if (s_[i] == ',') {
        ++i;
        continue;
      }
      if (s_[i] == '}') {
        ++i;
        return true;
      }
      return false;
    }
  }

  bool array(size_t& i, json& out, int depth) {
    if (depth > json_out::MAX_DEPTH) return false;
    ++i;  // '['
    out = json::array();
    skip_ws(i);
    if (i < s_.size() && s_[i] == ']') {
      ++i;
      return true;
    }
    for (;;) {
      json v;
      if (!value(i, v, depth)) return false;
      out.push_back(std::move(v));
      skip_ws(i);
      if (i >= s_.size()) return false;
      if (s_[i] == ',') {
        ++i;
        continue;
      }
      if (s_[i] == ']') {
        ++i;
        return true;
      }
      return false;
    }
  }

  // Returns -1 for a short or malformed group, since 0 is a valid result. "00e4" gives 228.
  static int hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return -1;
    }
    return v;
  }

  // A code point in UTF-8; a lone surrogate in its three-byte form.
  static void put(std::string& out, int32_t cp) {
    // For 0xD800 this gives the bytes ED A0 80.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      return;
    }
    pyfmt::append_utf8(out, cp);
  }

  // One raw byte sequence of a string copied; broken UTF-8 becomes U+FFFD.
  void raw(size_t& i, std::string& out) const {
    const size_t at = i;
    // decode_cp moves i past the sequence, so its start is noted first in order to copy the bytes
    // unchanged.
    if (pyfmt::decode_cp(s_, i) < 0)
      pyfmt::append_utf8(out, 0xFFFD);
    else
      out.append(s_.substr(at, i - at));
  }

  bool string(size_t& i, std::string& out) {
    ++i;  // opening quote
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        raw(i, out);
        continue;
      }
      if (c != '\\') {
        out += c;  // control characters included: the reader is lenient
        ++i;
        continue;
      }
      if (i + 1 >= s_.size()) return false;
      const char e = s_[i + 1];
      // Steps over the backslash and its letter together, so in the u case i stands on the first
      // hex digit.
      i += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = hex4(s_, i);
          if (cp < 0) return false;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s_.size() && s_[i] == '\\' && s_[i + 1] == 'u') {
            const int lo = hex4(s_, i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. When the second
              // half is not a low surrogate, i stays put and that escape is read on its own.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            }
          }
          put(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Scans with k and moves i only on success. A malformed tail is left unread: "012" yields 0,
  // "5." yields 5 and "1e+" yields 1, and an enclosing container then fails on the rest.
  bool number(size_t& i, json& out) const {
    const size_t start = i;
    size_t k = i;
    if (k < s_.size() && s_[k] == '-') ++k;
    if (k >= s_.size() || s_[k] < '0' || s_[k] > '9') return false;
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    }
    bool is_float = false;
    if (k + 1 < s_.size() && s_[k] == '.' && s_[k + 1] >= '0' && s_[k + 1] <= '9') {
      is_float = true;
      k += 2;
      while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && s_[e] >= '0' && s_[e] <= '9') {
        is_float = true;
        k = e;
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
      }
    }
    const std::string_view lit = s_.substr(start, k - start);
    // An integer beyond the int64 range, such as 9223372036854775808, falls through to the double
    // below.
    if (!is_float) {
      int64_t v = 0;
      const auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
        out = v;
        i = k;
        return true;
      }
    }
    // strtod needs a terminating zero, which a view does not have. An exponent that is too large
    // gives infinity, which _answer_number refuses.
    const std::string copy(lit);
    out = std::strtod(copy.c_str(), nullptr);
    i = k;
    return true;
  }
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<Decoded> raw_decode(std::string_view text, size_t pos) {
  Reader r(text);
  size_t i = pos;
  json v;
  // An offset at or past the end fails in value instead of reading outside the text.
  if (!r.value(i, v, 0)) return std::nullopt;
  return Decoded{std::move(v), i};
}

int64_t _span_end(std::string_view text, size_t start) {
  int64_t depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // In {"a":{"b":"}"}} the depth goes 1, 2, 1, 0 with the quoted brace ignored, and the result
      // is 15. Square brackets are not counted.
      if (--depth == 0) return static_cast<int64_t>(i + 1);
    }
  }
  return -1;
}

// Every comma followed only by white space and a closing brace or bracket removed.
std::string without_trailing_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      size_t j = i + 1;
      while (j < s.size() && json_space(s[j])) ++j;
      // Strings are not told apart, so a comma before a bracket inside a text goes too;
      // decode_or_repair comes here only after plain decoding has failed. Of two commas in a row
      // only the last is removed, and the value stays invalid.
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out += s[i];
  }
  return out;
}

std::string_view answer_tail(std::string_view text) {
  size_t count = 0, i = text.size();
  while (i > 0 && count < PARSE_MAX_CHARS) {
    --i;
    // Continuation bytes are not counted, so the walk stops on the first byte of a character and
    // never in the middle of one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  std::string_view window = text.substr(i);
  while (window.substr(0, 3) == "\xEF\xBB\xBF") window.remove_prefix(3);
  return window;
}

std::optional<Decoded> decode_or_repair(std::string_view text, size_t at, int& repairs) {
  std::optional<Decoded> d = raw_decode(text, at);
  if (d || repairs >= MAX_REPAIRS) return d;
  // Counted before the outcome is known: failed repairs use up the allowance too, which bounds the
  // repeated scans over a long broken reply.
  ++repairs;
  const int64_t end = _span_end(text, at);
  if (end <= 0) return std::nullopt;
  const std::string fixed = without_trailing_commas(text.substr(at, static_cast<size_t>(end) - at));
  d = raw_decode(fixed, 0);
  // The offset found in the shortened copy does not fit the text: {"a":1,} ends at 8, its repaired
  // form at 7.
  if (d) d->end = static_cast<size_t>(end);
  return d;
}

void walk_values(std::string_view text, const std::function<bool(Decoded& value, size_t start)>& visit) {
  if (text.empty()) return;
  const std::string_view window = answer_tail(text);
  // One allowance for the whole walk, not one for each brace.
  int repairs = 0;
  size_t pos = window.size();
  while (pos > 0) {
    // Nested objects are starting points as well, so {"a":{"b":1}} is visited as the inner object
    // first and then as the whole. With a brace at offset 0, pos becomes 0 and the loop ends
    // before pos - 1 can wrap around.
    const size_t at = window.rfind('{', pos - 1);
    if (at == std::string_view::npos) break;
    pos = at;
    std::optional<Decoded> d = decode_or_repair(window, at, repairs);
    if (d && !visit(*d, at)) return;
  }
}

std::optional<json> find_last_object(std::string_view text, const std::function<bool(const json&)>& accept) {
  std::optional<json> found;
  walk_values(text, [&](Decoded& d, size_t) {
    // True tells the walk to go on. Inner objects arrive before the one around them, so the
    // predicate has to recognise the wanted shape and not accept just any object.
    if (!accept(d.value)) return true;
    found = std::move(d.value);
    return false;
  });
  return found;
}

std::optional<double> _answer_number(const json& value) {
  double v = 0;
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string s = pyfmt::strip(value.get_ref<const std::string&>());
    size_t i = 0;
    std::string digits;
    if (i < s.size() && s[i] == '-') digits += s[i++];
    const auto is_digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    size_t run = 0;
    while (is_digit(i)) digits += s[i++], ++run;
    if (run == 0) return std::nullopt;
    if (i < s.size() && s[i] == ',') {
      // A leading group has one to three digits and each later one exactly three: "1,234.5" reads
      // as 1234.5, while "75,18" and "1,2345" are refused.
      if (run > 3) return std::nullopt;
      while (i < s.size() && s[i] == ',') {
        ++i;
        for (int k = 0; k < 3; ++k) {
          if (!is_digit(i)) return std::nullopt;
          digits += s[i++];
        }
      }
      if (is_digit(i)) return std::nullopt;
    }
    if (i < s.size() && s[i] == '.') {
      digits += s[i++];
      size_t frac = 0;
      while (is_digit(i)) digits += s[i++], ++frac;
      if (frac == 0) return std::nullopt;
    }
    // Whatever is left over, such as a unit, a percent sign or an exponent, refuses the whole
    // text.
    if (i != s.size()) return std::nullopt;
    v = std::strtod(digits.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v) || std::fabs(v) >= ANSWER_NUMBER_MAX) return std::nullopt;
  return v;
}

}  // namespace qzv::ai_text
