/*
 * Pins the JSON text in which a ChildConfig travels, down to key order, spacing and escapes. One
 * group of tests encodes whole records and compares the exact text or decodes it again; the other
 * feeds single strings to the escaping routine. Text that is not valid UTF-8 must be refused, and
 * at record level the error has to name the field that holds it.
 */
#include "oci/helper_boundary/daemon/config_json.hpp"

#include <gtest/gtest.h>

namespace vsb::daemon {
namespace {

// Every field differs from its default except `oom_victim`, so a field dropped on the way shows up
// in the comparisons. The quotes and the backslash force escaping inside ordinary values.
ChildConfig sample() {
  ChildConfig config;
  config.layer_dirs = {"/img/top", "/img/base"};
  config.scratch_dir = "/scratch/run1";
  config.workspace = "/ws";
  config.cache_mounts = {{"/root/.cache", "/caches/one"}, {"/var/cache/apt", "/caches/two"}};
  config.command = "echo \"hi\" && exit 3";
  config.env = {"PATH=/bin", "Q=a\\b"};
  config.working_dir = "/workspace/src";
  config.network_isolated = true;
  config.oom_victim = false;
  config.probe = true;
  return config;
}

TEST(ConfigJson, WritesTheObjectFormWithKeysInDeclarationOrder) {
  auto json = encode_child_config(sample());
  ASSERT_TRUE(json) << json.error().one_line();
  EXPECT_EQ(*json,
            R"({"layer_dirs":["/img/top","/img/base"],"scratch_dir":"/scratch/run1","workspace":"/ws",)"
            R"("cache_mounts":[["/root/.cache","/caches/one"],["/var/cache/apt","/caches/two"]],)"
            R"("command":"echo \"hi\" && exit 3","env":["PATH=/bin","Q=a\\b"],)"
            R"("working_dir":"/workspace/src","network_isolated":true,"oom_victim":false,"probe":true})");
}

TEST(ConfigJson, DecodesBackToTheSameRecord) {
  ChildConfig config = sample();
  // The doubled backslashes put a literal \t and \n in the command, next to a real newline at its
  // end. Both kinds must come back unchanged, as must control bytes, DEL and characters of two and
  // four UTF-8 bytes.
  config.command = std::string("printf '\\t%s\\n' \x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80") + "\n\r\b\f";
  auto json = encode_child_config(config);
  ASSERT_TRUE(json) << json.error().one_line();
  auto decoded = parse_child_config(*json);
  ASSERT_TRUE(decoded) << decoded.error().multi_line();
  EXPECT_EQ(*decoded, config);
}

TEST(ConfigJson, EmptyListsAreEmptyArrays) {
  ChildConfig config;
  auto json = encode_child_config(config);
  ASSERT_TRUE(json);
  // Empty and false fields are still written out, so the object has the same ten keys whatever the
  // record holds.
  EXPECT_EQ(*json,
            R"({"layer_dirs":[],"scratch_dir":"","workspace":"","cache_mounts":[],"command":"","env":[],)"
            R"("working_dir":"","network_isolated":false,"oom_victim":false,"probe":false})");
}

struct StringCase {
  std::string bytes;
  // An empty text can serve as the marker because a valid literal has at least its two quotes:
  // even an empty input gives "".
  std::string literal;  // empty: refused as not UTF-8
};

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, EscapesOnlyWhatJsonRequires) {
  auto literal = json_string(GetParam().bytes);
  if (GetParam().literal.empty()) {
    ASSERT_FALSE(literal);
    EXPECT_EQ(literal.error().one_line(), "not valid UTF-8");
  } else {
    ASSERT_TRUE(literal);
    EXPECT_EQ(*literal, GetParam().literal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(StringCase{"", R"("")"}, StringCase{"plain /path", R"("plain /path")"},
                    StringCase{"\"\\", R"("\"\\")"}, StringCase{"/", R"("/")"},
                    StringCase{std::string("a\0b", 3), R"("a\u0000b")"},
                    StringCase{"\n\t\r\b\f", R"("\n\t\r\b\f")"}, StringCase{"\x01\x1f", R"("\u0001\u001f")"},
                    StringCase{"\x7f", "\"\x7f\""}, StringCase{"\xc3\xa9", "\"\xc3\xa9\""},
                    StringCase{"\xef\xbf\xbf", "\"\xef\xbf\xbf\""},
                    StringCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                    StringCase{"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
                    // Not UTF-8: a stray continuation byte, an overlong form,
                    // a surrogate, a value past U+10FFFF, a cut sequence.
                    StringCase{"\x80", ""}, StringCase{"\xff", ""}, StringCase{"\xc0\x80", ""},
                    StringCase{"\xe0\x80\xaf", ""}, StringCase{"\xed\xa0\x80", ""},
                    StringCase{"\xf4\x90\x80\x80", ""}, StringCase{"\xe2\x82", ""},
                    StringCase{"ok\xc3", ""}));

TEST(ConfigJson, NamesTheFieldThatCannotBeSent) {
  ChildConfig config = sample();
  // The bad byte sits in the second mount's source, yet the error gives the name of the whole
  // field, without an index.
  config.cache_mounts[1].source = "/caches/\xff";
  auto json = encode_child_config(config);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().one_line(), "cannot encode `cache_mounts`: not valid UTF-8");
}

}  // namespace
}  // namespace vsb::daemon
