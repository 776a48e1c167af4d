#include "oci/helper_boundary/daemon/id_maps.hpp"

#include <fcntl.h>

#include "support/sys.hpp"

namespace vsb::daemon {

namespace {

// The kernel takes a map in a single write and refuses a second one, so a
// short write is a failure, not something to continue.
Status write_proc_file(pid_t pid, const char* name, const std::string& text) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  auto fd = sys::open(path.c_str(), O_WRONLY);
  if (!fd) return fail(Error::os(fd.error()).context("failed to open " + path));
  auto n = sys::write(fd->get(), std::as_bytes(std::span(text)));
  if (!n) return fail(Error::os(n.error()).context("failed to write " + path));
  if (*n != text.size()) return fail("short write to " + path);
  return {};
}

}  // namespace

IdMapPlan plan_id_maps(uid_t euid, gid_t egid) {
  if (euid == 0) return {false, "0 0 1\n", "0 0 1\n"};
  return {true, "0 " + std::to_string(euid) + " 1\n", "0 " + std::to_string(egid) + " 1\n"};
}

Status write_id_maps(pid_t pid, const IdMapPlan& plan) {
  if (plan.deny_setgroups) {
    if (auto s = write_proc_file(pid, "setgroups", "deny"); !s) return s;
  }
  if (auto s = write_proc_file(pid, "uid_map", plan.uid_map); !s) return s;
  return write_proc_file(pid, "gid_map", plan.gid_map);
}

}  // namespace vsb::daemon
