/*
 * Waits for one child and ends the process with a status that mirrors the child's. A stop request
 * only sends the kill; the loop then goes on until SIGCHLD announces the end.
 */
#include "bin/velmora-sandbox/supervise.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vsb {

Result<int> mirrored_exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  const int sig = WTERMSIG(wait_status);
  // A child killed by SIGKILL, number 9, gives 137.
  if (sig >= 1 && sig <= 31) return 128 + sig;
  return fail(Error::errno_name(EINVAL));
}

Error supervise_inner_child(pid_t child, const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (int rc = ::sigwait(&signals, &sig); rc != 0) return Error::errno_name(rc).context("sigwait failed");
    if (sig != SIGCHLD) {
      ::kill(child, SIGKILL);  // a child already gone changes nothing
      continue;
    }
    int status = 0;
    // SIGCHLD also reports stops and continues; WNOHANG then returns 0 instead of blocking the
    // loop.
    const pid_t reaped = ::waitpid(child, &status, WNOHANG);
    if (reaped < 0) return Error::errno_name(errno).context("waitpid failed for inner child");
    if (reaped == 0) continue;
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) continue;
    auto exit_status = mirrored_exit_status(status);
    if (!exit_status) return std::move(exit_status.error()).context("waitpid failed for inner child");
    ::_exit(*exit_status);
  }
}

}  // namespace vsb
