// velmora-run: its command line, the removal of a scratch directory, and
// whole runs of the binary in front of the real helper.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_options.hpp"
#include "sandbox_test_support.hpp"
#include "tree_removal.hpp"

namespace vsb::run {
namespace {

using testing::HasSubstr;
using testing_support::TempDir;

// Relative paths are resolved against a fixed base, so the expected values do not depend on where
// the test runs: h becomes /home/u/h.
Result<RunOptions> parse(std::vector<std::string> args) { return parse_run_options(args, "/home/u"); }

// Mixes the spellings --name value and --name=value. Absolute paths stay as given, relative ones
// gain the base, and layers keep their command-line order. In the cache argument the text before =
// is the target, and only the relative source after it is resolved.
TEST(RunOptions, BuildsTheConfigFromTheCommandLine) {
  auto options = parse({"--layer",
                        "/img/top",
                        "--layer=img/base",
                        "--workspace",
                        "ws",
                        "--cache",
                        "/root/.cache=caches/one",
                        "--env",
                        "A=1",
                        "--env=PATH=/bin",
                        "--workdir",
                        "/workspace/src",
                        "--network-isolated",
                        "--oom-victim",
                        "--keep-scratch",
                        "--scratch",
                        "/s",
                        "--helper",
                        "h",
                        "--",
                        "make",
                        "-j4",
                        "all"});
  ASSERT_TRUE(options) << options.error().one_line();
  EXPECT_EQ(options->scratch, "/s");
  EXPECT_EQ(options->helper, "/home/u/h");
  EXPECT_TRUE(options->keep_scratch);
  const ChildConfig config = child_config_for(*options, "/s");
  ChildConfig expected;
  expected.layer_dirs = {"/img/top", "/home/u/img/base"};
  expected.scratch_dir = "/s";
  expected.workspace = "/home/u/ws";
  expected.cache_mounts = {{"/root/.cache", "/home/u/caches/one"}};
  expected.command = "make -j4 all";
  // A PATH given with --env replaces the default one, so kDefaultPath does not appear here.
  expected.env = {"A=1", "PATH=/bin"};
  expected.working_dir = "/workspace/src";
  expected.network_isolated = true;
  expected.oom_victim = true;
  EXPECT_EQ(config, expected);
}

TEST(RunOptions, DefaultsWorkdirPathAndAProbeCommand) {
  auto options = parse({"--probe", "--layer", "/l", "--workspace", "/w"});
  ASSERT_TRUE(options) << options.error().one_line();
  const ChildConfig config = child_config_for(*options, "/s");
  EXPECT_EQ(config.working_dir, "/workspace");
  EXPECT_EQ(config.env, std::vector<std::string>{kDefaultPath});
  EXPECT_TRUE(config.probe);
  EXPECT_EQ(config.command, "true");
  EXPECT_FALSE(config.network_isolated);
  EXPECT_FALSE(options->scratch);
}

TEST(RunOptions, HelpNeedsNothingElse) {
  auto options = parse({"--help"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->help);
}

struct BadLine {
  std::vector<std::string> args;
  const char* message;
};

class RunOptionsRefuse : public testing::TestWithParam<BadLine> {};

TEST_P(RunOptionsRefuse, WithAMessage) {
  auto options = parse(GetParam().args);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().one_line(), GetParam().message);
}

// A bad argument wins over missing required options: --bogus alone does not complain about a
// layer. Flags take no value, so --probe=yes is unknown as a whole. A cache needs text before its
// =, which rules out =/src, and a repeat is caught even when the second use is spelled
// --workspace=/b. A lone -- counts as no command.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunOptionsRefuse,
    testing::Values(BadLine{{"--workspace", "/w", "--", "true"}, "at least one --layer is required"},
                    BadLine{{"--layer", "/l", "--", "true"}, "--workspace is required"},
                    BadLine{{"--layer", "/l", "--workspace", "/w"},
                            "missing command: velmora-run [options] -- <command>"},
                    BadLine{{"--layer", "/l", "--workspace", "/w", "--"},
                            "missing command: velmora-run [options] -- <command>"},
                    BadLine{{"--layer"}, "--layer needs a value"},
                    BadLine{{"--bogus"}, "unknown option --bogus"},
                    BadLine{{"--probe=yes"}, "unknown option --probe=yes"},
                    BadLine{{"make"}, "unknown option make"},
                    BadLine{{"--cache", "/only-target"}, "--cache takes TARGET=SOURCE, not /only-target"},
                    BadLine{{"--cache", "=/src"}, "--cache takes TARGET=SOURCE, not =/src"},
                    BadLine{{"--env", "NOVALUE"}, "--env takes NAME=VALUE, not NOVALUE"},
                    BadLine{{"--scratch", "/a", "--scratch", "/b"}, "--scratch given twice"},
                    BadLine{{"--workspace", "/a", "--workspace=/b"}, "--workspace given twice"}));

// Paths inside a removal test tree.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Fills the tree with entries that a plain recursive delete can trip over. The outside directory
// is a sibling of the tree, so damage to it would show that a link had been followed.
TEST(TreeRemoval, RemovesEverythingTheBuildCanLeave) {
  TempDir tmp;
  const std::string outside = tmp.make("outside");
  write_file(outside + "/keep", "precious");
  const std::string tree = tmp.make("tree");
  ASSERT_EQ(::mkdir((tree + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/upper/locked").c_str(), 0755), 0);
  write_file(tree + "/upper/locked/file", "x");
  ASSERT_EQ(::chmod((tree + "/upper/locked").c_str(), 0), 0);  // like the overlay's work/work
  ASSERT_EQ(::mkdir((tree + "/upper/readonly").c_str(), 0755), 0);
  write_file(tree + "/upper/readonly/file", "x");
  ASSERT_EQ(::chmod((tree + "/upper/readonly").c_str(), 0555), 0);
  // A character device numbered 0/0 is how overlayfs marks a deleted name in its upper layer.
  ASSERT_EQ(::mknod((tree + "/upper/whiteout").c_str(), S_IFCHR | 0, makedev(0, 0)), 0);
  // A blocking open of a FIFO for reading waits until a writer comes, so the removal must unlink
  // it without one.
  ASSERT_EQ(::mkfifo((tree + "/upper/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/upper/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tree + "/upper/to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dangling", (tree + "/upper/dangling").c_str()), 0);

  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error().one_line();
  EXPECT_NE(::access(tree.c_str(), F_OK), 0);
  std::ifstream kept(outside + "/keep");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "precious");  // links were removed, never followed
}

TEST(TreeRemoval, KeepsTheDirectoryWhenOnlyItsContentsGo) {
  TempDir tmp;
  const std::string dir = tmp.make("scratch");
  ASSERT_EQ(::mkdir((dir + "/work").c_str(), 0755), 0);
  write_file(dir + "/file", "x");
  ASSERT_TRUE(remove_contents(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);  // empty: only "." and its entry in the parent
}

// A removal that held one descriptor per level would run out at the usual soft limit of 1024, well
// before the bottom of these 1500 levels.
TEST(TreeRemoval, HandlesATreeDeeperThanTheDescriptorLimit) {
  TempDir tmp;
  const std::string top = tmp.make("deep");
  // Built through a descriptor, since the path soon exceeds PATH_MAX.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    // The child is opened before its parent is closed, so the loop holds at most two of these
    // descriptors and does not meet the limit itself.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  auto removed = remove_tree(top);
  ASSERT_TRUE(removed) << removed.error().one_line();
  EXPECT_NE(::access(top.c_str(), F_OK), 0);
}

TEST(TreeRemoval, RefusesASymbolicLinkAsTheTop) {
  TempDir tmp;
  const std::string dir = tmp.make("real");
  write_file(dir + "/file", "x");
  const std::string link = tmp.path() + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  auto removed = remove_tree(link);
  ASSERT_FALSE(removed);
  // The link leads to a real directory, yet the error is ENOTDIR: the top is opened as a directory
  // without following a link in the last path component.
  EXPECT_EQ(removed.error().one_line(), "failed to open " + link + ": Not a directory (os error 20)");
  EXPECT_EQ(::access((dir + "/file").c_str(), F_OK), 0);
}

TEST(TreeRemoval, NeverCrossesAMountPoint) {
  TempDir tmp;
  const std::string tree = tmp.make("tree");
  const std::string mounted = tree + "/mnt";
  ASSERT_EQ(::mkdir(mounted.c_str(), 0755), 0);
  // The mount lives in a child's private mount namespace and dies with it.
  const pid_t child = ::fork();
  // The child reports through its exit code, a different one for each step, because a failed
  // GoogleTest expectation in it would not reach the parent. It leaves through _exit on every
  // path, so the TempDir destructor does not run there and delete the tree under the parent.
  if (child == 0) {
    // Making all mounts private, recursively, keeps the tmpfs below from propagating back to the
    // parent's namespace. Unsharing needs privilege; without it the child exits with 10 and the
    // test fails.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(10);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(11);
    write_file(mounted + "/inside", "x");
    auto removed = remove_tree(tree);
    if (removed) ::_exit(12);
    if (removed.error().one_line() != "refusing to cross the mount point " + mounted) ::_exit(13);
    ::_exit(::access((mounted + "/inside").c_str(), F_OK) == 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// velmora-run itself, started like any program through the launch library
// (its extra descriptors 3 to 5 are simply inherited and unused).
class VelmoraRun : public testing::Test {
 protected:
  // Runs velmora-run to its end and stores its two output streams for the caller. With
  // until_output set, it first waits for that text and then sends signal_then, so the signal
  // arrives when the build is known to be running; without it, signal_then is ignored. A failed
  // start or wait gives the code -1 in place of a real exit.
  daemon::HelperExit run(std::vector<std::string> args, const std::string& until_output = "",
                         int signal_then = 0, daemon::StdStream input = daemon::StdStream::null) {
    daemon::LaunchOptions options;
    options.std_streams[0] = input;
    options.helper = VSB_RUN;
    options.args = std::move(args);
    // The environment holds only TMPDIR, which brings the scratch directories into tmp_, where
    // leftovers() can count them.
    options.env = {"TMPDIR=" + tmp_.path()};
    auto session = testing_support::start_helper(options);
    if (!session) return {-1, 0};
    if (!until_output.empty()) {
      EXPECT_TRUE(session->await_output(until_output));
      EXPECT_TRUE(session->signal_helper(signal_then));
    }
    auto ended = session->wait();
    EXPECT_TRUE(ended) << ended.error().one_line();
    out_ = session->output();
    err_ = session->errors();
    return ended.value_or(daemon::HelperExit{-1, 0});
  }
  std::vector<std::string> base() const {
    return {"--layer", testing_support::busybox_image(), "--workspace", workspace_};
  }
  std::vector<std::string> with(std::vector<std::string> more) const {
    auto args = base();
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Entries left in TMPDIR, where velmora-run makes its scratch directories.
  int leftovers() const {
    int n = 0;
    // The workspace lives in the same directory and is not counted.
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) n += e.path().filename() != "ws";
    return n;
  }

  TempDir tmp_;
  // Declared after tmp_ because members are initialised in declaration order and this one calls
  // tmp_.make.
  std::string workspace_ = tmp_.make("ws");
  std::string out_, err_;
};

TEST_F(VelmoraRun, MirrorsTheBuildAndRemovesItsScratch) {
  EXPECT_EQ(run(with({"--", "echo hello; echo oops >&2; exit 3"})).status(), 3);
  EXPECT_EQ(out_, "hello\n");
  EXPECT_EQ(err_, "oops\n");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(VelmoraRun, JoinsTheCommandWordsAndPassesEnvAndWorkdir) {
  ASSERT_EQ(::mkdir((workspace_ + "/src").c_str(), 0755), 0);
  // $GREETING and $(pwd) reach velmora-run as written. They are expanded only inside the sandbox,
  // after the words have been joined into one command.
  EXPECT_EQ(run(with({"--env", "GREETING=hi there", "--workdir", "/workspace/src", "--", "echo", "$GREETING",
                      "in", "$(pwd)"}))
                .status(),
            0);
  EXPECT_EQ(out_, "hi there in /workspace/src\n");
}

TEST_F(VelmoraRun, StartedWithoutAStandardInputGivesTheBuildDevNull) {
  // Otherwise the first pipe it opens would take descriptor 0 and become
  // the build's standard input.
  EXPECT_EQ(run(with({"--", "readlink /proc/self/fd/0"}), "", 0, daemon::StdStream::closed).status(), 0);
  EXPECT_EQ(out_, "/dev/null\n");
}

TEST_F(VelmoraRun, KeepsTheScratchOnRequestAndSaysWhere) {
  EXPECT_EQ(run(with({"--keep-scratch", "--", "echo changed > /marker"})).status(), 0);
  ASSERT_EQ(leftovers(), 1);
  const auto match = err_.find("/upper");
  ASSERT_NE(match, std::string::npos) << err_;
  const std::string prefix = "velmora-run: kept the scratch directory; the build's changes are in ";
  ASSERT_TRUE(err_.starts_with(prefix)) << err_;
  // match is where /upper begins and 6 is its length, so the slice runs from the end of the prefix
  // to the end of that path.
  const std::string upper = err_.substr(prefix.size(), match + 6 - prefix.size());
  EXPECT_EQ(::access((upper + "/marker").c_str(), F_OK), 0) << upper;
}

TEST_F(VelmoraRun, EmptiesAGivenScratchAndLeavesTheDirectory) {
  const std::string scratch = tmp_.make("given");
  EXPECT_EQ(run(with({"--scratch", scratch, "--", "touch /x"})).status(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(VelmoraRun, ProbesWithoutACommand) {
  EXPECT_EQ(run(with({"--probe"})).status(), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(VelmoraRun, ForwardsSigtermAsAStopOfTheSandbox) {
  // Status 137 is 128 + 9, the shell's form for death by SIGKILL, so the build is killed and the
  // SIGTERM itself does not show in the status. The sleep of 60 seconds outlasts the 30-second
  // test bound, so a signal without effect would not pass as a normal end.
  EXPECT_EQ(run(with({"--", "echo started; sleep 60"}), "started", SIGTERM).status(), 137);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(VelmoraRun, ForwardsSigintToo) {
  EXPECT_EQ(run(with({"--", "echo started; sleep 60"}), "started", SIGINT).status(), 137);
}

TEST_F(VelmoraRun, GivesTheHelpersStatusAndReportWhenTheHelperRefuses) {
  EXPECT_EQ(run(with({"--workdir", "/etc", "--", "true"})).status(), 1);
  // velmora-run accepts this directory and the helper refuses it, so the report carries the
  // helper's own prefix and is passed on unchanged.
  EXPECT_EQ(err_, "sandbox-child: the working directory is outside /workspace\n");
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(VelmoraRun, SetsTheNetworkFlagOnBothSides) {
  // /proc/net/dev opens with two header lines, so the listing starts at the third. What remains is
  // one interface name per line, and a fresh network namespace has just lo.
  EXPECT_EQ(
      run(with({"--network-isolated", "--", "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"})).status(),
      0);
  EXPECT_EQ(out_, "lo\n");
}

TEST_F(VelmoraRun, ExitsTwoOnAUsageErrorAnd125WithoutAHelper) {
  EXPECT_EQ(run({"--bogus"}).status(), 2);
  EXPECT_THAT(err_, testing::StartsWith("velmora-run: unknown option --bogus\nusage: velmora-run"));
  // Status 125 stands for a helper that could not be started, as opposed to a status from the
  // build. The scratch directory is still removed on this path.
  EXPECT_EQ(run(with({"--helper", "/nonexistent", "--", "true"})).status(), 125);
  EXPECT_EQ(err_, "velmora-run: failed to execute /nonexistent: No such file or directory (os error 2)\n");
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace vsb::run
