#pragma once
// The user and group mappings that the daemon writes for the helper's new
// user namespace, between the ready signal and sync byte 1.
//
// Mappings (one line each, "inside outside count"):
//   - daemon running as root (euid 0): uid_map "0 0 1", gid_map "0 0 1".
//     Root inside the sandbox is root outside; setgroups stays allowed,
//     since a writer with CAP_SETGID in the parent namespace may map a
//     group without denying it.
//   - daemon running as an ordinary user with euid U and egid G: first
//     "deny" to /proc/PID/setgroups, then uid_map "0 U 1", gid_map "0 G 1".
//     The kernel lets an unprivileged writer map only its own ids, and a
//     gid_map only once setgroups is denied (since Linux 3.19), so that
//     nobody can drop a group that denies them access.
// Either way root in the sandbox is the only mapped id: files that the
// build creates in the upper layer belong to the daemon's uid and gid.

#include <sys/types.h>

#include <string>

#include "support/error.hpp"

namespace vsb::daemon {

struct IdMapPlan {
  bool deny_setgroups = false;
  std::string uid_map;  // the whole text written, one line with its newline
  std::string gid_map;
  friend bool operator==(const IdMapPlan&, const IdMapPlan&) = default;
};

// The mappings a daemon with these effective ids writes.
IdMapPlan plan_id_maps(uid_t euid, gid_t egid);

// Writes the plan into /proc/PID/{setgroups,uid_map,gid_map}, each in one
// write as the kernel requires.
Status write_id_maps(pid_t pid, const IdMapPlan& plan);

}  // namespace vsb::daemon
