#pragma once
// Watching the sandbox's processes from the daemon's side, so that a caller
// can tell that nothing of a sandbox outlived its helper.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "support/error.hpp"

namespace vsb::daemon {

// Makes the calling process a child subreaper: a sandbox init process whose
// helper dies is then re-parented to the caller instead of the host's init,
// and the caller can reap it and know it is gone.
Status become_child_subreaper();

// The inode number of the PID namespace of `pid` (its /proc/PID/ns/pid).
Result<std::uint64_t> pid_namespace_of(pid_t pid);

// Every process that is currently a member of that PID namespace. Zombies
// have no namespaces left and do not count.
std::vector<pid_t> processes_in_pid_namespace(std::uint64_t pid_ns);

// Waits until the process behind `pidfd` has ended (or the timeout passes:
// then an error). A pidfd reports readable once the process is a zombie or
// gone, also when it is not the caller's child.
Status await_process_end(int pidfd, std::optional<std::chrono::milliseconds> timeout);

// Reaps the process behind `pidfd` if it is the caller's child and has
// ended; otherwise does nothing.
void reap_if_child(int pidfd);

}  // namespace vsb::daemon
