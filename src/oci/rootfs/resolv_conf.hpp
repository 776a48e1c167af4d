#pragma once
// /etc/resolv.conf inside the sandbox. Isolated builds always get the fixed
// resolver line; others keep an image's own regular file, or get a copy of the
// host's file, or nothing when the host has none.

#include <string>
#include <string_view>

#include "oci/rootfs/in_root.hpp"
#include "support/error.hpp"

namespace vsb {

inline constexpr std::string_view kIsolatedResolverLine = "nameserver 10.203.0.1\n";
inline constexpr std::size_t kHostResolverLimit = 1048576;

// Puts a fresh regular file holding `bytes` at `path` in the root, in place
// of a regular file or symlink already there (a symlink's target is never
// touched). Parent directories are prepared as for a file.
Status replace_rootfs_file(const RootHandle& root, std::string_view path, std::string_view bytes);

// `host_path` is the host's resolver configuration; only tests change it.
Status configure_resolver(const RootHandle& root, bool network_isolated,
                          const char* host_path = "/etc/resolv.conf");

}  // namespace vsb
