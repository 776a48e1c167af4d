/*
 * Checks two attribute handles that are opened first and written later: the OOM score of the
 * process and the limit on user namespaces. The opening tests use FakeAttributes to see order,
 * access and cleanup. The writing tests pass a pipe, which shows the exact bytes and the close, or
 * /dev/full, which makes the write fail. The same calls then run on the real /proc in a child,
 * since they change the process or its user namespace.
 */
#include "oci/confinement/namespace_limits.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace vsb {
namespace {

using testing::contents_once_closed;
using testing::FakeAttributes;
using testing::in_child;
using testing::make_pipe;
using testing::outcome_text;

constexpr const char* kOom = "self/oom_score_adj";
constexpr const char* kLimit = "sys/user/max_user_namespaces";
using Calls = std::vector<std::pair<std::string, Access>>;

// The adjacent literals join into one line, so the spaces at the breaks are part of the expected
// message.
const std::string kNoLimit =
    "this kernel has no per-namespace user namespace limit (user.max_user_namespaces); the build could not "
    "be "
    "kept from creating a nested user namespace";

TEST(NamespaceHandles, OpensOomFirstThenTheLimitForWriting) {
  FakeAttributes attrs;
  auto oom = make_pipe();
  auto limit = make_pipe();
  attrs.add(kOom, std::move(oom.write));
  attrs.add(kLimit, std::move(limit.write));
  auto handles = open_namespace_handles(attrs.opener(), true);
  ASSERT_TRUE(handles) << handles.error().one_line();
  EXPECT_TRUE(handles->oom.valid());
  EXPECT_TRUE(handles->namespace_limit.valid());
  EXPECT_EQ(attrs.calls(), (Calls{{kOom, Access::write}, {kLimit, Access::write}}));
}

TEST(NamespaceHandles, WithoutOomVictimTheOomAttributeIsNeverOpened) {
  FakeAttributes attrs;
  auto limit = make_pipe();
  // The OOM attribute is not registered at all; asking for it would make the call fail, as the
  // oom_absent case below shows.
  attrs.add(kLimit, std::move(limit.write));
  auto handles = open_namespace_handles(attrs.opener(), false);
  ASSERT_TRUE(handles) << handles.error().one_line();
  EXPECT_FALSE(handles->oom.valid());
  EXPECT_EQ(attrs.calls(), (Calls{{kLimit, Access::write}}));
}

struct HandleFailure {
  const char* name;
  bool oom_victim;
  // Whether the fake tree offers the OOM attribute, apart from whether the caller wants it:
  // oom_absent asks for one that is not there.
  bool oom_present;
  std::optional<Error> limit_error;  // nullopt: the limit attribute is absent
  std::string expected;
};

class NamespaceHandleFailure : public ::testing::TestWithParam<HandleFailure> {};

TEST_P(NamespaceHandleFailure, FailsAndClosesTheOomHandle) {
  const HandleFailure& c = GetParam();
  FakeAttributes attrs;
  auto oom = make_pipe();
  // When the attribute is not registered, the write end stays in this test and the pipe never
  // reaches end of file, which is why the close check below has the same condition.
  if (c.oom_present) attrs.add(kOom, std::move(oom.write));
  // Absence and an open error are kept apart: an absent limit gives the message about the kernel,
  // while an error comes through with its own text.
  if (c.limit_error) attrs.add_error(kLimit, *c.limit_error);
  auto handles = open_namespace_handles(attrs.opener(), c.oom_victim);
  ASSERT_FALSE(handles);
  EXPECT_EQ(handles.error().one_line(), c.expected);
  // The OOM handle, if it was handed out, is closed unwritten.
  if (c.oom_present) {
    // The failed result is still alive, so end of file here shows that the handle was released
    // within the call.
    EXPECT_EQ(contents_once_closed(oom.read.get()), "");
  }
}

// In oom_absent the limit is missing as well, yet the error names oom_score_adj, because the OOM
// attribute is opened first. In limit_absent the same tree without an OOM victim gets past that
// step and fails on the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceHandleFailure,
    ::testing::Values(
        HandleFailure{"oom_absent", true, false, std::nullopt, "/proc/self/oom_score_adj is not available"},
        HandleFailure{"limit_absent", false, false, std::nullopt, kNoLimit},
        HandleFailure{"limit_absent_after_oom", true, true, std::nullopt, kNoLimit},
        HandleFailure{"limit_open_error", true, true,
                      Error::os(EACCES).context("failed to open /proc/sys/user/max_user_namespaces"),
                      "failed to open /proc/sys/user/max_user_namespaces: Permission denied (os error 13)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NamespaceHandles, OomOpenErrorStopsBeforeTheLimit) {
  FakeAttributes attrs;
  attrs.add_error(kOom, Error::msg("self/oom_score_adj is not on a procfs filesystem"));
  auto handles = open_namespace_handles(attrs.opener(), true);
  ASSERT_FALSE(handles);
  EXPECT_EQ(handles.error().one_line(), "self/oom_score_adj is not on a procfs filesystem");
  // One call only: the error returns at once, and its text gains no context on the way.
  EXPECT_EQ(attrs.calls(), (Calls{{kOom, Access::write}}));
}

TEST(ForbidNestedUserNamespaces, WritesZeroAndCloses) {
  auto limit = make_pipe();
  EXPECT_EQ(outcome_text(forbid_nested_user_namespaces(std::move(limit.write))), "ok");
  // Text comes back only after the write end is closed, so this checks the value and the release
  // of the handle together. No newline is written.
  EXPECT_EQ(contents_once_closed(limit.read.get()), "0");
}

TEST(ForbidNestedUserNamespaces, WrapsAFailedWrite) {
  // /dev/full opens like an ordinary device and fails writes with ENOSPC, so the error path can be
  // reached without privileges.
  OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Two layers of context are expected: the inner one names the attribute that could not be
  // written, the outer one says what that means for the build.
  EXPECT_EQ(
      outcome_text(forbid_nested_user_namespaces(std::move(full))),
      "failed to forbid nested user namespaces for the build: failed to write user.max_user_namespaces: No "
      "space left on device (os error 28)");
}

TEST(OomPreference, WritesThousandAndCloses) {
  auto oom = make_pipe();
  EXPECT_EQ(outcome_text(apply_oom_preference(std::move(oom.write))), "ok");
  // 1000 is the highest score adjustment the kernel accepts and makes the process a preferred
  // victim when memory runs out.
  EXPECT_EQ(contents_once_closed(oom.read.get()), "1000");
}

TEST(OomPreference, FailedWriteHasNoFurtherContext) {
  OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(outcome_text(apply_oom_preference(std::move(full))),
            "failed to write oom_score_adj: No space left on device (os error 28)");
}

TEST(NamespaceHandles, RealProcfsInAUserNamespace) {
  // Writing the limit needs CAP_SYS_RESOURCE over the user namespace it
  // belongs to, which a fresh namespace of the child's own gives it.
  const auto outcome = in_child([] {
    if (auto entered = testing::enter_user_namespace(); !entered.empty()) return entered;
    auto proc = open_verified_proc();
    if (!proc) return proc.error().one_line();
    auto handles = open_namespace_handles(procfs_attribute_opener(proc->get()), false);
    if (!handles) return handles.error().one_line();
    // An OOM handle that was not asked for would put "oom " in front and break the comparison with
    // "ok".
    return std::string(handles->oom.valid() ? "oom " : "") +
           outcome_text(forbid_nested_user_namespaces(std::move(handles->namespace_limit)));
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "ok");
}

// Raising one's own score needs no capability, so no user namespace is entered here. The child
// keeps the raised score away from the test process.
TEST(OomPreference, RealAttributeReadsBackThousand) {
  const auto outcome = in_child([] {
    auto proc = open_verified_proc();
    if (!proc) return proc.error().one_line();
    auto oom = open_procfs_attribute(proc->get(), "self/oom_score_adj", Access::write);
    // The outer result carries an open error and the inner optional is empty for an absent
    // attribute. Both have to be checked before the double dereference below.
    if (!oom || !oom->has_value()) return std::string("cannot open self/oom_score_adj");
    if (auto applied = apply_oom_preference(std::move(**oom)); !applied) return applied.error().one_line();
    std::ifstream in("/proc/self/oom_score_adj");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  });
  EXPECT_EQ(outcome.status, 0);
  // The kernel adds the newline on reading; the value was written without one.
  EXPECT_EQ(outcome.out, "1000\n");
}

}  // namespace
}  // namespace vsb
