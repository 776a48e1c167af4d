#pragma once
// The two renderings of a system error number.

#include <string>

namespace vsb {

// "{C library message} (os error {n})", e.g. "Operation not permitted (os error 1)".
std::string os_error_text(int errnum);

// "{NAME}: {header comment}", e.g. "EBADF: Bad file number"; unknown numbers
// give "UnknownErrno: Unknown errno".
std::string errno_name_text(int errnum);

}  // namespace vsb
