// Whole sandbox runs through the real helper: the build's status mirrored,
// stop requests, deaths from outside, and the state the build starts in.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "oci/helper_boundary/channel.hpp"
#include "sandbox_test_support.hpp"
#include "support/sys.hpp"

namespace vsb {
namespace {

using daemon::LaunchOptions;
using testing::HasSubstr;
using testing_support::helper_options;
using testing_support::sandbox_report;
using testing_support::SandboxDirs;

class EndToEnd : public testing::Test {
 protected:
  // A sandbox running `config`, the exchanges done; the build may be running.
  void run(const ChildConfig& config, const LaunchOptions& options = helper_options()) {
    ASSERT_TRUE(testing_support::start_helper_into(session_, options));
    auto talked = daemon::converse(*session_, dirs_.json(config));
    ASSERT_TRUE(talked) << talked.error().one_line() << "\n" << session_->errors();
  }
  void run(const std::string& command) { run(dirs_.config(command)); }

  // The helper's end, after which no process of the sandbox may be left.
  daemon::HelperExit finish() {
    auto ended = session_->wait();
    EXPECT_TRUE(ended) << ended.error().one_line();
    auto gone = session_->await_sandbox_gone();
    EXPECT_TRUE(gone) << gone.error().one_line();
    return ended.value_or(daemon::HelperExit{-1, 0});
  }

  SandboxDirs dirs_;
  std::optional<daemon::HelperSession> session_;
};

struct Mirror {
  const char* command;
  int status;
};

class MirroredStatus : public EndToEnd, public testing::WithParamInterface<Mirror> {};

TEST_P(MirroredStatus, IsTheBuildsOwn) {
  run(GetParam().command);
  EXPECT_EQ(finish().status(), GetParam().status);
  EXPECT_EQ(session_->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MirroredStatus,
                         testing::Values(Mirror{"exit 0", 0}, Mirror{"exit 3", 3}, Mirror{"exit 255", 255},
                                         Mirror{"true", 0}, Mirror{"false", 1},
                                         Mirror{"no-such-command 2>/dev/null", 127}));

TEST_F(EndToEnd, PassesTheBuildsOutputThrough) {
  run("echo out; echo err >&2; printf 'no newline'");
  EXPECT_EQ(finish().status(), 0);
  EXPECT_EQ(session_->output(), "out\nno newline");
  EXPECT_EQ(session_->errors(), "err\n");
}

TEST_F(EndToEnd, AProbeSetsUpAndRunsNothing) {
  ChildConfig config = dirs_.config("echo ran; exit 9");
  config.probe = true;
  run(config);
  EXPECT_EQ(finish().status(), 0);
  EXPECT_EQ(session_->output(), "");
}

TEST_F(EndToEnd, SigtermToTheHelperEndsTheSandbox) {
  // A child of the build too, to see that the whole namespace goes.
  run("sleep 60 & echo started; sleep 60");
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_helper(SIGTERM));
  EXPECT_EQ(finish().status(), 137);
  EXPECT_EQ(session_->errors(), "");
}

TEST_F(EndToEnd, SigtermTwiceIsStill137) {
  run("echo started; sleep 60");
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_helper(SIGTERM));
  ASSERT_TRUE(session_->signal_helper(SIGTERM));
  EXPECT_EQ(finish().status(), 137);
}

TEST_F(EndToEnd, AStopRequestBeforeTheFirstPassIsTakenLater) {
  // SIGINT arrives while the helper still waits for sync byte 1: it stays
  // pending until the supervision loop, which then ends the sandbox.
  ASSERT_TRUE(testing_support::start_helper_into(session_));
  ASSERT_TRUE(session_->expect_ready_signal());
  ASSERT_TRUE(session_->write_id_maps());
  ASSERT_TRUE(session_->send_config(dirs_.json("echo started; sleep 60")));
  session_->close_config();
  ASSERT_TRUE(session_->signal_helper(SIGINT));
  ASSERT_TRUE(session_->send_sync_byte(kSyncFork));
  ASSERT_TRUE(session_->read_init_record());
  // The init may already be gone, and the sync pipe with it.
  (void)session_->send_sync_byte(kSyncSetup);
  session_->close_sync();
  EXPECT_EQ(finish().status(), 137);
}

TEST_F(EndToEnd, TheInitKilledFromOutsideIs137) {
  run("echo started; sleep 60");
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_init(SIGKILL));
  EXPECT_EQ(finish().status(), 137);
}

TEST_F(EndToEnd, TheHelperKilledTakesTheSandboxWithIt) {
  run("echo started; sleep 60");
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_helper(SIGKILL));
  EXPECT_EQ(finish().status(), 128 + SIGKILL);
}

// The kernel drops a signal with the default action that is sent to the
// init of a PID namespace (it is "unkillable" for everything but SIGKILL and
// SIGSTOP from an ancestor namespace), so a real-time signal cannot end the
// build's init: the build runs on and its own status is mirrored.
TEST_F(EndToEnd, ARealTimeSignalToTheInitIsDroppedByTheKernel) {
  run("echo started; sleep 1; exit 7");
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_init(SIGRTMIN + 2));
  EXPECT_EQ(finish().status(), 7);
  EXPECT_EQ(session_->errors(), "");
}

TEST_F(EndToEnd, TheInitRecordNamesTheSandboxInitInTheDaemonsNamespace) {
  run("echo started; sleep 60");
  ASSERT_TRUE(session_->await_output("started"));
  std::ifstream status("/proc/" + std::to_string(*session_->init_pid()) + "/status");
  std::string line, nspid;
  while (std::getline(status, line)) {
    if (line.starts_with("NSpid:")) nspid = line;
  }
  EXPECT_EQ(nspid, "NSpid:\t" + std::to_string(*session_->init_pid()) + "\t1");
  ASSERT_TRUE(session_->signal_helper(SIGTERM));
  EXPECT_EQ(finish().status(), 137);
}

TEST_F(EndToEnd, TheBuildIsRootOfItsNamespaceAndItsFilesAreTheDaemons) {
  run("id -u; id -g; echo made > /workspace/out; echo upper > /new-in-root");
  EXPECT_EQ(finish().status(), 0);
  EXPECT_EQ(session_->output(), "0\n0\n");
  struct stat st {};
  ASSERT_EQ(::stat((dirs_.workspace() + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  // The build's changes to the root stay in the scratch directory's upper.
  std::ifstream upper(dirs_.scratch() + "/upper/new-in-root");
  std::stringstream text;
  text << upper.rdbuf();
  EXPECT_EQ(text.str(), "upper\n");
}

TEST_F(EndToEnd, TheBuildGetsExactlyTheConfiguredEnvironment) {
  ChildConfig config = dirs_.config("env | sort");
  config.env = {"PATH=/bin", "B=two words", "A="};
  run(config);
  EXPECT_EQ(finish().status(), 0);
  // busybox sh adds PWD (and SHLVL) of its own; everything else is ours.
  EXPECT_THAT(session_->output(), HasSubstr("A=\nB=two words\n"));
  EXPECT_THAT(session_->output(), HasSubstr("PATH=/bin\n"));
  EXPECT_THAT(session_->output(), testing::Not(HasSubstr("HOME=")));
}

TEST_F(EndToEnd, AnExtraDescriptorOfTheDaemonNeverReachesTheBuild) {
  auto extra = sys::pipe2(0);
  ASSERT_TRUE(extra);
  LaunchOptions options = helper_options();
  options.extra_fds = {{7, extra->second.get()}};
  run(dirs_.config("if [ -e /proc/self/fd/7 ]; then echo leaked; else echo clean; fi"), options);
  extra->second.reset();
  EXPECT_EQ(finish().status(), 0);
  EXPECT_EQ(session_->output(), "clean\n");
  char byte;
  EXPECT_EQ(::read(extra->first.get(), &byte, 1), 0);  // no writer left anywhere
}

TEST_F(EndToEnd, TheNetworkFlagGivesTheSandboxOnlyLoopback) {
  LaunchOptions options = helper_options();
  options.args.push_back("--network-isolated");
  ChildConfig config = dirs_.config("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '");
  config.network_isolated = true;
  run(config, options);
  EXPECT_EQ(finish().status(), 0);
  EXPECT_EQ(session_->output(), "lo\n");
}

TEST_F(EndToEnd, WithSigchldIgnoredTheStatusIsStillMirrored) {
  LaunchOptions options = helper_options();
  options.ignore_sigchld = true;
  run(dirs_.config("exit 3"), options);
  EXPECT_EQ(finish().status(), 3);
}

TEST_F(EndToEnd, WithSigchldIgnoredSigtermStillEndsTheSandbox) {
  LaunchOptions options = helper_options();
  options.ignore_sigchld = true;
  run(dirs_.config("echo started; sleep 60"), options);
  ASSERT_TRUE(session_->await_output("started"));
  ASSERT_TRUE(session_->signal_helper(SIGTERM));
  EXPECT_EQ(finish().status(), 137);
}

TEST_F(EndToEnd, ASetupFailureOfTheInnerChildIsMirroredAsOne) {
  ChildConfig config = dirs_.config("exit 0");
  config.layer_dirs = {dirs_.root().path() + "/no-such-layer"};
  run(config);
  EXPECT_EQ(finish().status(), 1);
  EXPECT_THAT(session_->errors(),
              testing::StartsWith("sandbox-child: (inner): failed to mount overlayfs rootfs\n"));
}

}  // namespace
}  // namespace vsb
