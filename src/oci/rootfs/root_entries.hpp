#pragma once
// Creating non-directory entries inside the new root, always through the root
// handle: the parent is resolved beneath it, the last name created relative to
// that parent, and an entry already at the name is never reused or followed.

#include <string>
#include <string_view>

#include "oci/rootfs/in_root.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

// A new regular file at `relative` (mode 0644 under the umask), open for
// writing. Any entry already there, a dangling symlink included, is refused:
// "failed to create {relative} in rootfs".
Result<OwnedFd> create_exclusive_in_root(const RootHandle& root, const std::string& relative);

// Prepares the parent directories of `path`, then creates it exclusively.
Result<OwnedFd> create_file_in_root(const RootHandle& root, std::string_view path);

// Prepares the parent directories of `link_path`, then creates a symlink there
// holding `target` verbatim: "failed to create symlink {link_path} in rootfs".
Status create_symlink_in_root(const RootHandle& root, const std::string& target, std::string_view link_path);

}  // namespace vsb
