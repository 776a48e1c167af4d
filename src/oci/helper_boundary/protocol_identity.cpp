/*
 * Converts a protocol identity between its two numbers and its text. Parsing splits at the first
 * colon, checks the digest before the abi, and leaves the abi to parse_u32, whose error gets
 * context added.
 */
#include "oci/helper_boundary/protocol_identity.hpp"

#include <cstdio>

namespace vsb {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Only one sign is dropped: "++5" still fails on the second plus.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Left to right, the first problem met decides: "4294967296x" is too large
  // before its last byte is looked at, "x4294967296" has an invalid digit.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // The value is at most 0xffffffff before each step, so this cannot overflow 64 bits:
    // 4294967295 passes, 4294967296 is refused at its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<ProtocolIdentity> parse_protocol_identity(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail("protocol identity must look like <abi>:<digest>");
  const std::string_view abi_text = text.substr(0, colon);
  const std::string_view digest_text = text.substr(colon + 1);
  if (digest_text.size() != 16) return fail("protocol digest must be 16 hex digits");
  std::uint64_t digest = 0;
  for (char c : digest_text) {
    const int v = hex_value(c);
    if (v < 0) return fail("protocol digest must be 16 hex digits");
    // Each digit adds four low bits: "a3" gives 0xa, then 0xa3. Sixteen digits fill the 64 bits
    // exactly.
    digest = (digest << 4) | static_cast<std::uint64_t>(v);
  }
  auto abi = parse_u32(abi_text);
  if (!abi) return fail(std::move(abi.error()).context("protocol abi is not a number"));
  return ProtocolIdentity{*abi, digest};
}

std::string to_text(const ProtocolIdentity& identity) {
  // The longest text is 10 digits, a colon, 16 digits and the NUL, 28 bytes. Zero padding keeps
  // the digest at the length the parser demands.
  char buffer[48];
  (void)std::snprintf(buffer, sizeof buffer, "%u:%016llx", identity.abi,
                      static_cast<unsigned long long>(identity.digest));
  return buffer;
}

}  // namespace vsb
