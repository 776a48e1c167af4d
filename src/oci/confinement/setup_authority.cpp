#include "oci/confinement/setup_authority.hpp"

#include <sys/prctl.h>

#include <string>

#include "oci/confinement/fd_sweep.hpp"
#include "oci/confinement/namespace_limits.hpp"
#include "support/errno_text.hpp"
#include "support/sys.hpp"

namespace vsb {

std::expected<void, int> drop_bounding_capability(unsigned capability) {
  auto dropped = sys::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

Status drop_bounding_set(const CapabilityDrop& drop) {
  for (const unsigned capability : kBoundingSetDrops) {
    if (auto dropped = drop(capability); !dropped) {
      return fail("failed to drop capability " + std::to_string(capability) +
                  " from the bounding set: " + os_error_text(dropped.error()));
    }
  }
  return {};
}

Status drop_setup_authority(ConfinementPlan plan, const CapabilityDrop& drop) {
  // The procfs handles were opened before the pivot and are written first,
  // each closed by its own step, so the sweep at the end finds none of them.
  // On an early return whatever `plan` still holds is closed unwritten.
  if (auto forbidden = forbid_nested_user_namespaces(std::move(plan.namespace_limit)); !forbidden) {
    return forbidden;
  }
  if (plan.oom.valid()) {
    if (auto applied = apply_oom_preference(std::move(plan.oom)); !applied) return applied;
  }
  if (auto dropped = drop_bounding_set(drop); !dropped) return dropped;
  if (auto armed = arm_workload_profile(std::move(plan.apparmor_exec), plan.apparmor_state); !armed) {
    return armed;
  }
  if (auto swept = sweep_stray_descriptors(3); !swept) return swept;
  plan.apparmor_domain.reset();
  return {};
}

}  // namespace vsb
