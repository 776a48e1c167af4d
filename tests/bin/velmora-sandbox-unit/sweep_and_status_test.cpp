// Unit tests of the helper's process-level pieces that need no namespaces:
// the stray-descriptor sweep on both of its paths, the exit status mirror and
// the SIGCHLD reset.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "bin/velmora-sandbox/launch.hpp"
#include "bin/velmora-sandbox/supervise.hpp"
#include "oci/confinement/fd_sweep.hpp"

namespace vsb {
namespace {

sys::Status answer_enosys(unsigned int, unsigned int, unsigned int) { return std::unexpected(ENOSYS); }
sys::Status answer_ebadf(unsigned int, unsigned int, unsigned int) { return std::unexpected(EBADF); }

// Runs `body` in a forked child (so the runner's own descriptors and signal
// state stay as they are) and gives its exit code.
template <class F>
int in_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Places descriptors exactly on 3..9 and reports, as a bit mask, which of
// 3..9 are still open after the sweep from 6 (bit n-3 set when n is open).
int sweep_3_to_9_from_6(CloseRangeFn close_range) {
  return in_child([close_range] {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    for (int fd = 3; fd <= 9; ++fd) {
      if (::open("/dev/null", O_RDONLY) != fd) return 100;
    }
    if (!sweep_stray_descriptors(6, close_range)) return 101;
    int mask = 0;
    for (int fd = 3; fd <= 9; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) mask |= 1 << (fd - 3);
    }
    return mask;
  });
}

TEST(StrayDescriptorSweep, ClosesFromTheFloorUpOnBothPaths) {
  EXPECT_EQ(sweep_3_to_9_from_6(&sys::close_range), 0b0000111);
  EXPECT_EQ(sweep_3_to_9_from_6(&answer_enosys), 0b0000111);
}

TEST(StrayDescriptorSweep, FallbackLeavesNoDirectoryDescriptorBehind) {
  EXPECT_EQ(in_child([] {
              for (int fd = 3; fd < 1024; ++fd) ::close(fd);
              if (!sweep_stray_descriptors(3, &answer_enosys)) return 1;
              for (int fd = 3; fd < 1024; ++fd) {
                if (::fcntl(fd, F_GETFD) >= 0) return 2;
              }
              return 0;
            }),
            0);
}

TEST(StrayDescriptorSweep, NothingAboveTheFloorIsFine) {
  EXPECT_EQ(in_child([] { return sweep_stray_descriptors(1000, &answer_enosys) ? 0 : 1; }), 0);
}

TEST(StrayDescriptorSweep, OtherRangeErrorsAreReported) {
  auto swept = sweep_stray_descriptors(6, &answer_ebadf);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().one_line(), "close_range failed: Bad file descriptor (os error 9)");
}

struct StatusCase {
  const char* name;
  int wait_status;
  int mirrored;  // -1: refused
};

class ExitStatusMirror : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusMirror, MapsCodesAndClassicSignals) {
  auto mirrored = mirrored_exit_status(GetParam().wait_status);
  if (GetParam().mirrored < 0) {
    ASSERT_FALSE(mirrored);
    EXPECT_EQ(mirrored.error().one_line(), "EINVAL: Invalid argument");
  } else {
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(*mirrored, GetParam().mirrored);
  }
}

// Wait statuses as the kernel encodes them: code << 8, or the signal number.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatusMirror,
                         ::testing::Values(StatusCase{"exit0", 0, 0}, StatusCase{"exit3", 3 << 8, 3},
                                           StatusCase{"exit255", 255 << 8, 255}, StatusCase{"sighup", 1, 129},
                                           StatusCase{"sigkill", 9, 137}, StatusCase{"sigsys", 31, 159},
                                           StatusCase{"sigrtmin", 34, -1}, StatusCase{"sigrt64", 64, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With SIGCHLD ignored, or SA_NOCLDWAIT set, the kernel reaps children itself
// and waitpid answers ECHILD; after the reset the status is there to collect.
TEST(SigchldReset, MakesTheChildsStatusCollectableAgain) {
  for (bool nocldwait : {false, true}) {
    EXPECT_EQ(in_child([nocldwait] {
                struct sigaction action {};
                action.sa_handler = nocldwait ? SIG_DFL : SIG_IGN;
                action.sa_flags = nocldwait ? SA_NOCLDWAIT : 0;
                ::sigaction(SIGCHLD, &action, nullptr);
                if (!reset_sigchld_disposition()) return 1;
                const pid_t child = ::fork();
                if (child == 0) ::_exit(3);
                int status = 0;
                if (::waitpid(child, &status, 0) != child) return 2;
                return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 4;
              }),
              0)
        << "nocldwait=" << nocldwait;
  }
}

}  // namespace
}  // namespace vsb
