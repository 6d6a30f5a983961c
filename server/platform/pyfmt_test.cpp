#include "platform/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using namespace qzv::pyfmt;

TEST(Pyfmt, FloatReprMatchesShortestRoundTripForms) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},          {-2.5, "-2.5"},        {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},               {1e-5, "1e-05"},       {0.0001, "0.0001"},
      {123456.789, "123456.789"},                 {1.5e-7, "1.5e-07"},   {2.5e300, "2.5e+300"},
      {0.0, "0.0"},        {-0.0, "-0.0"},        {100.0, "100.0"},      {0.30000000000000004, "0.30000000000000004"},
      {NAN, "nan"},        {INFINITY, "inf"},     {-INFINITY, "-inf"},   {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.v), c.text) << c.text;
}

// Short decimals take a quicker path than other values; both must give the
// shortest round-trip digits in Python's layout. From 1e-4 up to 1e15 that is the
// shortest fixed form the standard library writes (".0" added to whole values);
// everywhere the text reads back as the value.
TEST(Pyfmt, FloatReprOfTickPricesShortDecimalsAndArbitraryDoubles) {
  auto reference = [](double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, res.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  };
  std::mt19937_64 rng(20261228);
  std::vector<double> values = {0.0001, 0.00015, 9.999999999999999e-05, 21500.25, -21500.5, 0.1, 0.2, 0.3,
                                0.30000000000000004, 999999999999999.0, 999999999999999.9, 1e15 - 0.5, 123456.000001,
                                1.0000001, 0.0000999, 5e-05, 4.35, 2.675, 1e14 + 0.25};
  const double ticks[] = {0.25, 0.01, 0.1, 0.5, 0.03125, 0.0001, 0.00001, 1e-6, 1e-8, 5.0};
  for (int i = 0; i < 50'000; ++i) {
    const double tick = ticks[i % std::size(ticks)];
    const auto n = static_cast<int64_t>(rng() % 100'000'000) - 50'000'000;
    values.push_back(static_cast<double>(n) * tick);       // a price on a grid, as the feeds compute it
    values.push_back(static_cast<double>(n) / (1.0 / tick));
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
    uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    const std::string text = float_repr(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const double a = std::fabs(v);
    if (a >= 1e-4 && a < 1e15) ASSERT_EQ(text, reference(v)) << std::setprecision(17) << v;
  }
  EXPECT_EQ(float_repr(21500.25), "21500.25");
  EXPECT_EQ(float_repr(-0.00015), "-0.00015");
  EXPECT_EQ(float_repr(9.999999999999999e-05), "9.999999999999999e-05");
  EXPECT_EQ(float_repr(5e-05), "5e-05");
  EXPECT_EQ(float_repr(999999999999999.0), "999999999999999.0");
}

TEST(Pyfmt, RoundingIsHalfToEvenOnTheExactValue) {
  EXPECT_EQ(round_int(0.5), 0);
  EXPECT_EQ(round_int(1.5), 2);
  EXPECT_EQ(round_int(2.5), 2);
  EXPECT_EQ(round_int(-2.5), -2);
  EXPECT_EQ(round_int(-3.5), -4);
  EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);  // stored slightly below .675
  EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);  // exact tie goes to even
  EXPECT_DOUBLE_EQ(round_to(0.375, 2), 0.38);
  EXPECT_DOUBLE_EQ(round_to(1234.5, 0), 1234.0);
  EXPECT_DOUBLE_EQ(round_to(-1.005, 2), -1.0);
}

// The fast path of round_to must give the exact decimal rounding bit for bit: values
// of every magnitude, prices on tick grids (ties and their neighbours), and zeros.
TEST(Pyfmt, RoundToAgreesWithTheExactDecimalRoundingEverywhere) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-12, 16);
  std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 2.675, 0.125, 1.005, -1.005, 0.045, 1e-300, -1e-300,
                                4503599627370495.5, 9007199254740993.0, 21850.125, 21850.375, 0.30000000000000004};
  for (int i = 0; i < 200000; ++i) values.push_back(mant(rng) * std::pow(10.0, expo(rng)));
  for (int i = 0; i < 20000; ++i) {
    const double tick = (i % 4 == 0) ? 0.25 : (i % 4 == 1) ? 0.01 : (i % 4 == 2) ? 0.00001 : 0.125;
    const double p = static_cast<double>(i) * tick + 18000.0 * (i % 3);
    values.push_back(p);
    values.push_back(p / 3.0);
    values.push_back(std::nextafter(p, 0.0));
    values.push_back(std::nextafter(p, 1e300));
  }
  int mismatches = 0;
  for (double v : values)
    for (int n = 0; n <= 12; ++n) {
      const double fast = round_to(v, n);
      const double exact = round_to_exact(v, n);
      if (std::memcmp(&fast, &exact, sizeof fast) != 0 && ++mismatches <= 5)
        ADD_FAILURE() << std::setprecision(17) << v << " to " << n << " digits: " << fast << " != " << exact;
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(Pyfmt, FloorDivisionTowardsMinusInfinity) {
  struct Case { int64_t a, b, div, mod; };
  const Case cases[] = {{7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {-6, 3, -2, 0}, {0, 5, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(floor_div(c.a, c.b), c.div) << c.a << "//" << c.b;
    EXPECT_EQ(floor_mod(c.a, c.b), c.mod) << c.a << "%" << c.b;
  }
  EXPECT_EQ(floor_div(-7.5, 2.0), -4.0);
  EXPECT_EQ(floor_mod(-7.5, 2.0), 0.5);
}

TEST(Pyfmt, QuoteAndCodePoints) {
  EXPECT_EQ(quote("abc"), "'abc'");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  EXPECT_EQ(quote("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quote("tab\there\n"), "'tab\\there\\n'");
  EXPECT_EQ(quote("\x01"), "'\\x01'");
  EXPECT_EQ(quote("Grüße"), "'Grüße'");
  EXPECT_EQ(cp_len("Grüße"), 5u);
  EXPECT_EQ(cp_prefix("Grüße", 3), "Grü");
  EXPECT_EQ(cp_len("\xff\xfe"), 2u);
  EXPECT_EQ(utf8_sanitize("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Pyfmt, QuoteEscapesWhatReprCannotPrint) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x\u00a0y", "'x\\xa0y'"},            // no-break space (Zs)
      {"\u00ad", "'\\xad'"},                // soft hyphen (Cf) below U+0100
      {"\x7f\u0085", "'\\x7f\\x85'"},      // DEL and a C1 control
      {"a\u2028b\u2029", "'a\\u2028b\\u2029'"},  // line and paragraph separators
      {"\u3000", "'\\u3000'"},              // ideographic space (Zs)
      {"\u200b\u202e", "'\\u200b\\u202e'"},  // zero-width space, right-to-left override (Cf)
      {"\ue000", "'\\ue000'"},              // private use (Co)
      {"\u0378", "'\\u0378'"},              // unassigned (Cn)
      {"\U000e0001", "'\\U000e0001'"},      // language tag (Cf) above U+FFFF
      {"\U000f0000", "'\\U000f0000'"},      // supplementary private use
      {"\U0001f600 \u00e9\u4e2d", "'\U0001f600 \u00e9\u4e2d'"},  // printable ones stay
      {"it's", "\"it's\""},
      {"a\\b", "'a\\\\b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Pyfmt, StripKnowsUnicodeSpaces) {
  EXPECT_EQ(strip("  a b \t\n"), "a b");
  EXPECT_EQ(strip("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(strip("   "), "");
  EXPECT_EQ(strip(""), "");
}

TEST(Pyfmt, CollapseAndRstripKnowUnicodeSpaces) {
  // Information separators U+001C..U+001F count as white space, as do the Unicode blanks.
  EXPECT_EQ(collapse_space("  My \x1c\x1f  Book\xE2\x80\x83x\t"), "My Book x");
  EXPECT_EQ(collapse_space(" \n "), "");
  EXPECT_EQ(rstrip(" a b \xC2\xA0\n"), " a b");
  EXPECT_EQ(rstrip("  "), "");
}

TEST(Pyfmt, NoSurrogatesRemovesOnlySurrogateHalves) {
  // A lone high and low half in their three-byte form go; a real pair (as UTF-8),
  // other text and a broken lead byte stay.
  EXPECT_EQ(no_surrogates("a\xED\xA0\x80" "b\xED\xBF\xBF" "c"), "abc");
  EXPECT_EQ(no_surrogates("\xF0\x9F\x98\x80 \xC3\xA9 \xED\x9F\xBF"), "\xF0\x9F\x98\x80 \xC3\xA9 \xED\x9F\xBF");
  EXPECT_EQ(no_surrogates("x\xED\xA0"), "x\xED\xA0");
  EXPECT_EQ(no_surrogates(""), "");
}
