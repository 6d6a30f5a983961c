#include "platform/pyfmt.hpp"
#include "platform/pyfmt_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include <utf8proc.h>

namespace qzv::pyfmt {

double round_half_even(double x) { return std::nearbyint(x); }

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits > 300) return x;
  if (ndigits < 0) {
    double f = std::pow(10.0, -ndigits);
    return std::nearbyint(x / f) * f;
  }
  // Fast path: x * 10^n rounded to a whole number, unless the product lies so near a
  // tie that its own rounding could have moved it across. The quotient of two exact
  // doubles is correctly rounded, so it is the double nearest the decimal result,
  // as the exact path below gives it.
  static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (ndigits <= 22) {
    const double p = POW10[ndigits];
    const double y = x * p;
    const double ay = std::fabs(y);
    if (ay < 4503599627370496.0) {  // 2^52: the fraction below is exact
      const double frac = ay - std::floor(ay);
      const double ulp = std::nextafter(ay, INFINITY) - ay;
      if (std::fabs(frac - 0.5) > 2.0 * ulp) return std::nearbyint(y) / p;
    }
  }
  // glibc formats the exact binary value and rounds ties to even, which is the
  // rounding this station's stored figures were made with.
  return round_to_exact(x, ndigits);
}

double round_to_exact(double x, int ndigits) {
  if (!std::isfinite(x) || ndigits > 300 || ndigits < 0) return round_to(x, ndigits);
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return x;
  return std::strtod(buf, nullptr);
}

int64_t round_int(double x) {
  if (std::isnan(x)) return 0;
  double r = std::nearbyint(x);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floor_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0) {
    if ((b < 0) != (r < 0)) r += b;
  } else {
    r = std::copysign(0.0, b);
  }
  return r;
}

double floor_div(double a, double b) {
  // As Python computes it: from the remainder, so that a == b * div + mod holds closely.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0.0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div != 0.0) {
    double floordiv = std::floor(div);
    if (div - floordiv > 0.5) floordiv += 1.0;
    return floordiv;
  }
  return std::copysign(0.0, a / b);
}

namespace {

constexpr int SHORT_DECIMALS = 6;
constexpr double POW10[SHORT_DECIMALS + 1] = {1.0, 10.0, 100.0, 1e3, 1e4, 1e5, 1e6};
constexpr int64_t IPOW10[SHORT_DECIMALS + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};
constexpr double SHORT_LIMIT = 1e15;  // whole numbers below it have at most 15 digits

// The repr of a short decimal without the digit search: prices on a tick grid and
// most other numbers the station writes. When v is the double nearest to m / 10^k
// for a whole m of at most 15 digits, that decimal is the only one of at most 15
// significant digits that reads back as v (doubles keep 15 digits), so it is the
// shortest form; from 1e-4 up Python writes it positionally. Answers 0 for any
// other value.
size_t write_short_decimal(char* buf, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-4 && a < SHORT_LIMIT)) return 0;
  for (int k = 0; k <= SHORT_DECIMALS; ++k) {
    const double scaled = a * POW10[k];
    if (scaled >= SHORT_LIMIT) return 0;
    if (scaled != std::floor(scaled)) continue;
    int64_t m = static_cast<int64_t>(scaled);
    // Both operands are exact, so the quotient is the double nearest to m / 10^k.
    if (static_cast<double>(m) / POW10[k] != a) continue;
    int places = k;
    while (places > 0 && m % 10 == 0) {
      m /= 10;
      --places;
    }
    char* out = buf;
    if (v < 0) *out++ = '-';
    out = std::to_chars(out, buf + FLOAT_REPR_MAX, m / IPOW10[places]).ptr;
    *out++ = '.';
    if (places == 0) {
      *out++ = '0';
    } else {
      int64_t frac = m % IPOW10[places];
      for (int i = places - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      out += places;
    }
    return static_cast<size_t>(out - buf);
  }
  return 0;
}

}  // namespace

size_t write_float_repr(char* buf, double v) {
  char* out = buf;
  auto put = [&](std::string_view t) {
    std::memcpy(out, t.data(), t.size());
    out += t.size();
  };
  if (std::isnan(v)) {
    put("nan");
    return static_cast<size_t>(out - buf);
  }
  if (std::isinf(v)) {
    put(v > 0 ? "inf" : "-inf");
    return static_cast<size_t>(out - buf);
  }
  if (v == 0.0) {
    put(std::signbit(v) ? "-0.0" : "0.0");
    return static_cast<size_t>(out - buf);
  }
  if (const size_t n = write_short_decimal(buf, v)) return n;
  // The shortest round-trip digits, then Python's layout: positional for exponents
  // from -4 to 15, scientific with a signed two-digit exponent otherwise.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[24];
  size_t n = 0;
  const char* e = p;
  while (e < end && *e != 'e') {
    if (*e != '.') digits[n++] = *e;
    ++e;
  }
  int exp = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  while (n > 1 && digits[n - 1] == '0') --n;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      if (n <= int_len) {
        put(std::string_view(digits, n));
        std::memset(out, '0', int_len - n);
        out += int_len - n;
        put(".0");
      } else {
        put(std::string_view(digits, int_len));
        *out++ = '.';
        put(std::string_view(digits + int_len, n - int_len));
      }
    } else {
      put("0.");
      std::memset(out, '0', static_cast<size_t>(-exp - 1));
      out += -exp - 1;
      put(std::string_view(digits, n));
    }
    return static_cast<size_t>(out - buf);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    put(std::string_view(digits + 1, n - 1));
  }
  *out++ = 'e';
  *out++ = exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) *out++ = '0';
  auto er = std::to_chars(out, buf + FLOAT_REPR_MAX, a);
  return static_cast<size_t>(er.ptr - buf);
}

void append_float_repr(std::string& out, double v) {
  char buf[FLOAT_REPR_MAX];
  out.append(buf, write_float_repr(buf, v));
}

std::string float_repr(double v) {
  std::string out;
  append_float_repr(out, v);
  return out;
}

std::string int_repr(int64_t v) { return std::to_string(v); }

namespace {

int32_t decode(std::string_view s, size_t& i) { return decode_cp(s, i); }

}  // namespace

int32_t decode_cp(std::string_view s, size_t& i, bool surrogates) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  int32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates (unless asked for) and out-of-range values are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (!surrogates && cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

namespace {

void encode_cp(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool space_cp(int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_space_cp(int32_t cp) { return space_cp(cp); }

bool is_printable_cp(int32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0 || cp > 0x10FFFF) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::string quote(std::string_view s) {
  std::string text = utf8_sanitize(s);
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  size_t i = 0;
  while (i < text.size()) {
    int32_t cp = decode(text, i);
    if (cp == q || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_printable_cp(cp)) {
      char buf[16];
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      encode_cp(out, cp);
    }
  }
  out += q;
  return out;
}

size_t cp_len(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    decode(s, i);
    ++n;
  }
  return n;
}

std::string cp_prefix(std::string_view s, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < s.size() && count < n) {
    decode(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string no_surrogates(std::string_view raw) {
  std::string s;
  s.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0xED && i + 2 < raw.size() && (static_cast<unsigned char>(raw[i + 1]) & 0xE0) == 0xA0 &&
        (static_cast<unsigned char>(raw[i + 2]) & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    s += raw[i];
  }
  return s;
}

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    int32_t cp = decode(s, i);
    if (cp < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(before, i - before));
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (decode(s, i) < 0) return false;
  return true;
}

std::string strip(std::string_view s) {
  std::string text = utf8_sanitize(s);
  // Collect code point boundaries, then trim spaces at both ends.
  size_t begin = 0, end = text.size();
  {
    size_t i = 0;
    while (i < text.size()) {
      size_t at = i;
      int32_t cp = decode(text, i);
      if (!space_cp(cp)) {
        begin = at;
        break;
      }
      begin = i;
    }
  }
  {
    size_t i = begin;
    size_t last_end = begin;
    while (i < text.size()) {
      int32_t cp = decode(text, i);
      if (!space_cp(cp)) last_end = i;
    }
    end = last_end;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_space(std::string_view s) {
  const std::string text = utf8_sanitize(s);
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const int32_t cp = decode(text, i);
    if (is_space_cp(cp)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text, at, i - at);
  }
  return out;
}

std::string rstrip(std::string_view s) {
  const std::string text = utf8_sanitize(s);
  size_t end = 0, i = 0;
  while (i < text.size()) {
    const int32_t cp = decode(text, i);
    if (!is_space_cp(cp)) end = i;
  }
  return text.substr(0, end);
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qzv::pyfmt

namespace qzv::pyfmt {
void append_utf8(std::string& out, int32_t cp) { encode_cp(out, cp); }
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

bool is_alnum_cp(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string keep_code_points(std::string_view utf8, size_t max, bool (*keep)(int32_t cp)) {
  std::string out;
  size_t kept = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0 && kept < max) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    if (keep(cp)) {
      append_utf8(out, cp);
      ++kept;
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace qzv::pyfmt
