#pragma once
// The account key: the account name normalised to Unicode NFC and stripped of
// surrounding white space, case kept. The account hub compares names byte for
// byte, so "Anna" and "anna" are two accounts, while two spellings that differ
// only in composition or surrounding blanks are one. Every per-account row and
// in-memory state is keyed by it; the empty key is a real account (a station
// without required sign-in stores under it).
#include <string>
#include <string_view>

namespace qzv::user_key {

// NFC, then leading and trailing white space removed. Bytes that are not valid
// UTF-8 are replaced by U+FFFD first.
std::string user_key(std::string_view name);

// Unicode white space: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

}  // namespace qzv::user_key
