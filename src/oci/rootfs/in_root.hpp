#pragma once
// The root handle: a directory descriptor on the merged overlay through which
// every path of the new root is looked up or created. Nothing below it is ever
// reached through a path string of the host.
//
// Lookups use openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS: the handle
// acts as "/", ".." stops at it, absolute symlinks are taken relative to it,
// and procfs magic links (which would jump anywhere) are refused with ELOOP.
// Creations resolve the parent that way and then act on the last name with a
// *at() call relative to that parent, so a symlink planted in an image can
// redirect neither a lookup nor a write to the host.
//
// Failures are plain errno values, so callers can tell ENOENT ("does not
// exist") from every other failure.

#include <sys/types.h>

#include <string_view>

#include "support/fd.hpp"
#include "support/sys.hpp"

namespace vsb {

enum class FinalLink { follow, no_follow };

class RootHandle {
 public:
  explicit RootHandle(OwnedFd dir) : dir_(std::move(dir)) {}

  [[nodiscard]] int fd() const { return dir_.get(); }

  // A path-only (O_PATH) descriptor on what `path` names beneath the root.
  // With FinalLink::no_follow a final symlink is returned itself.
  [[nodiscard]] sys::Result<OwnedFd> resolve(std::string_view path, FinalLink final_link) const;

  // The parent is resolved beneath the root, the last name acted on relative
  // to it. The last name must be a normal component (not "", "." or "..").
  [[nodiscard]] sys::Status make_dir(std::string_view path, mode_t mode) const;
  // Opens the last name with O_CREAT | O_EXCL | O_NOFOLLOW added to `flags`:
  // an entry of any kind already there (a dangling symlink too) is EEXIST.
  [[nodiscard]] sys::Result<OwnedFd> create_file(std::string_view path, int flags, mode_t mode) const;
  [[nodiscard]] sys::Status make_symlink(std::string_view target, std::string_view path) const;
  // Unlinks a non-directory entry; a symlink is removed itself.
  [[nodiscard]] sys::Status remove_file(std::string_view path) const;

 private:
  OwnedFd dir_;
};

}  // namespace vsb
