#pragma once
// The two kernel settings fixed for the build through procfs: no nested user
// namespaces, and (on request) first pick of the out-of-memory killer.

#include "oci/confinement/procfs.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

struct NamespaceHandles {
  OwnedFd oom;              // self/oom_score_adj; valid only when asked for
  OwnedFd namespace_limit;  // sys/user/max_user_namespaces; always valid
};

// Opens the OOM handle (if `oom_victim`), then the nested-namespace limit
// handle, both for writing. A failure closes what was opened.
Result<NamespaceHandles> open_namespace_handles(const ProcAttrOpener& open_attribute, bool oom_victim);

// Writes "0" to the limit of the handle's user namespace and closes it.
Status forbid_nested_user_namespaces(OwnedFd namespace_limit);

// Writes "1000" to oom_score_adj and closes it.
Status apply_oom_preference(OwnedFd oom);

}  // namespace vsb
