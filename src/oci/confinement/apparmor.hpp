#pragma once
// The AppArmor domain the helper runs in, and the stacking of the workload
// profile onto the helper's own profile at the build's exec.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oci/confinement/procfs.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

enum class AppArmorState { no_apparmor, unconfined, helper_profile };

inline constexpr std::string_view kHelperProfile = "velmora-sandbox";
inline constexpr std::string_view kWorkloadProfile = "velmora-workload";
inline constexpr std::string_view kUnconfined = "unconfined";
inline constexpr std::string_view kStackRequest = "stack velmora-workload";

struct AppArmorCheck {
  std::optional<std::string> domain;  // absent in the state no_apparmor
  AppArmorState state = AppArmorState::no_apparmor;
  OwnedFd exec_handle;  // self/attr/apparmor/exec for writing; helper_profile only
};

// The attribute text without its trailing newlines and NUL bytes.
std::string_view trim_domain(std::string_view raw);
// The domain up to the first " (" (the mode), or all of it.
std::string_view domain_label(std::string_view domain);
// The label split at every "//", each piece without its leading '&'s.
std::vector<std::string_view> label_pieces(std::string_view label);

enum class DomainVerdict { unconfined, helper_profile, refused };
DomainVerdict classify_domain(std::string_view domain);

// The refusal of a domain that is not one of the helper's own.
std::string foreign_domain_message(std::string_view domain);

// Reads and classifies the domain through `open_attribute`; opens the exec
// attribute in the helper-profile state.
Result<AppArmorCheck> check_apparmor_domain(const ProcAttrOpener& open_attribute);

// Writes the stack request through `exec_handle` (if valid) and closes it.
// Without a handle, the helper-profile state is an error: the build would run
// under the setup profile alone.
Status arm_workload_profile(OwnedFd exec_handle, AppArmorState state);

}  // namespace vsb
