#pragma once
// The container mode's start-up checks: it runs only as a daemon of the same
// installation starts it.

#include <span>
#include <string>
#include <string_view>

#include "support/fd.hpp"

namespace vsb {

struct InvocationRecord {
  OwnedFd config;
  OwnedFd sync;
  OwnedFd ready;
  bool network_isolated = false;
};

struct InvocationFailure {
  int status;  // 1, or 78 for a protocol mismatch
  std::string message;
};

// Refuses an inherited environment, parses the arguments, compares the
// protocol identity, closes descriptors from 6 up, narrows the ambient
// capabilities and takes the three daemon pipes. `args` excludes the program
// name. On failure every descriptor it took is closed again.
std::expected<InvocationRecord, InvocationFailure> check_invocation(std::span<const std::string_view> args,
                                                                    std::span<const std::string_view> env);

}  // namespace vsb
