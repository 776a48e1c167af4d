#pragma once
// Supervision of the sandbox's init process by the outer helper.

#include <signal.h>
#include <sys/types.h>

#include "support/error.hpp"

namespace vsb {

// Takes the supervised signals one at a time with sigwait. Exits the process
// with the inner child's exit code (or 128 + signal) when it ends; turns every
// stop request into SIGKILL of the inner child. Returns only when waiting
// fails.
Error supervise_inner_child(pid_t child, const sigset_t& signals);

// The exit status that mirrors a wait status, or an error when the child was
// ended by a signal that cannot be mapped (real-time signals).
Result<int> mirrored_exit_status(int wait_status);

}  // namespace vsb
