/*
 * Checks how a confinement plan is put together from kernel attributes: which ones are opened, in
 * what order and direction, and what becomes of the handles when a step fails or the plan is
 * dropped. A Tree serves a memfd for the domain that is read and pipe write ends for the
 * attributes that are written, and the test looks at the read ends. An open handle shows there as
 * nullopt, one closed unwritten as empty text. The last test builds a plan from the real /proc.
 */
#include "oci/confinement/confinement_plan.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vsb {
namespace {

using testing::contents_once_closed;
using testing::FakeAttributes;
using testing::make_pipe;
using testing::memfd_with;

constexpr const char* kCurrent = "self/attr/apparmor/current";
constexpr const char* kExec = "self/attr/apparmor/exec";
constexpr const char* kOom = "self/oom_score_adj";
constexpr const char* kLimit = "sys/user/max_user_namespaces";
using Calls = std::vector<std::pair<std::string, Access>>;

// A plan's worth of attributes; the test keeps the read ends to see what is
// written to each handle and whether it was closed.
struct Tree {
  FakeAttributes attrs;
  testing::Pipe exec = make_pipe();
  testing::Pipe oom = make_pipe();
  testing::Pipe limit = make_pipe();

  // Without a domain the current attribute is absent, as on a system without AppArmor. The exec
  // and OOM attributes are registered in either case, so a plan that leaves them out does so by
  // choice and not because they are missing.
  explicit Tree(std::optional<std::string> domain, bool with_limit = true) {
    if (domain) attrs.add(kCurrent, memfd_with(*domain));
    // The write end is moved and not duplicated: a second copy kept here would hold the pipe open
    // and hide that the plan closed its handle.
    attrs.add(kExec, std::move(exec.write));
    attrs.add(kOom, std::move(oom.write));
    if (with_limit) attrs.add(kLimit, std::move(limit.write));
  }
};

TEST(ConfinementPlan, HelperProfileCarriesEveryHandleInOpeningOrder) {
  // The newline belongs to the served text only; the domain stored in the plan comes without it.
  Tree tree("velmora-sandbox (enforce)\n");
  auto plan = prepare_confinement_plan(tree.attrs.opener(), true);
  ASSERT_TRUE(plan) << plan.error().one_line();
  EXPECT_EQ(plan->apparmor_domain, "velmora-sandbox (enforce)");
  EXPECT_EQ(plan->apparmor_state, AppArmorState::helper_profile);
  EXPECT_TRUE(plan->apparmor_exec.valid());
  EXPECT_TRUE(plan->oom.valid());
  EXPECT_TRUE(plan->namespace_limit.valid());
  EXPECT_EQ(
      tree.attrs.calls(),
      (Calls{
          {kCurrent, Access::read}, {kExec, Access::write}, {kOom, Access::write}, {kLimit, Access::write}}));
}

TEST(ConfinementPlan, NoAppArmorAndNoOomVictimHoldsOnlyTheLimit) {
  Tree tree(std::nullopt);
  auto plan = prepare_confinement_plan(tree.attrs.opener(), false);
  ASSERT_TRUE(plan) << plan.error().one_line();
  EXPECT_FALSE(plan->apparmor_domain.has_value());
  EXPECT_EQ(plan->apparmor_state, AppArmorState::no_apparmor);
  // Both attributes exist in the tree, so -1 means that they were not asked for, which the call
  // list below confirms.
  EXPECT_EQ(plan->apparmor_exec.get(), -1);
  EXPECT_EQ(plan->oom.get(), -1);
  EXPECT_TRUE(plan->namespace_limit.valid());
  EXPECT_EQ(tree.attrs.calls(), (Calls{{kCurrent, Access::read}, {kLimit, Access::write}}));
}

TEST(ConfinementPlan, DroppingThePlanClosesItsHandlesUnwritten) {
  Tree tree("velmora-sandbox (enforce)");
  {
    auto plan = prepare_confinement_plan(tree.attrs.opener(), true);
    ASSERT_TRUE(plan) << plan.error().one_line();
    // Nullopt shows that the write end is still held while the plan lives. The same pipe reaches
    // end of file, with no bytes, once the scope ends.
    EXPECT_EQ(contents_once_closed(tree.limit.read.get()), std::nullopt);
  }
  EXPECT_EQ(contents_once_closed(tree.exec.read.get()), "");
  EXPECT_EQ(contents_once_closed(tree.oom.read.get()), "");
  EXPECT_EQ(contents_once_closed(tree.limit.read.get()), "");
}

TEST(ConfinementPlan, ForeignDomainStopsBeforeAnyHandleIsOpened) {
  Tree tree("site-profile (enforce)");
  auto plan = prepare_confinement_plan(tree.attrs.opener(), true);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().one_line().starts_with(
      "the sandbox helper runs in the AppArmor domain \"site-profile (enforce)\""));
  // The domain read is the only call, so a refusal leaves no write handle behind that would need
  // closing.
  EXPECT_EQ(tree.attrs.calls(), (Calls{{kCurrent, Access::read}}));
}

TEST(ConfinementPlan, MissingLimitClosesTheExecAndOomHandles) {
  // The stacked form of the domain is accepted: the run gets as far as opening the exec and OOM
  // handles before the absent limit, which is asked for last, makes it fail.
  Tree tree("velmora-sandbox//&velmora-workload (enforce)", false);
  auto plan = prepare_confinement_plan(tree.attrs.opener(), true);
  ASSERT_FALSE(plan);
  EXPECT_EQ(
      plan.error().one_line(),
      "this kernel has no per-namespace user namespace limit (user.max_user_namespaces); the build could "
      "not be kept from creating a nested user namespace");
  // The failed result is still in scope here, so the handles were closed inside
  // prepare_confinement_plan and not by a later destructor.
  EXPECT_EQ(contents_once_closed(tree.exec.read.get()), "");
  EXPECT_EQ(contents_once_closed(tree.oom.read.get()), "");
}

TEST(ConfinementPlan, RealProcfsGivesAPlan) {
  // The limit handle opens for writing only with CAP_SYS_RESOURCE over its
  // user namespace: inside a fresh one, as in the sandbox.
  const auto outcome = testing::in_child([] {
    // An empty string means that the namespace was entered; other text becomes the child's output
    // and so appears in the failed comparison.
    if (auto entered = testing::enter_user_namespace(); !entered.empty()) return entered;
    auto proc = open_verified_proc();
    if (!proc) return proc.error().one_line();
    auto plan = prepare_confinement_plan(procfs_attribute_opener(proc->get()), true);
    if (!plan) return plan.error().one_line();
    // The AppArmor state is left out of the text because it depends on the host.
    return std::string(plan->namespace_limit.valid() ? "limit" : "") + (plan->oom.valid() ? " oom" : "");
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "limit oom");
}

}  // namespace
}  // namespace vsb
