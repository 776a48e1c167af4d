/*
 * Runs the helper once per run_sandbox call and gathers everything a test may judge into one
 * RunResult. The request is turned into a config and launch options, a session carries the
 * conversation, and the child list and mount table are then checked for leftovers. Problems on the
 * test's side go into harness_error as text instead of being thrown, so the helper's own status
 * and output survive beside them. SandboxWorld prepares the directory that all of this happens in,
 * and layout_problems compares a parsed mount table with the expected one.
 */
#include "sandbox_harness.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "oci/helper_boundary/daemon/config_json.hpp"
#include "oci/helper_boundary/daemon/helper_session.hpp"
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"

namespace vsb::escape {

const char* helper_path() { return VSB_HELPER_PATH; }

std::ostream& operator<<(std::ostream& out, const RunResult& result) {
  out << "status ";
  if (result.status) {
    out << *result.status;
  } else {
    out << "none";
  }
  out << "\n--- stdout ---\n" << result.out << "\n--- stderr ---\n" << result.err;
  // The section is left out for a clean run, so its presence in a failure message already says
  // that the harness complained.
  if (!result.harness_error.empty()) out << "\n--- harness ---\n" << result.harness_error;
  return out;
}

namespace {

// The mask is set here because root_ is the first member of SandboxWorld to be initialised, so it
// already holds when the layer and the canaries are written. It applies to the whole process and
// is inherited by the helper.
TempDir make_root(const std::string& base) {
  ::umask(022);
  return TempDir(base, "vsb-escape");
}

}  // namespace

// The order of the members matters: busybox_ and canaries_ take their paths from root_, which must
// be declared before them.
SandboxWorld::SandboxWorld(const std::string& base)
    : root_(make_root(base)), busybox_(root_.sub("busybox")), canaries_(root_) {
  add_busybox(Layer(busybox_));
}

std::vector<std::string> mounts_below(const std::string& dir) {
  std::vector<std::string> found;
  for (const MountEntry& entry : parse_mountinfo(read_file("/proc/self/mountinfo"))) {
    // The added slash keeps siblings out: for "/tmp/a" it matches "/tmp/a/x" but not "/tmp/ab".
    if (entry.mount_point == dir || entry.mount_point.starts_with(dir + "/")) {
      found.push_back(entry.mount_point);
    }
  }
  return found;
}

// Compares by position, so the order of the mounts counts. One missing mount in the middle shifts
// all later ones, and each of them may then give a line of its own.
std::string layout_problems(const std::vector<MountEntry>& table,
                            const std::vector<std::string>& cache_points) {
  struct Expected {
    std::string mount_point;
    std::string fstype;  // empty: a bind of some host filesystem
  };
  std::vector<Expected> expected{{"/", "overlay"},      {"/workspace", ""},   {"/proc", "proc"},
                                 {"/dev", "tmpfs"},     {"/dev/null", ""},    {"/dev/zero", ""},
                                 {"/dev/random", ""},   {"/dev/urandom", ""}, {"/dev/pts", "devpts"},
                                 {"/dev/shm", "tmpfs"}, {"/tmp", "tmpfs"}};
  for (const std::string& point : cache_points) expected.push_back({point, ""});
  std::string problems;
  // Goes to the end of the longer list. If only the last of the 11 standard mounts is missing and
  // there are no cache points, index 10 gives "mount 10: expected /tmp tmpfs, found (nothing)".
  for (std::size_t i = 0; i < std::max(table.size(), expected.size()); ++i) {
    const std::string seen = i < table.size() ? table[i].mount_point + " " + table[i].fstype : "(nothing)";
    if (i >= expected.size()) {
      problems += "unexpected mount " + seen + "\n";
      continue;
    }
    const Expected& want = expected[i];
    // The size test must stay first, as it guards the indexing after it. A bind accepts whatever
    // type the host filesystem has.
    if (i >= table.size() || table[i].mount_point != want.mount_point ||
        (!want.fstype.empty() && table[i].fstype != want.fstype)) {
      problems += "mount " + std::to_string(i) + ": expected " + want.mount_point + " " +
                  (want.fstype.empty() ? "(bind)" : want.fstype) + ", found " + seen + "\n";
    }
  }
  return problems;
}

RunResult run_sandbox(const RunRequest& request, const std::string& scratch_base) {
  // An init process whose helper died comes to us and is reaped here.
  static const bool subreaper = daemon::become_child_subreaper().has_value();

  RunResult result;
  // Kept in the result, so a test can still look into the directory after the run; it is removed
  // when the result goes away.
  result.scratch = TempDir(scratch_base, "scratch");
  std::string problems;
  auto note = [&problems](const std::string& text) { problems += text + "\n"; };
  if (!subreaper) note("could not become a child subreaper");

  ChildConfig config;
  config.layer_dirs = request.layers;
  config.scratch_dir = request.scratch_dir ? request.scratch_dir(result.scratch) : result.scratch.path();
  config.workspace = request.workspace;
  config.cache_mounts = request.caches;
  config.command = request.command;
  config.env = request.env;
  config.working_dir = request.working_dir;
  config.network_isolated = request.network_isolated;
  config.oom_victim = request.oom_victim;
  config.probe = request.probe;
  auto json = daemon::encode_child_config(config);
  if (!json) {
    result.harness_error = "cannot encode the config: " + json.error().one_line();
    return result;
  }

  // Taken before the launch, so that children the test process already had are not blamed on this
  // run.
  const std::vector<pid_t> children_before = children_of_self();
  daemon::LaunchOptions launch;
  launch.helper = helper_path();
  if (request.network_isolated) launch.args.push_back("--network-isolated");
  launch.extra_fds = request.extra_fds;
  launch.std_streams[0] = request.std_in;
  {
    // The session lives in this inner block and is destroyed before the leftover checks below.
    auto session = daemon::HelperSession::start(launch);
    if (!session) {
      result.harness_error = "cannot start the helper: " + session.error().one_line();
      return result;
    }
    session->set_timeout(request.timeout);
    if (auto talked = daemon::converse(*session, *json); !talked) {
      // Every run of these suites gets as far as the sandbox's init; a
      // helper that stops talking before has reported why. The daemon lets
      // go of every pipe and takes its status.
      note("the conversation broke off: " + talked.error().one_line());
      session->close_config();
      session->close_sync();
      session->close_ready();
    }
    // Waits after a broken conversation too, since the helper's status and error output are what a
    // refusal test compares.
    auto ended = session->wait();
    result.out = session->output();
    result.err = session->errors();
    if (!ended) {
      note("waiting for the helper: " + ended.error().one_line());
    } else {
      result.status = ended->status();
      if (auto gone = session->await_sandbox_gone(); !gone) note(gone.error().one_line());
    }
  }
  // The lists must match exactly, so a child that disappeared during the run is reported as well
  // as a new one.
  if (const auto after = children_of_self(); after != children_before) {
    std::string listed;
    for (pid_t pid : after) listed += " " + std::to_string(pid);
    note("the test process has other children after the run than before:" + listed);
  }
  for (const std::string& mount : mounts_below(scratch_base)) note("a mount was left at " + mount);
  result.harness_error = problems;
  return result;
}

}  // namespace vsb::escape
