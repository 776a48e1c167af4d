/*
 * Runs UTF-8 validation, lossy replacement and prefix cutting against literal byte strings, with
 * one table feeding both the validator and the replacer.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

namespace vsb {
namespace {

struct LossyCase {
  // Becomes the test name suffix, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string input;
  bool valid;
  std::string lossy;
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(is_valid_utf8(GetParam().input), GetParam().valid);
  EXPECT_EQ(utf8_lossy(GetParam().input), GetParam().lossy);
}

const std::string kFffd = "\xEF\xBF\xBD";

// E2 82 is a well-formed start cut short, so the pair yields one U+FFFD. In ED A0 80, ED permits
// only 80 to 9F next, so each byte is replaced separately. A letter a-f in place of z would be
// absorbed into the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Utf8Lossy,
    ::testing::Values(LossyCase{"ascii", "PATH", true, "PATH"}, LossyCase{"empty", "", true, ""},
                      LossyCase{"two_byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
                      LossyCase{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
                      LossyCase{"lone_continuation", "a\x80z", false, "a" + kFffd + "z"},
                      LossyCase{"truncated_three_byte", "\xE2\x82z", false, kFffd + "z"},
                      LossyCase{"overlong", "\xC0\xAF", false, kFffd + kFffd},
                      LossyCase{"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
                      LossyCase{"truncated_at_end", "ab\xF0\x9F\x98", false, "ab" + kFffd},
                      LossyCase{"above_max", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts scalar values: 2 keeps four bytes of two-byte characters, and 48 returns the
// shorter input whole.
TEST(Utf8Prefix, CutsAfterScalarValuesNotBytes) {
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(utf8_prefix("ab", 48), "ab");
}

}  // namespace
}  // namespace vsb
