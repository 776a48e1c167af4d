/*
 * Checks the JSON reader on short in-memory documents: decoding string tokens to bytes, turning
 * byte offsets into lines and columns, limiting nesting, and naming a value for error messages.
 * The tests drive a Reader through its cursor, so the order of eat and the read calls matters, and
 * index() shows how much input a call took. The last table checks format_float, whose number style
 * also appears in the value descriptions.
 */
#include "oci/child_config/json_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "oci/child_config/json_text.hpp"

namespace vsb::json {
namespace {

using namespace std::string_literals;

// Reads one string token (opening quote included) to its end.
std::string read_string(std::string_view doc, std::string* error = nullptr) {
  Reader r(doc);
  EXPECT_EQ(r.peek(), '"');
  // read_string_body starts after the opening quote, so that quote has to be eaten first.
  r.eat();
  std::string out;
  auto st = r.read_string_body(out);
  if (!st) {
    if (error) *error = r.render(st.error());
    // No case expects this text, so a failed read shows up as a mismatch, with the rendered reason
    // in error.
    return "<error>";
  }
  return out;
}

struct StringCase {
  const char* name;
  std::string doc;
  std::string decoded;
};

class StringDecoding : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringDecoding, DecodesToBytes) {
  std::string error;
  EXPECT_EQ(read_string(GetParam().doc, &error), GetParam().decoded) << error;
}

// The s suffix in nul_escape keeps the bytes from the zero on, which a plain literal would lose on
// conversion to std::string. In surrogate_pair, d83d and de00 combine to 0x10000 + (0x3d << 10) +
// 0x200 = U+1F600, four bytes in UTF-8. The literals in long_mixed are split after \xa9 because
// the hex digits that follow would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    Strings, StringDecoding,
    ::testing::Values(StringCase{"empty", R"("")", ""}, StringCase{"plain", R"("abc")", "abc"},
                      StringCase{"simple_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      StringCase{"nul_escape", R"("a\u0000b")", "a\0b"s},
                      StringCase{"two_byte", R"("\u00e9")", "\xc3\xa9"},
                      StringCase{"three_byte", R"("\u20AC")", "\xe2\x82\xac"},
                      StringCase{"last_bmp", R"("\uffff")", "\xef\xbf\xbf"},
                      StringCase{"surrogate_pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                      StringCase{"highest_pair", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
                      StringCase{"raw_utf8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
                                 "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      StringCase{"del_is_not_control", "\"\x7f\"", "\x7f"},
                      StringCase{"escape_between_raw", R"("ab\ncd\tef")", "ab\ncd\tef"},
                      StringCase{"long_mixed",
                                 "\"0123456789abcdef\xc3\xa9"
                                 "0123456789abcdef\\u0041"
                                 "0123456789abcdef\"",
                                 "0123456789abcdef\xc3\xa9"
                                 "0123456789abcdefA"
                                 "0123456789abcdef"}),
    [](const auto& info) { return info.param.name; });

TEST(StringDecoding, StopsAtClosingQuote) {
  Reader r(R"("ab"cd)");
  r.eat();
  std::string out;
  ASSERT_TRUE(r.read_string_body(out));
  EXPECT_EQ(out, "ab");
  // The four bytes taken are ab and its two quotes; the cursor rests on c.
  EXPECT_EQ(r.index(), 4u);
}

TEST(Positions, CountBytesOfTheCurrentLine) {
  // The newlines sit at offsets 2 and 5, and the text is 9 bytes long. A newline belongs to the
  // line it ends, lines count from 1 and columns from 0, and offset 1000 is clamped to the end.
  const Reader r("ab\ncd\n\xc3\xa9x");
  EXPECT_EQ(r.position_of(0), (Position{1, 0}));
  EXPECT_EQ(r.position_of(2), (Position{1, 2}));
  EXPECT_EQ(r.position_of(3), (Position{2, 0}));
  EXPECT_EQ(r.position_of(4), (Position{2, 1}));
  EXPECT_EQ(r.position_of(6), (Position{3, 0}));
  // Columns count bytes, not characters.
  EXPECT_EQ(r.position_of(9), (Position{3, 3}));
  EXPECT_EQ(r.position_of(1000), (Position{3, 3}));
}

TEST(Positions, UnplacedErrorIsPlacedAtTheCursor) {
  Reader r("ab\nc");
  r.eat();
  r.eat();
  r.eat();
  // The cursor is at offset 3, just past the newline. An offset given in the error itself takes
  // precedence over it.
  EXPECT_EQ(r.render(ReadError{"oops"}), "oops at line 2 column 0");
  EXPECT_EQ(r.render(ReadError{"oops", 1}), "oops at line 1 column 1");
}

TEST(Depth, AtMost128ContainersOpen) {
  const std::string doc(200, '[');
  Reader r(doc);
  for (int i = 0; i < kMaxDepth; ++i) {
    ASSERT_TRUE(r.enter()) << i;
    r.eat();
  }
  auto st = r.enter();
  ASSERT_FALSE(st);
  // Refused before the bracket is consumed, positioned on it.
  EXPECT_EQ(r.render(st.error()), "recursion limit exceeded at line 1 column 129");
  // One leave makes room for one enter, which holds only if the refused call was not counted as a
  // level.
  r.leave();
  EXPECT_TRUE(r.enter());
}

struct DescribeCase {
  const char* doc;
  const char* description;
  std::size_t consumed;
};

class Describe : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, NamesTheValueFound) {
  Reader r(GetParam().doc);
  auto d = r.describe_value();
  ASSERT_TRUE(d) << r.render(d.error());
  EXPECT_EQ(*d, GetParam().description);
  // Scalars are consumed up to the byte after them, while arrays and objects leave the cursor on
  // the opening bracket, hence 0.
  EXPECT_EQ(r.index(), GetParam().consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Describe,
    ::testing::Values(
        DescribeCase{"null,", "null", 4}, DescribeCase{"true]", "boolean `true`", 4},
        DescribeCase{"false", "boolean `false`", 5}, DescribeCase{"5}", "integer `5`", 1},
        DescribeCase{"-12 ", "integer `-12`", 3}, DescribeCase{"1.25", "floating point `1.25`", 4},
        DescribeCase{"2.0", "floating point `2.0`", 3}, DescribeCase{"-2.5E3", "floating point `-2500.0`", 6},
        DescribeCase{"1e-5", "floating point `0.00001`", 4}, DescribeCase{"1e-6", "floating point `1e-6`", 4},
        DescribeCase{"\"a\\tb\"x", "string \"a\\tb\"", 6}, DescribeCase{"[1,2]", "sequence", 0},
        DescribeCase{"{\"a\":1}", "map", 0}));

struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestWithFractionOrExponent) {
  EXPECT_EQ(format_float(GetParam().value), GetParam().text);
}

// Nonzero magnitudes from 0.00001 to about 1.2e15 print in fixed notation here, with .0 added to
// whole numbers; 1e-6 and below or 1e16 and above get an exponent.
INSTANTIATE_TEST_SUITE_P(
    Floats, FloatText,
    ::testing::Values(FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{1.0, "1.0"},
                      FloatCase{1.5, "1.5"}, FloatCase{-1.5, "-1.5"}, FloatCase{0.1, "0.1"},
                      FloatCase{100.0, "100.0"}, FloatCase{123.456, "123.456"},
                      FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e16"},
                      FloatCase{1.25e16, "1.25e16"}, FloatCase{0.0001, "0.0001"},
                      FloatCase{0.00001, "0.00001"}, FloatCase{0.000001, "1e-6"}, FloatCase{1.5e-7, "1.5e-7"},
                      FloatCase{1e300, "1e300"},
                      FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                      FloatCase{std::numeric_limits<double>::denorm_min(), "5e-324"},
                      FloatCase{1234567890123456.0, "1234567890123456.0"},
                      FloatCase{12345678901234567.0, "1.2345678901234568e16"}));

}  // namespace
}  // namespace vsb::json
