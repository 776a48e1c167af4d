#pragma once
// The stray-descriptor sweep: closes every descriptor at or above a floor.

#include "support/error.hpp"
#include "support/sys.hpp"

namespace vsb {

// The range-close call; a seam so tests can make it answer ENOSYS.
using CloseRangeFn = sys::Status (*)(unsigned int first, unsigned int last, unsigned int flags);

// Closes every open descriptor numbered `floor` or above. Uses one
// close_range call; falls back to walking /proc/self/fd when the kernel
// lacks it (ENOSYS), rejects it (EINVAL) or a policy refuses it (EPERM).
Status sweep_stray_descriptors(unsigned int floor, CloseRangeFn close_range = &sys::close_range);

}  // namespace vsb
