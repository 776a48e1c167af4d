#include "oci/rootfs/binds.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "oci/rootfs/mount_target.hpp"

namespace vsb {

namespace {

sys::Result<std::string> canonical_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

}  // namespace

Status bind_into_root(const RootHandle& root, const std::string& source, const std::string& target) {
  auto components = split_mount_target(target);
  if (!components) return fail(std::move(components).error());
  auto target_dir = prepare_mount_target(root, *components, true);
  if (!target_dir) return fail(std::move(target_dir).error());

  const std::string canonical_context = "failed to canonicalize mount source: " + source;
  auto canonical = canonical_path(source);
  if (!canonical) return fail(Error::os(canonical.error()).context(canonical_context));
  // realpath gives a text, and mounting a text would walk it again: a shared
  // cache path whose component is swapped for a symlink in between would put
  // the link's target (say the host's /) into the sandbox. Opening the
  // canonical text with no symlink allowed anywhere pins the directory that
  // text names now; the bind then goes from that descriptor.
  auto source_dir = sys::openat2(AT_FDCWD, canonical->c_str(), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
  if (!source_dir) return fail(Error::os(source_dir.error()).context(canonical_context));

  const std::string from = sys::fd_path(source_dir->get());
  const std::string onto = sys::fd_path(target_dir->get());
  if (auto bound = sys::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr); !bound) {
    return fail(Error::os(bound.error())
                    .context("bind-mount failed: source=" + source + " resolved=" + *canonical +
                             " target=" + target));
  }
  return {};
}

Status bind_workspace(const OverlayRoot& root, const std::string& workspace) {
  auto handle = root.root_handle();
  if (!handle) return fail(std::move(handle).error());
  if (auto bound = bind_into_root(**handle, workspace, "workspace"); !bound) {
    return fail(std::move(bound).error().context("failed to bind-mount workspace"));
  }
  return {};
}

Status bind_caches(const OverlayRoot& root, const std::vector<CacheMount>& caches) {
  auto handle = root.root_handle();
  if (!handle) return fail(std::move(handle).error());
  for (const CacheMount& cache : caches) {
    if (auto bound = bind_into_root(**handle, cache.source, cache.target); !bound) {
      return fail(std::move(bound).error().context("failed to bind-mount cache " + cache.target));
    }
  }
  return {};
}

}  // namespace vsb
