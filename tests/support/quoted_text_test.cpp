/*
 * Pins how quote_text turns raw bytes into a double-quoted literal. Quotes, backslashes, control
 * characters and invisible code points come out as escapes, while printable text, including
 * non-ASCII characters, stays as it is. The first test takes its pairs from a table, and the
 * second mixes several kinds in one string.
 */
#include "support/quoted_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vsb {
namespace {

using namespace std::string_literals;

// Both fields are std::string and not C strings, so that a raw value can contain a zero byte.
struct QuoteCase {
  std::string raw;
  std::string quoted;
};

class QuoteText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, EscapesWhatCannotBeShownRaw) { EXPECT_EQ(quote_text(GetParam().raw), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(Quotes, QuoteText,
                         ::testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"abc", "\"abc\""},
                                           QuoteCase{"a\"b", "\"a\\\"b\""}, QuoteCase{"a\\b", "\"a\\\\b\""},
                                           QuoteCase{"it's", "\"it's\""},
                                           QuoteCase{"\t\r\n", "\"\\t\\r\\n\""}, QuoteCase{"\0"s, "\"\\0\""},
                                           QuoteCase{"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
                                           QuoteCase{"\xc2\x85", "\"\\u{85}\""},        // C1 control
                                           QuoteCase{"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero width space
                                           QuoteCase{"\xe2\x80\xa8", "\"\\u{2028}\""},  // line separator
                                           QuoteCase{"\xef\xbb\xbf", "\"\\u{feff}\""},  // byte order mark
                                           QuoteCase{"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                                     "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
                                           QuoteCase{"\xff", "\"\\x{ff}\""}));

TEST(QuotedText, QuotesAnAppArmorDomainAsAStringLiteral) {
  EXPECT_EQ(quote_text(""), "\"\"");
  EXPECT_EQ(quote_text("site-profile (enforce)"), "\"site-profile (enforce)\"");
  EXPECT_EQ(quote_text("a\"b\\c'd"), "\"a\\\"b\\\\c'd\"");
  // The length of 7 is given because the fourth byte is zero and would otherwise end the view.
  EXPECT_EQ(quote_text(std::string_view("\t\r\n\0\x01\x1f\x7f", 7)), "\"\\t\\r\\n\\0\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(quote_text("caf\xc3\xa9 \xc2\x85"), "\"caf\xc3\xa9 \\u{85}\"");
}

}  // namespace
}  // namespace vsb
