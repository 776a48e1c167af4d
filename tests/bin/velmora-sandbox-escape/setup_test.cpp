// The inner setup's own refusals and choices, through the real helper: the
// scratch directory's state, the layer list as the overlay gets it, and the
// working directory. Each failing case must end in the exact report with
// nothing mounted or left running (the harness checks the latter).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

using testing::HasSubstr;

// The world is built once per suite, because filling the busybox layer for each test would be
// slow. ScratchStates is a suite of its own and builds another world in the same pointer; the
// suites run one after the other, and each tears its world down.
class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new SandboxWorld(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static SandboxWorld* world_;
};

SandboxWorld* SetupTest::world_ = nullptr;

// Leaves the other fields at their defaults: the command "true", working directory /workspace and
// PATH=/bin.
RunRequest request_for(std::vector<std::string> layers, std::string workspace) {
  RunRequest request;
  request.layers = std::move(layers);
  request.workspace = std::move(workspace);
  return request;
}

struct ScratchCase {
  std::string name;
  // Fills the fresh scratch directory; gives the scratch_dir to send.
  std::function<std::string(const TempDir&)> scratch;
  int status;
  std::string report;  // with "{}" for the scratch_dir sent
};

// Replaces only the first "{}". A pattern without one, such as the empty report of a successful
// case, comes back unchanged.
std::string report_for(const std::string& pattern, const std::string& scratch_dir) {
  std::string out = pattern;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, scratch_dir);
  return out;
}

class ScratchStates : public SetupTest, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(ScratchStates, OnlyAnEmptyDirectoryIsTaken) {
  const ScratchCase& c = GetParam();
  TempDir dir = world_->case_dir("scratch-case");
  const std::string workspace = dir.make_dir("ws");
  // Declared outside the lambda, which runs inside world_->run: the path it sends contains a
  // random part and is needed later to complete the expected report.
  std::string sent;
  RunRequest request = request_for({world_->busybox()}, workspace);
  // A probe does not need a command that can be executed, so the status reflects the setup alone.
  request.probe = true;
  request.scratch_dir = [&](const TempDir& scratch) { return sent = c.scratch(scratch); };
  RunResult result = world_->run(request);
  // Checked first, since the status and the report mean little if the harness itself ran into
  // trouble.
  ASSERT_EQ(result.harness_error, "") << result;
  EXPECT_EQ(result.status, c.status) << result;
  // The whole error output must match, so a successful case also proves that nothing was printed.
  EXPECT_EQ(result.err, report_for(c.report, sent)) << result;
  if (c.status != 0) {
    // Nothing was created in a refused scratch directory.
    EXPECT_FALSE(exists_no_follow(result.scratch.sub("upper")));
  }
}

// Compared byte for byte with the helper's output, including the indentation and the final
// newline; report_for puts the path in for "{}".
const std::string kPopulated =
    "sandbox-child: (inner): failed to create rootfs scratch\n\nCaused by:\n    scratch dir already "
    "populated "
    "(parent did not give us an empty dir): {}\n";
const std::string kNotADirectory =
    "sandbox-child: (inner): failed to create rootfs scratch\n\nCaused by:\n    scratch dir does not exist "
    "or is "
    "not a directory: {}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScratchStates,
    ::testing::Values(ScratchCase{"empty", [](const TempDir& s) { return s.path(); }, 0, ""},
                      ScratchCase{"an_empty_file_inside",
                                  [](const TempDir& s) {
                                    // Even a file without any bytes makes the directory populated:
                                    // the entry counts, not its size.
                                    write_file(s.sub("leftover"), "");
                                    return s.path();
                                  },
                                  1, kPopulated},
                      ScratchCase{"a_dangling_link_inside",
                                  [](const TempDir& s) {
                                    // Following this link finds nothing, yet the link itself is an
                                    // entry and must lead to the refusal.
                                    EXPECT_EQ(::symlink("/nonexistent", s.sub("dangling").c_str()), 0);
                                    return s.path();
                                  },
                                  1, kPopulated},
                      ScratchCase{"a_link_to_an_empty_directory",
                                  [](const TempDir& s) {
                                    s.make_dir("real");
                                    // The link lies beside the scratch directory, not in it. The
                                    // scratch directory itself is not empty, as it holds "real",
                                    // but the path sent leads to "real", which is. The link goes
                                    // away with the world's root.
                                    const std::string link = s.path() + ".link";
                                    EXPECT_EQ(::symlink(s.sub("real").c_str(), link.c_str()), 0);
                                    return link;
                                  },
                                  0, ""},
                      ScratchCase{"a_regular_file",
                                  [](const TempDir& s) {
                                    write_file(s.sub("file"), "x");
                                    return s.sub("file");
                                  },
                                  1, kNotADirectory},
                      ScratchCase{"missing", [](const TempDir& s) { return s.sub("missing"); }, 1,
                                  kNotADirectory}),
    [](const auto& info) { return info.param.name; });

// A symlinked scratch path leaves a link next to the directory; it goes with
// the case directory, so make sure the link form also worked end to end.
TEST_F(SetupTest, ScratchThroughALinkGetsTheLayout) {
  TempDir dir = world_->case_dir("scratch-link");
  RunRequest request = request_for({world_->busybox()}, dir.make_dir("ws"));
  request.probe = true;
  std::string link;
  request.scratch_dir = [&](const TempDir& scratch) {
    // Placed in the case directory, so that `dir` removes it at the end of the test. The scratch
    // directory stays empty, as the helper expects.
    link = dir.sub("link");
    EXPECT_EQ(::symlink(scratch.path().c_str(), link.c_str()), 0);
    return link;
  };
  RunResult result = world_->run(request);
  // The entries below are looked up through the real directory, which shows that the helper worked
  // in the target of the link.
  ASSERT_EQ(result.status, 0) << result;
  for (const char* entry : {"upper", "work", "merged"})
    EXPECT_TRUE(exists_no_follow(result.scratch.sub(entry)));
}

TEST_F(SetupTest, DuplicateLayersAreMountedOnceInTheirFirstSpelling) {
  TempDir dir = world_->case_dir("layers");
  Layer top(dir.make_dir("top"));
  top.file("etc/marker", "top\n");
  // The same directory under another spelling: a plain string comparison would take it for a new
  // layer.
  const std::string busybox_again = world_->busybox() + "//./";
  RunRequest request =
      request_for({top.root(), world_->busybox(), top.root() + "/", busybox_again}, dir.make_dir("ws"));
  // The pattern picks the mountinfo line whose root and mount point are both "/", which is the
  // overlay with its options.
  request.command = "cat /etc/marker; grep ' / / ' /proc/self/mountinfo";
  RunResult result = world_->run(request);
  ASSERT_EQ(result.status, 0) << result;
  EXPECT_THAT(result.out, HasSubstr("top\n"));
  // Four layers are sent and two must remain, in the order of their first appearance. The
  // ",upperdir=" right after the second path rules out a third one.
  EXPECT_THAT(result.out, HasSubstr("lowerdir=" + top.root() + ":" + world_->busybox() + ",upperdir="));
}

TEST_F(SetupTest, NoLayersIsRefusedBeforeAnyMount) {
  TempDir dir = world_->case_dir("no-layers");
  RunRequest request = request_for({}, dir.make_dir("ws"));
  request.probe = true;
  RunResult result = world_->run(request);
  EXPECT_EQ(result.status, 1) << result;
  EXPECT_EQ(
      result.err,
      "sandbox-child: (inner): failed to mount overlayfs rootfs\n\nCaused by:\n    cannot mount overlayfs "
      "with zero layers\n");
}

TEST_F(SetupTest, AMissingWorkingDirectoryNamesThePath) {
  TempDir dir = world_->case_dir("workdir");
  RunRequest request = request_for({world_->busybox()}, dir.make_dir("ws"));
  // The workspace is created without "sub", so the change of directory fails with ENOENT, which is
  // os error 2.
  request.working_dir = "/workspace/sub";
  RunResult result = world_->run(request);
  EXPECT_EQ(result.status, 1) << result;
  EXPECT_EQ(result.err,
            "sandbox-child: (inner): failed to chdir to /workspace/sub\n\nCaused by:\n    No such file or "
            "directory "
            "(os error 2)\n");
}

TEST_F(SetupTest, AnExistingWorkingDirectoryIsWhereTheBuildStarts) {
  TempDir dir = world_->case_dir("workdir-ok");
  const std::string ws = dir.make_dir("ws");
  ASSERT_EQ(::mkdir((ws + "/sub").c_str(), 0755), 0);
  RunRequest request = request_for({world_->busybox()}, ws);
  request.command = "pwd";
  // The doubled slash and the final dot are there on purpose: pwd must still print the plain
  // /workspace/sub.
  request.working_dir = "/workspace//sub/.";
  RunResult result = world_->run(request);
  EXPECT_EQ(result.status, 0) << result;
  EXPECT_EQ(result.out, "/workspace/sub\n");
}

TEST_F(SetupTest, ABuildWithoutAShellFailsAtTheExecButAProbeDoesNot) {
  TempDir dir = world_->case_dir("no-shell");
  Layer empty(dir.make_dir("empty"));
  // The only file in the only layer, so the build's root has no shell to execute.
  empty.file("etc/hostname", "x\n");
  const std::string ws = dir.make_dir("ws");
  RunRequest request = request_for({empty.root()}, ws);
  RunResult run = world_->run(request);
  EXPECT_EQ(run.status, 1) << run;
  EXPECT_EQ(
      run.err,
      "sandbox-child: (inner): execve failed\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The same request is sent again with just this field changed, so the different outcome comes
  // from the probe. The second run gets a new scratch directory and is not refused as populated.
  request.probe = true;
  RunResult probe = world_->run(request);
  EXPECT_EQ(probe.status, 0) << probe;
  EXPECT_EQ(probe.err, "");
}

}  // namespace
}  // namespace vsb::escape
