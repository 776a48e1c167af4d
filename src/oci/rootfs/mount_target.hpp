#pragma once
// Mount target preparation: splitting a target path into its components and
// creating or resolving them one by one beneath the root handle, so that a
// mount lands on a real directory of the new root and nowhere else.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oci/rootfs/in_root.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

// The normal components of `target`, borrowed from it (keep `target` alive).
// "/" and "." are skipped; ".." and a target naming the root are refused.
Result<std::vector<std::string_view>> split_mount_target(std::string_view target);

// Resolves c1, c1/c2, ... beneath the root, creating each missing directory
// with mode 0755, and gives an O_PATH descriptor on the last one, which must
// be a real directory. With `no_follow_final` a final symlink is refused even
// when it points at a directory; every other symlink is followed in the root.
Result<OwnedFd> prepare_mount_target(const RootHandle& root, std::span<const std::string_view> components,
                                     bool no_follow_final);

// Prepares every directory above the file `path` names (following symlinks)
// and gives the file's normalized path relative to the root ("etc/resolv.conf"
// for "/etc/resolv.conf").
Result<std::string> prepare_parent_dirs(const RootHandle& root, std::string_view path);

}  // namespace vsb
