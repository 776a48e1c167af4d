#pragma once
// The three report lines. Each is written once, unbuffered, as the failing
// process's last act; the process then exits with the report's status.

#include <string_view>

#include "support/error.hpp"

namespace vsb {

// "velmora-sandbox: {text}\n"; `status` is 1, or 78 for a protocol mismatch.
[[noreturn]] void helper_report(int status, std::string_view text);

// "sandbox-child: {chain, multi-line}\n" ("(inner): " first in the inner
// child), status 1.
[[noreturn]] void sandbox_report(const Error& error, bool inner_child);

// "UML supervisor: {chain, one-line}\n" to `fd`, status 1.
[[noreturn]] void supervisor_report(const Error& error, int fd = 2);

}  // namespace vsb
