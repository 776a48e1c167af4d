#include "oci/rootfs/pivot.hpp"

#include <sys/mount.h>

namespace vsb {

Status pivot_into_root(OverlayRoot root) {
  std::optional<RootHandle> handle = root.take_root();
  if (!handle) return fail("overlayfs is not mounted");

  if (auto entered = sys::fchdir(handle->fd()); !entered) {
    return fail(Error::os(entered.error()).context("failed to fchdir to rootfs"));
  }
  // pivot_root(".", ".") stacks the old root on top of the new one at the
  // same place, so no put_old directory has to exist in the image.
  if (auto pivoted = sys::pivot_root(".", "."); !pivoted) {
    return fail(Error::os(pivoted.error()).context("pivot_root(., .) failed"));
  }
  // The overlay is "/" now; detaching the merged path would pull the root
  // out from under the sandbox.
  root.set_mounted(false);
  // The topmost mount on "." is the old root; detaching it lazily takes the
  // whole host tree with it.
  if (auto detached = sys::umount2(".", MNT_DETACH); !detached) {
    return fail(Error::os(detached.error()).context("failed to detach the old root"));
  }
  if (auto moved = sys::chdir("/"); !moved) {
    return fail(Error::os(moved.error()).context("failed to chdir to /"));
  }
  return {};
}

}  // namespace vsb
