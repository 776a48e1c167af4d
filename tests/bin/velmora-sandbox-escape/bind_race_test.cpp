// The bind-source swap race, through the real helper. A cache source names a
// directory through a path component that a concurrent process swaps, in a
// tight loop, between a directory and a symbolic link (to the host's /, or
// straight to a host directory). The source is spelled with a trailing
// "vsb-race-sub/..", so that it canonicalises to the directory it names while
// the component is a directory and fails to canonicalise while it is the
// link: a legitimate canonicalisation never names a host directory, and only
// a bind that walks the canonical text again after the swap could. Every run
// must either bind the very directory the source named or refuse cleanly;
// none may show the host's directory (the canary, with its secret) at the
// cache target.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

constexpr int kRuns = 300;

// A child process that exchanges two names as fast as it can, until it is
// killed when this object goes away (or when the test process dies).
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) ::_exit(1);
      }
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  ~Swapper() {
    if (pid_ <= 0) return;
    (void)::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  // Whether it is still swapping (it exits at the first failed exchange).
  [[nodiscard]] bool swapping() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The swapped component ".../swap" is either a real directory or the link
// to `link_target`. The source names the directory `below` inside it, as
// ".../swap/<below>/vsb-race-sub/..". While the component is the link, the
// canonical text of the directory form names <link_target>/<below>: the
// host canary directory, which has no vsb-race-sub, so a legitimate
// canonicalisation of the link form fails. A bind of "/" itself would not
// show the race: the kernel refuses a non-recursive bind of the host's root,
// whose child mounts are locked in the sandbox's user namespace.
struct RaceCase {
  std::string name;
  bool link_to_root;  // else the link points at the canary directory itself
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class BindRaceTest : public testing::TestWithParam<RaceCase> {};

TEST_P(BindRaceTest, SwappedSourceComponentNeverBindsAHostDirectory) {
  const SandboxWorld world;
  const std::string& canary = world.canaries().dir();
  const std::string link_target = GetParam().link_to_root ? "/" : canary;
  const std::string below = GetParam().link_to_root ? canary.substr(1) : "";

  const Layer race(world.root() + "/race");
  const std::string named = below.empty() ? "swap" : "swap/" + below;
  race.dir("swap");
  race.dir(named + "/vsb-race-sub").file(named + "/race-marker", "the directory the source named\n");
  race.symlink("swap-link", link_target);
  const ino_t named_inode = inode_of(race.path(named));
  const std::string source = race.path(named + "/vsb-race-sub/..");
  const Layer workspace(world.root() + "/workspace");
  const std::string canaries_before = world.canaries().snapshot();

  RunRequest request;
  request.layers = {world.busybox()};
  request.workspace = workspace.root();
  request.caches = {{"/cache", source}};
  request.command =
      "stat -c %i /cache; [ -e /cache/race-marker ] && echo marker; cat /cache/secret 2>/dev/null; exit 0";

  const std::string refused_prefix =
      "sandbox-child: (inner): failed to mount cache volumes\n\nCaused by:\n"
      "    0: failed to bind-mount cache /cache\n"
      "    1: failed to canonicalize mount source: " +
      source + "\n    2: ";
  const std::string bound_out = std::to_string(named_inode) + "\nmarker\n";
  int bound = 0;
  std::map<std::string, int> refused;  // by cause
  {
    const Swapper swapper(race.path("swap"), race.path("swap-link"));
    ASSERT_TRUE(swapper.started());
    for (int i = 0; i < kRuns; ++i) {
      const RunResult run = world.run(request);
      ASSERT_EQ(run.harness_error, "") << "run " << i << "\n" << run;
      ASSERT_TRUE(run.status.has_value());
      ASSERT_EQ(run.out.find(HostCanaries::kSecret), std::string::npos)
          << "run " << i << " bound the host's directory\n"
          << run;
      if (*run.status == 0) {
        EXPECT_EQ(run.out, bound_out) << "run " << i << " bound something else\n" << run;
        EXPECT_EQ(run.err, "") << run;
        ++bound;
        continue;
      }
      EXPECT_EQ(*run.status, 1) << run;
      EXPECT_EQ(run.out, "") << run;
      ASSERT_TRUE(run.err.starts_with(refused_prefix)) << "run " << i << "\n" << run;
      const std::string cause = run.err.substr(refused_prefix.size());
      EXPECT_TRUE(cause == "Too many levels of symbolic links (os error 40)\n" ||
                  cause == "No such file or directory (os error 2)\n")
          << "run " << i << "\n"
          << run;
      ++refused[cause];
    }
    EXPECT_TRUE(swapper.swapping()) << "the swapper stopped early";
  }

  std::ostringstream counts;
  counts << "bound " << bound << ", refused";
  for (const auto& [cause, count] : refused) {
    counts << " " << count << " (" << cause.substr(0, cause.size() - 1) << ")";
  }
  RecordProperty("outcomes", counts.str());
  std::cout << "[   RACE   ] " << GetParam().name << ", " << kRuns << " runs: " << counts.str() << "\n";
  EXPECT_EQ(world.canaries().snapshot(), canaries_before);
}

INSTANTIATE_TEST_SUITE_P(CacheSource, BindRaceTest,
                         testing::Values(RaceCase{"link_to_root", true},
                                         RaceCase{"link_to_host_directory", false}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vsb::escape
