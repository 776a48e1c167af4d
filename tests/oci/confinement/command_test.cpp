/*
 * Exercises the last steps before a sandboxed command runs: entering the working directory,
 * checking the environment and command string, and replacing the process with a shell. Whatever
 * changes the process, by chdir, mount or exec, happens inside in_child, so the test process keeps
 * its own state. A callback that returns gives its string as the child's output; one that execs
 * gives what the new program prints and its exit status. A run_command that returns at all
 * therefore shows up as error text.
 */
#include "oci/confinement/command.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>

#include "test_support.hpp"

namespace vsb {
namespace {

using namespace std::string_literals;
using testing::in_child;
using testing::outcome_text;
using testing::TempDir;

TEST(WorkingDirectory, EntersTheDirectory) {
  TempDir dir;
  const auto outcome = in_child([&] {
    const std::string result = outcome_text(enter_working_directory(dir.path()));
    char cwd[PATH_MAX];
    // The directory is read back from the kernel, so an "ok" without a real chdir still fails the
    // comparison.
    return result + " " + (::getcwd(cwd, sizeof cwd) ? cwd : "?");
  });
  EXPECT_EQ(outcome.out, "ok " + dir.path());
}

TEST(WorkingDirectory, MissingDirectoryIsNamedWithTheSystemError) {
  TempDir dir;
  // Neither component exists below the fresh directory, so chdir gives ENOENT, and the message has
  // to carry the whole path.
  const std::string missing = dir.path() + "/workspace/sub";
  const auto outcome = in_child([&] { return outcome_text(enter_working_directory(missing)); });
  EXPECT_EQ(outcome.out, "failed to chdir to " + missing + ": No such file or directory (os error 2)");
}

struct PrepareCase {
  const char* name;
  std::vector<std::string> env;
  std::string command;
  // Either the literal "ok", which selects the success checks, or the exact one-line error.
  std::string expected;
};

class PrepareCommand : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareCommand, RefusesNulBytes) {
  const PrepareCase& c = GetParam();
  auto prepared = prepare_command(c.env, c.command);
  if (c.expected == "ok") {
    ASSERT_TRUE(prepared) << prepared.error().one_line();
    // Order, spaces and repeated names have to survive: "A=1 x" followed by "A=again" stays two
    // entries.
    EXPECT_EQ(prepared->env, c.env);
    EXPECT_EQ(prepared->command, c.command);
  } else {
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().one_line(), c.expected);
  }
}

// The explicit lengths keep the NUL inside the strings, where a conversion from a plain literal
// would stop at it. "make\0x" has its NUL at index 4. "B=\0" has it at index 2, counted within
// that one entry and not across the environment.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareCommand,
    ::testing::Values(
        PrepareCase{"kept_as_given", {"B=2", "A=1 x", "A=again"}, "make -j4 && make check", "ok"},
        PrepareCase{"empty_env", {}, "true", "ok"},
        PrepareCase{"nul_in_command",
                    {"A=1"},
                    std::string("make\0x", 6),
                    "command contains null byte: nul byte found in provided data at position: 4"},
        PrepareCase{"nul_in_env",
                    {"A=1", std::string("B=\0", 3)},
                    "true",
                    "command contains null byte: nul byte found in provided data at position: 2"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RunCase {
  const char* name;
  std::vector<std::string> env;
  std::string command;
  int status;
  std::string out;
};

class RunCommand : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommand, ExecutesTheShellWithExactlyTheGivenVectors) {
  const RunCase& c = GetParam();
  const auto outcome = in_child([&] {
    auto prepared = prepare_command(c.env, c.command);
    if (!prepared) return prepared.error().one_line();
    return run_command(false, *prepared).one_line();
  });
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.out, c.out);
}

// The shell's own argument and environment blocks, as execve left them.
const std::string kShowVectors = "/bin/cat /proc/$$/cmdline /proc/$$/environ";

// Procfs ends each argument and each environment entry with a NUL, and the s suffix keeps those
// bytes in the expected text. The comparison is exact, so a variable added to the environment or a
// changed order would fail it. In "vectors" the NUL that closes the command is the one written
// before B=2; with an empty environment it is appended alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCommand,
    ::testing::Values(RunCase{"vectors",
                              {"B=2", "A=1 x", "A=again"},
                              kShowVectors,
                              0,
                              "sh\0-c\0"s + kShowVectors + "\0B=2\0A=1 x\0A=again\0"s},
                      RunCase{"empty_env", {}, kShowVectors, 0, "sh\0-c\0"s + kShowVectors + '\0'},
                      RunCase{"exit_status", {}, "exit 3", 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Three outcomes can be told apart: running the command would print "ran" and exit 9, returning
// would print the "returned: " prefix, and a probe leaves no output and status 0.
TEST(RunCommand, ProbeExitsZeroWithoutRunningAnything) {
  const auto outcome = in_child([] {
    auto prepared = prepare_command({}, "echo ran; exit 9");
    if (!prepared) return prepared.error().one_line();
    return "returned: " + run_command(true, *prepared).one_line();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
}

TEST(RunCommand, MissingShellFailsWithTheExecError) {
  // The order matters: first a new mount namespace, then private propagation for the whole tree so
  // that the tmpfs does not spread back to the host, then the tmpfs that hides the shell.
  const auto outcome = in_child([] {
    // An empty tmpfs over /bin, in a mount namespace of this child alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/bin", "tmpfs", 0, nullptr) != 0) {
      return std::string("mount namespace setup failed");
    }
    auto prepared = prepare_command({"A=1"}, "exit 0");
    if (!prepared) return prepared.error().one_line();
    return run_command(false, *prepared).one_line();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "execve failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vsb
