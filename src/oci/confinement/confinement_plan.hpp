#pragma once
// The confinement plan: what the setup learns and opens before the first
// mount, carried to the drop of setup authority after the pivot.

#include <optional>
#include <string>

#include "oci/confinement/apparmor.hpp"
#include "oci/confinement/procfs.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

// Owns its descriptors (an absent one is -1); dropping it closes whatever it
// still holds, unwritten.
struct ConfinementPlan {
  std::optional<std::string> apparmor_domain;
  OwnedFd namespace_limit;
  OwnedFd apparmor_exec;
  OwnedFd oom;
  AppArmorState apparmor_state = AppArmorState::no_apparmor;
};

// Checks the AppArmor domain, then opens the OOM (if `oom_victim`) and the
// nested-namespace limit handles. A failure closes everything opened so far.
Result<ConfinementPlan> prepare_confinement_plan(const ProcAttrOpener& open_attribute, bool oom_victim);

}  // namespace vsb
