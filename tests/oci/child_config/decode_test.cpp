/*
 * Pins down what decode_child_config does with a document: the record a good one gives, and for a
 * bad one the exact message with its line and column. Two parameterised suites carry tables of
 * documents, one for failures and one for successes, and single tests build documents whose
 * expected column is mostly computed from a length. Failures go through decode_error(), which also
 * checks that the error is a single text. Only decoding is tested here, so a record that breaks a
 * validation rule, such as one with an empty command, still counts as a success.
 */
#include "oci/child_config/decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config_json.hpp"
#include "oci/child_config/child_config.hpp"

namespace vsb {
namespace {

using namespace std::string_literals;

// Every required field present, the two optional ones absent.
const std::string kMinimal =
    R"({"layer_dirs":["/l"],"scratch_dir":"/s","workspace":"/w","cache_mounts":[],"command":"c",)"
    R"("env":[],"working_dir":"/workspace","oom_victim":false})";

// The tail of the unknown-field message, shared by several cases. The names stand in the same
// order as the elements of the array form and include the two optional fields.
const std::string kOneOfKeys =
    "one of `layer_dirs`, `scratch_dir`, `workspace`, `cache_mounts`, `command`, `env`, `working_dir`, "
    "`network_isolated`, `oom_victim`, `probe`";

// Gives the message of a failed decoding, position included. A document that decodes gives
// <decoded>, which matches no expected message, so the caller's comparison fails and shows why
// instead of reading an error that is not there.
std::string decode_error(std::string_view doc) {
  auto r = decode_child_config(doc);
  if (r) return "<decoded>";
  // The decoder reports one text without context; the line "failed to parse the child config" is
  // added by parse_child_config. This check does not return early, so the message is still
  // compared when it fails.
  EXPECT_EQ(r.error().texts().size(), 1u);
  return r.error().texts().back();
}

// One bad document and the full text expected for it. The tables are grouped by what is wrong: the
// document as a whole, the object form, the array form, cache mounts, strings and numbers.
struct FailCase {
  // Becomes the last part of the test's name through the lambda at the end of each table, so it
  // must be unique within its table and made of letters, digits and underscores only.
  const char* name;
  // A std::string and not a C string, since some documents hold a NUL byte. Those are written with
  // the s suffix, which keeps the NUL and the bytes after it.
  std::string doc;
  // When a document has several faults, the one met first decides. In a string, invalid UTF-8 is
  // noticed only at the closing quote, so a bad escape or control byte after it wins. Example:
  // {"command":" takes 12 columns, a byte 0xff the 13th, and the quote gives the reported column
  // 14; with \q after the 0xff the message is an invalid escape at column 15.
  std::string message;  // with its position
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of FailCase. Printing the name alone keeps raw control bytes and invalid UTF-8
// out of the parameter listing.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The leading :: is needed: inside vsb, plain testing names the helpers' namespace vsb::testing.
// The suite is instantiated once per table, and the table's prefix keeps equal case names apart,
// such as empty, which occurs in three of them.
class DecodeFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailure, ReportsMessageAtPosition) {
  // The document is added to the failure output because PrintTo shows only the case's name.
  EXPECT_EQ(decode_error(GetParam().doc), GetParam().message) << "document: " << GetParam().doc;
}

// The top-level value and the document as a whole.
INSTANTIATE_TEST_SUITE_P(
    Document, DecodeFailure,
    ::testing::Values(
        FailCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        FailCase{"blanks", " \t\r", "EOF while parsing a value at line 1 column 3"},
        FailCase{"blank_lines", "\n\n", "EOF while parsing a value at line 3 column 0"},
        FailCase{"no_value", "x", "expected value at line 1 column 1"},
        FailCase{"nul_byte", "\0"s, "expected value at line 1 column 1"},
        FailCase{"integer", "5", "invalid type: integer `5`, expected struct ChildConfig at line 1 column 1"},
        FailCase{"null", " null", "invalid type: null, expected struct ChildConfig at line 1 column 5"},
        FailCase{"false", "false",
                 "invalid type: boolean `false`, expected struct ChildConfig at line 1 column 5"},
        FailCase{"string", R"("a")",
                 R"(invalid type: string "a", expected struct ChildConfig at line 1 column 3)"},
        FailCase{"misspelt_null", "nul", "EOF while parsing a value at line 1 column 3"},
        FailCase{"misspelt_true", "trUe", "expected ident at line 1 column 3"},
        FailCase{"open_brace", "{", "EOF while parsing an object at line 1 column 1"},
        FailCase{"open_bracket", "[", "EOF while parsing a list at line 1 column 1"},
        FailCase{"trailing_byte", kMinimal + "x",
                 "trailing characters at line 1 column " + std::to_string(kMinimal.size() + 1)},
        FailCase{"trailing_brace_next_line", kMinimal + " \n }", "trailing characters at line 2 column 2"},
        FailCase{"second_document", kMinimal + kMinimal,
                 "trailing characters at line 1 column " + std::to_string(kMinimal.size() + 1)}),
    [](const auto& info) { return info.param.name; });

// Object form: keys, separators and fields.
INSTANTIATE_TEST_SUITE_P(
    Object, DecodeFailure,
    ::testing::Values(
        FailCase{"empty_object", "{}", "missing field `layer_dirs` at line 1 column 2"},
        FailCase{"empty_object_lines", "{\n\n}", "missing field `layer_dirs` at line 3 column 1"},
        FailCase{"key_not_string", "{1", "key must be a string at line 1 column 2"},
        FailCase{"leading_comma", "{,", "key must be a string at line 1 column 2"},
        FailCase{"eof_after_key", R"({"layer_dirs")", "EOF while parsing an object at line 1 column 13"},
        FailCase{"no_colon", R"({"layer_dirs" 1)", "expected `:` at line 1 column 15"},
        FailCase{"eof_after_colon", R"({"layer_dirs":)", "EOF while parsing a value at line 1 column 14"},
        FailCase{"unknown_key", R"({"bogus":1})",
                 "unknown field `bogus`, expected " + kOneOfKeys + " at line 1 column 8"},
        FailCase{"unknown_key_before_brace", R"({"bogus" })",
                 "unknown field `bogus`, expected " + kOneOfKeys + " at line 1 column 10"},
        FailCase{"unknown_key_case", R"({"Layer_dirs":[]})",
                 "unknown field `Layer_dirs`, expected " + kOneOfKeys + " at line 1 column 13"},
        FailCase{"unknown_key_with_escape", R"({"a\nb":1})",
                 "unknown field `a\nb`, expected " + kOneOfKeys + " at line 1 column 7"},
        FailCase{"unknown_key_value_not_read", R"({"bogus":)",
                 "unknown field `bogus`, expected " + kOneOfKeys + " at line 1 column 8"},
        FailCase{"duplicate", R"({"env":[],"env":[]})", "duplicate field `env` at line 1 column 15"},
        FailCase{"duplicate_value_not_read", R"({"probe":true,"probe")",
                 "duplicate field `probe` at line 1 column 21"},
        FailCase{"trailing_comma", R"({"layer_dirs":[],})", "trailing comma at line 1 column 18"},
        FailCase{"missing_comma", R"({"layer_dirs":[] "x")", "expected `,` or `}` at line 1 column 18"},
        FailCase{"eof_after_comma", R"({"layer_dirs":[],)", "EOF while parsing a value at line 1 column 17"},
        FailCase{"eof_after_member", R"({"layer_dirs":[])",
                 "EOF while parsing an object at line 1 column 16"},
        FailCase{"key_is_bad_string", R"({"\q":1})", "invalid escape at line 1 column 4"},
        FailCase{"layer_dirs_string", R"({"layer_dirs":"x"})",
                 R"(invalid type: string "x", expected a sequence at line 1 column 17)"},
        FailCase{"layer_dirs_map", R"({"layer_dirs":{}})",
                 "invalid type: map, expected a sequence at line 1 column 14"},
        FailCase{"layer_dirs_element_integer", R"({"layer_dirs":[1]})",
                 "invalid type: integer `1`, expected path string at line 1 column 16"},
        FailCase{"layer_dirs_missing_comma", R"({"layer_dirs":["/a" "/b"]})",
                 "expected `,` or `]` at line 1 column 21"},
        FailCase{"layer_dirs_trailing_comma", R"({"layer_dirs":["/a",]})",
                 "trailing comma at line 1 column 21"},
        FailCase{"layer_dirs_eof_after_comma", R"({"layer_dirs":["/a",)",
                 "EOF while parsing a value at line 1 column 20"},
        FailCase{"layer_dirs_eof_after_element", R"({"layer_dirs":["/a")",
                 "EOF while parsing a list at line 1 column 19"},
        FailCase{"layer_dirs_leading_comma", R"({"layer_dirs":[,"/a"]})",
                 "expected value at line 1 column 16"},
        FailCase{"scratch_dir_true", R"({"scratch_dir":true})",
                 "invalid type: boolean `true`, expected path string at line 1 column 19"},
        FailCase{"workspace_sequence", R"({"workspace":[]})",
                 "invalid type: sequence, expected path string at line 1 column 13"},
        FailCase{"command_integer", R"({"command":5})",
                 "invalid type: integer `5`, expected a string at line 1 column 12"},
        FailCase{"command_null", R"({"command":null})",
                 "invalid type: null, expected a string at line 1 column 15"},
        FailCase{"env_element_map", R"({"env":[{}]})",
                 "invalid type: map, expected a string at line 1 column 8"},
        FailCase{"working_dir_float", R"({"working_dir":1.5})",
                 "invalid type: floating point `1.5`, expected a string at line 1 column 18"},
        FailCase{"probe_null", R"({"probe":null})",
                 "invalid type: null, expected a boolean at line 1 column 13"},
        FailCase{"probe_string", R"({"probe":"yes"})",
                 R"(invalid type: string "yes", expected a boolean at line 1 column 14)"},
        FailCase{"probe_sequence", R"({"probe":[true]})",
                 "invalid type: sequence, expected a boolean at line 1 column 9"},
        FailCase{"probe_misspelt", R"({"probe":tru})", "expected ident at line 1 column 13"},
        FailCase{"probe_cut", R"({"probe":tr)", "EOF while parsing a value at line 1 column 11"},
        FailCase{"probe_glued", R"({"probe":truex})", "expected `,` or `}` at line 1 column 14"},
        FailCase{"oom_victim_missing",
                 R"({"layer_dirs":[],"scratch_dir":"","workspace":"","cache_mounts":[],)"
                 R"("command":"","env":[],"working_dir":""})",
                 "missing field `oom_victim` at line 1 column 106"},
        FailCase{"first_missing_in_declaration_order", R"({"oom_victim":true,"env":[],"scratch_dir":""})",
                 "missing field `layer_dirs` at line 1 column 45"}),
    [](const auto& info) { return info.param.name; });

// Array form.
INSTANTIATE_TEST_SUITE_P(
    Array, DecodeFailure,
    ::testing::Values(
        FailCase{"empty", "[]",
                 "invalid length 0, expected struct ChildConfig with 10 elements at line 1 column 2"},
        FailCase{"one", R"([[] ])",
                 "invalid length 1, expected struct ChildConfig with 10 elements at line 1 column 5"},
        FailCase{"six", R"([[],"","",[],"",[]])",
                 "invalid length 6, expected struct ChildConfig with 10 elements at line 1 column 19"},
        FailCase{"seven", R"([[],"","",[],"",[],""])",
                 "invalid length 8, expected struct ChildConfig with 10 elements at line 1 column 22"},
        FailCase{"eight", R"([[],"","",[],"",[],"",true])",
                 "invalid length 8, expected struct ChildConfig with 10 elements at line 1 column 27"},
        FailCase{"eleven", R"([[],"","",[],"",[],"",true,true,true, false])",
                 "trailing characters at line 1 column 39"},
        FailCase{"ten_trailing_comma", R"([[],"","",[],"",[],"",true,true,true,])",
                 "trailing comma at line 1 column 38"},
        FailCase{"ten_then_eof", R"([[],"","",[],"",[],"",true,true,true)",
                 "EOF while parsing a list at line 1 column 36"},
        FailCase{"ten_comma_eof", R"([[],"","",[],"",[],"",true,true,true,)",
                 "trailing characters at line 1 column 37"},
        FailCase{"trailing_comma_early", R"([[],"",])", "trailing comma at line 1 column 8"},
        FailCase{"missing_comma", R"([[] ""])", "expected `,` or `]` at line 1 column 5"},
        FailCase{"eof_after_comma", R"([[],)", "EOF while parsing a value at line 1 column 4"},
        FailCase{"position_typed", R"([[],"",5])",
                 "invalid type: integer `5`, expected path string at line 1 column 8"},
        FailCase{"network_isolated_typed", R"([[],"","",[],"",[],"","no"])",
                 R"(invalid type: string "no", expected a boolean at line 1 column 26)"}),
    [](const auto& info) { return info.param.name; });

// Cache mounts: a sequence of two-element tuples, text then path.
INSTANTIATE_TEST_SUITE_P(
    CacheMount, DecodeFailure,
    ::testing::Values(
        FailCase{"object", R"({"cache_mounts":[{}]})",
                 "invalid type: map, expected a tuple of size 2 at line 1 column 17"},
        FailCase{"string", R"({"cache_mounts":["/t"]})",
                 R"(invalid type: string "/t", expected a tuple of size 2 at line 1 column 21)"},
        FailCase{"not_a_sequence", R"({"cache_mounts":{}})",
                 "invalid type: map, expected a sequence at line 1 column 16"},
        FailCase{"empty", R"({"cache_mounts":[[]]})",
                 "invalid length 0, expected a tuple of size 2 at line 1 column 19"},
        FailCase{"one", R"({"cache_mounts":[["/t"]]})",
                 "invalid length 1, expected a tuple of size 2 at line 1 column 23"},
        FailCase{"three", R"({"cache_mounts":[["/t","/s","/x"]]})",
                 "trailing characters at line 1 column 29"},
        FailCase{"trailing_comma", R"({"cache_mounts":[["/t","/s",]]})",
                 "trailing comma at line 1 column 29"},
        FailCase{"closed_by_brace", R"({"cache_mounts":[["/t","/s"}})",
                 "trailing characters at line 1 column 28"},
        FailCase{"eof", R"({"cache_mounts":[["/t","/s")", "EOF while parsing a list at line 1 column 27"},
        FailCase{"target_integer", R"({"cache_mounts":[[1,"/s"]]})",
                 "invalid type: integer `1`, expected a string at line 1 column 19"},
        FailCase{"source_integer", R"({"cache_mounts":[["/t",1]]})",
                 "invalid type: integer `1`, expected path string at line 1 column 24"},
        FailCase{"second_mount_short", R"({"cache_mounts":[["/t","/s"], ["/u"]])",
                 "invalid length 1, expected a tuple of size 2 at line 1 column 36"}),
    [](const auto& info) { return info.param.name; });

// Strings: escapes, surrogates, control characters and UTF-8.
INSTANTIATE_TEST_SUITE_P(
    String, DecodeFailure,
    ::testing::Values(
        FailCase{"eof", R"({"command":"a)", "EOF while parsing a string at line 1 column 13"},
        FailCase{"eof_after_backslash", R"({"command":"a\)",
                 "EOF while parsing a string at line 1 column 14"},
        FailCase{"invalid_escape", R"({"command":"a\q"})", "invalid escape at line 1 column 15"},
        FailCase{"escape_x", R"({"command":"\x41"})", "invalid escape at line 1 column 14"},
        FailCase{"short_hex_escape", R"({"command":"\u12"})", "invalid escape at line 1 column 18"},
        FailCase{"bad_hex_digit", R"({"command":"\u00g0"})", "invalid escape at line 1 column 18"},
        FailCase{"hex_escape_cut", R"({"command":"\u12)", "EOF while parsing a string at line 1 column 16"},
        FailCase{"trailing_surrogate_alone", R"({"command":"\udc00"})",
                 "lone leading surrogate in hex escape at line 1 column 18"},
        FailCase{"leading_surrogate_then_quote", R"({"command":"\ud800"})",
                 "unexpected end of hex escape at line 1 column 19"},
        FailCase{"leading_surrogate_then_other_escape", R"({"command":"\ud800\n"})",
                 "unexpected end of hex escape at line 1 column 20"},
        FailCase{"leading_surrogate_then_bmp", R"({"command":"\ud800\u0041"})",
                 "lone leading surrogate in hex escape at line 1 column 24"},
        FailCase{"two_leading_surrogates", R"({"command":"\ud800\ud800"})",
                 "lone leading surrogate in hex escape at line 1 column 24"},
        FailCase{"leading_surrogate_then_eof", R"({"command":"\ud800)",
                 "EOF while parsing a string at line 1 column 18"},
        FailCase{"leading_surrogate_backslash_eof", R"({"command":"\ud800\)",
                 "EOF while parsing a string at line 1 column 19"},
        FailCase{"tab", "{\"command\":\"a\tb\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        FailCase{"nul", "{\"command\":\"\0\"}"s,
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        FailCase{"line_feed", "{\"command\":\"a\nb\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        FailCase{"invalid_byte", "{\"command\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
        FailCase{"overlong", "{\"command\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 15"},
        FailCase{"encoded_surrogate", "{\"command\":\"\xed\xa0\x80\"}",
                 "invalid unicode code point at line 1 column 16"},
        FailCase{"beyond_max", "{\"command\":\"\xf4\x90\x80\x80\"}",
                 "invalid unicode code point at line 1 column 17"},
        FailCase{"cut_sequence", "{\"command\":\"\xe2\x82\"}",
                 "invalid unicode code point at line 1 column 15"},
        FailCase{"lone_continuation", "{\"command\":\"a\x80z\"}",
                 "invalid unicode code point at line 1 column 16"},
        FailCase{"bad_utf8_then_bad_escape", "{\"command\":\"\xff\\q\"}",
                 "invalid escape at line 1 column 15"},
        FailCase{"bad_utf8_then_control", "{\"command\":\"\xff\x01\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        FailCase{"bad_utf8_then_eof", "{\"command\":\"\xff",
                 "EOF while parsing a string at line 1 column 13"},
        FailCase{"bad_utf8_in_key", "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
        FailCase{"bad_utf8_outside_string", "{\"command\":\xc3\xa9}", "expected value at line 1 column 12"},
        FailCase{
            "found_string_escaped", R"({"layer_dirs":"a\"b\\c\u0001\n\t\r\u0000\u007f\u00e9"})",
            R"(invalid type: string "a\"b\\c\u{1}\n\t\r\0\u{7f}é", expected a sequence at line 1 column 53)"},
        FailCase{"found_string_bad_utf8", "{\"layer_dirs\":\"\xff\"}",
                 "invalid unicode code point at line 1 column 17"}),
    [](const auto& info) { return info.param.name; });

// Numbers are only read to be named in a type mismatch, but their own
// errors come first.
INSTANTIATE_TEST_SUITE_P(
    Number, DecodeFailure,
    ::testing::Values(
        FailCase{"negative", R"({"probe":-5})",
                 "invalid type: integer `-5`, expected a boolean at line 1 column 11"},
        FailCase{"negative_zero", R"({"probe":-0})",
                 "invalid type: floating point `-0.0`, expected a boolean at line 1 column 11"},
        FailCase{"zero", R"({"probe":0})",
                 "invalid type: integer `0`, expected a boolean at line 1 column 10"},
        FailCase{"u64_max", R"({"probe":18446744073709551615})",
                 "invalid type: integer `18446744073709551615`, expected a boolean at line 1 column 29"},
        FailCase{
            "beyond_u64", R"({"probe":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected a boolean at line 1 column 29"},
        FailCase{"i64_min", R"({"probe":-9223372036854775808})",
                 "invalid type: integer `-9223372036854775808`, expected a boolean at line 1 column 29"},
        FailCase{
            "below_i64", R"({"probe":-9223372036854775809})",
            "invalid type: floating point `-9.223372036854776e18`, expected a boolean at line 1 column 29"},
        FailCase{"fraction", R"({"probe":1.5})",
                 "invalid type: floating point `1.5`, expected a boolean at line 1 column 12"},
        FailCase{"tenth", R"({"probe":0.1})",
                 "invalid type: floating point `0.1`, expected a boolean at line 1 column 12"},
        FailCase{"small", R"({"probe":0.001})",
                 "invalid type: floating point `0.001`, expected a boolean at line 1 column 14"},
        FailCase{"exponent", R"({"probe":1e2})",
                 "invalid type: floating point `100.0`, expected a boolean at line 1 column 12"},
        FailCase{"exponent_upper_plus", R"({"probe":1E+2})",
                 "invalid type: floating point `100.0`, expected a boolean at line 1 column 13"},
        FailCase{"big_exponent", R"({"probe":1e300})",
                 "invalid type: floating point `1e300`, expected a boolean at line 1 column 14"},
        FailCase{"sixteen_digits", R"({"probe":1e15})",
                 "invalid type: floating point `1000000000000000.0`, expected a boolean at line 1 column 13"},
        FailCase{"seventeen_digits", R"({"probe":1e16})",
                 "invalid type: floating point `1e16`, expected a boolean at line 1 column 13"},
        FailCase{"negative_exponent", R"({"probe":1.5e-7})",
                 "invalid type: floating point `1.5e-7`, expected a boolean at line 1 column 15"},
        FailCase{"fraction_and_exponent", R"({"probe":123456.789e3})",
                 "invalid type: floating point `123456789.0`, expected a boolean at line 1 column 21"},
        FailCase{"underflow_to_zero", R"({"probe":1e-400})",
                 "invalid type: floating point `0.0`, expected a boolean at line 1 column 15"},
        FailCase{"huge_negative_exponent", R"({"probe":-1e-99999999999})",
                 "invalid type: floating point `-0.0`, expected a boolean at line 1 column 24"},
        FailCase{"zero_huge_exponent", R"({"probe":0e99999999999})",
                 "invalid type: floating point `0.0`, expected a boolean at line 1 column 22"},
        FailCase{"long_fraction", R"({"probe":0.1000000000000000000000000001})",
                 "invalid type: floating point `0.1`, expected a boolean at line 1 column 39"},
        FailCase{"out_of_range", R"({"probe":1e999})", "number out of range at line 1 column 14"},
        FailCase{"out_of_range_product", R"({"probe":2e308})", "number out of range at line 1 column 14"},
        FailCase{"exponent_overflow", R"({"probe":1e99999999999})",
                 "number out of range at line 1 column 21"},
        FailCase{"lone_minus", R"({"probe":-})", "invalid number at line 1 column 11"},
        FailCase{"minus_eof", R"({"probe":-)", "EOF while parsing a value at line 1 column 10"},
        FailCase{"leading_zero", R"({"probe":01})", "invalid number at line 1 column 11"},
        FailCase{"no_fraction_digits", R"({"probe":1.})", "invalid number at line 1 column 12"},
        FailCase{"no_fraction_digits_eof", R"({"probe":1.)", "EOF while parsing a value at line 1 column 11"},
        FailCase{"no_exponent_digits", R"({"probe":1e})", "invalid number at line 1 column 12"},
        FailCase{"exponent_sign_only", R"({"probe":1e-})", "invalid number at line 1 column 13"},
        FailCase{"exponent_eof", R"({"probe":1e)", "EOF while parsing a value at line 1 column 11"},
        FailCase{"leading_plus", R"({"probe":+1})", "expected value at line 1 column 10"},
        FailCase{"leading_point", R"({"probe":.5})", "expected value at line 1 column 10"},
        FailCase{"number_then_garbage", R"({"probe":1x})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 10"}),
    [](const auto& info) { return info.param.name; });

// A document that must decode and the whole record it must give, including the fields it leaves
// out.
struct DecodeCase {
  const char* name;
  std::string doc;
  ChildConfig expected;
};

// Serves the same purpose as the printer for FailCase; without it GoogleTest would fall back to
// dumping the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeSuccess : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeSuccess, DecodesRecord) {
  auto r = decode_child_config(GetParam().doc);
  ASSERT_TRUE(r) << r.error().one_line();
  // Comparing whole records also catches a value that lands in the wrong field, or a change to a
  // field that the document does not mention.
  EXPECT_EQ(*r, GetParam().expected);
}

// The record for kMinimal, to be kept in step with it. cache_mounts, env and the three flags are
// left at their defaults, empty and false, which agrees with the empty lists, the false oom_victim
// and the two absent members of that document.
ChildConfig minimal() {
  ChildConfig c;
  c.layer_dirs = {"/l"};
  c.scratch_dir = "/s";
  c.workspace = "/w";
  c.command = "c";
  c.working_dir = "/workspace";
  return c;
}

// The auto parameter makes this a template that takes any suitable callable, so a case can state
// only its difference from the minimal record. The change is made to a fresh copy, and cases do
// not affect each other.
ChildConfig minimal_with(auto change) {
  ChildConfig c = minimal();
  change(c);
  return c;
}

// The table covers blanks between tokens, free member order, escaped keys, string escapes, raw
// UTF-8 and both accepted lengths of the array form. The last case gives a default record: the
// decoder takes empty strings and lists as they are, and refusing an empty command is left to the
// rules of parse_child_config.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeSuccess,
    ::testing::Values(
        DecodeCase{"optional_fields_absent", kMinimal, minimal()},
        DecodeCase{
            "whitespace_everywhere",
            " \r\n\t{ \"layer_dirs\" :\n[ \"/l\" ] ,\r\n\"scratch_dir\"\t: \"/s\" , \"workspace\" : \"/w\" ,"
            " \"cache_mounts\" : [ [ \"/t\" , \"/u\" ] ] , \"command\" : \"c\" , \"env\" : [ \"A=b\" ] ,"
            " \"working_dir\" : \"/workspace\" , \"oom_victim\" : true , \"probe\" : true } \n\t\r ",
            minimal_with([](ChildConfig& c) {
              // Blanks also surround the nested tuple here, and those after the closing brace do
              // not count as trailing characters.
              c.cache_mounts = {{"/t", "/u"}};
              c.env = {"A=b"};
              c.oom_victim = true;
              c.probe = true;
            })},
        DecodeCase{
            "members_in_any_order",
            R"({"oom_victim":true,"probe":false,"network_isolated":true,"working_dir":"/workspace",)"
            R"("env":[],"command":"c","cache_mounts":[],"workspace":"/w","scratch_dir":"/s","layer_dirs":["/l"]})",
            minimal_with([](ChildConfig& c) {
              // layer_dirs comes last in this document, so a decoder that relied on declaration
              // order would fail here.
              c.oom_victim = true;
              c.network_isolated = true;
            })},
        DecodeCase{"escaped_key",
                   R"({"l\u0061yer_dirs":["/l"],"scratch_dir":"/s","workspace":"/w","cache_mounts":[],)"
                   R"("command":"c","env":[],"working_dir":"/workspace","oom_victim":false})",
                   minimal()},
        DecodeCase{
            "escapes",
            R"({"layer_dirs":["\/l"],"scratch_dir":"/s","workspace":"/w","cache_mounts":[],)"
            R"("command":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\uD83D\uDE00","env":["A=\u0000"],)"
            R"("working_dir":"/workspace","oom_victim":false})",
            minimal_with([](ChildConfig& c) {
              // The document writes \/l, and an escaped slash is a plain slash, so the value
              // equals the one in minimal().
              c.layer_dirs = {"/l"};
              c.command = "a\"b\\c/d\b\f\n\r\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80";
              // An escaped NUL is an ordinary byte for the decoder. The s suffix makes this a
              // three-byte string; a plain literal would end after the equals sign.
              c.env = {"A=\0"s};
            })},
        DecodeCase{
            "raw_utf8_and_del",
            "{\"layer_dirs\":[\"/l\"],\"scratch_dir\":\"/s\",\"workspace\":\"/w\",\"cache_mounts\":[],"
            "\"command\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\xef\xbf\xbf\",\"env\":[],"
            "\"working_dir\":\"/workspace\",\"oom_victim\":false}",
            minimal_with([](ChildConfig& c) {
              // Raw UTF-8 of two to four bytes passes through unchanged. f4 8f bf bf is U+10FFFF,
              // the highest code point, while f4 90 80 80 in the failure table is the first value
              // beyond it. 7f lies above the refused control range, and ef bf bf, U+FFFF, is
              // well-formed although it is not a character.
              c.command = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\xef\xbf\xbf";
            })},
        DecodeCase{"array_nine", R"([["/l"],"/s","/w",[],"c",[],"/workspace",true,true])",
                   minimal_with([](ChildConfig& c) {
                     // The nine elements end with oom_victim, so the two trailing values are
                     // network_isolated and oom_victim, and probe stays false.
                     c.network_isolated = true;
                     c.oom_victim = true;
                   })},
        DecodeCase{"array_ten_spaced",
                   "[ [\"/l\"] ,\n\"/s\",\"/w\",[],\"c\",[],\"/workspace\",false,true,true ]",
                   minimal_with([](ChildConfig& c) {
                     // The last three elements are false, true and true for network_isolated,
                     // oom_victim and probe, so reading them one position off would show.
                     c.oom_victim = true;
                     c.probe = true;
                   })},
        DecodeCase{
            "empty_lists_and_strings",
            R"({"layer_dirs":[],"scratch_dir":"","workspace":"","cache_mounts":[],"command":"","env":[],)"
            R"("working_dir":"","oom_victim":false})",
            ChildConfig{}}),
    [](const auto& info) { return info.param.name; });

// valid_config() has different texts in its string fields and more than one entry in its lists, so
// swapped fields or lost entries would break the comparison.
TEST(DecodeForms, ArrayFormDecodesToSameRecordAsObjectForm) {
  const ChildConfig c = testing::valid_config();
  auto object = decode_child_config(testing::to_object_json(c));
  auto array = decode_child_config(testing::to_array_json(c));
  ASSERT_TRUE(object) << object.error().one_line();
  ASSERT_TRUE(array) << array.error().one_line();
  EXPECT_EQ(*object, c);
  EXPECT_EQ(*array, *object);
}

TEST(DecodeForms, NineElementsLeaveProbeFalse) {
  ChildConfig c = testing::valid_config();
  // This true is not written to the document, since to_array_json stops after nine fields. The
  // decoded false therefore comes from the default.
  c.probe = true;
  auto r = decode_child_config(testing::to_array_json(c, 9));
  ASSERT_TRUE(r) << r.error().one_line();
  c.probe = false;
  EXPECT_EQ(*r, c);
}

TEST(DecodeForms, EveryShortArrayFailsWithItsLength) {
  const ChildConfig c = testing::valid_config();
  // Nine and ten elements are accepted, so the loop stops at 8. Each document is a single line and
  // the error comes at its closing bracket, which makes the column equal to the document's size:
  // [] gives length 0 at column 2.
  for (std::size_t count = 0; count <= 8; ++count) {
    const std::string doc = testing::to_array_json(c, count);
    // Seven elements stop at oom_victim, after the optional network_isolated.
    const std::size_t reported = count == 7 ? 8 : count;
    // Documents of seven and of eight elements both fail at oom_victim and get the same reported
    // length, 8, although their columns differ.
    EXPECT_EQ(decode_error(doc), "invalid length " + std::to_string(reported) +
                                     ", expected struct ChildConfig with 10 elements at line 1 column " +
                                     std::to_string(doc.size()))
        << doc;
  }
}

TEST(DecodeForms, MissingOnlyOomVictim) {
  const std::string doc =
      R"({"layer_dirs":[],"scratch_dir":"/s","workspace":"/w","cache_mounts":[],"command":"c",)"
      R"("env":[],"working_dir":"/workspace","network_isolated":true,"probe":true})";
  // Both optional members are present, and they do not make up for the required one. That a field
  // is missing is known only at the closing brace, so the column is the size of this one-line
  // document.
  EXPECT_EQ(decode_error(doc), "missing field `oom_victim` at line 1 column " + std::to_string(doc.size()));
}

TEST(DecodeForms, EachRequiredFieldIsMissedInDeclarationOrder) {
  // Dropping one required member at a time names exactly that member.
  const std::pair<const char*, const char*> members[] = {
      {"layer_dirs", "[]"},
      {"scratch_dir", "\"/s\""},
      {"workspace", "\"/w\""},
      {"cache_mounts", "[]"},
      {"command", "\"c\""},
      {"env", "[]"},
      {"working_dir", "\"/workspace\""},
      {"oom_victim", "true"},
  };
  // The optional network_isolated and probe are not in the list, so each of the eight documents
  // lacks exactly one required member.
  for (const auto& [dropped, unused] : members) {
    std::string doc = "{";
    for (const auto& [key, value] : members) {
      // Compares pointers, not texts. That works because both loops walk the same array, so a
      // member meets itself with the same pointer.
      if (key == dropped) continue;
      // A comma is due once something follows the opening brace. The test is on the size and not
      // on the position in the list, since in the first round the dropped member is the first one.
      doc += std::string(doc.size() > 1 ? "," : "") + "\"" + key + "\":" + value;
    }
    doc += "}";
    EXPECT_EQ(decode_error(doc),
              "missing field `" + std::string(dropped) + "` at line 1 column " + std::to_string(doc.size()));
  }
}

TEST(DecodeForms, DuplicateFieldEvenWhenBothValuesAreValid) {
  // Cuts off the closing brace, adds a second env and closes the object again.
  const std::string doc = kMinimal.substr(0, kMinimal.size() - 1) + R"(,"env":["A=b"]})";
  // The repeat is reported at the end of its key, before the value is read. kMinimal without its
  // brace is size - 1 bytes and ,"env" adds 6, hence size + 5.
  EXPECT_EQ(decode_error(doc),
            "duplicate field `env` at line 1 column " + std::to_string(kMinimal.size() + 5));
}

TEST(DecodeForms, ExtraKeyAfterValidMembers) {
  const std::string doc = kMinimal.substr(0, kMinimal.size() - 1) + R"(,"extra":1})";
  // By the same count, ,"extra" adds 8 bytes to size - 1, hence size + 7.
  EXPECT_EQ(decode_error(doc), "unknown field `extra`, expected " + kOneOfKeys + " at line 1 column " +
                                   std::to_string(kMinimal.size() + 7));
}

TEST(DecodeForms, ColumnsRestartOnEachLine) {
  const std::string doc = "{\n  \"layer_dirs\": [],\n  \"command\": 5\n}";
  // On the third line two spaces, the nine bytes of "command", a colon and a space fill 13
  // columns, so the 5 stands in column 14. The lengths of the lines before it play no part.
  EXPECT_EQ(decode_error(doc), "invalid type: integer `5`, expected a string at line 3 column 14");
}

TEST(DecodeForms, LongStringsKeepEveryByte) {
  // Long enough to cross the word-at-a-time scan in every alignment.
  std::string text;
  // Runs through the 95 printable ASCII characters, 0x20 to 0x7e, a little more than three times.
  // The quote and the backslash are among them and get escaped, so plain runs are broken up by
  // escapes.
  for (int i = 0; i < 300; ++i) text += static_cast<char>(0x20 + i % 95);
  // The multi-byte characters stand at the end, where the cuts below do not reach, so no UTF-8
  // sequence is split.
  text += "\xc3\xa9\xe2\x82\xac";
  // Dropping 0 to 16 leading bytes moves the rest of the text through the offsets of an eight-byte
  // word.
  for (std::size_t cut = 0; cut < 17; ++cut) {
    ChildConfig c = testing::valid_config();
    c.command = text.substr(cut);
    auto r = decode_child_config(testing::to_object_json(c));
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->command, c.command);
  }
}

TEST(DecodeForms, QuoteOrControlAtEveryOffsetOfAWord) {
  // The word-at-a-time scan must notice a special byte in any lane.
  for (std::size_t lane = 0; lane < 16; ++lane) {
    // {"command":" takes 12 bytes, so with the letters before it the special byte stands at column
    // 13 + lane. Sixteen lanes cover two eight-byte words.
    const std::string prefix = R"({"command":")" + std::string(lane, 'a');
    // A raw control byte is reported where it stands. The twenty letters after it keep it away
    // from the end of the document, so a scan by words still has full words to load.
    EXPECT_EQ(decode_error(prefix + "\x1f" + std::string(20, 'b') + "\"}"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(prefix.size() + 1));
    // A bad escape is reported at the letter after the backslash, one column further on.
    EXPECT_EQ(decode_error(prefix + "\\q" + std::string(20, 'b') + "\"}"),
              "invalid escape at line 1 column " + std::to_string(prefix.size() + 2));
    // The quote ends the string early, and the first b is then met where a comma or a brace
    // belongs.
    EXPECT_EQ(decode_error(prefix + "\"" + std::string(20, 'b') + "}"),
              "expected `,` or `}` at line 1 column " + std::to_string(prefix.size() + 2));
    // Invalid UTF-8 is reported only at the closing quote: the bad byte, twenty letters and the
    // quote make 22. For lane 0 that is column 34.
    EXPECT_EQ(decode_error(prefix + "\xfe" + std::string(20, 'b') + "\"}"),
              "invalid unicode code point at line 1 column " + std::to_string(prefix.size() + 22));
  }
}

}  // namespace
}  // namespace vsb
