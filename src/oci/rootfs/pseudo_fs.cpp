/*
 * Fills the new root with the kernel file systems and device entries a process expects. Each mount
 * point is prepared beneath the root handle, and the mount is then made on the resulting
 * descriptor instead of on a path. The order matters: the tmpfs on dev has to be in place before
 * the device nodes, dev/pts, the links and dev/shm, or they would land in the directory it hides.
 * A failure returns at once and leaves earlier mounts in place, to go when the overlay is
 * detached.
 */
#include "oci/rootfs/pseudo_fs.hpp"

#include <sys/mount.h>

#include <array>
#include <string>

#include "oci/rootfs/fd_mount.hpp"
#include "oci/rootfs/mount_target.hpp"
#include "oci/rootfs/root_entries.hpp"

namespace vsb {

namespace {

constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr unsigned long kDevFlags = MS_NOSUID | MS_STRICTATIME;
// MS_NODEV is left out because the terminals in devpts are device nodes that must be openable.
constexpr unsigned long kDevptsFlags = MS_NOSUID | MS_NOEXEC;
constexpr unsigned long kTmpfsFlags = MS_NOSUID | MS_NODEV;
// Pins the combined bits, for example 2 | 4 | 8 = 14 for proc and 0x1000000 | 2 for dev.
static_assert(kProcFlags == 14 && kDevFlags == 0x1000002 && kDevptsFlags == 10 && kTmpfsFlags == 6);

constexpr std::array<std::string_view, 4> kDeviceNodes = {"null", "zero", "random", "urandom"};

struct DevLink {
  const char* path;
  const char* target;
};
// The ptmx target is relative to the link's own directory, so it leads to dev/pts/ptmx of the
// private devpts instance. The absolute targets are stored as text and lead to the sandbox's own
// proc once the root has been pivoted.
constexpr std::array<DevLink, 5> kDevLinks = {{
    {"dev/ptmx", "pts/ptmx"},
    {"dev/fd", "/proc/self/fd"},
    {"dev/stdin", "/proc/self/fd/0"},
    {"dev/stdout", "/proc/self/fd/1"},
    {"dev/stderr", "/proc/self/fd/2"},
}};

Result<OwnedFd> prepare_mount_point(const RootHandle& root, std::string_view target) {
  auto components = split_mount_target(target);
  if (!components) return fail(std::move(components).error());
  // Passing true refuses a symlink as the last component, so an image cannot redirect a mount by
  // shipping, say, proc as a link.
  return prepare_mount_target(root, *components, true);
}

Status bind_device_node(const RootHandle& root, std::string_view name) {
  const std::string node = std::string(name);
  // A bind mount of a node needs an existing non-directory to cover, so an empty regular file is
  // created as the mount point.
  auto file = create_file_in_root(root, "dev/" + node);
  if (!file) return fail(std::move(file).error());
  const std::string host_node = "/dev/" + node;
  if (auto bound = mount_onto_fd(host_node.c_str(), file->get(), nullptr, MS_BIND, nullptr); !bound) {
    return fail(Error::errno_name(bound.error()).context("failed to bind-mount " + host_node));
  }
  return {};
}

}  // namespace

Status mount_tmpfs_in_root(const RootHandle& root, std::string_view target, const char* data) {
  auto dir = prepare_mount_point(root, target);
  if (!dir) return fail(std::move(dir).error());
  if (auto mounted = mount_onto_fd("tmpfs", dir->get(), "tmpfs", kTmpfsFlags, data); !mounted) {
    return fail(
        Error::errno_name(mounted.error()).context("failed to mount tmpfs at /" + std::string(target)));
  }
  return {};
}

Status mount_pseudo_filesystems(const RootHandle& root) {
  auto proc = prepare_mount_point(root, "proc");
  if (!proc) return fail(std::move(proc).error());
  if (auto mounted = mount_onto_fd("proc", proc->get(), "proc", kProcFlags, nullptr); !mounted) {
    return fail(Error::errno_name(mounted.error()).context("failed to mount proc at /proc"));
  }

  {
    // This descriptor holds the image's dev directory, not the tmpfs mounted
    // on it; it is dropped so that the nodes below are created through the
    // root handle, which walks into the new mount.
    auto dev = prepare_mount_point(root, "dev");
    if (!dev) return fail(std::move(dev).error());
    if (auto mounted = mount_onto_fd("tmpfs", dev->get(), "tmpfs", kDevFlags, "mode=755,size=65536k");
        !mounted) {
      return fail(Error::errno_name(mounted.error()).context("failed to mount tmpfs at /dev"));
    }
  }

  for (std::string_view name : kDeviceNodes) {
    if (auto bound = bind_device_node(root, name); !bound) return bound;
  }

  auto pts = prepare_mount_point(root, "dev/pts");
  if (!pts) return fail(std::move(pts).error());
  // newinstance keeps the host's terminals out of this mount, and ptmxmode=0666 is needed because
  // the instance's ptmx otherwise has mode 0000 and could not be opened by ordinary users.
  if (auto mounted =
          mount_onto_fd("devpts", pts->get(), "devpts", kDevptsFlags, "newinstance,ptmxmode=0666,mode=0620");
      !mounted) {
    return fail(Error::errno_name(mounted.error()).context("failed to mount devpts at /dev/pts"));
  }

  for (const DevLink& link : kDevLinks) {
    if (auto made = create_symlink_in_root(root, link.target, link.path); !made) return made;
  }

  // Goes onto the dev tmpfs as a mount of its own, with its own size limit apart from the 64 MiB
  // of dev.
  if (auto mounted = mount_tmpfs_in_root(root, "dev/shm", "size=256m"); !mounted) return mounted;
  if (auto mounted = mount_tmpfs_in_root(root, "tmp", "size=2g"); !mounted) return mounted;
  return {};
}

}  // namespace vsb
