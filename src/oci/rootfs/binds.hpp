#pragma once
// Host directories made visible inside the new root: the build's workspace at
// /workspace and each cache volume at its target.

#include <string>
#include <vector>

#include "oci/child_config/child_config.hpp"
#include "oci/rootfs/in_root.hpp"
#include "oci/rootfs/overlay_root.hpp"
#include "support/error.hpp"

namespace vsb {

// A plain, non-recursive, writable bind of the host directory `source` onto
// `target` in the root. The target is prepared as a real directory; the source
// is canonicalized, then opened without following any symlink, and the mount
// goes from that descriptor onto the target's descriptor, so what is mounted
// is exactly what was checked on both sides.
Status bind_into_root(const RootHandle& root, const std::string& source, const std::string& target);

// `workspace` at "workspace"; errors read "failed to bind-mount workspace".
Status bind_workspace(const OverlayRoot& root, const std::string& workspace);

// Each cache in list order; the first failure stops and reads
// "failed to bind-mount cache {target}".
Status bind_caches(const OverlayRoot& root, const std::vector<CacheMount>& caches);

}  // namespace vsb
