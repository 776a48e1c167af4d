/*
 * Lets a process adopt orphaned descendants, list the members of a PID namespace, and wait for a
 * process and reap it. The inode from pid_namespace_of is the key that processes_in_pid_namespace
 * compares for the numeric entries of /proc. Waiting and reaping are separate steps on one pidfd:
 * await_process_end only polls and leaves a zombie in place, which reap_if_child can then collect
 * without blocking.
 */
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/sys.hpp"

namespace vsb::daemon {

Status become_child_subreaper() {
  if (auto rc = sys::prctl(PR_SET_CHILD_SUBREAPER, 1); !rc) {
    return fail(Error::os(rc.error()).context("prctl(PR_SET_CHILD_SUBREAPER)"));
  }
  return {};
}

Result<std::uint64_t> pid_namespace_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  // stat follows the namespace link to the nsfs inode that names the namespace.
  auto st = sys::stat(path.c_str());
  if (!st) return fail(Error::os(st.error()).context("failed to stat " + path));
  return static_cast<std::uint64_t>(st->st_ino);
}

std::vector<pid_t> processes_in_pid_namespace(std::uint64_t pid_ns) {
  std::vector<pid_t> members;
  auto proc = sys::open("/proc", O_RDONLY | O_DIRECTORY);
  if (!proc) return members;
  std::byte buffer[16384];
  for (;;) {
    auto n = sys::getdents64(proc->get(), buffer);
    if (!n || *n == 0) break;
    for (std::size_t offset = 0; offset < *n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      // Records vary in length; stepping on before the filter lets its continue reach the next
      // one.
      offset += entry->d_reclen;
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      // A process that exits after being listed gives an error here and is skipped, so the scan
      // goes on.
      auto ns = pid_namespace_of(static_cast<pid_t>(pid));
      if (ns && *ns == pid_ns) members.push_back(static_cast<pid_t>(pid));
    }
  }
  return members;
}

Status await_process_end(int pidfd, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. The deadline is
      // fixed, so a retry after EINTR waits only for the remainder.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return fail("the process did not end within " + std::to_string(timeout->count()) + " ms");
      wait_ms = static_cast<int>(left);
    }
    struct pollfd pfd {
      pidfd, POLLIN, 0
    };
    auto n = sys::poll(std::span(&pfd, 1), wait_ms);
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(Error::os(n.error()).context("failed to poll a process handle"));
    }
    if (*n > 0) return {};
  }
}

void reap_if_child(int pidfd) {
  // ECHILD (not ours) and "not ended yet" alike leave nothing to do.
  (void)sys::waitid_pidfd(pidfd, WEXITED | WNOHANG);
}

}  // namespace vsb::daemon
