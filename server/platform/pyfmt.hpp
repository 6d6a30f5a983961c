#pragma once
// The exact number and text forms of the station's wire formats, stored files and
// hashes. They were fixed by a system whose numbers and texts behave like Python's,
// so every rounding, floor division and float-to-text conversion goes through here.
#include <cstdint>
#include <string>
#include <string_view>

namespace qzv::pyfmt {

// Nearest whole number, ties to even (never half away from zero).
double round_half_even(double x);
// Rounding to ndigits decimals, ties to even on the exact binary value
// (round(2.675, 2) is 2.67 because 2.675 is stored slightly below).
double round_to(double x, int ndigits);
// The same through the exact decimal expansion (the reference of the fast path).
double round_to_exact(double x, int ndigits);
// round(x) as a whole number, ties to even. Out-of-range values saturate.
int64_t round_int(double x);

// Division and remainder that floor towards minus infinity; b must not be 0.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);
double floor_div(double a, double b);
double floor_mod(double a, double b);

// Shortest round-trip text of a float: "1.0", "0.1", "1e+16", "1e-05", "nan", "inf", "-inf".
// One code point as UTF-8 (no check: callers pass valid code points).
void append_utf8(std::string& out, int32_t cp);
// float_repr appended to a text (no temporary strings: serialisers call it per number).
void append_float_repr(std::string& out, double v);
std::string float_repr(double v);
// A whole number as text.
std::string int_repr(int64_t v);

// The quoted literal of a text: 'abc', "it's", with backslash escapes.
std::string quote(std::string_view utf8);

// Lengths and cuts of texts count Unicode code points, not bytes.
size_t cp_len(std::string_view utf8);
std::string cp_prefix(std::string_view utf8, size_t n);

// Whether a code point is a letter or a digit of any script (str.isalnum).
bool is_alnum_cp(int32_t cp);
// The code points of the text that `keep` accepts, in order, the first `max`;
// invalid bytes are skipped.
std::string keep_code_points(std::string_view utf8, size_t max, bool (*keep)(int32_t cp));

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space as str.strip() knows it (ASCII and Unicode spaces).
std::string strip(std::string_view utf8);
std::string upper_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);

}  // namespace qzv::pyfmt
