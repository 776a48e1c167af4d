/*
 * Drives a helper session against a scripted child process and checks what the daemon side sees of
 * it: exchanged bytes, captured output, exit status and error texts. The exchange has a fixed
 * order: ready signal, config, fork byte, init record, setup byte, end of file on the ready pipe,
 * then the wait. Other tests break off that order at one point and check which error comes back
 * and what becomes of the process.
 */
#include "oci/helper_boundary/daemon/helper_session.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "oci/helper_boundary/channel.hpp"
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"
#include "support/sys.hpp"

namespace vsb::daemon {
namespace {

using std::chrono::milliseconds;

// The session against the fake helper, which plays the helper's side of the
// channel without namespaces; see fake_helper.cpp.
HelperSession fake(std::vector<std::string> args, milliseconds timeout = milliseconds(20000)) {
  LaunchOptions options;
  options.helper = VSB_FAKE_HELPER;
  options.args = std::move(args);
  auto session = HelperSession::start(options);
  EXPECT_TRUE(session) << session.error().one_line();
  // The limit bounds each later wait of the session; the long default only keeps a stuck test from
  // hanging for ever.
  session->set_timeout(timeout);
  return std::move(*session);
}

// Signal 0 delivers nothing and only probes the pid. A failure such as EPERM still means that the
// process exists, and so does a zombie, so false means ended and reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(HelperSession, RunsTheWholeConversationAndMirrorsTheInitStatus) {
  auto session = fake({"speak", "3"});
  // converse writes the id maps, which a helper without a user namespace of
  // its own cannot take; play the same exchanges by hand.
  ASSERT_TRUE(session.expect_ready_signal());
  ASSERT_TRUE(session.send_config("{\"config\": true}"));
  session.close_config();
  ASSERT_TRUE(session.send_sync_byte(kSyncFork));
  auto init = session.read_init_record();
  ASSERT_TRUE(init) << init.error().one_line();
  EXPECT_EQ(session.init_pid(), *init);
  // The record carries the pid of the child that the fake forks after the fork byte, hence not the
  // helper's own pid.
  EXPECT_NE(*init, session.pid());
  ASSERT_TRUE(session.send_sync_byte(kSyncSetup));
  session.close_sync();
  // The fake closes descriptor 5 after the init record and its child closes the inherited copy
  // first, so end of file does not depend on either of them exiting.
  EXPECT_TRUE(session.expect_ready_eof());
  auto ended = session.wait();
  ASSERT_TRUE(ended) << ended.error().one_line();
  // The 3 comes from the command line: the forked init exits with it, the fake collects it with
  // waitpid and returns it as its own code. The second field is the signal, 0 for a normal exit.
  EXPECT_EQ(*ended, (HelperExit{3, 0}));
  EXPECT_EQ(ended->status(), 3);
  EXPECT_EQ(session.output(), "{\"config\": true}");
  EXPECT_TRUE(session.await_sandbox_gone());
  EXPECT_FALSE(process_exists(*init));
}

TEST(HelperSession, ConverseFailsWhereTheMapsCannotBeWritten) {
  auto session = fake({"speak", "0"});
  auto talked = converse(session, "{}");
  ASSERT_FALSE(talked);
  // Only the outermost text is compared, not the cause beneath it.
  EXPECT_EQ(talked.error().texts().front(), "failed to map the sandbox's user namespace");
}

TEST(HelperSession, DrainsCapturedOutputWhileItWaitsForTheHelper) {
  // 300000 bytes on each stream before the ready signal: more than a pipe
  // holds, so the read of the ready signal must drain both meanwhile.
  auto session = fake({"chatty", "300000"});
  // The fake writes all of stdout, then all of stderr, and only then the ready signal, so one
  // undrained stream would keep the signal from ever being sent.
  ASSERT_TRUE(session.expect_ready_signal());
  auto ended = session.wait();
  ASSERT_TRUE(ended) << ended.error().one_line();
  EXPECT_EQ(ended->status(), 0);
  EXPECT_EQ(session.output(), std::string(300000, 'x'));
  EXPECT_EQ(session.errors(), std::string(300000, 'x'));
}

TEST(HelperSession, ReportsAShortReadySignal) {
  auto session = fake({"short-ready"});
  auto ready = session.read_ready_signal();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().one_line(),
            "the helper closed the ready pipe after 7 of 16 bytes of the ready signal");
  EXPECT_EQ(session.wait()->status(), 1);
}

TEST(HelperSession, ReportsAReadySignalOfAnotherIdentity) {
  auto session = fake({"speak", "0"});
  // Same digest, different ABI number: a mismatch in one part is enough to refuse the helper.
  const ProtocolIdentity other{2, kHelperIdentity.digest};
  auto ready = session.expect_ready_signal(other);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().one_line(), "the helper speaks protocol " + to_text(kHelperIdentity) +
                                          " but the daemon requires " + to_text(other));
}

TEST(HelperSession, BoundsEveryWaitAndKillsTheHelperWhenDropped) {
  pid_t pid = -1;
  {
    auto session = fake({"hang"}, milliseconds(200));
    pid = session.pid();
    auto ready = session.read_ready_signal();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().one_line(),
              "failed to read the ready signal: timed out after 200 ms waiting for the helper");
    // The timed-out read has not used up the session: the wait gets its own 200 ms and fails the
    // same way.
    auto ended = session.wait();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().one_line(), "timed out after 200 ms waiting for the helper");
  }
  // The helper would pause for ever, so its absence shows that leaving the scope both killed and
  // reaped it.
  EXPECT_FALSE(process_exists(pid));
}

TEST(HelperSession, SignalsAndWaitsForTheHelper) {
  auto session = fake({"hang"});
  ASSERT_TRUE(session.signal_helper(SIGKILL));
  auto ended = session.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, (HelperExit{0, SIGKILL}));
  // Death by a signal maps to 128 plus its number: 128 + 9 = 137.
  EXPECT_EQ(ended->status(), 137);
  EXPECT_EQ(*session.wait(), *ended);  // reaped once, remembered
  // Once reaped, the pid may be given to another process, so a late signal has to be refused
  // rather than sent.
  auto again = session.signal_helper(SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().one_line(), "the helper has already been reaped");
  EXPECT_FALSE(session.signal_init(SIGTERM));
  EXPECT_TRUE(session.await_sandbox_gone());  // no init record: nothing to look for
}

TEST(HelperSession, WritesToAHelperThatHasGoneFailWithBrokenPipe) {
  auto session = fake({"exit", "4"});
  // Waiting first makes sure that the helper's read end is gone, so the write below cannot slip
  // into the pipe buffer and succeed.
  EXPECT_EQ(session.wait()->status(), 4);
  auto sent = session.send_config("{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().one_line(), "failed to write the config: Broken pipe (os error 32)");
  session.close_sync();
  auto sync = session.send_sync_byte(1);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().one_line(), "failed to write the sync byte: the daemon's end is closed");
}

TEST(HelperSession, ForwardsSignalsFromASignalDescriptorAsSigterm) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // SIGUSR1 has to be blocked before it is raised: its default action would end the test process,
  // and a signalfd only picks up signals left pending.
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &set, &old), 0);
  auto sfd = sys::signalfd(set, SFD_NONBLOCK);
  ASSERT_TRUE(sfd);
  {
    auto session = fake({"hang"});
    session.forward_signals_from(sfd->get());
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    // The fake never writes a ready signal: the forwarded SIGTERM ends it.
    auto ready = session.read_ready_bytes(16);
    ASSERT_TRUE(ready);
    // End of file before the first byte is an empty result here, not an error.
    EXPECT_TRUE(ready->empty());
    EXPECT_TRUE(session.stop_requested());
    EXPECT_EQ(session.wait()->status(), 128 + SIGTERM);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace vsb::daemon
