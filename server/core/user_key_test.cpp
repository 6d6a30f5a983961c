#include "core/user_key.hpp"

#include <gtest/gtest.h>

namespace qzv::user_key {
namespace {

TEST(UserKey, NormalisesToNfcTrimsUnicodeSpaceAndKeepsCase) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"anna", "anna"},
      {"  Anna\t\n", "Anna"},                                   // case kept
      {"Ju\xcc\x88rgen", "J\xc3\xbcrgen"},                      // NFD umlaut -> NFC
      {"\xc2\xa0" "bob\xe3\x80\x80", "bob"},                    // U+00A0 and U+3000
      {"\xe2\x80\xa8x\xe2\x80\x8a", "x"},                       // U+2028, U+200A
      {"\x1c" "x\x1f", "x"},                                    // U+001C..U+001F
      {"\xc2\x85" "x\xe2\x80\xaf", "x"},                        // U+0085, U+202F
      {"a b", "a b"},                                           // inner blanks stay
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},                       // U+200B is no white space
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(user_key(c.in), c.out) << c.in;
  EXPECT_EQ(user_key("Ju\xcc\x88rgen "), user_key("J\xc3\xbcrgen"));
  EXPECT_NE(user_key("anna"), user_key("Anna"));
  EXPECT_EQ(user_key(std::string("a\0b", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace qzv::user_key
