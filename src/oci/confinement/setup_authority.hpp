#pragma once
// Giving up the setup authority right before the build runs: nested user
// namespaces, the OOM preference, eight bounding-set capabilities, the
// AppArmor transition and every descriptor beyond the standard three.

#include <array>
#include <expected>
#include <functional>

#include "oci/confinement/confinement_plan.hpp"
#include "support/error.hpp"

namespace vsb {

// Capability numbers removed from the bounding set, in call order:
// NET_ADMIN, SYS_MODULE, SYS_RAWIO, SYS_PTRACE, SYS_ADMIN, SYS_BOOT,
// SYS_RESOURCE, SYS_TIME.
inline constexpr std::array<unsigned, 8> kBoundingSetDrops = {12, 16, 17, 19, 21, 22, 24, 25};

// Removes one capability from the bounding set; the error is an errno value.
using CapabilityDrop = std::function<std::expected<void, int>(unsigned capability)>;

// prctl(PR_CAPBSET_DROP, capability, 0, 0, 0).
std::expected<void, int> drop_bounding_capability(unsigned capability);

// Drops every capability of the list in order; the first failure stops it.
Status drop_bounding_set(const CapabilityDrop& drop = drop_bounding_capability);

// Consumes the plan; each of its descriptors is closed exactly once whether
// the drop succeeds or fails. The caller adds the context.
Status drop_setup_authority(ConfinementPlan plan, const CapabilityDrop& drop = drop_bounding_capability);

}  // namespace vsb
