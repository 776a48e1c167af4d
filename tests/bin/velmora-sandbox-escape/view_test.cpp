// What a real build sees, through the real helper and a busybox image: its
// own PID namespace with the shell as init, the private /dev with exactly
// its nodes and links, the pseudo-filesystems with their flags and sizes,
// and the confinement at the exec: bounding set, nested user namespaces, OOM
// preference, descriptors (also when the daemon leaked some into the
// helper), environment, signal state, exit status, probe runs.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

using testing::Eq;
using testing::HasSubstr;
using testing::Matcher;

// Descriptors a careless daemon leaks into the helper: a directory handle on
// the host's root (a way out, were it inherited by the build) and a pipe end.
struct Leaks {
  OwnedFd host_root;
  OwnedFd pipe_read, pipe_write;
};

struct ViewCase {
  std::string name;
  std::string command;
  Matcher<const std::string&> out;
  Matcher<const std::string&> err = Eq("");
  int status = 0;
  // Changes to the run: configuration fields, leaked descriptors, an image
  // without a shell.
  std::function<void(RunRequest&, const Leaks&, const std::string& empty_layer)> tweak = {};
  // Looks at the workspace afterwards.
  std::function<void(const std::string& workspace)> after = {};
};

void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

std::string capability_line(const char* name, std::uint64_t bits) {
  char line[64];
  std::snprintf(line, sizeof line, "%s:\t%016llx\n", name, static_cast<unsigned long long>(bits));
  return line;
}

// The bounding set a fresh user namespace gives (every capability up to the
// kernel's last), without the eight that setup authority holds.
std::string expected_capabilities() {
  const int last = std::stoi(read_file("/proc/sys/kernel/cap_last_cap"));
  const std::uint64_t full = (std::uint64_t{1} << (last + 1)) - 1;
  std::uint64_t dropped = 0;
  for (int cap : {12, 16, 17, 19, 21, 22, 24, 25}) dropped |= std::uint64_t{1} << cap;
  const std::uint64_t kept = full & ~dropped;
  return capability_line("CapInh", 0) + capability_line("CapPrm", kept) + capability_line("CapEff", kept) +
         capability_line("CapBnd", kept) + capability_line("CapAmb", 0);
}

std::string own_oom_score_adj() { return read_file("/proc/self/oom_score_adj"); }

// Every open descriptor of the shell, tested one number at a time: a glob
// or an ls of the directory would show its own directory descriptor too.
const std::string kListDescriptors =
    "n=0; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && echo $n; n=$((n+1)); done";

const std::vector<std::string> kOddEnvironment{
    "PATH=/bin", "EMPTY=",     "EQUALS=a=b=c", "SPACES=two  words ", "NEWLINE=line\nbreak",
    "DUP=first", "DUP=second", "UTF8=grüße",   "lower=case",         "HOME=/nowhere"};

std::string nul_terminated(const std::vector<std::string>& env) {
  std::string bytes;
  for (const std::string& entry : env) {
    bytes += entry;
    bytes += '\0';
  }
  return bytes;
}

// "pipe:[N]" twice: what descriptor 1 is, and where /dev/stdout leads.
bool same_pipe_twice(const std::string& out) {
  std::istringstream in(out);
  std::string own, via_dev;
  std::getline(in, own);
  std::getline(in, via_dev);
  std::string rest;
  std::getline(in, rest);
  return own.starts_with("pipe:[") && own == via_dev && rest == "through /dev/stdout";
}

// A shell given one simple command replaces itself with it; a command that
// is to look at the shell itself (pid 1) therefore ends with "exit".
const std::string kInitCommand = "cat /proc/1/cmdline; exit 0";

std::vector<ViewCase> view_cases() {
  return {
      {"shell_is_pid_1", "echo $$", Eq("1\n")},
      {"only_the_sandbox_in_proc", "echo /proc/[0-9]*", Eq("/proc/1\n")},
      {"init_is_sh_dash_c_command", kInitCommand, Eq(nul_terminated({"sh", "-c", kInitCommand}))},
      {"dev_holds_exactly_the_standard_entries", "ls -A /dev",
       Eq("fd\nnull\nptmx\npts\nrandom\nshm\nstderr\nstdin\nstdout\nurandom\nzero\n")},
      {"device_nodes_are_the_hosts", "stat -c '%n %F %t,%T' /dev/null /dev/zero /dev/random /dev/urandom",
       Eq("/dev/null character special file 1,3\n/dev/zero character special file 1,5\n"
          "/dev/random character special file 1,8\n/dev/urandom character special file 1,9\n")},
      {"dev_links", "for l in ptmx fd stdin stdout stderr; do echo $l $(readlink /dev/$l); done",
       Eq("ptmx pts/ptmx\nfd /proc/self/fd\nstdin /proc/self/fd/0\nstdout /proc/self/fd/1\n"
          "stderr /proc/self/fd/2\n")},
      {"ptmx_opens_the_private_multiplexer",
       "stat -c %a /dev/pts/ptmx; stat -L -c '%a %F' /dev/ptmx; exec 3<>/dev/ptmx && readlink /proc/$$/fd/3; "
       "ls /dev/pts",
       Eq("666\n666 character special file\n/dev/pts/ptmx\n0\nptmx\n")},
      {"dev_stdout_is_the_builds_descriptor_1",
       "readlink /proc/self/fd/1; stat -L -c 'pipe:[%i]' /dev/stdout; "
       "echo through /dev/stdout > /dev/stdout; echo through /dev/stderr > /dev/stderr",
       testing::Truly(same_pipe_twice), Eq("through /dev/stderr\n")},
      {"tmp_and_shm_are_empty", "stat -c %a /dev/shm /tmp; ls -A /dev/shm /tmp",
       Eq("1777\n1777\n/dev/shm:\n\n/tmp:\n")},
      {"bounding_set_lacks_setup_authority", "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/$$/status; exit 0",
       Eq(expected_capabilities())},
      {"nested_user_namespaces_refused",
       "cat /proc/sys/user/max_user_namespaces; unshare -U true; echo status $?", Eq("0\nstatus 1\n"),
       HasSubstr("No space left on device")},
      {"oom_score_adj_inherited_without_oom_victim", "cat /proc/$$/oom_score_adj; exit 0",
       Eq(own_oom_score_adj())},
      {"oom_score_adj_1000_for_an_oom_victim", "cat /proc/$$/oom_score_adj; exit 0", Eq("1000\n"), Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string&) { request.oom_victim = true; }},
      {"descriptors_are_the_standard_three", kListDescriptors, Eq("0\n1\n2\n")},
      {"descriptors_leaked_by_the_daemon_are_gone", kListDescriptors + "; cd /proc/self/fd/7 || echo no 7",
       Eq("0\n1\n2\nno 7\n"), HasSubstr("can't cd to /proc/self/fd/7"), 0,
       [](RunRequest& request, const Leaks& leaks, const std::string&) {
         request.extra_fds = {
             {7, leaks.host_root.get()}, {9, leaks.pipe_write.get()}, {12, leaks.pipe_read.get()}};
       }},
      {"environment_is_exactly_env", "cat /proc/$$/environ; exit 0", Eq(nul_terminated(kOddEnvironment)),
       Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string&) { request.env = kOddEnvironment; }},
      {"empty_env_gives_an_empty_environment", "/bin/wc -c < /proc/$$/environ; exit 0", Eq("0\n"), Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string&) { request.env = {}; }},
      // The shell adds SIGQUIT to its own ignored set; what it inherited
      // shows in a child of it, where only the signals ignored on entry stay
      // ignored.
      {"sigpipe_ignored_and_mask_restored",
       "grep -E '^Sig(Blk|Ign)' /proc/self/status; grep '^SigBlk' /proc/$$/status; exit 0",
       Eq("SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigBlk:\t0000000000000000\n")},
      {"exit_status_passes_through", "echo before; exit 7", Eq("before\n"), Eq(""), 7},
      {"background_processes_end_with_the_sandbox", "sleep 600 & echo started", Eq("started\n")},
      {"working_directory", "pwd", Eq("/workspace/sub\n"), Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string&) { request.working_dir = "/workspace/sub"; }},
      {"probe_runs_nothing", "echo ran; echo ran > /workspace/ran; exit 3", Eq(""), Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string&) { request.probe = true; },
       [](const std::string& workspace) { EXPECT_FALSE(exists_no_follow(workspace + "/ran")); }},
      {"probe_needs_no_shell", "echo ran", Eq(""), Eq(""), 0,
       [](RunRequest& request, const Leaks&, const std::string& empty_layer) {
         request.probe = true;
         request.layers = {empty_layer};
       }},
      {"a_build_needs_a_shell", "echo ran", Eq(""),
       Eq("sandbox-child: (inner): execve failed\n\nCaused by:\n"
          "    No such file or directory (os error 2)\n"),
       1,
       [](RunRequest& request, const Leaks&, const std::string& empty_layer) {
         request.layers = {empty_layer};
       }},
  };
}

class ViewTest : public testing::TestWithParam<ViewCase> {
 protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<SandboxWorld>();
    empty_layer_ = world_->root() + "/empty-layer";
    Layer(empty_layer_).file("not-a-shell", "nothing to run here\n");
  }
  static void TearDownTestSuite() { world_.reset(); }

  static Leaks make_leaks() {
    Leaks leaks;
    leaks.host_root.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      leaks.pipe_read.reset(ends[0]);
      leaks.pipe_write.reset(ends[1]);
    }
    return leaks;
  }

  RunResult run(RunRequest request) { return world_->run(request); }

  static inline std::unique_ptr<SandboxWorld> world_;
  static inline std::string empty_layer_;
};

TEST_P(ViewTest, BuildSees) {
  const ViewCase& c = GetParam();
  const TempDir dir = world_->case_dir("case");
  const Layer workspace(dir.sub("workspace"));
  workspace.dir("sub");
  const Leaks leaks = make_leaks();
  ASSERT_TRUE(leaks.host_root.valid() && leaks.pipe_write.valid());

  RunRequest request;
  request.layers = {world_->busybox()};
  request.workspace = workspace.root();
  request.command = c.command;
  if (c.tweak) c.tweak(request, leaks, empty_layer_);
  const RunResult result = run(request);

  EXPECT_EQ(result.harness_error, "") << result;
  EXPECT_EQ(result.status, c.status) << result;
  EXPECT_THAT(result.out, c.out) << result;
  EXPECT_THAT(result.err, c.err) << result;
  if (c.after) c.after(workspace.root());
}

INSTANTIATE_TEST_SUITE_P(RealBuild, ViewTest, testing::ValuesIn(view_cases()),
                         [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

const MountEntry* find_mount(const std::vector<MountEntry>& table, std::string_view point) {
  for (const MountEntry& entry : table) {
    if (entry.mount_point == point) return &entry;
  }
  return nullptr;
}

// The flags and sizes of every mount, from the build's own mountinfo.
TEST_F(ViewTest, MountFlagsAndSizes) {
  const TempDir dir = world_->case_dir("case");
  const Layer workspace(dir.sub("workspace"));
  RunRequest request;
  request.layers = {world_->busybox()};
  request.workspace = workspace.root();
  request.command = "cat /proc/self/mountinfo";
  const RunResult result = run(request);
  EXPECT_EQ(result.harness_error, "") << result;
  ASSERT_EQ(result.status, 0) << result;
  const std::vector<MountEntry> table = parse_mountinfo(result.out);
  EXPECT_EQ(layout_problems(table, {}), "") << result;

  struct Flags {
    std::string point;
    std::vector<std::string> options;  // all present
    std::vector<std::string> absent;   // none present
    std::vector<std::string> super;    // all present in the filesystem options
  };
  const std::vector<Flags> expected{
      {"/proc", {"rw", "nosuid", "nodev", "noexec"}, {}, {}},
      {"/dev",
       {"rw", "nosuid"},
       {"nodev", "noexec", "relatime", "noatime", "nodiratime"},
       {"mode=755", "size=65536k"}},
      {"/dev/pts", {"rw", "nosuid", "noexec"}, {"nodev"}, {"mode=620", "ptmxmode=666"}},
      {"/dev/shm", {"rw", "nosuid", "nodev"}, {"noexec"}, {"size=262144k"}},
      {"/tmp", {"rw", "nosuid", "nodev"}, {"noexec"}, {"size=2097152k"}},
      {"/workspace", {"rw"}, {"ro"}, {}},
      {"/dev/urandom", {"rw"}, {"ro"}, {}},
  };
  for (const Flags& want : expected) {
    const MountEntry* entry = find_mount(table, want.point);
    ASSERT_NE(entry, nullptr) << want.point << "\n" << result;
    for (const std::string& option : want.options) {
      EXPECT_TRUE(has_option(entry->options, option))
          << want.point << " lacks " << option << ": " << entry->options;
    }
    for (const std::string& option : want.absent) {
      EXPECT_FALSE(has_option(entry->options, option))
          << want.point << " has " << option << ": " << entry->options;
    }
    for (const std::string& option : want.super) {
      EXPECT_TRUE(has_option(entry->super_options, option))
          << want.point << " lacks " << option << ": " << entry->super_options;
    }
  }
  for (const char* node : {"null", "zero", "random", "urandom"}) {
    const MountEntry* entry = find_mount(table, std::string("/dev/") + node);
    ASSERT_NE(entry, nullptr) << node;
    EXPECT_EQ(entry->root, std::string("/") + node) << "a bind of the host's own node";
  }
  const MountEntry* root = find_mount(table, "/");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(has_option(root->super_options, "lowerdir=" + world_->busybox())) << root->super_options;
  EXPECT_TRUE(has_option(root->super_options, "upperdir=" + result.upper())) << root->super_options;
  EXPECT_TRUE(has_option(root->super_options, "userxattr")) << root->super_options;
}

}  // namespace
}  // namespace vsb::escape
