/*
 * Starts a fake helper through launch_helper and checks what the new process really receives:
 * descriptors, arguments, environment and signal state. Most tests go through report_of, where the
 * helper describes itself on its standard output and the test compares single lines. The others
 * launch it directly to look at the daemon's own pipe ends, at refused options or at how the child
 * died. Each successful launch has to be reaped, because the last test expects the process to have
 * no children left.
 */
#include "oci/helper_boundary/daemon/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/sys.hpp"

namespace vsb::daemon {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Starts the fake helper in report mode and gives its report, one line per
// element. The launch's own pipes are closed once the report is read.
std::vector<std::string> report_of(LaunchOptions options) {
  options.helper = VSB_FAKE_HELPER;
  // The mode goes in front, so arguments set by a test follow it. `options` is a copy, and the
  // caller's own stays untouched.
  options.args.insert(options.args.begin(), "report");
  // Overrides whatever the test chose for descriptor 1, since the report arrives there; that is
  // why "fd 1 fifo w" appears in every full list.
  options.std_streams[1] = StdStream::capture;
  auto launched = launch_helper(options);
  EXPECT_TRUE(launched) << launched.error().one_line();
  if (!launched) return {};
  // Blocking is fine here: the fake writes its report and exits.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(launched->out.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // The captured end is non-blocking, so an empty pipe gives EAGAIN while the helper is still
    // running. The poll waits up to 10 seconds for data or a hangup before the read is tried
    // again.
    if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd {
        launched->out.get(), POLLIN, 0
      };
      ::poll(&pfd, 1, 10000);
      continue;
    }
    break;
  }
  int status = 0;
  // Reaps the helper after its output has ended, and a report cut short by a crash or an error
  // exit fails here.
  EXPECT_EQ(::waitpid(launched->pid, &status, 0), launched->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> fd_lines(const std::vector<std::string>& report) {
  std::vector<std::string> fds;
  for (const auto& line : report) {
    if (line.starts_with("fd ")) fds.push_back(line);
  }
  return fds;
}

TEST(LaunchHelper, GivesTheHelperExactlyTheDaemonLayout) {
  const auto report = report_of({});
  // Descriptors 3, 4 and 5 are the config, sync and ready pipes seen from the helper: it reads the
  // first two and writes the third.
  EXPECT_THAT(fd_lines(report), ElementsAre("fd 0 chr rw", "fd 1 fifo w", "fd 2 fifo w", "fd 3 fifo r",
                                            "fd 4 fifo r", "fd 5 fifo w"));
  // No variable of the test's own environment may reach the helper unless it is asked for.
  EXPECT_THAT(report, Contains("env 0"));
  EXPECT_THAT(report, Contains("arg " + protocol_argument()));
}

TEST(LaunchHelper, ProtocolArgumentIsTheTextForm) {
  // The digest is padded to 16 hex digits, so 0xabc gets 13 leading zeros.
  EXPECT_EQ(protocol_argument({1, 0xabcULL}), "--protocol=1:0000000000000abc");
}

TEST(LaunchHelper, LeaksNoDescriptorOfTheCaller) {
  // Neither close-on-exec nor low-numbered: only the launch's sweep removes it.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // F_DUPFD picks the lowest free number from 200 up, which puts the copy well above the helper's
  // layout.
  const int high = ::fcntl(stray, F_DUPFD, 200);
  const auto fds = fd_lines(report_of({}));
  ::close(stray);
  ::close(high);
  // Descriptors 0 to 5 and nothing else.
  EXPECT_EQ(fds.size(), 6u);
}

struct SlotCase {
  const char* name;
  // Slot 0 is config, 1 is sync and 2 is ready; the helper finds slot n on descriptor 3 + n.
  std::size_t slot;
  SlotFault fault;
  const char* line;  // nullptr: the descriptor is closed
};

class LaunchSlotFault : public testing::TestWithParam<SlotCase> {};

TEST_P(LaunchSlotFault, PutsTheWrongObjectOnTheSlot) {
  LaunchOptions options;
  options.slots[GetParam().slot] = GetParam().fault;
  const auto fds = fd_lines(report_of(options));
  // The trailing space keeps "fd 3 " from also matching a number such as 30.
  const std::string prefix = "fd " + std::to_string(3 + GetParam().slot) + " ";
  std::vector<std::string> on_slot;
  for (const auto& line : fds) {
    if (line.starts_with(prefix)) on_slot.push_back(line);
  }
  if (GetParam().line == nullptr) {
    EXPECT_TRUE(on_slot.empty());
  } else {
    EXPECT_THAT(on_slot, ElementsAre(GetParam().line));
  }
}

// Each line differs from the healthy layout in type or direction: config is normally "fd 3 fifo
// r", so its wrong end shows as "fd 3 fifo w". A closed slot must stay empty rather than be filled
// by another descriptor.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchSlotFault,
    testing::Values(SlotCase{"config_closed", 0, SlotFault::closed, nullptr},
                    SlotCase{"config_file", 0, SlotFault::regular_file, "fd 3 reg rw"},
                    SlotCase{"config_wrong_end", 0, SlotFault::wrong_direction, "fd 3 fifo w"},
                    SlotCase{"sync_read_write", 1, SlotFault::read_write, "fd 4 fifo rw"},
                    SlotCase{"sync_wrong_end", 1, SlotFault::wrong_direction, "fd 4 fifo w"},
                    SlotCase{"ready_closed", 2, SlotFault::closed, nullptr},
                    SlotCase{"ready_wrong_end", 2, SlotFault::wrong_direction, "fd 5 fifo r"},
                    SlotCase{"ready_read_write", 2, SlotFault::read_write, "fd 5 fifo rw"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchHelper, ClosesOrInheritsStandardDescriptorsAsAsked) {
  LaunchOptions options;
  options.std_streams = {StdStream::closed, StdStream::capture, StdStream::closed};
  // The closed numbers 0 and 2 must be missing altogether, and the pipes still have to land on 3
  // to 5 although lower numbers are free.
  EXPECT_THAT(fd_lines(report_of(options)),
              ElementsAre("fd 1 fifo w", "fd 3 fifo r", "fd 4 fifo r", "fd 5 fifo w"));

  // Inheriting gives the helper the caller's own object of that number.
  const int saved = ::dup(0);  // -1 when the test runs without a standard input
  // A memfd is reported as "reg", which sets an inherited descriptor 0 apart from the "chr" of a
  // null stream.
  const int file = ::memfd_create("stdin", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ::dup2(file, 0);
  ::close(file);
  options.std_streams = {StdStream::inherit, StdStream::capture, StdStream::null};
  const auto fds = fd_lines(report_of(options));
  if (saved >= 0) {
    ::dup2(saved, 0);
    ::close(saved);
  } else {
    ::close(0);
  }
  EXPECT_THAT(fds, ElementsAre("fd 0 reg rw", "fd 1 fifo w", "fd 2 chr rw", "fd 3 fifo r", "fd 4 fifo r",
                               "fd 5 fifo w"));
}

TEST(LaunchHelper, PlacesExtraDescriptorsAndClosesTheGapsBelowThem) {
  auto pipe = sys::pipe2(0);
  ASSERT_TRUE(pipe);
  LaunchOptions options;
  // The pair is the number in the helper, then the caller's descriptor: the pipe's write end
  // becomes 7, and 6 has to stay closed.
  options.extra_fds = {{7, pipe->second.get()}};
  const auto fds = fd_lines(report_of(options));
  EXPECT_THAT(fds, Contains("fd 7 fifo w"));
  EXPECT_THAT(fds, Not(Contains(HasSubstr("fd 6 "))));
  EXPECT_EQ(fds.size(), 7u);
}

TEST(LaunchHelper, RefusesExtraDescriptorsOnTheLayout) {
  LaunchOptions options;
  options.helper = VSB_FAKE_HELPER;
  // Number 5 is the last of the fixed layout, just below the lowest one allowed for extras.
  options.extra_fds = {{5, 0}};
  auto launched = launch_helper(options);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().one_line(), "an extra descriptor must lie in 6..1023");
}

TEST(LaunchHelper, PassesArgumentsAndEnvironmentAsGiven) {
  LaunchOptions options;
  // The empty argument must survive as an argument of its own, reported as "arg " with nothing
  // behind it. Likewise an environment entry without an equals sign is counted and not dropped.
  options.args = {"--uml-supervise=1", ""};
  options.env = {"A=1", "B=2", "NOEQUALS"};
  const auto report = report_of(options);
  EXPECT_THAT(report, Contains("env 3"));
  EXPECT_THAT(report, Contains("arg --uml-supervise=1"));
  EXPECT_THAT(report, Contains("arg "));
}

TEST(LaunchHelper, StartsTheHelperWithDefaultSignalsWhateverTheCallerHas) {
  // SIG_IGN is the one disposition an exec keeps, and the mask is kept too.
  // (SIGCHLD is left alone here: ignoring it would reap the child behind the
  // test's back.)
  struct sigaction ignore {
  }, old_term{}, old_hup{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  ::sigprocmask(SIG_BLOCK, &block, &old_mask);
  // The launch has to happen while SIGTERM is ignored and two signals are blocked, as the helper
  // would otherwise start with defaults anyway. The caller's state is put back before the report
  // is judged.
  const auto report = report_of({});
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  EXPECT_THAT(report, AllOf(Contains("sigterm dfl"), Contains("sigchld dfl"), Contains("mask empty")));
}

TEST(LaunchHelper, CanStartTheHelperWithSigchldIgnored) {
  LaunchOptions options;
  // Applies to the helper alone: the test process keeps its own SIGCHLD handling, so report_of can
  // still wait for the child.
  options.ignore_sigchld = true;
  EXPECT_THAT(report_of(options), Contains("sigchld ign"));
}

TEST(LaunchHelper, KeepsTheDaemonEndsNonBlockingAndCloseOnExec) {
  LaunchOptions options;
  options.helper = VSB_FAKE_HELPER;
  options.args = {"exit", "0"};
  auto launched = launch_helper(options);
  ASSERT_TRUE(launched) << launched.error().one_line();
  for (const OwnedFd* fd :
       {&launched->config, &launched->sync, &launched->ready, &launched->out, &launched->err}) {
    ASSERT_TRUE(fd->valid());
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  }
  // The daemon's ends mirror the helper's: it writes config, which the helper reads on 3, and
  // reads ready, which the helper writes on 5.
  EXPECT_EQ(::fcntl(launched->config.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_EQ(::fcntl(launched->ready.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  int status = 0;
  EXPECT_EQ(::waitpid(launched->pid, &status, 0), launched->pid);
}

TEST(LaunchHelper, CanCloseTheDaemonsOwnEndsBeforeTheHelperStarts) {
  LaunchOptions options;
  options.helper = VSB_FAKE_HELPER;
  options.args = {"chatty", "0"};
  // The entries follow the slot order, so only the daemon's read end of the ready pipe is closed.
  options.daemon_ends_closed = {false, false, true};
  auto launched = launch_helper(options);
  ASSERT_TRUE(launched) << launched.error().one_line();
  EXPECT_FALSE(launched->ready.valid());
  EXPECT_TRUE(launched->config.valid());
  // Its ready signal finds no reader: SIGPIPE, which the launch left at its
  // default action.
  int status = 0;
  ASSERT_EQ(::waitpid(launched->pid, &status, 0), launched->pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);

  // Wrong direction puts the daemon's own end on the helper's slot, but these options still ask
  // for that end to be closed. The two requests contradict each other, so the launch is refused.
  options.slots[2] = SlotFault::wrong_direction;
  auto refused = launch_helper(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "a closed daemon end cannot be handed over");
}

TEST(LaunchHelper, ReportsAFailedExecAndLeavesNoChild) {
  LaunchOptions options;
  options.helper = "/nonexistent/velmora-sandbox";
  auto launched = launch_helper(options);
  ASSERT_FALSE(launched);
  // The exec fails in the new process, yet its error has to come back as the result of
  // launch_helper in the caller.
  EXPECT_EQ(launched.error().one_line(),
            "failed to execute /nonexistent/velmora-sandbox: No such file or directory (os error 2)");
  // A result of -1 with ECHILD means that no child exists at all, running or zombie, so the failed
  // launch must have reaped its own. A test run earlier in this process that left a child behind
  // would fail here too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vsb::daemon
