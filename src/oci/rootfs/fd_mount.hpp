#pragma once
// Mounting onto an object through its descriptor.

#include "support/sys.hpp"

namespace vsb {

// mount(source, "/proc/self/fd/{fd}", fstype, flags, data): the kernel follows
// that magic link to exactly the object the descriptor holds, so the mount
// cannot be redirected by whatever happens to the object's path meanwhile.
sys::Status mount_onto_fd(const char* source, int fd, const char* fstype, unsigned long flags,
                          const char* data);

}  // namespace vsb
