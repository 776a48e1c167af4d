/*
 * Pins down the text form of a protocol identity, an ABI number and a 64-bit digest joined by a
 * colon, in both directions. Formatting gives one canonical text, while parsing takes a few looser
 * spellings of the same value. The refusal table fixes the exact error text and, for input with
 * several faults, which one is reported.
 */
#include "oci/helper_boundary/protocol_identity.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace vsb {
namespace {

std::string own_digest_text() {
  // Sixteen hex digits and the terminating NUL.
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(kHelperDigest));
  return digest;
}

TEST(ProtocolIdentity, HelperIdentityIsAbiOneAndTheBuildDigest) {
  EXPECT_EQ(kHelperIdentity.abi, 1u);
  EXPECT_EQ(to_text(kHelperIdentity), "1:" + own_digest_text());
}

TEST(ProtocolIdentity, TextFormPadsTheDigestToSixteenLowerCaseDigits) {
  EXPECT_EQ(to_text({0, 0}), "0:0000000000000000");
  // The ABI here is the largest 32-bit value; it is printed in decimal without padding, unlike the
  // digest.
  EXPECT_EQ(to_text({4294967295u, 0xABCDEF0123456789ULL}), "4294967295:abcdef0123456789");
}

// A text and the identity it must parse to; several texts may stand for one identity.
struct Accepted {
  const char* text;
  ProtocolIdentity identity;
};

class ProtocolIdentityAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ProtocolIdentityAccepts, Parses) {
  auto identity = parse_protocol_identity(GetParam().text);
  ASSERT_TRUE(identity) << identity.error().one_line();
  EXPECT_EQ(*identity, GetParam().identity);
}

// The ABI may have one leading plus sign and leading zeros, so "007" gives 7. The digest is read
// as hex, so a final "10" gives 16.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolIdentityAccepts,
                         testing::Values(Accepted{"1:0123456789abcdef", {1, 0x0123456789abcdefULL}},
                                         Accepted{"1:0123456789ABCDEF",
                                                  {1, 0x0123456789abcdefULL}},  // either case
                                         Accepted{"+1:ffffffffffffffff", {1, 0xffffffffffffffffULL}},
                                         Accepted{"0:0000000000000000", {0, 0}},
                                         Accepted{"4294967295:0000000000000001", {4294967295u, 1}},
                                         Accepted{"007:0000000000000010", {7, 16}}));

// A text and the full one-line error that it must produce, cause included.
struct Refused {
  const char* text;
  const char* one_line;
};

class ProtocolIdentityRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ProtocolIdentityRefuses, WithTheCause) {
  auto identity = parse_protocol_identity(GetParam().text);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().one_line(), GetParam().one_line);
}

// Reported when there is no colon at all, as in "10123456789abcdef", before either part is looked
// at.
constexpr const char* kNoShape = "protocol identity must look like <abi>:<digest>";
// Length and characters both count: " 123456789abcdef" has 16 characters, but the space is not a
// hex digit.
constexpr const char* kBadDigest = "protocol digest must be 16 hex digits";

// The text is split at its first colon, then the digest is checked, then the ABI. Within the ABI
// the characters are taken in turn: "42949672960x" already exceeds 4294967295 at its last 0,
// before the x is reached, so it is too large. "4294967295x" still fits when the x comes up, so
// the x is the invalid digit. A minus sign is refused as a digit even in "-0".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolIdentityRefuses,
    testing::Values(
        Refused{"", kNoShape}, Refused{"1", kNoShape}, Refused{"10123456789abcdef", kNoShape},
        Refused{"1:abc", kBadDigest}, Refused{"1:", kBadDigest}, Refused{"1:0123456789abcdeg", kBadDigest},
        Refused{"1:0123456789abcde:", kBadDigest},   // a second colon lands in the digest
        Refused{"1:0123456789abcdef0", kBadDigest},  // 17 digits
        Refused{"1: 123456789abcdef", kBadDigest},
        // The digest is checked before the ABI.
        Refused{"x:abc", kBadDigest},
        Refused{":0123456789abcdef", "protocol abi is not a number: cannot parse integer from empty string"},
        Refused{"+:0123456789abcdef", "protocol abi is not a number: invalid digit found in string"},
        Refused{"-1:0123456789abcdef", "protocol abi is not a number: invalid digit found in string"},
        Refused{"-0:0123456789abcdef", "protocol abi is not a number: invalid digit found in string"},
        Refused{"1 :0123456789abcdef", "protocol abi is not a number: invalid digit found in string"},
        Refused{"++1:0123456789abcdef", "protocol abi is not a number: invalid digit found in string"},
        Refused{"4294967296:0123456789abcdef",
                "protocol abi is not a number: number too large to fit in target type"},
        Refused{"99999999999999999999999:0123456789abcdef",
                "protocol abi is not a number: number too large to fit in target type"},
        // The first problem from the left decides.
        Refused{"42949672960x:0123456789abcdef",
                "protocol abi is not a number: number too large to fit in target type"},
        Refused{"4294967295x:0123456789abcdef",
                "protocol abi is not a number: invalid digit found in string"},
        Refused{"x42949672960:0123456789abcdef",
                "protocol abi is not a number: invalid digit found in string"}));

// The number parser is also tested alone, without the "protocol abi is not a number" prefix that
// the identity parser puts before its errors. An empty text and a lone plus sign fail differently:
// the first has nothing to parse, the second has a sign with no digit after it.
TEST(ProtocolIdentity, ParseU32KeepsTheIntegerParseTexts) {
  EXPECT_EQ(*parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("").error().one_line(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_u32("+").error().one_line(), "invalid digit found in string");
}

}  // namespace
}  // namespace vsb
