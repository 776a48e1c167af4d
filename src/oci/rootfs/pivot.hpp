#pragma once
// Making the overlay root the process's "/" and detaching the host's root.

#include "oci/rootfs/overlay_root.hpp"
#include "support/error.hpp"

namespace vsb {

// Consumes the record. On success "/" is the overlay, the working directory
// is "/", and no path reaches the old root. Until pivot_root has succeeded a
// failure detaches the overlay again (the record is dropped still mounted).
Status pivot_into_root(OverlayRoot root);

}  // namespace vsb
