#pragma once
// The verified /proc handle and the attributes opened beneath it.
//
// Attribute handles are opened while the host's /proc is still reachable and
// written much later, after the pivot. Everything that opens one goes through
// a ProcAttrOpener, so the AppArmor check and the namespace handles can be
// handed any attribute tree.

#include <functional>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

inline constexpr long kProcSuperMagic = 0x9fa0;

enum class Access { read, write };

// Opens "/proc" as an O_PATH directory and checks that it is procfs.
Result<OwnedFd> open_verified_proc();

// Opens `relpath` (such as "self/oom_score_adj") beneath `proc_fd`. An empty
// optional means the kernel has no such attribute.
Result<std::optional<OwnedFd>> open_procfs_attribute(int proc_fd, std::string_view relpath, Access access);

// Opens one attribute by its path relative to /proc: a descriptor, absent, or
// an error whose messages are the opener's own.
using ProcAttrOpener = std::function<Result<std::optional<OwnedFd>>(std::string_view relpath, Access access)>;

// The opener over a verified /proc handle; `proc_fd` must outlive it.
ProcAttrOpener procfs_attribute_opener(int proc_fd);

// Writes `value` in one write call and closes the handle whatever happens.
// `name` is the attribute as messages show it: "failed to write {name}" with
// the system error as cause, or "short write to {name}".
Status write_attribute(OwnedFd attribute, std::string_view value, std::string_view name);

}  // namespace vsb
