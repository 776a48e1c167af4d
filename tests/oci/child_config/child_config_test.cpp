/*
 * Checks parse_child_config, which decodes a JSON document in full and only then applies the rules
 * for a valid record. The error is a chain of texts whose length tells the two stages apart: a
 * decoding failure is a positioned cause under a context line, while a broken rule stands alone.
 * The documents for the rule tests come from a valid record with one field spoiled, written out by
 * the JSON helpers.
 */
#include "oci/child_config/child_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config_json.hpp"

namespace vsb {
namespace {

TEST(ParseChildConfig, ReturnsDecodedRecordInBothForms) {
  const ChildConfig expected = testing::valid_config();
  for (const std::string& doc : {testing::to_object_json(expected), testing::to_array_json(expected)}) {
    auto r = parse_child_config(doc);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(*r, expected);
  }
}

TEST(ParseChildConfig, DecodingFailureIsPositionedCauseUnderContext) {
  auto r = parse_child_config("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texts(), (std::vector<std::string>{"failed to parse the child config",
                                                         "EOF while parsing a value at line 1 column 0"}));
  EXPECT_EQ(
      r.error().multi_line(),
      "failed to parse the child config\n\nCaused by:\n    EOF while parsing a value at line 1 column 0");
}

TEST(ParseChildConfig, MultiLineRenderingOfATypeMismatch) {
  auto r = parse_child_config("{\n  \"probe\": null\n}");
  ASSERT_FALSE(r);
  // Column 15 is the last byte of null: two spaces, seven bytes of key, a colon and a space make
  // 11, and null takes 12 to 15.
  EXPECT_EQ(r.error().multi_line(),
            "failed to parse the child config\n\nCaused by:\n"
            "    invalid type: null, expected a boolean at line 2 column 15");
}

TEST(ParseChildConfig, ValidationFailureIsTheRuleAlone) {
  ChildConfig config = testing::valid_config();
  config.command.clear();
  auto r = parse_child_config(testing::to_object_json(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texts(), std::vector<std::string>{"the command is empty"});
  EXPECT_EQ(r.error().multi_line(), "the command is empty");
}

TEST(ParseChildConfig, EscapedNulIsDecodedThenRefused) {
  ChildConfig config = testing::valid_config();
  // The length is given because the constructor would otherwise stop at the NUL and leave just /w.
  config.workspace = std::string("/w\0x", 4);
  const std::string doc = testing::to_object_json(config);
  // Makes sure the document carries the NUL as an escape; a raw NUL byte would already fail in
  // decoding and not reach the rule.
  ASSERT_NE(doc.find("\\u0000"), std::string::npos);
  auto r = parse_child_config(doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texts(), std::vector<std::string>{"the workspace contains a NUL byte"});
}

TEST(ParseChildConfig, DecodingIsCompleteBeforeAnyRuleIsChecked) {
  // 300 layers would break a rule, but the text itself is broken further on.
  ChildConfig config = testing::valid_config();
  config.layer_dirs.assign(300, "");
  auto r = parse_child_config(testing::to_object_json(config) + ",");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texts().front(), "failed to parse the child config");
  EXPECT_TRUE(r.error().texts().back().starts_with("trailing characters at line 1 column "));
}

TEST(ParseChildConfig, ArrayFormIsValidatedToo) {
  ChildConfig config = testing::valid_config();
  config.working_dir = "/tmp";
  auto r = parse_child_config(testing::to_array_json(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texts(), std::vector<std::string>{"the working directory is outside /workspace"});
}

}  // namespace
}  // namespace vsb
