#pragma once
// One helper as the daemon talks to it: the exchanges on the three pipes,
// each a separate call so that a caller can skip, repeat, alter, delay or
// cut any of them; the helper's exit; and checks that nothing of the sandbox
// outlives it.
//
// Every blocking call waits at most the session's timeout. While it waits it
// keeps draining the captured standard output and error (so a chatty helper
// never blocks on a full pipe) and forwards signals read from an optional
// signal descriptor to the helper as SIGTERM.
//
// Writes to a helper that has gone fail with EPIPE only while SIGPIPE is
// ignored; `start` therefore sets SIGPIPE to ignored in the calling process,
// as a daemon has it anyway.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oci/helper_boundary/daemon/launch.hpp"
#include "oci/helper_boundary/protocol_identity.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb::daemon {

// How the helper ended.
struct HelperExit {
  int code = 0;    // the exit code, when it exited
  int signal = 0;  // the signal that killed it, or 0
  // The shell's convention: the code, or 128 + signal.
  [[nodiscard]] int status() const { return signal != 0 ? 128 + signal : code; }
  friend bool operator==(const HelperExit&, const HelperExit&) = default;
};

class HelperSession {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

  // Ignores SIGPIPE in the caller, then launches the helper.
  static Result<HelperSession> start(const LaunchOptions& options);
  explicit HelperSession(LaunchedHelper helper);
  HelperSession(HelperSession&&) noexcept = default;
  HelperSession& operator=(HelperSession&&) = delete;
  HelperSession(const HelperSession&) = delete;
  // A helper that was not waited for is killed (SIGKILL) and reaped; a known
  // init process is killed as well, and reaped when the caller is its
  // subreaper.
  ~HelperSession();

  // Bound of each blocking call; nullopt waits for ever.
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) { timeout_ = timeout; }
  // Signals read from `signal_fd` (a non-blocking signalfd) during any
  // blocking call become SIGTERM to the helper.
  void forward_signals_from(int signal_fd) { signal_fd_ = signal_fd; }
  // Whether a forwarded signal arrived.
  [[nodiscard]] bool stop_requested() const { return stop_requested_; }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // From the init-process record, once read.
  [[nodiscard]] std::optional<pid_t> init_pid() const { return init_pid_; }

  // Reads up to `count` bytes from the ready pipe; fewer only at end of file.
  Result<std::string> read_ready_bytes(std::size_t count);
  // The 16-byte ready signal, decoded.
  Result<ProtocolIdentity> read_ready_signal();
  // Reads the ready signal and requires `expected` in it.
  Status expect_ready_signal(const ProtocolIdentity& expected = kHelperIdentity);
  // Writes the mappings of id_maps.hpp for the caller's effective ids.
  Status write_id_maps();
  // Writes bytes on the config pipe (may be called several times).
  Status send_config(std::string_view bytes);
  void close_config() { config_.reset(); }
  // Writes bytes on the sync pipe: normally one byte, 1 and later 2.
  Status send_sync(std::string_view bytes);
  Status send_sync_byte(std::uint8_t value);
  void close_sync() { sync_.reset(); }
  // The 4-byte init-process record. Also opens a handle on that process and
  // notes its PID namespace, for `signal_init` and `await_sandbox_gone`.
  Result<pid_t> read_init_record();
  // Requires end of file next on the ready pipe.
  Status expect_ready_eof();
  void close_ready() { ready_.reset(); }

  // The daemon's ends, for faults the calls above do not cover.
  OwnedFd& config_end() { return config_; }
  OwnedFd& sync_end() { return sync_; }
  OwnedFd& ready_end() { return ready_; }

  Status signal_helper(int sig);
  Status signal_init(int sig);

  // Waits for the helper to end and for end of file on every captured
  // stream, then reaps it. Once reaped, further calls give the same result.
  Result<HelperExit> wait();
  [[nodiscard]] std::optional<HelperExit> exit() const { return exit_; }

  // After `wait`: the init process has ended (reaped here when the caller is
  // its subreaper) and no process is left in the sandbox's PID namespace.
  // Without an init-process record there is nothing to check.
  Status await_sandbox_gone();

  // Waits until the captured standard output contains `text` (a build can
  // announce with it that it has started); fails at end of file.
  Status await_output(std::string_view text);

  // Captured standard output and error, as far as read.
  [[nodiscard]] const std::string& output() const { return out_text_; }
  [[nodiscard]] const std::string& errors() const { return err_text_; }

 private:
  struct Deadline;
  // One wait for `events` on `fd` (or only for the side channels when fd is
  // -1, and for the helper's end with `watch_exit`), draining captures and
  // forwarding signals. Fails at the deadline.
  Status wait_io(int fd, short events, const Deadline& deadline, bool watch_exit = false);
  Status write_pipe(OwnedFd& fd, std::string_view bytes, const char* what);
  void drain(OwnedFd& fd, std::string& into);
  void take_signals();
  Status reap_if_ended();

  pid_t pid_ = -1;
  OwnedFd pidfd_;
  OwnedFd config_, sync_, ready_, out_, err_;
  std::optional<std::chrono::milliseconds> timeout_ = kDefaultTimeout;
  int signal_fd_ = -1;
  bool stop_requested_ = false;
  std::optional<pid_t> init_pid_;
  OwnedFd init_pidfd_;
  std::optional<std::uint64_t> sandbox_pid_ns_;
  std::optional<HelperExit> exit_;
  std::string out_text_, err_text_;
};

// The exchanges of a well-behaved daemon, from the ready signal up to sync
// byte 2 and the close of the sync pipe: check the ready signal, write the
// id maps, send `config` and close the config pipe, sync byte 1, read the
// init-process record, sync byte 2. The caller then waits.
Status converse(HelperSession& session, std::string_view config);

}  // namespace vsb::daemon
