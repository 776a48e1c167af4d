#pragma once
// The JSON form of a ChildConfig, decoded without judging its values.

#include <string_view>

#include "oci/child_config/child_config.hpp"
#include "support/error.hpp"

namespace vsb {

// Reads an object (members by key, in any order) or an array (fields by
// position). A failure is one message, completed with " at line {L} column
// {C}" for the byte where the problem was noticed.
Result<ChildConfig> decode_child_config(std::string_view bytes);

}  // namespace vsb
