#pragma once
// Outside text made safe, and a model's JSON answer found in free text. The one
// cleaning of text from outside (before it is stored, shown or sent) and the
// lenient answer search are shared by every AI feature of the station: the
// analytics window, the builder's custom AI runs and the AI Creator. Pure code;
// any thread may call it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_out.hpp"

namespace qzv::ai_text {

inline constexpr size_t TITLE_MAX = 100;          // a quoted headline with its four quote marks
inline constexpr size_t PARSE_MAX_CHARS = 200000;  // the tail of an answer that is searched
inline constexpr int MAX_REPAIRS = 50;             // trailing-comma repairs per search
inline constexpr double ANSWER_NUMBER_MAX = 1e12;

// The text a scalar stands for (True, 5, 5.0, the string itself); "" for null,
// objects and lists.
std::string scalar_text(const json& value);

// Outside text made safe to store, show or send: controls, format characters
// (bidirectional overrides, zero-width marks) and lone surrogate halves removed,
// blanks collapsed (line breaks kept in multi-line mode, at most two in a row),
// capped to `limit` code points with "..." at the end. Null, objects and lists
// give empty text; other scalars their text.
std::string clean_text(const json& value, size_t limit, bool multiline = false);

// A headline as quoted outside text between "<<" and ">>"; empty for an empty one.
std::string _quoted_title(const json& title);

// ---------------------------------------------------------------------------
// The lenient answer search

struct Decoded {
  json value;
  size_t end = 0;  // byte offset just after the value
};
// One JSON value decoded leniently from byte offset pos: control characters
// inside strings are accepted, lone surrogate escapes kept in their three-byte
// form (clean_text removes them), nesting beyond json_out::MAX_DEPTH refused;
// what follows the value is ignored. Empty at the first error.
std::optional<Decoded> raw_decode(std::string_view text, size_t pos = 0);

// The byte offset just after the brace that closes the one at `start` (braces
// inside JSON strings ignored), or -1 when the text ends first.
int64_t _span_end(std::string_view text, size_t start);

// The part of a model's text that is searched: its last PARSE_MAX_CHARS code
// points, leading byte-order marks removed.
std::string_view answer_tail(std::string_view text);

// Every comma followed only by white space and a closing brace or bracket removed.
std::string without_trailing_commas(std::string_view s);

// One value decoded at `at`; when that fails and fewer than MAX_REPAIRS repairs
// were counted in `repairs`, one is counted and the brace span starting there is
// decoded again without its trailing commas (the value's end is then the span's).
std::optional<Decoded> decode_at(std::string_view text, size_t at, int& repairs);

// The last object of a text, by the start of its brace, that the predicate accepts:
// one decode per "{" over the answer tail, with the capped repair of decode_at.
std::optional<json> find_last_object(std::string_view text, const std::function<bool(const json&)>& accept);

// A finite number below 1e12 in magnitude: a JSON number, or a text holding a
// plain decimal number (thousands commas allowed). Booleans never count.
std::optional<double> _answer_number(const json& value);

}  // namespace qzv::ai_text
