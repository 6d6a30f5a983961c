#pragma once
// The JSON output styles of the station, in one place. Key order is part of the
// contract, so documents are nlohmann::ordered_json; floats are written in the
// shortest round-trip form with ".0" for whole numbers (2 and 2.0 stay apart).
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qzv {
using json = nlohmann::ordered_json;
}

namespace qzv::json_out {

struct Style {
  int indent = -1;                 // -1: one line
  std::string_view item_sep = ",";  // between members and elements
  std::string_view key_sep = ":";   // between key and value
  bool ensure_ascii = false;        // non-ASCII as \u escapes
  bool sort_keys = false;
  bool allow_nan = true;            // NaN, Infinity, -Infinity; otherwise an error
  bool non_finite_as_text = false;  // a non-finite number as the string of its text ("nan", "inf")
  bool escape_del = false;          // with ensure_ascii: U+007F as \u007f too
  bool final_newline = false;
  // A string that is not valid UTF-8 throws Utf8Error instead of being cleaned to U+FFFD.
  bool strict_utf8 = false;
  // With ensure_ascii: a lone surrogate kept by parse_keep_surrogates (its three-byte
  // form) is written as its \udXXX escape instead of being cleaned.
  bool escape_surrogates = false;
};

struct NonFiniteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Utf8Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string dump(const json& value, const Style& style);

// Compact, insertion order, UTF-8 as is: HTTP answers and websocket messages.
std::string compact(const json& value);
// The station store's form: compact, non-ASCII escaped, non-finite numbers allowed.
std::string store(const json& value);
// config.json: indent 2, ": " between key and value, UTF-8 as is, final line end.
std::string config_file(const json& value);
// Canonical form for hashes: sorted keys, compact, UTF-8 as is; non-finite numbers throw.
std::string canonical(const json& value);

// The graph-identity form: sorted keys, compact, everything outside space..tilde as
// a lower-case \u escape (pairs above U+FFFF), shortest floats with ".0" on whole
// values, whole numbers as digits, a non-finite number as the string of its text.
std::string hash_text(const json& value);
// The same form appended to `out`: the graph hash writes its payload row by row.
void append_hash_text(std::string& out, const json& value);
void append_hash_string(std::string& out, std::string_view text);

// The deepest nesting of arrays and objects a text from outside may have. Copies, the
// writer and comparisons of parsed values recurse once per level, so a text nested
// tens of thousands deep would overflow the stack; no real message comes near this.
constexpr int MAX_DEPTH = 512;

// Reading. A leading byte-order mark is skipped (the reader always tolerates one); NaN, Infinity and
// -Infinity are accepted as numbers when allow_nan. Throws json::parse_error (or
// std::invalid_argument) on malformed input, and json::parse_error for a text nested
// deeper than MAX_DEPTH, before any value is built.
json parse(std::string_view text, bool allow_nan = true, bool skip_bom = false);
// Like parse, but a lone UTF-16 surrogate escape ("\ud800") in a string is kept as
// its three-byte generalised UTF-8 form instead of failing the parse, so that text
// cleaning further on can remove it. Everything else as parse (depth limit included).
json parse_keep_surrogates(std::string_view text, bool allow_nan = true, bool skip_bom = true);
// Like parse, but answers a discarded value instead of throwing.
json parse_or_discarded(std::string_view text, bool allow_nan = true);

// The literal of a JSON value as the configuration errors show it:
// 'text', True, False, None, 5, 5.0, [1, 2], {'a': 1}.
std::string literal(const json& value);

// Numbers equal in value compare equal (70 and 70.0); everything else by ==.
bool same_value(const json& a, const json& b);

}  // namespace qzv::json_out
