#pragma once
// Starting the helper as the daemon does: three fresh pipes, an empty
// environment, and exactly descriptors 0 to 5 in the child. Every part of
// that layout can be replaced so that tests can start it the wrong way.

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "oci/helper_boundary/protocol_identity.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb::daemon {

// What the helper finds on one of its standard descriptors.
enum class StdStream {
  inherit,  // the caller's own descriptor of that number (so keep 0 to 2 open:
            // a closed one would be taken by the next descriptor opened)
  null,     // /dev/null
  closed,   // nothing: the helper starts with the descriptor closed
  capture,  // a pipe whose read end the caller keeps
};

// What the helper finds on one of the daemon descriptors 3, 4 and 5.
enum class SlotFault {
  none,             // the right end of the right pipe
  closed,           // nothing
  regular_file,     // an anonymous regular file (memfd)
  wrong_direction,  // the other end of the same pipe
  read_write,       // the same pipe, opened for reading and writing
};

// A descriptor the caller owns, placed at `target` in the helper as well.
struct InheritFd {
  int target = -1;
  int source = -1;
};

// "--protocol=<abi>:<digest>" in the text form of `identity`.
std::string protocol_argument(const ProtocolIdentity& identity = kHelperIdentity);

struct LaunchOptions {
  std::string helper;  // path of the executable
  // argv[1...]; argv[0] is `helper`.
  std::vector<std::string> args{protocol_argument()};
  // The whole environment; the daemon always starts the helper with none.
  std::vector<std::string> env;
  std::array<StdStream, 3> std_streams{StdStream::null, StdStream::capture, StdStream::capture};
  std::array<SlotFault, 3> slots{};  // config (3), sync (4), ready (5)
  // The daemon's own ends of the config, sync and ready pipes, closed before
  // the helper starts (so that, say, its ready signal surely finds no reader).
  std::array<bool, 3> daemon_ends_closed{};
  std::vector<InheritFd> extra_fds;  // targets above 5
  // Starts the helper with SIGCHLD ignored. Only the disposition survives
  // execve: the kernel clears every sa_flags (SA_NOCLDWAIT included) at exec,
  // so SIG_IGN is the one way a parent can hand an ignored SIGCHLD on.
  bool ignore_sigchld = false;
};

// The running helper and the daemon's ends of its pipes. A descriptor is
// invalid where the options put no pipe end of the daemon's.
struct LaunchedHelper {
  pid_t pid = -1;
  OwnedFd pidfd;   // pins the helper's identity for signals and the wait
  OwnedFd config;  // write end of the config pipe, non-blocking
  OwnedFd sync;    // write end of the sync pipe, non-blocking
  OwnedFd ready;   // read end of the ready pipe, non-blocking
  OwnedFd out;     // read end of the captured standard output, non-blocking
  OwnedFd err;     // read end of the captured standard error, non-blocking
};

// Forks and executes the helper. In the child every signal is reset to its
// default disposition and unblocked before the exec (apart from the SIGCHLD
// option), so the helper never inherits the caller's signal state; every
// descriptor not in the layout is closed. A failed exec is reported here
// with the child's errno, and the child has been reaped.
Result<LaunchedHelper> launch_helper(const LaunchOptions& options);

}  // namespace vsb::daemon
