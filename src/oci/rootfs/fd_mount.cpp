/*
 * Mounts through the descriptor's path under /proc/self/fd, so the descriptor must stay open
 * during the call.
 */
#include "oci/rootfs/fd_mount.hpp"

namespace vsb {

sys::Status mount_onto_fd(const char* source, int fd, const char* fstype, unsigned long flags,
                          const char* data) {
  const std::string target = sys::fd_path(fd);
  return sys::mount(source, target.c_str(), fstype, flags, data);
}

}  // namespace vsb
