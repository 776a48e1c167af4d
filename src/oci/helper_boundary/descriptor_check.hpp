#pragma once
// Takes ownership of one inherited daemon pipe after checking what it is.

#include <string_view>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

enum class Direction { read, write };

// Checks that `fd` is an open pipe opened only for `direction`, marks it
// close-on-exec and takes ownership. `name` is "config", "sync" or "ready".
Result<OwnedFd> check_daemon_descriptor(int fd, std::string_view name, Direction direction);

}  // namespace vsb
