/*
 * Checks how the sandbox helper's AppArmor domain text is parsed, classified and acted on. The
 * text cases cover trimming, label extraction and splitting; the decision table then feeds whole
 * attribute contents to check_apparmor_domain through a fake opener and compares state, error text
 * and the exact attributes opened. An accepted helper domain yields an open exec handle, and
 * arm_workload_profile later takes such a handle to request stacking. Pipes, memfds, an epoll
 * descriptor and /dev/full stand in for kernel attributes, so outcomes do not depend on the host,
 * except in the one procfs test, which skips itself where AppArmor attributes exist.
 */
#include "oci/confinement/apparmor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "test_support.hpp"

namespace vsb {
namespace {

using testing::contents_once_closed;
using testing::FakeAttributes;
using testing::in_child;
using testing::make_pipe;
using testing::memfd_with;
using testing::outcome_text;

// Both paths are relative to the proc root and serve as the keys under which the fake opener
// stores and records attributes.
constexpr const char* kCurrent = "self/attr/apparmor/current";
constexpr const char* kExec = "self/attr/apparmor/exec";

// Follows the quoted domain when neither an accepted state nor the host restriction matches, so it
// also covers an empty domain.
const std::string kForeignEnding =
    ": a policy that is not the sandbox helper's own applies to it and may allow setup operations the build "
    "would inherit; refusing to run a build in it";
// Chosen for labels beginning with unprivileged_userns, where the cause is a host setting rather
// than a foreign profile.
const std::string kHostEnding =
    ": this is the host's restriction on unprivileged user namespaces. No policy for the sandbox helper is "
    "loaded on this host, so the sandbox cannot be set up here; refusing to run a build in it";

// The caller passes the domain already quoted and escaped, so each table row spells out the exact
// escaping it expects.
std::string refusal(const std::string& quoted, const std::string& ending) {
  return "the sandbox helper runs in the AppArmor domain " + quoted + ending;
}

// Explicit lengths keep the embedded NULs, which a plain C string conversion would cut off: 25
// visible characters plus newline and NUL make 27. Spaces and tabs must survive trimming.
TEST(DomainText, TrimsTrailingNewlinesAndNulsOnly) {
  EXPECT_EQ(trim_domain(std::string_view("velmora-sandbox (enforce)\n\0", 27)), "velmora-sandbox (enforce)");
  EXPECT_EQ(trim_domain(std::string_view("a\0\n\0\n", 5)), "a");
  EXPECT_EQ(trim_domain(" a \t"), " a \t");
  EXPECT_EQ(trim_domain(std::string_view("\n\0", 2)), "");
}

// The mode starts at a space followed by a parenthesis, which is why "a(b)" stays whole.
TEST(DomainText, LabelEndsAtTheFirstModeParenthesis) {
  EXPECT_EQ(domain_label("velmora-sandbox (enforce)"), "velmora-sandbox");
  EXPECT_EQ(domain_label("unconfined"), "unconfined");
  EXPECT_EQ(domain_label("a (b) (c)"), "a");
  EXPECT_EQ(domain_label("a(b)"), "a(b)");
}

// Splitting takes each "//" from the left: "a////b" holds two separators with an empty piece
// between them, while "a///b" leaves the third slash on "b". Ampersands are dropped only at the
// front of a piece, so "&&&b&" becomes "b&".
TEST(DomainText, PiecesSplitAtEverySeparatorWithoutLeadingAmpersands) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(label_pieces("velmora-sandbox//&velmora-workload"),
            (Pieces{"velmora-sandbox", "velmora-workload"}));
  EXPECT_EQ(label_pieces("a////b"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(label_pieces("&&a//&&&b&"), (Pieces{"a", "b&"}));
  EXPECT_EQ(label_pieces(""), (Pieces{""}));
  EXPECT_EQ(label_pieces("a/b"), (Pieces{"a/b"}));
  EXPECT_EQ(label_pieces("a///b"), (Pieces{"a", "/b"}));
}

// One row of the decision table: what the current attribute holds (or how it
// fails) and what the check makes of it.
struct DomainCase {
  // Becomes part of the generated test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  // A factory rather than a descriptor, so that the row stays copyable and each run opens its own.
  std::function<std::optional<OwnedFd>()> current;  // nullopt: the attribute is absent
  // On success, the trimmed domain with its mode still attached, plus the state; on failure, the
  // error compared by its one-line text.
  Result<std::pair<std::optional<std::string>, AppArmorState>> expected;
};

// Captures the content as a std::string by value, so embedded NULs survive and the factory can
// outlive the caller's argument.
std::function<std::optional<OwnedFd>()> holding(std::string content) {
  return [content] { return std::optional<OwnedFd>(memfd_with(content)); };
}

Result<std::pair<std::optional<std::string>, AppArmorState>> accepted(std::optional<std::string> domain,
                                                                      AppArmorState state) {
  return std::pair{std::move(domain), state};
}

class DomainDecision : public ::testing::TestWithParam<DomainCase> {};

TEST_P(DomainDecision, ClassifiesTheDomain) {
  const DomainCase& c = GetParam();
  FakeAttributes attrs;
  if (auto current = c.current()) attrs.add(kCurrent, std::move(*current));
  // The exec attribute is offered in every row, so a check that opened it needlessly would show up
  // in the recorded calls.
  auto exec = make_pipe();
  attrs.add(kExec, std::move(exec.write));

  auto check = check_apparmor_domain(attrs.opener());
  if (!c.expected) {
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().one_line(), c.expected.error().one_line());
    // Refused before the exec attribute was even looked at.
    EXPECT_EQ(attrs.calls().size(), 1u);
    return;
  }
  ASSERT_TRUE(check) << check.error().one_line();
  EXPECT_EQ(check->domain, c.expected->first);
  EXPECT_EQ(check->state, c.expected->second);
  const bool helper = c.expected->second == AppArmorState::helper_profile;
  // Only the helper profile needs a later transition, so only that state may carry an open handle.
  EXPECT_EQ(check->exec_handle.valid(), helper);
  using Calls = std::vector<std::pair<std::string, Access>>;
  // Order matters as well as content: the domain is read first, and exec is opened for writing
  // only after the helper profile is recognised.
  EXPECT_EQ(attrs.calls(), helper ? (Calls{{kCurrent, Access::read}, {kExec, Access::write}})
                                  : (Calls{{kCurrent, Access::read}}));
}

// The helper state needs a velmora-sandbox piece, and its companions may only be velmora-workload
// or unconfined, in either order. So "velmora-sandbox//child" is refused for its piece "child",
// four slashes for the empty middle piece, and the workload profile alone because the helper piece
// is absent. Read failures differ: EINVAL means no AppArmor, whereas EISDIR or invalid UTF-8 is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainDecision,
    ::testing::Values(
        DomainCase{"absent", [] { return std::optional<OwnedFd>(); },
                   accepted(std::nullopt, AppArmorState::no_apparmor)},
        // Reading an attribute of an AppArmor that is built in but disabled
        // fails with EINVAL; so does reading an epoll descriptor.
        DomainCase{"disabled", [] { return std::optional<OwnedFd>(OwnedFd(::epoll_create1(EPOLL_CLOEXEC))); },
                   accepted(std::nullopt, AppArmorState::no_apparmor)},
        DomainCase{"unconfined", holding("unconfined\n"), accepted("unconfined", AppArmorState::unconfined)},
        DomainCase{"unconfined_mixed", holding("unconfined (mixed)"),
                   accepted("unconfined (mixed)", AppArmorState::unconfined)},
        DomainCase{"helper", holding(std::string("velmora-sandbox (enforce)\n\0", 27)),
                   accepted("velmora-sandbox (enforce)", AppArmorState::helper_profile)},
        DomainCase{"helper_with_workload", holding("velmora-sandbox//&velmora-workload (enforce)"),
                   accepted("velmora-sandbox//&velmora-workload (enforce)", AppArmorState::helper_profile)},
        DomainCase{"helper_with_unconfined", holding("velmora-sandbox//&unconfined (mixed)"),
                   accepted("velmora-sandbox//&unconfined (mixed)", AppArmorState::helper_profile)},
        DomainCase{"unconfined_then_helper", holding("&unconfined//&velmora-sandbox"),
                   accepted("&unconfined//&velmora-sandbox", AppArmorState::helper_profile)},
        DomainCase{"workload_alone", holding("velmora-workload (enforce)"),
                   fail(refusal("\"velmora-workload (enforce)\"", kForeignEnding))},
        DomainCase{"helper_child", holding("velmora-sandbox//child (enforce)"),
                   fail(refusal("\"velmora-sandbox//child (enforce)\"", kForeignEnding))},
        DomainCase{"empty_piece", holding("velmora-sandbox////velmora-workload"),
                   fail(refusal("\"velmora-sandbox////velmora-workload\"", kForeignEnding))},
        DomainCase{"host_restriction", holding("unprivileged_userns (enforce)\n"),
                   fail(refusal("\"unprivileged_userns (enforce)\"", kHostEnding))},
        DomainCase{"host_restriction_prefix", holding("unprivileged_userns_x"),
                   fail(refusal("\"unprivileged_userns_x\"", kHostEnding))},
        DomainCase{"site_profile", holding("site-profile (enforce)"),
                   fail(refusal("\"site-profile (enforce)\"", kForeignEnding))},
        DomainCase{"empty", holding(std::string("\n\0", 2)), fail(refusal("\"\"", kForeignEnding))},
        DomainCase{"escaped", holding("evil\"\\\x1b (enforce)"),
                   fail(refusal("\"evil\\\"\\\\\\u{1b} (enforce)\"", kForeignEnding))},
        DomainCase{"directory",
                   [] { return std::optional<OwnedFd>(OwnedFd(::open("/", O_RDONLY | O_CLOEXEC))); },
                   fail(Error::os(EISDIR).context("failed to read the AppArmor domain"))},
        DomainCase{"invalid_utf8", holding("velmora-sandbox\xff (enforce)"),
                   fail(Error::msg("stream did not contain valid UTF-8")
                            .context("failed to read the AppArmor domain"))}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing exec attribute is an error here, unlike a missing current attribute, which simply
// means no AppArmor: continuing would leave the workload profile unstacked.
TEST(DomainCheck, HelperProfileWithoutExecAttributeIsRefused) {
  FakeAttributes attrs;
  attrs.add(kCurrent, memfd_with("velmora-sandbox (enforce)"));
  auto check = check_apparmor_domain(attrs.opener());
  ASSERT_FALSE(check);
  EXPECT_EQ(
      check.error().one_line(),
      "the helper runs under the velmora-sandbox AppArmor profile but cannot open its exec attribute to "
      "stack the workload profile (refusing to continue)");
}

// Equality on the whole error shows that no extra context is wrapped around what the opener
// reports.
TEST(DomainCheck, OpenerErrorsPassThroughUnchanged) {
  const Error opener_error = Error::os(EACCES).context("failed to open /proc/self/attr/apparmor/exec");
  for (const char* failing : {kCurrent, kExec}) {
    FakeAttributes attrs;
    // The check reaches exec only after reading a helper domain, so that case needs a valid
    // current attribute first.
    if (std::string_view(failing) == kExec) attrs.add(kCurrent, memfd_with("velmora-sandbox (enforce)"));
    attrs.add_error(failing, opener_error);
    auto check = check_apparmor_domain(attrs.opener());
    ASSERT_FALSE(check) << failing;
    EXPECT_EQ(check.error(), opener_error) << failing;
  }
}

TEST(DomainCheck, RealProcfsHasNoAppArmorHere) {
  // The result depends on the running kernel, so the assertions hold only where this directory is
  // absent.
  if (::access("/proc/self/attr/apparmor", F_OK) == 0)
    GTEST_SKIP() << "this kernel offers AppArmor attributes";
  auto proc = open_verified_proc();
  ASSERT_TRUE(proc) << proc.error().one_line();
  auto check = check_apparmor_domain(procfs_attribute_opener(proc->get()));
  ASSERT_TRUE(check) << check.error().one_line();
  EXPECT_EQ(check->state, AppArmorState::no_apparmor);
  EXPECT_FALSE(check->domain.has_value());
  EXPECT_FALSE(check->exec_handle.valid());
}

const std::string kArmContext =
    "failed to stack the workload AppArmor profile; refusing to run the command without it";

// The write end is moved in, and a pipe reader sees end of file only when no write end remains
// open, so the read side shows both the exact request and the close.
TEST(ArmWorkload, WritesTheStackRequestOnceAndCloses) {
  auto exec = make_pipe();
  EXPECT_EQ(outcome_text(arm_workload_profile(std::move(exec.write), AppArmorState::helper_profile)), "ok");
  EXPECT_EQ(contents_once_closed(exec.read.get()), "stack velmora-workload");
}

// An invalid handle is normal in the two states that never open exec, but under the helper profile
// it would mean running the command without the stacked profile.
TEST(ArmWorkload, WithoutHandleOnlyTheHelperProfileIsAnError) {
  EXPECT_EQ(outcome_text(arm_workload_profile(OwnedFd(), AppArmorState::helper_profile)),
            "the helper is confined by its AppArmor profile but no transition is armed");
  EXPECT_EQ(outcome_text(arm_workload_profile(OwnedFd(), AppArmorState::unconfined)), "ok");
  EXPECT_EQ(outcome_text(arm_workload_profile(OwnedFd(), AppArmorState::no_apparmor)), "ok");
}

TEST(ArmWorkload, RefusedWriteIsWrapped) {
  // Opening this device succeeds but each write fails with ENOSPC, which gives a real write error
  // without AppArmor.
  OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  EXPECT_EQ(
      outcome_text(arm_workload_profile(std::move(full), AppArmorState::helper_profile)),
      kArmContext + ": failed to write the AppArmor exec attribute: No space left on device (os error 28)");
}

TEST(ArmWorkload, ShortWriteIsWrapped) {
  // The file size limit applies to the whole process and lowering the hard limit may be
  // irreversible, so it is set in a child.
  const auto outcome = in_child([] {
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    // Starting 10 bytes below the 4096-byte limit, the 22-byte request "stack velmora-workload"
    // fits only in part. The kernel then returns 10 instead of an error; starting at the limit
    // itself would raise SIGXFSZ.
    OwnedFd file = memfd_with("");
    ::lseek(file.get(), 4096 - 10, SEEK_SET);
    return outcome_text(arm_workload_profile(std::move(file), AppArmorState::helper_profile));
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kArmContext + ": short write to the AppArmor exec attribute");
}

}  // namespace
}  // namespace vsb
