/*
 * Turns a textual mount target into a descriptor on a real directory beneath the root handle. The
 * text is first split into components that borrow from it, then the path is rebuilt one component
 * at a time, and each prefix is resolved, created if absent and checked before the next is tried.
 * Preparing a file's parents reuses the same walk on all components but the last and returns the
 * joined relative path.
 */
#include "oci/rootfs/mount_target.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vsb {

Result<std::vector<std::string_view>> split_mount_target(std::string_view target) {
  std::vector<std::string_view> components;
  std::string_view rest = target;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // With no slash left, substr(0, npos) takes the whole rest. "/a//b/" yields "", "a", "", "b"
    // and then stops on the empty rest, leaving {a, b}.
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return fail("mount target must not contain '..': " + std::string(target));
    if (!part.empty() && part != ".") components.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (components.empty()) return fail("mount target must not be the root: " + std::string(target));
  return components;
}

Result<OwnedFd> prepare_mount_target(const RootHandle& root, std::span<const std::string_view> components,
                                     bool no_follow_final) {
  if (components.empty()) return fail("empty mount target");
  std::string relative;
  OwnedFd current;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += components[i];
    const bool last = i + 1 == components.size();
    const FinalLink final_link = last && no_follow_final ? FinalLink::no_follow : FinalLink::follow;

    auto next = root.resolve(relative, final_link);
    // Only a missing entry is created; the second resolve is needed because make_dir gives no
    // descriptor to check or return.
    if (!next && next.error() == ENOENT) {
      if (auto made = root.make_dir(relative, 0755); !made) {
        return fail(Error::os(made.error()).context("failed to create " + relative + " in rootfs"));
      }
      next = root.resolve(relative, final_link);
      if (!next) return fail(Error::os(next.error()).context("failed to open " + relative + " in rootfs"));
    } else if (!next) {
      return fail(Error::os(next.error()).context("failed to resolve " + relative + " in rootfs"));
    }

    auto st = sys::fstat(next->get());
    if (!st) return fail(Error::os(st.error()));
    // Under no_follow a final symlink resolves to the link itself, so it fails this test even when
    // it points at a directory.
    if (!S_ISDIR(st->st_mode)) {
      return fail(relative + " in rootfs must be a real directory, not a symlink or file");
    }
    current = std::move(*next);
  }
  return current;
}

Result<std::string> prepare_parent_dirs(const RootHandle& root, std::string_view path) {
  auto components = split_mount_target(path);
  if (!components) return fail(std::move(components).error());
  // A single component such as "hosts" has no parents, and prepare_mount_target would refuse the
  // empty span.
  if (components->size() >= 2) {
    const std::span<const std::string_view> parents(components->data(), components->size() - 1);
    auto parent = prepare_mount_target(root, parents, false);
    if (!parent) return fail(std::move(parent).error());
  }
  std::string relative;
  for (std::string_view part : *components) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return relative;
}

}  // namespace vsb
