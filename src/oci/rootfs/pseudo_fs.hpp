#pragma once
// The sandbox's own /proc, a small private /dev with four host device nodes,
// a private devpts instance, the usual /dev links, and the /dev/shm and /tmp
// tmpfs mounts, all made beneath the root handle before the pivot.

#include <string_view>

#include "oci/rootfs/in_root.hpp"
#include "support/error.hpp"

namespace vsb {

// tmpfs with MS_NOSUID | MS_NODEV and `data` on the prepared mount point
// `target`; a failed mount reads "failed to mount tmpfs at /{target}".
Status mount_tmpfs_in_root(const RootHandle& root, std::string_view target, const char* data);

// proc, dev, the null/zero/random/urandom binds, dev/pts, the five /dev
// links, dev/shm and tmp, in that order; the first failure stops.
Status mount_pseudo_filesystems(const RootHandle& root);

}  // namespace vsb
