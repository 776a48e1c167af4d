#pragma once
// The config message as the daemon sends it: a ChildConfig in JSON object
// form, keys in declaration order.

#include <string>
#include <string_view>

#include "oci/child_config/child_config.hpp"
#include "support/error.hpp"

namespace vsb::daemon {

// A JSON string literal for `bytes`: quotes, backslashes and control
// characters escaped (a NUL byte as \u0000), everything else as is. JSON text
// is UTF-8, so bytes that are not valid UTF-8 cannot be sent and fail.
Result<std::string> json_string(std::string_view bytes);

// The whole document, one line, no insignificant whitespace.
Result<std::string> encode_child_config(const ChildConfig& config);

}  // namespace vsb::daemon
