/*
 * Turns a checked invocation into a running sandbox, with one process on each side of a fork. The
 * outer side unshares the namespaces, signals ready, reads the config and waits for the first sync
 * byte before it forks. It then reports the child's process id and supervises the child until it
 * ends. The inner side waits for the second sync byte on the same pipe and then runs the setup.
 * Errors on either side end in sandbox_report, which exits the process.
 */
#include "bin/velmora-sandbox/launch.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "bin/velmora-sandbox/inner_setup.hpp"
#include "bin/velmora-sandbox/report.hpp"
#include "bin/velmora-sandbox/supervise.hpp"
#include "oci/child_config/child_config.hpp"
#include "oci/helper_boundary/channel.hpp"
#include "support/sys.hpp"

namespace vsb {

namespace {

// user | mount | PID | UTS | IPC; the network only when isolated.
constexpr int kNamespaceFlags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID;
// Pins the combined value of the five flags. With CLONE_NEWNET added for an isolated network it
// becomes 0x7c020000.
static_assert(kNamespaceFlags == 0x3c020000);

// One set serves two uses: it is blocked before the fork and later passed to sigwait, which needs
// its signals blocked.
sigset_t supervised_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&set, sig);
  return set;
}

Status clear_ambient_capabilities() {
  auto cleared = sys::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (!cleared && cleared.error() != EINVAL) {
    return fail(Error::os(cleared.error()).context("failed to clear ambient capabilities"));
  }
  return {};
}

// The inner child's side of the fork. Returns only with the error to report.
Error run_inner_child(OwnedFd ready, OwnedFd sync, const sigset_t& saved_mask, const ChildConfig& config) {
  // Drops the child's copy of the write end; otherwise the reader would see no end of file when
  // the outer helper closes its own.
  ready.reset();
  Status released = [&]() -> Status {
    // The parent-death signal is not inherited across fork, so the child sets its own. SIGKILL is
    // used because the child is init of its PID namespace, where a signal left at its default
    // action has no effect unless it is SIGKILL or SIGSTOP from outside.
    if (auto set = sys::prctl(PR_SET_PDEATHSIG, SIGKILL); !set) {
      return fail(Error::os(set.error()).context("prctl(PR_SET_PDEATHSIG)"));
    }
    // A blocked mask survives both fork and exec, so without this the build command would start
    // with the supervised signals blocked.
    if (int rc = ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr); rc != 0) {
      return fail(Error::errno_name(rc).context("failed to restore the signal mask"));
    }
    if (::setsid() < 0) return fail(Error::errno_name(errno).context("setsid"));
    return read_sync_byte(sync.get(), kSyncSetup);
  }();
  sync.reset();
  if (!released) return std::move(released.error());
  return run_inner_setup(config);
}

}  // namespace

Status reset_sigchld_disposition() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) {
    return fail(Error::errno_name(errno).context("failed to reset the SIGCHLD disposition"));
  }
  return {};
}

void launch_sandbox(InvocationRecord invocation) {
  OwnedFd config_fd = std::move(invocation.config);
  OwnedFd sync = std::move(invocation.sync);
  OwnedFd ready = std::move(invocation.ready);
  const sigset_t signals = supervised_signals();
  sigset_t saved_mask;

  // Everything up to the fork; the outer helper's failures end here.
  auto prepared = [&]() -> Result<ChildConfig> {
    if (auto reset = reset_sigchld_disposition(); !reset) return fail(std::move(reset.error()));
    // Blocked before the fork, so a SIGCHLD from a child that ends at once stays pending until
    // sigwait takes it. A stop request that arrives this early waits in the same way.
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &signals, &saved_mask); rc != 0) {
      return fail(Error::errno_name(rc).context("failed to block the supervised signals"));
    }
    if (auto set = sys::prctl(PR_SET_PDEATHSIG, SIGTERM); !set) {
      return fail(Error::os(set.error()).context("prctl(PR_SET_PDEATHSIG)"));
    }
    const int flags = kNamespaceFlags | (invocation.network_isolated ? CLONE_NEWNET : 0);
    // A new PID namespace does not apply to the caller: the next process it forks becomes PID 1
    // there. The fork therefore has to follow this call.
    if (auto unshared = sys::unshare(flags); !unshared) {
      return fail(Error::errno_name(unshared.error()).context("failed to unshare namespaces"));
    }
    if (auto cleared = clear_ambient_capabilities(); !cleared) return fail(std::move(cleared.error()));
    // Written after the unshare, so whoever reads it knows the namespaces exist.
    if (auto written = write_all(ready.get(), encode_ready_signal(kHelperIdentity)); !written) {
      return fail(std::move(written.error()).context("failed to write ready signal"));
    }
    auto message = read_message(std::move(config_fd));
    if (!message) return fail(std::move(message.error()).context("failed to read config from pipe"));
    auto config = parse_child_config(*message);
    // Swapping with an empty string frees the raw message now, before the wait for the sync byte,
    // which may be long.
    std::string().swap(*message);
    if (!config) return fail(std::move(config.error()));
    if (auto synced = read_sync_byte(sync.get(), kSyncFork); !synced) return fail(std::move(synced.error()));
    return config;
  }();
  if (!prepared) {
    sync.reset();
    ready.reset();
    sandbox_report(prepared.error(), false);
  }

  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because closing the descriptors may overwrite errno.
    const int err = errno;
    sync.reset();
    ready.reset();
    sandbox_report(Error::errno_name(err).context("failed to fork inner child"), false);
  }
  if (child == 0) {
    Error error = run_inner_child(std::move(ready), std::move(sync), saved_mask, *prepared);
    sandbox_report(error, true);
  }

  prepared = fail("released");  // the outer helper keeps no copy of the config
  sync.reset();
  // The value fork returned is the child's id as seen from the outer helper's PID namespace;
  // inside its own the child is 1.
  auto reported = write_all(ready.get(), encode_init_record(child));
  ready.reset();
  if (!reported)
    sandbox_report(std::move(reported.error()).context("failed to report the sandbox's init process"), false);
  // Reached only when supervision fails, as a normal end exits the process from within.
  sandbox_report(supervise_inner_child(child, signals), false);
}

}  // namespace vsb
