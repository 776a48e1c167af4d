#include "oci/confinement/namespace_limits.hpp"

namespace vsb {

Result<NamespaceHandles> open_namespace_handles(const ProcAttrOpener& open_attribute, bool oom_victim) {
  NamespaceHandles handles;
  if (oom_victim) {
    auto oom = open_attribute("self/oom_score_adj", Access::write);
    if (!oom) return fail(std::move(oom).error());
    if (!oom->has_value()) return fail("/proc/self/oom_score_adj is not available");
    handles.oom = std::move(**oom);
  }
  auto limit = open_attribute("sys/user/max_user_namespaces", Access::write);
  if (!limit) return fail(std::move(limit).error());
  if (!limit->has_value()) {
    return fail(
        "this kernel has no per-namespace user namespace limit (user.max_user_namespaces); the build could "
        "not be kept from creating a nested user namespace");
  }
  handles.namespace_limit = std::move(**limit);
  return handles;
}

Status forbid_nested_user_namespaces(OwnedFd namespace_limit) {
  // The limit belongs to the user namespace the handle was opened in, the
  // sandbox's own; 0 stops every process in it from creating another one.
  auto written = write_attribute(std::move(namespace_limit), "0", "user.max_user_namespaces");
  if (!written)
    return fail(std::move(written).error().context("failed to forbid nested user namespaces for the build"));
  return {};
}

Status apply_oom_preference(OwnedFd oom) {
  // 1000 is the highest adjustment the kernel accepts; raising it needs no
  // privilege, and the build inherits it through exec and fork.
  return write_attribute(std::move(oom), "1000", "oom_score_adj");
}

}  // namespace vsb
