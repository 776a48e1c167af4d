#include "oci/helper_boundary/daemon/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "support/sys.hpp"

namespace vsb::daemon {

namespace {

constexpr int kConfigFd = 3;
constexpr int kSyncFd = 4;
constexpr int kReadyFd = 5;

// One descriptor of the child's layout: `source` (a descriptor of ours) is
// placed at `target`; -1 leaves the target closed.
struct Placement {
  int target = -1;
  int source = -1;
  bool inherited = false;  // the caller's own descriptor; closed counts as absent
};

// What the child tells the parent when it cannot reach the exec.
struct ChildFailure {
  int step = 0;
  int error = 0;
};

enum ChildStep : int { kStepSignals = 1, kStepDescriptors, kStepExec };

Status set_nonblocking(const OwnedFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::os(errno));
  return {};
}

Result<OwnedFd> anonymous_regular_file() {
  const int fd = ::memfd_create("vsb-not-a-pipe", MFD_CLOEXEC);
  if (fd < 0) return fail(Error::os(errno));
  return OwnedFd(fd);
}

// A second open of the same pipe, for reading and writing. Linux lets a pipe
// be reopened through /proc/self/fd, which gives a new open file description
// with the access mode asked for.
Result<OwnedFd> reopen_read_write(const OwnedFd& pipe_end) {
  auto fd = sys::open(sys::fd_path(pipe_end.get()).c_str(), O_RDWR);
  if (!fd) return fail(Error::os(fd.error()));
  return std::move(*fd);
}

// The object the helper finds on one daemon slot. `ours` is the end that the
// helper should get, `other` the daemon's end of the same pipe.
Result<std::optional<OwnedFd>> slot_object(SlotFault fault, const OwnedFd& ours, const OwnedFd& other,
                                           int& source) {
  switch (fault) {
    case SlotFault::none:
      source = ours.get();
      return std::optional<OwnedFd>();
    case SlotFault::closed:
      source = -1;
      return std::optional<OwnedFd>();
    case SlotFault::wrong_direction:
      source = other.get();
      return std::optional<OwnedFd>();
    case SlotFault::regular_file: {
      auto fd = anonymous_regular_file();
      if (!fd) return fail(std::move(fd.error()));
      source = fd->get();
      return std::optional<OwnedFd>(std::move(*fd));
    }
    case SlotFault::read_write: {
      auto fd = reopen_read_write(ours);
      if (!fd) return fail(std::move(fd.error()));
      source = fd->get();
      return std::optional<OwnedFd>(std::move(*fd));
    }
  }
  return fail("unknown slot fault");
}

[[noreturn]] void child_fail(int report_fd, int step, int error) {
  const ChildFailure failure{step, error};
  // Nothing can be done if the parent is gone; the exit status still says 127.
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child: only raw system calls, nothing that allocates.
[[noreturn]] void exec_child(const std::vector<Placement>& layout, int max_target, int report_fd,
                             bool ignore_sigchld, const char* path, char* const* argv, char* const* envp) {
  // Dispositions: a handler would not survive the exec anyway, but SIG_IGN
  // would, and so would the caller's mask; the helper must start clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails only for numbers glibc reserves; harmless
  }
  if (ignore_sigchld) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (::sigaction(SIGCHLD, &ign, nullptr) != 0) child_fail(report_fd, kStepSignals, errno);
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) child_fail(report_fd, kStepSignals, errno);

  // Keep the report pipe above every target so the placements cannot hit it.
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, max_target + 1);
  if (report_fd < 0) ::_exit(127);

  // First copy every source above the targets, so that placing one source
  // never overwrites another that is still to be placed.
  int temps[64];
  const std::size_t count = std::min<std::size_t>(layout.size(), 64);
  for (std::size_t i = 0; i < count; ++i) {
    temps[i] = -1;
    if (layout[i].source < 0) continue;
    temps[i] = ::fcntl(layout[i].source, F_DUPFD_CLOEXEC, max_target + 1);
    if (temps[i] < 0 && !(layout[i].inherited && errno == EBADF)) {
      child_fail(report_fd, kStepDescriptors, errno);
    }
  }
  for (int fd = 0; fd <= max_target; ++fd) {
    const auto* placed = std::find_if(layout.data(), layout.data() + count,
                                      [fd](const Placement& p) { return p.target == fd; });
    const std::size_t index = static_cast<std::size_t>(placed - layout.data());
    if (index < count && temps[index] >= 0) {
      // dup2 leaves FD_CLOEXEC clear on the new descriptor: it survives the exec.
      if (::dup2(temps[index], fd) < 0) child_fail(report_fd, kStepDescriptors, errno);
    } else {
      ::close(fd);
    }
  }
  // Everything above the layout goes, except the report pipe, which the exec
  // closes (close-on-exec) and so tells the parent that the exec happened.
  if (report_fd > max_target + 1) {
    ::syscall(SYS_close_range, static_cast<unsigned>(max_target + 1), static_cast<unsigned>(report_fd - 1),
              0U);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);

  ::execve(path, argv, envp);
  child_fail(report_fd, kStepExec, errno);
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string protocol_argument(const ProtocolIdentity& identity) { return "--protocol=" + to_text(identity); }

Result<LaunchedHelper> launch_helper(const LaunchOptions& options) {
  auto config = sys::pipe2(0);
  auto sync = sys::pipe2(0);
  auto ready = sys::pipe2(0);
  if (!config || !sync || !ready) {
    const int error = !config ? config.error() : !sync ? sync.error() : ready.error();
    return fail(Error::os(error).context("failed to create the daemon pipes"));
  }
  auto& [config_r, config_w] = *config;
  auto& [sync_r, sync_w] = *sync;
  auto& [ready_r, ready_w] = *ready;

  std::vector<Placement> layout;
  std::vector<OwnedFd> keep_alive;  // objects made only for the child's layout
  LaunchedHelper helper;

  for (int fd = 0; fd < 3; ++fd) {
    switch (options.std_streams[static_cast<std::size_t>(fd)]) {
      case StdStream::inherit:
        layout.push_back({fd, fd, true});
        break;
      case StdStream::closed:
        layout.push_back({fd, -1, false});
        break;
      case StdStream::null: {
        auto null = sys::open("/dev/null", O_RDWR);
        if (!null) return fail(Error::os(null.error()).context("failed to open /dev/null"));
        layout.push_back({fd, null->get(), false});
        keep_alive.push_back(std::move(*null));
        break;
      }
      case StdStream::capture: {
        auto pipe = sys::pipe2(0);
        if (!pipe) return fail(Error::os(pipe.error()).context("failed to create a capture pipe"));
        layout.push_back({fd, pipe->second.get(), false});
        if (auto nb = set_nonblocking(pipe->first); !nb) return fail(std::move(nb.error()));
        (fd == 2 ? helper.err : helper.out) = std::move(pipe->first);
        keep_alive.push_back(std::move(pipe->second));
        break;
      }
    }
  }

  const struct {
    int target;
    const OwnedFd& ours;
    const OwnedFd& other;
  } slots[] = {{kConfigFd, config_r, config_w}, {kSyncFd, sync_r, sync_w}, {kReadyFd, ready_w, ready_r}};
  for (std::size_t i = 0; i < 3; ++i) {
    int source = -1;
    auto object = slot_object(options.slots[i], slots[i].ours, slots[i].other, source);
    if (!object) return fail(std::move(object.error()).context("failed to prepare a daemon descriptor"));
    if (*object) keep_alive.push_back(std::move(**object));
    layout.push_back({slots[i].target, source, false});
  }

  OwnedFd* daemon_ends[] = {&config_w, &sync_w, &ready_r};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!options.daemon_ends_closed[i]) continue;
    // The slot's wrong-direction object would be the very end closed here.
    if (options.slots[i] == SlotFault::wrong_direction)
      return fail("a closed daemon end cannot be handed over");
    daemon_ends[i]->reset();
  }

  int max_target = kReadyFd;
  for (const auto& extra : options.extra_fds) {
    if (extra.target <= kReadyFd || extra.target > 1023)
      return fail("an extra descriptor must lie in 6..1023");
    layout.push_back({extra.target, extra.source, false});
    max_target = std::max(max_target, extra.target);
  }
  if (layout.size() > 64) return fail("too many descriptors for the helper");

  // The daemon's ends only: the helper's ends are separate open file
  // descriptions and stay blocking.
  for (const OwnedFd* fd : {&config_w, &sync_w, &ready_r}) {
    if (!fd->valid()) continue;
    if (auto nb = set_nonblocking(*fd); !nb) {
      return fail(std::move(nb.error()).context("failed to make a daemon pipe non-blocking"));
    }
  }

  auto report = sys::pipe2(0);
  if (!report) return fail(Error::os(report.error()).context("failed to create the exec report pipe"));

  std::vector<std::string> argv_strings{options.helper};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = options.env;
  auto argv = c_strings(argv_strings);
  auto envp = c_strings(env_strings);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::os(errno).context("failed to fork the helper"));
  if (pid == 0) {
    exec_child(layout, max_target, report->second.get(), options.ignore_sigchld, options.helper.c_str(),
               argv.data(), envp.data());
  }
  report->second.reset();

  ChildFailure failure{};
  auto n = sys::read(report->first.get(), std::as_writable_bytes(std::span(&failure, 1)));
  if (!n || *n != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!n) return fail(Error::os(n.error()).context("failed to read the helper's exec report"));
    const Error cause = Error::os(failure.error);
    if (failure.step == kStepExec) return fail(cause.context("failed to execute " + options.helper));
    if (failure.step == kStepSignals) return fail(cause.context("failed to reset the helper's signals"));
    return fail(cause.context("failed to arrange the helper's descriptors"));
  }

  auto pidfd = sys::pidfd_open(pid);
  if (!pidfd) {
    // Without a handle the helper cannot be supervised safely: end it now.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::os(pidfd.error()).context("failed to open a handle on the helper"));
  }
  helper.pid = pid;
  helper.pidfd = std::move(*pidfd);
  helper.config = std::move(config_w);
  helper.sync = std::move(sync_w);
  helper.ready = std::move(ready_r);
  return helper;
}

}  // namespace vsb::daemon
