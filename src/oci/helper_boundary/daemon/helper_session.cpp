/*
 * Drives one launched helper through its pipes while keeping its other channels served. The
 * exchange calls try a read or write first and turn to `wait_io` on EAGAIN; it polls the wanted
 * descriptor together with the captured streams and the signal descriptor, so output is drained
 * and stop requests are passed on during the wait. `converse` gives the order of the exchanges,
 * after which a caller uses `wait` and then `await_sandbox_gone`. `exit_` records that the helper
 * has been reaped, and `read_init_record` supplies the init handle that the later checks depend
 * on.
 */
#include "oci/helper_boundary/daemon/helper_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "oci/helper_boundary/channel.hpp"
#include "oci/helper_boundary/daemon/id_maps.hpp"
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"
#include "support/sys.hpp"

namespace vsb::daemon {

// Fixes the end time once, at construction, so a call that waits several times shares one bound
// instead of restarting it after each partial read or write.
struct HelperSession::Deadline {
  using Clock = std::chrono::steady_clock;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<Clock::time_point> at;

  explicit Deadline(std::optional<std::chrono::milliseconds> t) : timeout(t) {
    if (t) at = Clock::now() + *t;
  }
  // Milliseconds left for poll (-1: no bound), or nullopt once passed.
  [[nodiscard]] std::optional<int> left() const {
    if (!at) return -1;
    // Rounding up keeps a remainder of 0.4 ms as 1; rounding down would give 0 and report the
    // deadline as passed too early.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
    if (ms <= 0) return std::nullopt;
    return static_cast<int>(ms);
  }
};

namespace {

// The wanted descriptor, two captured streams, the signal descriptor and the helper's pidfd. As it
// is one past the last index, `wait_io` also uses it to mean "not polled".
constexpr std::size_t kMaxPollFds = 5;

}  // namespace

// Ignoring SIGPIPE here does not leak into the helper: the forked child resets its signal
// dispositions before the exec.
Result<HelperSession> HelperSession::start(const LaunchOptions& options) {
  (void)::signal(SIGPIPE, SIG_IGN);
  auto launched = launch_helper(options);
  if (!launched) return fail(std::move(launched.error()));
  return HelperSession(std::move(*launched));
}

// Takes over the daemon's ends, which must be non-blocking as `launch_helper` leaves them: a
// blocking end would hold a read or write past the deadline, with the captures undrained.
HelperSession::HelperSession(LaunchedHelper helper)
    : pid_(helper.pid),
      pidfd_(std::move(helper.pidfd)),
      config_(std::move(helper.config)),
      sync_(std::move(helper.sync)),
      ready_(std::move(helper.ready)),
      out_(std::move(helper.out)),
      err_(std::move(helper.err)) {}

HelperSession::~HelperSession() {
  // Once `exit_` is set the helper has been reaped, and there is no child left to wait for. The
  // wait here has no time limit; it relies on the SIGKILL just sent.
  if (pidfd_.valid() && !exit_) {
    (void)sys::pidfd_send_signal(pidfd_.get(), SIGKILL);
    (void)sys::waitid_pidfd(pidfd_.get(), WEXITED);
  }
  if (init_pidfd_.valid()) {
    // The helper's death sends the init process SIGKILL (its parent-death
    // signal); this covers an init that had not armed it yet.
    (void)sys::pidfd_send_signal(init_pidfd_.get(), SIGKILL);
    (void)await_process_end(init_pidfd_.get(), std::chrono::milliseconds(10000));
    reap_if_child(init_pidfd_.get());
  }
}

// Empties the pipe up to EAGAIN. Closing `fd` at end of file is how `wait` and `await_output`
// learn that the stream is complete, and it takes the descriptor out of later polls.
void HelperSession::drain(OwnedFd& fd, std::string& into) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();  // end of file, or a read error that would repeat
    return;
  }
}

// Reads until no whole record is left, which needs a non-blocking descriptor. Each record sends
// one SIGTERM; after the helper is reaped, the request is still noted but nothing is sent.
void HelperSession::take_signals() {
  struct signalfd_siginfo info {};
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    stop_requested_ = true;
    if (!exit_) (void)sys::pidfd_send_signal(pidfd_.get(), SIGTERM);
  }
}

Status HelperSession::wait_io(int fd, short events, const Deadline& deadline, bool watch_exit) {
  for (;;) {
    const auto left = deadline.left();
    if (!left) {
      return fail("timed out after " + std::to_string(deadline.timeout->count()) +
                  " ms waiting for the helper");
    }
    // Rebuilt on each pass, because `drain` may have closed a captured stream in the pass before.
    std::array<struct pollfd, kMaxPollFds> fds{};
    std::size_t count = 0;
    auto add = [&](int f, short ev) {
      fds[count++] = {f, ev, 0};
      return count - 1;
    };
    const std::size_t main = fd >= 0 ? add(fd, events) : kMaxPollFds;
    const std::size_t out = out_.valid() ? add(out_.get(), POLLIN) : kMaxPollFds;
    const std::size_t err = err_.valid() ? add(err_.get(), POLLIN) : kMaxPollFds;
    const std::size_t sig = signal_fd_ >= 0 ? add(signal_fd_, POLLIN) : kMaxPollFds;
    const std::size_t proc = watch_exit && pidfd_.valid() && !exit_ ? add(pidfd_.get(), POLLIN) : kMaxPollFds;
    // With nothing to watch, poll would only sleep until the deadline, so the caller gets to test
    // its own condition again.
    if (count == 0) return {};

    auto n = sys::poll(std::span(fds.data(), count), *left);
    if (!n) {
      if (n.error() == EINTR) continue;
      return fail(Error::os(n.error()).context("failed to poll the helper's pipes"));
    }
    // Poll ran out of time; the next pass finds nothing left on the deadline and fails there.
    if (*n == 0) continue;
    // Tests for any event, not just POLLIN, since a closed pipe can report POLLHUP alone and must
    // still be read to reach its end. The side channels are served before the return for `fd`, so
    // a busy main pipe cannot starve them.
    if (out < kMaxPollFds && fds[out].revents != 0) drain(out_, out_text_);
    if (err < kMaxPollFds && fds[err].revents != 0) drain(err_, err_text_);
    if (sig < kMaxPollFds && fds[sig].revents != 0) take_signals();
    if (main < kMaxPollFds && fds[main].revents != 0) return {};
    if (proc < kMaxPollFds && fds[proc].revents != 0) return {};
    if (fd < 0) return {};  // a side channel moved: let the caller look again
  }
}

// Asked for 16 bytes, with 10 arriving before the helper closes its end, this returns a string of
// 10; callers compare the size to detect the cut. On an error or timeout, the bytes already taken
// from the pipe are dropped.
Result<std::string> HelperSession::read_ready_bytes(std::size_t count) {
  if (!ready_.valid()) return fail("the daemon's end of the ready pipe is closed");
  const Deadline deadline(timeout_);
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(ready_.get(), bytes.data() + got, count - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::os(errno).context("failed to read the ready pipe"));
    if (auto w = wait_io(ready_.get(), POLLIN, deadline); !w) return fail(std::move(w.error()));
  }
  bytes.resize(got);
  return bytes;
}

Result<ProtocolIdentity> HelperSession::read_ready_signal() {
  auto bytes = read_ready_bytes(kReadySignalSize);
  if (!bytes) return fail(std::move(bytes.error()).context("failed to read the ready signal"));
  // Must precede the decoding: the fixed-size span below requires exactly that many bytes.
  if (bytes->size() != kReadySignalSize) {
    return fail("the helper closed the ready pipe after " + std::to_string(bytes->size()) + " of " +
                std::to_string(kReadySignalSize) + " bytes of the ready signal");
  }
  auto identity =
      decode_ready_signal(std::as_bytes(std::span<const char, kReadySignalSize>(bytes->data(), 16)));
  if (!identity) return fail(std::move(identity.error()).context("failed to read the ready signal"));
  return *identity;
}

Status HelperSession::expect_ready_signal(const ProtocolIdentity& expected) {
  auto identity = read_ready_signal();
  if (!identity) return fail(std::move(identity.error()));
  // Decoding rejects only a wrong magic, so a differing ABI or digest is caught here.
  if (*identity != expected) {
    return fail("the helper speaks protocol " + to_text(*identity) + " but the daemon requires " +
                to_text(expected));
  }
  return {};
}

Status HelperSession::write_id_maps() {
  // The qualifier is needed because the member of the same name hides the free function. `pid_`
  // stays reserved for the helper until it is reaped, so this has to come before `wait`.
  auto written = daemon::write_id_maps(pid_, plan_id_maps(::geteuid(), ::getegid()));
  if (!written) return fail(std::move(written.error()).context("failed to map the sandbox's user namespace"));
  return {};
}

// Sends the whole of `bytes`, waiting for room whenever the pipe is full; a message larger than
// the pipe's buffer therefore completes only as the helper reads. Empty input succeeds without a
// write, provided the end is still open.
Status HelperSession::write_pipe(OwnedFd& fd, std::string_view bytes, const char* what) {
  const std::string context = std::string("failed to write the ") + what;
  if (!fd.valid()) return fail(context + ": the daemon's end is closed");
  const Deadline deadline(timeout_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(Error::os(errno).context(context));
    if (n == 0) return fail(Error::msg("failed to write whole buffer").context(context));
    if (auto w = wait_io(fd.get(), POLLOUT, deadline); !w) return fail(std::move(w.error()).context(context));
  }
  return {};
}

Status HelperSession::send_config(std::string_view bytes) { return write_pipe(config_, bytes, "config"); }

Status HelperSession::send_sync(std::string_view bytes) { return write_pipe(sync_, bytes, "sync byte"); }

Status HelperSession::send_sync_byte(std::uint8_t value) {
  const char byte = static_cast<char>(value);
  return send_sync(std::string_view(&byte, 1));
}

Result<pid_t> HelperSession::read_init_record() {
  auto bytes = read_ready_bytes(kInitRecordSize);
  if (!bytes) return fail(std::move(bytes.error()).context("failed to read the init-process record"));
  if (bytes->size() != kInitRecordSize) {
    return fail("the helper closed the ready pipe after " + std::to_string(bytes->size()) + " of " +
                std::to_string(kInitRecordSize) + " bytes of the init-process record");
  }
  const pid_t pid = decode_init_record(
      std::as_bytes(std::span<const char, kInitRecordSize>(bytes->data(), kInitRecordSize)));
  // Four zero bytes decode to 0, which names no process; rejecting it here keeps `init_pid_`
  // unset.
  if (pid <= 0) return fail("the init-process record holds no process id: " + std::to_string(pid));
  init_pid_ = pid;
  // The init process waits for sync byte 2 and cannot be gone yet, unless
  // byte 2 was sent early; then there is nothing left to watch.
  if (auto pidfd = sys::pidfd_open(pid)) {
    init_pidfd_ = std::move(*pidfd);
    // Only a namespace of its own can be searched for survivors.
    auto ns = pid_namespace_of(pid);
    auto own = pid_namespace_of(::getpid());
    if (ns && own && *ns != *own) sandbox_pid_ns_ = *ns;
  }
  return pid;
}

// Asks for one byte: an empty result can only mean end of file, while a helper that keeps its end
// open and silent runs into the timeout.
Status HelperSession::expect_ready_eof() {
  auto bytes = read_ready_bytes(1);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!bytes->empty()) return fail("the helper wrote more bytes on the ready pipe than the protocol has");
  return {};
}

// The pidfd refers to this one process, so a signal cannot reach a stranger that was later given
// the same pid.
Status HelperSession::signal_helper(int sig) {
  if (exit_) return fail("the helper has already been reaped");
  if (auto s = sys::pidfd_send_signal(pidfd_.get(), sig); !s) {
    return fail(Error::os(s.error()).context("failed to signal the helper"));
  }
  return {};
}

Status HelperSession::signal_init(int sig) {
  if (!init_pidfd_.valid()) return fail("the sandbox's init process is not known");
  if (auto s = sys::pidfd_send_signal(init_pidfd_.get(), sig); !s) {
    return fail(Error::os(s.error()).context("failed to signal the sandbox's init process"));
  }
  return {};
}

// Polls once without blocking and, if the helper has ended, consumes its status. That works a
// single time, so the result is stored in `exit_` and callers test it first.
Status HelperSession::reap_if_ended() {
  auto info = sys::waitid_pidfd(pidfd_.get(), WEXITED | WNOHANG);
  if (!info) return fail(Error::os(info.error()).context("failed to wait for the helper"));
  // With WNOHANG, a zero si_pid means that the helper is still running.
  if (info->si_pid == 0) return {};
  // si_status holds the exit code or the signal number, depending on si_code: exit 3 is stored as
  // {3, 0}, a SIGKILL as {0, 9}, whose `status()` is 137.
  if (info->si_code == CLD_EXITED) {
    exit_ = HelperExit{info->si_status, 0};
  } else {
    exit_ = HelperExit{0, info->si_status};  // CLD_KILLED or CLD_DUMPED
  }
  return {};
}

Result<HelperExit> HelperSession::wait() {
  const Deadline deadline(timeout_);
  // The helper's exit alone is not enough: a process that inherited a captured stream can hold it
  // open and keep this loop waiting. Once `exit_` is set, `wait_io` stops polling the pidfd, which
  // would otherwise stay readable and make the loop spin.
  while (!exit_ || out_.valid() || err_.valid()) {
    if (!exit_) {
      if (auto r = reap_if_ended(); !r) return fail(std::move(r.error()));
      if (exit_) continue;
    }
    if (auto w = wait_io(-1, 0, deadline, true); !w) return fail(std::move(w.error()));
  }
  return *exit_;
}

Status HelperSession::await_output(std::string_view text) {
  const Deadline deadline(timeout_);
  // Searches the whole text captured so far, so a match split over two reads is found, and text
  // that arrived before this call counts too.
  while (out_text_.find(text) == std::string::npos) {
    if (!out_.valid()) return fail("the helper's standard output ended before \"" + std::string(text) + "\"");
    if (auto w = wait_io(-1, 0, deadline); !w) return fail(std::move(w.error()));
  }
  return {};
}

Status HelperSession::await_sandbox_gone() {
  if (!exit_) return fail("the helper has not been waited for");
  // Also taken when the record was read but no handle could be opened; success then means that
  // nothing was checked.
  if (!init_pidfd_.valid()) return {};
  if (auto ended = await_process_end(init_pidfd_.get(), timeout_); !ended) {
    return fail(
        std::move(ended.error())
            .context("the sandbox's init process " + std::to_string(*init_pid_) + " is still running"));
  }
  reap_if_child(init_pidfd_.get());
  if (sandbox_pid_ns_) {
    const auto left = processes_in_pid_namespace(*sandbox_pid_ns_);
    if (!left.empty()) {
      return fail("process " + std::to_string(left.front()) + " of the sandbox is still running");
    }
  }
  return {};
}

// Stops at the first failure and leaves the cleanup to the session's destructor. The id maps are
// written before sync byte 1 lets the helper go on, and the init record is read before byte 2,
// while the init process is still held waiting and its handle can be opened.
Status converse(HelperSession& session, std::string_view config) {
  if (auto s = session.expect_ready_signal(); !s) return s;
  if (auto s = session.write_id_maps(); !s) return s;
  if (auto s = session.send_config(config); !s) return s;
  // The config carries no length, so end of file is what marks its end for the reader.
  session.close_config();
  if (auto s = session.send_sync_byte(kSyncFork); !s) return s;
  if (auto pid = session.read_init_record(); !pid) return fail(std::move(pid.error()));
  if (auto s = session.send_sync_byte(kSyncSetup); !s) return s;
  session.close_sync();
  return {};
}

}  // namespace vsb::daemon
