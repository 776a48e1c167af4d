// The helper started in every wrong way a daemon could start it: each ends in
// one report line and its status, never a crash or a hang.

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "sandbox_test_support.hpp"
#include "support/sys.hpp"

namespace vsb {
namespace {

using daemon::LaunchOptions;
using daemon::SlotFault;
using daemon::StdStream;
using testing_support::helper_options;
using testing_support::start_helper;

// Gives 16 lower-case hex digits, zero-padded on the left: a digest of 0xab becomes
// "00000000000000ab". The buffer holds those 16 plus the terminating NUL. The cast is there
// because std::uint64_t need not be unsigned long long, which is what %llx expects.
std::string digest_text(std::uint64_t digest) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
  return text;
}

// The inner cast matters: std::toupper is undefined for a negative char other than EOF. Digits
// have no upper case, so only the letters of a digest change.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Taken from kHelperIdentity rather than written out, so the expected texts follow the identity
// the tests are compiled with. kProtocol is built from this string and must stay below it, since
// globals in one source file are initialised from top to bottom.
const std::string kOwnDigest = digest_text(kHelperIdentity.digest);
const std::string kProtocol = "--protocol=1:" + kOwnDigest;

std::string helper_line(const std::string& text) { return "velmora-sandbox: " + text + "\n"; }

// The helper's side is fixed at abi 1 and its own digest; only the daemon's side varies. The
// caller passes that side as the helper prints it, with the digest in lower case even if the
// argument had it in upper case.
std::string mismatch(const std::string& daemon_identity) {
  return helper_line("this helper speaks protocol 1:" + kOwnDigest + " but the daemon requires " +
                     daemon_identity +
                     ": the daemon and the helper come from different installations (an upgrade in "
                     "progress?); install the matching pair and restart the velmora service");
}

// One way of starting the helper and the exact end it must come to. The name becomes part of the
// gtest name, so it may hold only letters, digits and underscores and must be unique within its
// suite.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Index 0 is the config descriptor 3, index 1 the sync descriptor 4 and index 2 the ready
  // descriptor 5.
  std::array<SlotFault, 3> slots{};
  std::string report;
  // An identity that is well formed but different ends in 78; the other refusals here end in 1.
  int status;
};

class RefusedInvocation : public testing::TestWithParam<Refusal> {};

// Replaces the arguments, environment and slots of the default options with those of the case,
// then lets the helper run to its end without sending it a byte. A helper that wrongly accepted
// the case would wait for its config, so the session's timeout turns that into a failure at wait()
// instead of a hang.
TEST_P(RefusedInvocation, EndsInOneReportLine) {
  LaunchOptions options = helper_options();
  options.args = GetParam().args;
  options.env = GetParam().env;
  options.slots = GetParam().slots;
  auto session = start_helper(options);
  ASSERT_TRUE(session);
  auto ended = session->wait();
  ASSERT_TRUE(ended) << ended.error().one_line();
  EXPECT_EQ(session->errors(), GetParam().report);
  EXPECT_EQ(ended->status(), GetParam().status);
  // The report belongs on standard error alone; a copy on standard output would fail here.
  EXPECT_EQ(session->output(), "");
  // Nothing was announced: the helper stopped before its namespaces.
  EXPECT_EQ(session->read_ready_bytes(16).value_or("?"), "");
}

// Twelve characters more than the 48 that the helper quotes. The expected cut is four whole runs
// of ten and then "abcdefgh".
std::string sixty_characters() {
  std::string s;
  for (int i = 0; i < 6; ++i) s += "abcdefghij";
  return s;
}

// Joins whole pieces, so a multi-byte character is never split. Fifty two-byte characters make 100
// bytes, of which the report must keep 48 characters, or 96 bytes; a cut at 48 bytes would leave
// only 24 characters.
std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

const std::vector<std::string> kTenVariables = {"A=1", "B=2", "C=3", "D=4", "E=5",
                                                "F=6", "G=7", "H=8", "I=9", "J=10"};

// Arguments are judged from left to right, and a missing --protocol is reported only if none of
// them was refused: "--protocol" without "=" is an unexpected argument, not a missing one. A
// repeated option is refused before its value is parsed, so the second "--protocol=garbage" reads
// as given twice rather than as badly formed. The byte 0xff is not valid UTF-8 and comes back as
// U+FFFD, the three bytes ef bf bd.
INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedInvocation,
    testing::Values(
        Refusal{"no_arguments",
                {},
                {},
                {},
                helper_line("missing --protocol argument: not started by velmora"),
                1},
        Refusal{"only_network_flag",
                {"--network-isolated"},
                {},
                {},
                helper_line("missing --protocol argument: not started by velmora"),
                1},
        Refusal{"uml_switch_with_value",
                {"--uml-supervise=1"},
                {},
                {},
                helper_line("unexpected argument --uml-supervise=1"),
                1},
        Refusal{"uml_switch_second",
                {kProtocol, "--uml-supervise"},
                {},
                {},
                helper_line("unexpected argument --uml-supervise"),
                1},
        Refusal{"option_and_value_apart",
                {"--protocol", "1:" + kOwnDigest},
                {},
                {},
                helper_line("unexpected argument --protocol"),
                1},
        Refusal{"empty_argument", {kProtocol, ""}, {}, {}, helper_line("unexpected argument "), 1},
        Refusal{"long_argument_cut_to_48_characters",
                {sixty_characters()},
                {},
                {},
                helper_line("unexpected argument " + sixty_characters().substr(0, 48)),
                1},
        Refusal{"cut_counts_characters_not_bytes",
                {repeat("\xc3\xa9", 50)},
                {},
                {},
                helper_line("unexpected argument " + repeat("\xc3\xa9", 48)),
                1},
        Refusal{
            "argument_not_utf8", {"\xff--x"}, {}, {}, helper_line("unexpected argument \xef\xbf\xbd--x"), 1},
        Refusal{"protocol_twice",
                {kProtocol, "--protocol=garbage"},
                {},
                {},
                helper_line("--protocol given twice"),
                1},
        Refusal{"network_flag_twice",
                {"--network-isolated", "--network-isolated", kProtocol},
                {},
                {},
                helper_line("--network-isolated given twice"),
                1},
        // The first bad argument wins, wherever the others are.
        Refusal{"first_failure_wins",
                {"--network-isolated", "--bogus", "--network-isolated"},
                {},
                {},
                helper_line("unexpected argument --bogus"),
                1}),
    [](const auto& info) { return std::string(info.param.name); });

// Malformed identities end in 1, well-formed but different ones in 78, so the two kinds must not
// be mixed up when a case is added. The text is split at its first colon: "0123456789abcd:f" is 16
// characters long and fails only because a colon is no hex digit. 4294967296 is 2^32, one more
// than an unsigned 32-bit abi can hold. Inverting the digest with ~ changes every bit, so that
// case can't match by accident, whatever the helper's digest is.
INSTANTIATE_TEST_SUITE_P(
    Identity, RefusedInvocation,
    testing::Values(
        Refusal{"no_colon",
                {"--protocol=1"},
                {},
                {},
                helper_line("bad --protocol argument: protocol identity must look like <abi>:<digest>"),
                1},
        Refusal{"three_digit_digest",
                {"--protocol=1:abc"},
                {},
                {},
                helper_line("bad --protocol argument: protocol digest must be 16 hex digits"),
                1},
        Refusal{"digest_with_g",
                {"--protocol=1:0123456789abcdeg"},
                {},
                {},
                helper_line("bad --protocol argument: protocol digest must be 16 hex digits"),
                1},
        Refusal{"digest_with_second_colon",
                {"--protocol=1:0123456789abcd:f"},
                {},
                {},
                helper_line("bad --protocol argument: protocol digest must be 16 hex digits"),
                1},
        Refusal{
            "empty_abi",
            {"--protocol=:" + kOwnDigest},
            {},
            {},
            helper_line("bad --protocol argument: protocol abi is not a number: cannot parse integer from "
                        "empty string"),
            1},
        Refusal{"lone_plus",
                {"--protocol=+:" + kOwnDigest},
                {},
                {},
                helper_line(
                    "bad --protocol argument: protocol abi is not a number: invalid digit found in string"),
                1},
        Refusal{"negative_abi",
                {"--protocol=-1:" + kOwnDigest},
                {},
                {},
                helper_line(
                    "bad --protocol argument: protocol abi is not a number: invalid digit found in string"),
                1},
        Refusal{
            "abi_too_large",
            {"--protocol=4294967296:" + kOwnDigest},
            {},
            {},
            helper_line("bad --protocol argument: protocol abi is not a number: number too large to fit in "
                        "target type"),
            1},
        Refusal{"abi_two", {"--protocol=2:" + kOwnDigest}, {}, {}, mismatch("2:" + kOwnDigest), 78},
        Refusal{"abi_two_upper_case_digest_written_lower",
                {"--protocol=2:" + upper(kOwnDigest)},
                {},
                {},
                mismatch("2:" + kOwnDigest),
                78},
        Refusal{"other_digest",
                {"--protocol=1:" + digest_text(~kHelperIdentity.digest)},
                {},
                {},
                mismatch("1:" + digest_text(~kHelperIdentity.digest)),
                78},
        // The identity is compared before any descriptor is looked at.
        Refusal{"mismatch_before_descriptors",
                {"--protocol=2:" + kOwnDigest},
                {},
                {SlotFault::closed, SlotFault::closed, SlotFault::closed},
                mismatch("2:" + kOwnDigest),
                78}),
    [](const auto& info) { return std::string(info.param.name); });

// A name runs up to the first "=" found after the first byte, so "Y==" counts as Y while "=skip"
// does not count at all, which makes two variables out of three entries. Names are listed in the
// order given, and each invalid byte becomes a U+FFFD of its own. The case with nothing but
// nameless entries must get past this check, which shows in its being refused for the missing
// --protocol instead.
INSTANTIATE_TEST_SUITE_P(
    Environment, RefusedInvocation,
    testing::Values(
        Refusal{"ten_variables_named_first_eight",
                {kProtocol},
                kTenVariables,
                {},
                helper_line(
                    "refusing to run with an inherited environment (10 variable(s), including A, B, C, D, "
                    "E, F, G, H); the daemon starts the helper with an empty one"),
                1},
        Refusal{
            "one_variable",
            {kProtocol},
            {"HOME=/root"},
            {},
            helper_line("refusing to run with an inherited environment (1 variable(s), including HOME); the "
                        "daemon starts the helper with an empty one"),
            1},
        // Only entries with "=" after their first byte count.
        Refusal{"entries_without_a_name_do_not_count",
                {},
                {"NOEQUALS", "=value", ""},
                {},
                helper_line("missing --protocol argument: not started by velmora"),
                1},
        Refusal{"name_made_valid_text",
                {kProtocol},
                {"\xff\xfeX=1", "=skip", "Y=="},
                {},
                helper_line("refusing to run with an inherited environment (2 variable(s), including "
                            "\xef\xbf\xbd\xef\xbf\xbdX, Y); the daemon starts the helper with an empty one"),
                1},
        // The environment is checked before the arguments.
        Refusal{"environment_before_arguments",
                {},
                {"A=1"},
                {},
                helper_line("refusing to run with an inherited environment (1 variable(s), including A); the "
                            "daemon starts the helper with an empty one"),
                1}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case passes a valid identity and an empty environment, since either check would otherwise
// end the helper before it looked at a descriptor. Being a pipe is not enough: the access mode
// must match exactly, so a descriptor open for both reading and writing is refused as the wrong
// direction too. In the last case descriptors 4 and 5 are both bad, and only 4 may be named.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, RefusedInvocation,
    testing::Values(
        Refusal{"config_closed",
                {kProtocol},
                {},
                {SlotFault::closed, SlotFault::none, SlotFault::none},
                helper_line("the config descriptor (3) is not open: Bad file descriptor (os error 9)"),
                1},
        Refusal{"config_regular_file",
                {kProtocol},
                {},
                {SlotFault::regular_file, SlotFault::none, SlotFault::none},
                helper_line("the config descriptor (3) is not a pipe"),
                1},
        Refusal{"config_wrong_end",
                {kProtocol},
                {},
                {SlotFault::wrong_direction, SlotFault::none, SlotFault::none},
                helper_line("the config descriptor (3) is open in the wrong direction"),
                1},
        Refusal{"sync_read_write",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::read_write, SlotFault::none},
                helper_line("the sync descriptor (4) is open in the wrong direction"),
                1},
        Refusal{"sync_closed",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::closed, SlotFault::none},
                helper_line("the sync descriptor (4) is not open: Bad file descriptor (os error 9)"),
                1},
        Refusal{"ready_regular_file",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::none, SlotFault::regular_file},
                helper_line("the ready descriptor (5) is not a pipe"),
                1},
        Refusal{"ready_wrong_end",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::none, SlotFault::wrong_direction},
                helper_line("the ready descriptor (5) is open in the wrong direction"),
                1},
        Refusal{"ready_read_write",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::none, SlotFault::read_write},
                helper_line("the ready descriptor (5) is open in the wrong direction"),
                1},
        // Checked in the order 3, 4, 5: the first refusal is the one reported.
        Refusal{"first_descriptor_wins",
                {kProtocol},
                {},
                {SlotFault::none, SlotFault::regular_file, SlotFault::closed},
                helper_line("the sync descriptor (4) is not a pipe"),
                1}),
    [](const auto& info) { return std::string(info.param.name); });

// An accepted invocation reaches the launch: the helper announces itself and
// then reads the config; an empty config is the decoder's to refuse.
void expect_accepted(const LaunchOptions& options, const std::string& expected_errors) {
  // ASSERT_TRUE returns from this function only, not from the test that called it. The callers
  // therefore have nothing after the call that relies on its success.
  auto session = start_helper(options);
  ASSERT_TRUE(session);
  // This is what tells acceptance from refusal: a refused helper also ends with status 1, but
  // without having written a ready signal.
  ASSERT_TRUE(session->expect_ready_signal());
  // Closing without a byte sent gives the helper end of file at once; while the pipe stayed open
  // it would go on waiting for the config.
  session->close_config();
  auto ended = session->wait();
  ASSERT_TRUE(ended) << ended.error().one_line();
  EXPECT_EQ(ended->status(), 1);
  EXPECT_EQ(session->errors(), expected_errors);
}

const std::string kEmptyConfigReport = testing_support::sandbox_report(
    "failed to parse the child config", "EOF while parsing a value at line 1 column 0");

// Only the arguments vary here; environment, slots and streams keep the defaults from
// helper_options().
struct Acceptance {
  const char* name;
  std::vector<std::string> args;
};

class AcceptedInvocation : public testing::TestWithParam<Acceptance> {};

// The same report is expected for each case, so a different spelling of the identity or the
// network flag must not add any output of its own.
TEST_P(AcceptedInvocation, ReachesTheLaunch) {
  LaunchOptions options = helper_options();
  options.args = GetParam().args;
  expect_accepted(options, kEmptyConfigReport);
}

// The identity is compared by value, not as text: "+1" and "01" both parse to abi 1, and the
// digest may be in either case. This is the counterpart of the Identity cases above, where a "+"
// with no digit after it is refused. The network flag may stand on either side of the identity.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedInvocation,
                         testing::Values(Acceptance{"plain", {kProtocol}},
                                         Acceptance{"upper_case_digest",
                                                    {"--protocol=1:" + upper(kOwnDigest)}},
                                         Acceptance{"plus_before_abi", {"--protocol=+1:" + kOwnDigest}},
                                         Acceptance{"leading_zero_abi", {"--protocol=01:" + kOwnDigest}},
                                         Acceptance{"network_flag_first", {"--network-isolated", kProtocol}},
                                         Acceptance{"network_flag_after", {kProtocol, "--network-isolated"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard input and output both start out closed. Standard error is captured, so a complaint
// about them would show up as extra text in the comparison with the usual report.
TEST(StandardDescriptors, AClosedStandardOutputIsReplacedSilently) {
  LaunchOptions options = helper_options();
  options.std_streams = {StdStream::closed, StdStream::closed, StdStream::capture};
  expect_accepted(options, kEmptyConfigReport);
}

// With nowhere to write the report, the exit status is all a daemon can still see.
TEST(StandardDescriptors, AClosedStandardErrorLeavesOnlyTheStatus) {
  LaunchOptions options = helper_options();
  // No arguments means a certain refusal, the missing --protocol, so the helper ends by itself and
  // no config needs to be closed.
  options.args = {};
  // Standard output is captured so that a report sent there by mistake would be noticed.
  options.std_streams = {StdStream::null, StdStream::capture, StdStream::closed};
  auto session = start_helper(options);
  ASSERT_TRUE(session);
  auto ended = session->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status(), 1);
  EXPECT_EQ(session->output(), "");  // the report did not go to descriptor 1 instead
}

// Lists what a live process holds, from the entries of /proc/<pid>/fd, whose names are the
// descriptor numbers. If the directory can't be opened the set is empty, which fails the
// comparison in the test below instead of passing unnoticed.
std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which std::atoi would turn into a false descriptor 0.
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return fds;
}

// Checks the closing from two sides: the helper's own descriptor table, and the read end of a pipe
// whose write end it was handed.
TEST(StrayDescriptors, AreClosedBeforeTheHelperAnnouncesItself) {
  // Made without O_CLOEXEC, so exec itself closes neither end; what is gone afterwards was closed
  // on purpose.
  auto extra = sys::pipe2(0);
  ASSERT_TRUE(extra);
  LaunchOptions options = helper_options();
  // Both numbers refer to the same write end, one just above the helper's own range of 0 to 5 and
  // one far beyond it. A clean-up that stopped after the first few numbers would leave 100 open
  // and so hold back the hang-up.
  options.extra_fds = {{7, extra->second.get()}, {100, extra->second.get()}};
  auto session = start_helper(options);
  ASSERT_TRUE(session);
  extra->second.reset();  // the helper's copies are now the only write ends
  // Must come before the two checks below: the signal is what proves the closing is over, and
  // without it they would race with the helper's start.
  ASSERT_TRUE(session->expect_ready_signal());
  // While it waits for the config it holds 0 to 5 and nothing else...
  EXPECT_EQ(open_descriptors(session->pid()), (std::set<int>{0, 1, 2, 3, 4, 5}));
  // ...and no process holds the extra pipe's write end any more.
  struct pollfd pfd {
    extra->first.get(), POLLIN, 0
  };
  // The timeout of 0 asks for the state right now: the hang-up must already be there. poll reports
  // POLLHUP although only POLLIN was requested, and on a pipe it appears once the last write end
  // is closed.
  ASSERT_EQ(::poll(&pfd, 1, 0), 1);
  EXPECT_TRUE(pfd.revents & POLLHUP);
  // The helper is still waiting for its config; an empty one makes it end with status 1.
  session->close_config();
  auto ended = session->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status(), 1);
}

}  // namespace
}  // namespace vsb
