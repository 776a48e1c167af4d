#pragma once
// One sandbox run through the real helper binary, played the way the daemon
// plays it: the helper is launched with the daemon's descriptor layout and an
// empty environment, the whole conversation is held through the daemon-side
// library, and afterwards the run must have left nothing behind: the helper
// and the sandbox's init reaped, no process left in the sandbox's PID
// namespace, no new child of the test process, and no mount below the
// test's own directories.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_tree.hpp"
#include "oci/child_config/child_config.hpp"
#include "oci/helper_boundary/daemon/launch.hpp"

namespace vsb::escape {

// The helper binary of this build.
const char* helper_path();

struct RunRequest {
  std::vector<std::string> layers;  // the first is the topmost
  std::string workspace;
  std::vector<CacheMount> caches;
  std::string command = "true";
  std::vector<std::string> env{"PATH=/bin"};
  std::string working_dir = "/workspace";
  // Both the configuration's field and the helper's --network-isolated.
  bool network_isolated = false;
  bool oom_victim = false;
  bool probe = false;
  // Descriptors the daemon leaks into the helper (targets above 5).
  std::vector<daemon::InheritFd> extra_fds;
  daemon::StdStream std_in = daemon::StdStream::null;
  std::chrono::milliseconds timeout{30000};
  // Given the run's fresh, empty scratch directory, may fill it and gives
  // the path to send as scratch_dir (by default that directory itself).
  std::function<std::string(const TempDir& scratch)> scratch_dir;
};

struct RunResult {
  // The helper's exit status (code, or 128 + signal); absent when the run
  // could not be carried through.
  std::optional<int> status;
  std::string out;  // the build's standard output
  std::string err;  // the helper's (and the build's) standard error
  // Everything that went wrong on the daemon's side or in the clean-up
  // checks; empty for a clean run.
  std::string harness_error;
  TempDir scratch;  // the run's scratch directory, removed with the result

  [[nodiscard]] std::string upper() const { return scratch.sub("upper"); }
};

std::ostream& operator<<(std::ostream& out, const RunResult& result);

// Runs the helper once with a fresh, empty scratch directory made below
// `scratch_base`. Every blocking step is bounded by `request.timeout`.
RunResult run_sandbox(const RunRequest& request, const std::string& scratch_base);

// What a test binary sets up once: its root temporary directory (every
// scratch, layer, workspace and canary of its runs lies below it), a busybox
// image layer, and the host canaries. The file-creation mask is set to 022,
// so that the modes the helper creates are known.
class SandboxWorld {
 public:
  explicit SandboxWorld(const std::string& base = "/tmp");

  [[nodiscard]] const std::string& root() const { return root_.path(); }
  [[nodiscard]] const std::string& busybox() const { return busybox_; }
  [[nodiscard]] const HostCanaries& canaries() const { return canaries_; }
  // A fresh directory below the root, for one case's layers and workspace.
  [[nodiscard]] TempDir case_dir(std::string_view name) const { return TempDir(root(), name); }
  [[nodiscard]] RunResult run(const RunRequest& request) const { return run_sandbox(request, root()); }

 private:
  TempDir root_;
  std::string busybox_;
  HostCanaries canaries_;
};

// Mounts of the calling process's namespace whose mount point lies at or
// below `dir`.
std::vector<std::string> mounts_below(const std::string& dir);

// The mount table a build sees, checked against the standard layout: the
// overlay at /, the workspace, /proc, the /dev tmpfs with its four device
// binds, devpts, /dev/shm and /tmp, in that order, followed by binds at
// `cache_points` (their mount points as the build sees them) and nothing
// else. Gives one line per difference; empty when the table is as expected.
std::string layout_problems(const std::vector<MountEntry>& table,
                            const std::vector<std::string>& cache_points);

}  // namespace vsb::escape
