#pragma once
// The sandbox launch: the outer helper unshares the namespaces, talks to the
// daemon, forks the sandbox's init process and supervises it.

#include "bin/velmora-sandbox/invocation.hpp"
#include "support/error.hpp"

namespace vsb {

// Never returns: ends in the supervision's mirrored exit status, the inner
// child's exec, or a sandbox report.
[[noreturn]] void launch_sandbox(InvocationRecord invocation);

// Sets SIGCHLD's disposition to the default. A daemon that leaves it ignored
// (SIG_IGN or SA_NOCLDWAIT) would otherwise let the kernel reap the inner
// child by itself, and its exit status would be lost.
Status reset_sigchld_disposition();

}  // namespace vsb
