#pragma once
// The inner child's setup sequence: from the bare sandbox init to the build.

#include "oci/child_config/child_config.hpp"
#include "support/error.hpp"

namespace vsb {

// Runs every setup step in order. Does not return on success (exec, or exit
// status 0 for a probe); returns the first failure's chain otherwise.
Error run_inner_setup(const ChildConfig& config);

}  // namespace vsb
