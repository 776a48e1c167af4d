/*
 * Creates regular files and symlinks beneath the root handle, reporting failures with the path
 * concerned. Callers with a raw path go through parent preparation, which also normalizes it; the
 * exclusive variant expects a relative path whose parents already exist.
 */
#include "oci/rootfs/root_entries.hpp"

#include <fcntl.h>

#include "oci/rootfs/mount_target.hpp"

namespace vsb {

Result<OwnedFd> create_exclusive_in_root(const RootHandle& root, const std::string& relative) {
  // create_file adds O_CREAT | O_EXCL | O_NOFOLLOW; O_CLOEXEC comes with every open.
  auto file = root.create_file(relative, O_WRONLY | O_NOCTTY | O_LARGEFILE, 0644);
  if (!file) return fail(Error::os(file.error()).context("failed to create " + relative + " in rootfs"));
  return std::move(*file);
}

Result<OwnedFd> create_file_in_root(const RootHandle& root, std::string_view path) {
  // Parents created here stay behind if the exclusive creation then fails.
  auto relative = prepare_parent_dirs(root, path);
  if (!relative) return fail(std::move(relative).error());
  return create_exclusive_in_root(root, *relative);
}

// The target is neither resolved nor checked, so it may name something that does not exist yet.
Status create_symlink_in_root(const RootHandle& root, const std::string& target, std::string_view link_path) {
  auto relative = prepare_parent_dirs(root, link_path);
  if (!relative) return fail(std::move(relative).error());
  if (auto made = root.make_symlink(target, *relative); !made) {
    return fail(
        Error::os(made.error()).context("failed to create symlink " + std::string(link_path) + " in rootfs"));
  }
  return {};
}

}  // namespace vsb
