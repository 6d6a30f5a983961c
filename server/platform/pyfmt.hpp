#pragma once
// The exact number and text forms of the station's wire formats, stored files and
// hashes. They were fixed by a system whose numbers and texts behave like Python's,
// so every rounding, floor division and float-to-text conversion goes through here.
#include <cstdint>
#include <initializer_list>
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

// A sentence with its "%s" and "%d" placeholders filled by the values in order
// (the values are already texts; placeholders beyond them stay as they are).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The quoted literal of a text as repr() writes it: 'abc', "it's", backslash and
// quote escaped, every character that is not printable (controls, format and
// private-use characters, unassigned ones, separators other than the space) as
// \xhh below U+0100, \uhhhh below U+10000, else \Uhhhhhhhh.
std::string quote(std::string_view utf8);
// Whether a code point is printable as str.isprintable() judges it.
bool is_printable_cp(int32_t cp);
// Whether a code point is white space as str.isspace() judges it.
bool is_space_cp(int32_t cp);

// One UTF-8 sequence at s[i]: the code point, i advanced past it; -1 and i advanced
// by one byte for an invalid sequence. surrogates: a surrogate half in its
// three-byte form (as the tolerant JSON readers keep lone ones) counts as valid.
int32_t decode_cp(std::string_view s, size_t& i, bool surrogates = false);

// Lengths and cuts of texts count Unicode code points, not bytes.
size_t cp_len(std::string_view utf8);
std::string cp_prefix(std::string_view utf8, size_t n);

// Whether a code point is a letter or a digit of any script (str.isalnum).
bool is_alnum_cp(int32_t cp);
// The code points of the text that `keep` accepts, in order, the first `max`;
// invalid bytes are skipped.
std::string keep_code_points(std::string_view utf8, size_t max, bool (*keep)(int32_t cp));

// Every UTF-16 surrogate code point (U+D800..U+DFFF, which the tolerant JSON
// readers keep as three-byte sequences) removed; all other bytes kept as they are.
std::string no_surrogates(std::string_view utf8);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_sanitize(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// White space as str.strip() knows it (ASCII and Unicode spaces).
std::string strip(std::string_view utf8);
// Runs of that white space made one blank, leading and trailing ones removed
// (" ".join(text.split())).
std::string collapse_space(std::string_view utf8);
// Trailing white space removed (str.rstrip()).
std::string rstrip(std::string_view utf8);
std::string upper_ascii(std::string_view s);
std::string lower_ascii(std::string_view s);

}  // namespace qzv::pyfmt
