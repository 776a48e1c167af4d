/*
 * Checks, against real forked processes, how the members of a PID namespace are found, how the end
 * of a process is awaited through a pidfd, and how a child is reaped. The inode number of a
 * process's ns/pid entry is the key that links the lookup for one process to the listing of its
 * namespace.
 */
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sys.hpp"

namespace vsb::daemon {
namespace {

using std::chrono::milliseconds;

TEST(SandboxWatch, NamesAProcessByItsPidNamespace) {
  auto own = pid_namespace_of(::getpid());
  ASSERT_TRUE(own) << own.error().one_line();
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &st), 0);
  EXPECT_EQ(*own, st.st_ino);
  EXPECT_THAT(processes_in_pid_namespace(*own), testing::Contains(::getpid()));
}

TEST(SandboxWatch, FindsTheMembersOfAChildPidNamespaceUntilTheyEnd) {
  // A child that makes a PID namespace and forks its first process there.
  auto go = sys::pipe2(0), ready = sys::pipe2(0);
  ASSERT_TRUE(go && ready);
  const pid_t parent = ::fork();
  if (parent == 0) {
    go->second.reset();  // the test's alone, so that closing it ends the init
    ready->first.reset();
    // unshare leaves the caller in its old PID namespace and puts only later children in the new
    // one, so it takes the fork below to create a member.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(1);
    const pid_t init = ::fork();
    if (init == 0) {
      char byte;
      [[maybe_unused]] auto n = ::read(go->first.get(), &byte, 1);
      ::_exit(0);
    }
    const int32_t pid = init;
    if (::write(ready->second.get(), &pid, sizeof pid) != sizeof pid) ::_exit(1);
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(0);
  }
  go->first.reset();
  // With the test's copy of the write end closed, a child that exits early makes the read below
  // return 0 instead of blocking.
  ready->second.reset();
  int32_t init = 0;
  ASSERT_EQ(::read(ready->first.get(), &init, sizeof init), static_cast<ssize_t>(sizeof init));
  auto ns = pid_namespace_of(init);
  ASSERT_TRUE(ns);
  EXPECT_NE(*ns, *pid_namespace_of(::getpid()));
  EXPECT_THAT(processes_in_pid_namespace(*ns), testing::ElementsAre(init));

  auto pidfd = sys::pidfd_open(init);
  ASSERT_TRUE(pidfd);
  EXPECT_FALSE(await_process_end(pidfd->get(), milliseconds(50)));
  go->second.reset();  // the init reads end of file and exits
  EXPECT_TRUE(await_process_end(pidfd->get(), milliseconds(20000)));
  int status = 0;
  // The middle process exits normally only after reaping the init, so by now not even a zombie is
  // left to be listed.
  EXPECT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(processes_in_pid_namespace(*ns).empty());
}

TEST(SandboxWatch, ReapsOnlyItsOwnChildren) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  auto pidfd = sys::pidfd_open(child);
  ASSERT_TRUE(pidfd);
  EXPECT_TRUE(await_process_end(pidfd->get(), milliseconds(20000)));
  reap_if_child(pidfd->get());
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The test runner's parent is not ours to reap: nothing happens.
  auto parent = sys::pidfd_open(::getppid());
  ASSERT_TRUE(parent);
  reap_if_child(parent->get());
}

}  // namespace
}  // namespace vsb::daemon
