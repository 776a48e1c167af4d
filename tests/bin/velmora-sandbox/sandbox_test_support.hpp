#pragma once
// Shared pieces of the tests that drive the real velmora-sandbox binary: the
// helper's path, a busybox image built once per test binary, temporary
// directories that are removed whatever happens, and sessions with a bound
// on every wait. The test process is made a child subreaper, so that a
// sandbox init orphaned by a killed helper comes back to it and can be
// reaped and checked for.

#include <chrono>
#include <optional>
#include <string>

#include "oci/child_config/child_config.hpp"
#include "oci/helper_boundary/daemon/helper_session.hpp"

namespace vsb::testing_support {

inline constexpr std::chrono::milliseconds kTimeout{30000};

const char* helper_path();

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // Makes a subdirectory and gives its path.
  std::string make(const std::string& name) const;

 private:
  std::string path_;
};

// The layer made by scripts/build-busybox-image.sh, built on first use.
const std::string& busybox_image();

// The daemon's launch of the real helper: empty environment, standard
// input /dev/null, standard output and error captured.
daemon::LaunchOptions helper_options();

// Starts a session with the test bound on every wait; fails the test (and
// gives nullopt) if the helper cannot be started.
std::optional<daemon::HelperSession> start_helper(const daemon::LaunchOptions& options = helper_options());
// The same into `slot`, dropping (and so killing) a helper already there.
bool start_helper_into(std::optional<daemon::HelperSession>& slot,
                       const daemon::LaunchOptions& options = helper_options());

// A scratch directory, a workspace and the busybox image for one sandbox.
class SandboxDirs {
 public:
  SandboxDirs();
  [[nodiscard]] const std::string& scratch() const { return scratch_; }
  [[nodiscard]] const std::string& workspace() const { return workspace_; }
  [[nodiscard]] const TempDir& root() const { return root_; }
  // A valid configuration that runs `command`.
  [[nodiscard]] ChildConfig config(const std::string& command) const;
  [[nodiscard]] std::string json(const ChildConfig& config) const;
  [[nodiscard]] std::string json(const std::string& command) const { return json(config(command)); }

 private:
  TempDir root_;
  std::string scratch_;
  std::string workspace_;
};

// The multi-line sandbox report line for a chain of texts.
std::string sandbox_report(const std::string& first, const std::string& cause = "");

}  // namespace vsb::testing_support
