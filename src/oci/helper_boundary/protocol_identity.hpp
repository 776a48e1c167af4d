#pragma once
// The protocol identity by which the daemon and the helper prove they come
// from the same installation.

#include <cstdint>
#include <string>
#include <string_view>

#include "oci/helper_boundary/build_identity.hpp"
#include "support/error.hpp"

namespace vsb {

struct ProtocolIdentity {
  std::uint32_t abi = 0;
  std::uint64_t digest = 0;
  friend bool operator==(const ProtocolIdentity&, const ProtocolIdentity&) = default;
};

inline constexpr ProtocolIdentity kHelperIdentity{kHelperAbi, kHelperDigest};

// Parses "<abi>:<digest>" (the text after "--protocol=").
Result<ProtocolIdentity> parse_protocol_identity(std::string_view text);

// "{abi}:{digest as 16 lower-case hex digits}".
std::string to_text(const ProtocolIdentity& identity);

// Parses an unsigned 32-bit decimal with an optional leading "+"; the error
// texts are those of the integer parse ("invalid digit found in string", ...).
Result<std::uint32_t> parse_u32(std::string_view text);

}  // namespace vsb
