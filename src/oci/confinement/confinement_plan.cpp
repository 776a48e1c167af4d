/*
 * Gathers the AppArmor result and the namespace and OOM handles into one plan. The domain check
 * runs first, so a refused domain ends the preparation before those handles are opened.
 */
#include "oci/confinement/confinement_plan.hpp"

#include "oci/confinement/namespace_limits.hpp"

namespace vsb {

Result<ConfinementPlan> prepare_confinement_plan(const ProcAttrOpener& open_attribute, bool oom_victim) {
  auto apparmor = check_apparmor_domain(open_attribute);
  if (!apparmor) return fail(std::move(apparmor).error());
  // On failure below, `apparmor` still owns the exec handle and closes it.
  auto handles = open_namespace_handles(open_attribute, oom_victim);
  if (!handles) return fail(std::move(handles).error());
  // Moving the descriptors leaves the plan as their sole owner.
  return ConfinementPlan{
      .apparmor_domain = std::move(apparmor->domain),
      .namespace_limit = std::move(handles->namespace_limit),
      .apparmor_exec = std::move(apparmor->exec_handle),
      .oom = std::move(handles->oom),
      .apparmor_state = apparmor->state,
  };
}

}  // namespace vsb
