/*
 * Checks how the helper gives up its setup privileges for good. drop_setup_authority writes the
 * namespace limit and the OOM score, drops capabilities from the bounding set, arms the AppArmor
 * transition and finally closes the descriptors from 3 up; a failed step ends the run there. A
 * RecordingDrop replaces the capability call, and pipes replace the plan's handles, so order and
 * contents can be seen without privileges. Because of the closing sweep these runs take place in a
 * child. The last test makes the real drop in a fresh user namespace.
 */
#include "oci/confinement/setup_authority.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "support/errno_text.hpp"
#include "test_support.hpp"

namespace vsb {
namespace {

using testing::contents_once_closed;
using testing::in_child;
using testing::make_pipe;
using testing::outcome_text;

// Gives "12,16" for two numbers and an empty string for none, which is why "caps  |" with two
// spaces appears in the expected texts below.
std::string join(const std::vector<unsigned>& numbers) {
  std::string out;
  for (unsigned n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

// Whatever the pipe holds right now, without waiting for its writers.
std::string available(int read_fd) {
  // The loop ends when read returns 0 or -1, so a pipe with live writers needs a non-blocking read
  // end. The bytes are consumed: a later look at the same pipe shows only what was written after
  // this call.
  std::string out;
  std::array<char, 256> buffer;
  ssize_t n;
  while ((n = ::read(read_fd, buffer.data(), buffer.size())) > 0) out.append(buffer.data(), n);
  return out;
}

// Only EBADF counts as closed. errno is consulted only after fcntl has failed, so an old value
// cannot mislead.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

// A handle that opens normally but refuses its value with ENOSPC, for use in place of one of the
// plan's handles.
OwnedFd dev_full() { return OwnedFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)); }

// A capability drop that records its calls and fails at one number.
struct RecordingDrop {
  std::vector<unsigned> calls{};
  std::optional<unsigned> fail_at{};
  // Runs before the first drop is recorded, which gives a test a look at the state between the
  // attribute writes and the capability drops.
  std::function<void()> on_first{};

  CapabilityDrop fn() {
    // The lambda keeps a pointer to this object, which therefore has to stay in place for as long
    // as the returned function is used.
    return [this](unsigned capability) -> std::expected<void, int> {
      if (calls.empty() && on_first) on_first();
      // Recorded before the failure check, so the number that fails is in the list too: fail_at 19
      // leaves 12,16,17,19.
      calls.push_back(capability);
      // An unset fail_at compares unequal to every number, so then no drop fails.
      if (capability == fail_at) return std::unexpected(EPERM);
      return {};
    };
  }
};

struct BoundingCase {
  const char* name;
  std::optional<unsigned> fail_at{};
  std::vector<unsigned> calls{};
  std::string expected;
};

class BoundingSetDrop : public ::testing::TestWithParam<BoundingCase> {};

TEST_P(BoundingSetDrop, DropsInListOrderAndStopsAtTheFirstFailure) {
  const BoundingCase& c = GetParam();
  RecordingDrop drop{.fail_at = c.fail_at};
  EXPECT_EQ(outcome_text(drop_bounding_set(drop.fn())), c.expected);
  EXPECT_EQ(drop.calls, c.calls);
}

// Failures at the first, a middle and the last number show that an error ends the run at once:
// after 19 fails, 21, 22, 24 and 25 are not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundingSetDrop,
    ::testing::Values(
        BoundingCase{"all", std::nullopt, {12, 16, 17, 19, 21, 22, 24, 25}, "ok"},
        BoundingCase{
            "first",
            12,
            {12},
            "failed to drop capability 12 from the bounding set: Operation not permitted (os error 1)"},
        BoundingCase{
            "ptrace",
            19,
            {12, 16, 17, 19},
            "failed to drop capability 19 from the bounding set: Operation not permitted (os error 1)"},
        BoundingCase{
            "last",
            25,
            {12, 16, 17, 19, 21, 22, 24, 25},
            "failed to drop capability 25 from the bounding set: Operation not permitted (os error 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DropSetupAuthority, WritesLimitsThenDropsThenArmsThenSweeps) {
  // This pipe is made outside the child, so the parent can still read the armed text after the
  // child has closed its descriptors. The limit and OOM pipes are read within the child and can
  // live there.
  auto exec = make_pipe();
  const auto outcome = in_child([&] {
    auto limit = make_pipe();
    auto oom = make_pipe();
    OwnedFd stray(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::string seen;
    RecordingDrop drop;
    drop.on_first = [&] {
      // Taken at the first capability drop, this snapshot proves the order: the limit and the
      // score are already written, while the exec attribute is still empty.
      seen = "limit=" + available(limit.read.get()) + " oom=" + available(oom.read.get()) +
             " exec=" + available(exec.read.get());
    };
    ConfinementPlan plan{.apparmor_domain = "velmora-sandbox (enforce)",
                         .namespace_limit = std::move(limit.write),
                         .apparmor_exec = std::move(exec.write),
                         .oom = std::move(oom.write),
                         .apparmor_state = AppArmorState::helper_profile};
    // The sweep closes the read ends and the stray descriptor by number, although objects here
    // still own them. They are released afterwards so that no destructor closes the same numbers
    // again.
    const std::string result = outcome_text(drop_setup_authority(std::move(plan), drop.fn()));
    // The sweep from 3 leaves only the standard descriptors; what this
    // child still holds by number is gone.
    const bool stray_open = is_open(stray.release());
    (void)limit.read.release();
    (void)oom.read.release();
    (void)exec.read.release();
    return seen + " | " + join(drop.calls) + " | " + result + " | stray " + (stray_open ? "open" : "closed") +
           " | std " + (is_open(0) && is_open(1) && is_open(2) ? "open" : "closed");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "limit=0 oom=1000 exec= | 12,16,17,19,21,22,24,25 | ok | stray closed | std open");
  // The move into the plan happened in the child's memory only. The parent still holds its own
  // copy of the write end, and the pipe cannot reach end of file until that is closed.
  exec.write.reset();
  // A value in the exec attribute takes effect at the next exec, not at the moment it is written.
  EXPECT_EQ(contents_once_closed(exec.read.get()), "stack velmora-workload");
}

// One way for the drop to fail, and what each handle shows afterwards.
struct DropFailure {
  const char* name;
  bool limit_refused = false;
  bool oom_refused = false;
  bool exec_refused = false;
  // The handle is empty although the state still says helper_profile. The drop has to report this
  // contradiction and not go on without a transition.
  bool exec_missing = false;
  std::optional<unsigned> fail_at{};
  std::string expected;
};

class DropSetupAuthorityFailure : public ::testing::TestWithParam<DropFailure> {};

TEST_P(DropSetupAuthorityFailure, StopsAndClosesEveryHandle) {
  const DropFailure& c = GetParam();
  // Everything runs in a child, so that a drop which wrongly went on to the
  // sweep could not close this process's descriptors.
  const auto outcome = in_child([&] {
    auto limit = make_pipe();
    auto oom = make_pipe();
    auto exec = make_pipe();
    OwnedFd stray(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A handle that is refused or missing leaves the write end of its pipe in this test, so that
    // pipe shows as <open> in the expected text even though the plan's own handle is gone.
    ConfinementPlan plan{.apparmor_domain = "velmora-sandbox (enforce)",
                         .namespace_limit = c.limit_refused ? dev_full() : std::move(limit.write),
                         .apparmor_exec = c.exec_missing   ? OwnedFd()
                                          : c.exec_refused ? dev_full()
                                                           : std::move(exec.write),
                         .oom = c.oom_refused ? dev_full() : std::move(oom.write),
                         .apparmor_state = AppArmorState::helper_profile};
    RecordingDrop drop{.fail_at = c.fail_at};
    const std::string result = outcome_text(drop_setup_authority(std::move(plan), drop.fn()));
    // A pipe with a live write end becomes "<open>"; a closed one gives its contents, where empty
    // means closed unwritten.
    auto shown = [](int fd) { return contents_once_closed(fd).value_or("<open>"); };
    // The stray descriptor has to be open still, since the sweep comes last and no failing run may
    // reach it.
    return result + " | caps " + join(drop.calls) + " | limit=" + shown(limit.read.get()) +
           " oom=" + shown(oom.read.get()) + " exec=" + shown(exec.read.get()) + " | stray " +
           (is_open(stray.get()) ? "open" : "closed");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, c.expected);
}

// The complete list of drops. It appears where arming fails, which shows that arming comes after
// the last drop.
const std::string kAll = "12,16,17,19,21,22,24,25";

// Read in sequence, the cases trace the steps. A refused limit leaves the OOM pipe empty and no
// capability tried, a refused score comes after limit=0, a refused drop comes after oom=1000, and
// both arming failures come after the full list of drops.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropSetupAuthorityFailure,
    ::testing::Values(
        DropFailure{.name = "limit_write",
                    .limit_refused = true,
                    .expected = "failed to forbid nested user namespaces for the build: failed to write "
                                "user.max_user_namespaces: No space left on device (os error 28) | caps  | "
                                "limit=<open> oom= exec= | stray open"},
        DropFailure{
            .name = "oom_write",
            .oom_refused = true,
            .expected = "failed to write oom_score_adj: No space left on device (os error 28) | caps  | "
                        "limit=0 oom=<open> exec= | stray open"},
        DropFailure{
            .name = "bounding_set",
            .fail_at = 19,
            .expected = "failed to drop capability 19 from the bounding set: Operation not permitted (os "
                        "error 1) | caps 12,16,17,19 | limit=0 oom=1000 exec= | stray open"},
        DropFailure{
            .name = "arm_write",
            .exec_refused = true,
            .expected = "failed to stack the workload AppArmor profile; refusing to run the command "
                        "without it: failed to write the AppArmor exec attribute: No space left on device "
                        "(os error 28) | caps " +
                        kAll + " | limit=0 oom=1000 exec=<open> | stray open"},
        DropFailure{
            .name = "nothing_armed",
            .exec_missing = true,
            .expected = "the helper is confined by its AppArmor profile but no transition is armed | caps " +
                        kAll + " | limit=0 oom=1000 exec=<open> | stray open"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads the bounding set as a mask in which bit n stands for capability n. If the line is not
// found the result is 0, and "had all" in the test below then comes out as 0.
std::uint64_t bounding_set() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The label is seven characters long; stoull skips the whitespace after it and reads the rest
    // as hexadecimal.
    if (line.starts_with("CapBnd:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST(DropSetupAuthority, RealDropInAUserNamespace) {
  const auto outcome = in_child([] {
    // A new user namespace gives the child the capabilities this needs: CAP_SETPCAP to shrink the
    // bounding set and CAP_SYS_RESOURCE to write the limit.
    if (auto entered = testing::enter_user_namespace(); !entered.empty()) return entered;
    const std::uint64_t before = bounding_set();
    // Opened inside this user namespace, so the limit written is its own.
    auto proc = open_verified_proc();
    if (!proc) return proc.error().one_line();
    auto plan = prepare_confinement_plan(procfs_attribute_opener(proc->get()), true);
    // The plan holds its own attribute handles, so the /proc descriptor is not needed after this
    // point.
    proc->reset();
    if (!plan) return plan.error().one_line();
    // The expected text covers a plan with no transition to arm; another state ends the child with
    // its own message.
    if (plan->apparmor_state != AppArmorState::no_apparmor) return std::string("host has AppArmor");
    // A plain number and not an OwnedFd, because the sweep closes it and nothing should close it a
    // second time.
    const int stray = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // With no drop function passed, the default one is used, and the capabilities really leave
    // this child's bounding set.
    const std::string result = outcome_text(drop_setup_authority(std::move(*plan)));
    // Before anything else opens a descriptor that could take its number.
    const bool stray_open = is_open(stray);
    const std::uint64_t after = bounding_set();
    std::uint64_t mask = 0;
    // Capability 12 becomes bit 12, or 0x1000, in the same layout as the mask read from the status
    // file. The numbers come from the list the code itself uses, so the check follows changes to
    // it.
    for (unsigned cap : kBoundingSetDrops) mask |= std::uint64_t{1} << cap;
    std::ostringstream out;
    // The bits that went away must equal the mask, and no new bit may appear. "had all" is
    // reported as well, because a bit that was missing from the start could not be seen to go.
    out << result << " | stray " << (stray_open ? "open" : "closed") << " | had all "
        << ((before & mask) == mask) << " | removed exactly "
        << ((before & ~after) == mask && (after & ~before) == 0);
    // This tests the effect and not just the write: with the limit at 0, the kernel answers a new
    // user namespace with ENOSPC.
    const int nested = ::unshare(CLONE_NEWUSER);
    out << " | nested " << (nested == 0 ? std::string("created") : errno_name_text(errno));
    std::ifstream oom("/proc/self/oom_score_adj");
    std::string adj;
    // Extraction stops at whitespace, so the newline from the kernel does not get into the text.
    oom >> adj;
    out << " | oom " << adj;
    return out.str();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "ok | stray closed | had all 1 | removed exactly 1 | nested ENOSPC: No space left on device | "
            "oom 1000");
}

}  // namespace
}  // namespace vsb
