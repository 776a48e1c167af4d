/*
 * Starts each rule case from valid_config(), lets the case's function edit that record, and checks
 * which message, if any, validate_child_config returns. The groups go through the parts of the
 * record in the order the validator checks them, and the Order group then breaks several parts at
 * once to pin that order down. Many limits are tested on both sides, with the largest accepted
 * size and the smallest refused one. The last tests check that a passing record is not altered and
 * call the path helpers has_dotdot_component and is_image_root directly.
 */
#include "oci/child_config/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_json.hpp"

namespace vsb {
namespace {

using namespace std::string_literals;

// An absolute path of exactly `size` bytes.
std::string path_of(std::size_t size, std::string_view prefix = "/") {
  // The size must be at least the prefix length, since the subtraction is unsigned and would wrap
  // to a huge count. With the 11-byte prefix /workspace/, a size of 4095 adds 4084 letters, so the
  // prefix counts towards the limit under test.
  return std::string(prefix) + std::string(size - prefix.size(), 'p');
}

// Fills a list to an exact length. The entries are identical, so the cases at the upper count
// limit pass only as long as duplicates are accepted.
std::vector<std::string> copies(std::size_t n, const std::string& value) {
  return std::vector<std::string>(n, value);
}

// One edit to a valid record and the outcome it must lead to. The name becomes part of the test
// name, so it may hold only letters, digits and underscores and must be unique within its group;
// different groups may reuse a name, as they do with none and empty.
struct RuleCase {
  const char* name;
  // Receives a fresh valid record and should break only what the case is about, because any
  // earlier broken rule would be reported instead.
  std::function<void(ChildConfig&)> change;
  const char* message;  // nullptr: the record passes
};

// Lets gtest print a case by its name instead of dumping the bytes of the struct. It is found by
// argument-dependent lookup, so it has to stay in the same namespace as RuleCase.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class Validation : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Validation, FirstBrokenRule) {
  // Each case builds its own record, so an edit cannot leak into the next one.
  ChildConfig config = testing::valid_config();
  GetParam().change(config);
  const Status st = validate_child_config(config);
  // Passing cases end here because there is no error to look at below; the error text is printed
  // only if the record was refused unexpectedly.
  if (GetParam().message == nullptr) {
    EXPECT_TRUE(st) << st.error().one_line();
    return;
  }
  // This has to be an ASSERT: the next check reads st.error(), which makes sense only for a failed
  // status.
  ASSERT_FALSE(st);
  // The rule's message alone, without a cause.
  EXPECT_EQ(st.error().texts(), std::vector<std::string>{GetParam().message});
}

// Shared by all groups of this suite. Combined with the group name it gives test names such as
// ImageLayers/Validation.FirstBrokenRule/count_257.
auto name_of = [](const auto& info) { return std::string(info.param.name); };

// The cases fix the order of checks: the number of layers first, then for a path its emptiness,
// length, NUL bytes, absoluteness and reserved characters. For example, a path of 4096 bytes plus
// a NUL is reported for its length, and a,b for being relative rather than for its comma. The
// longest accepted path has 4095 bytes. A `..` component is allowed here, unlike in cache mount
// targets and the working directory.
INSTANTIATE_TEST_SUITE_P(
    ImageLayers, Validation,
    ::testing::Values(
        RuleCase{"none", [](ChildConfig& c) { c.layer_dirs.clear(); }, nullptr},
        RuleCase{"count_256", [](ChildConfig& c) { c.layer_dirs = copies(256, "/l"); }, nullptr},
        RuleCase{"count_257", [](ChildConfig& c) { c.layer_dirs = copies(257, "/l"); },
                 "more than 256 image layers"},
        RuleCase{"count_257_broken", [](ChildConfig& c) { c.layer_dirs = copies(257, ""); },
                 "more than 256 image layers"},
        RuleCase{"empty", [](ChildConfig& c) { c.layer_dirs = {""}; }, "an image layer path is empty"},
        RuleCase{"second_empty",
                 [](ChildConfig& c) {
                   // The first path is good, so the error can only come from a check that goes on
                   // past the first element.
                   c.layer_dirs = {"/l", ""};
                 },
                 "an image layer path is empty"},
        RuleCase{"length_4095", [](ChildConfig& c) { c.layer_dirs = {path_of(4095)}; }, nullptr},
        RuleCase{"length_4096", [](ChildConfig& c) { c.layer_dirs = {path_of(4096)}; },
                 "an image layer path exceeds 4096 bytes"},
        RuleCase{"length_before_nul", [](ChildConfig& c) { c.layer_dirs = {path_of(4096) + "\0"s}; },
                 "an image layer path exceeds 4096 bytes"},
        RuleCase{"nul", [](ChildConfig& c) { c.layer_dirs = {"/a\0b"s}; },
                 "an image layer path contains a NUL byte"},
        RuleCase{"nul_before_relative", [](ChildConfig& c) { c.layer_dirs = {"a\0"s}; },
                 "an image layer path contains a NUL byte"},
        RuleCase{"relative", [](ChildConfig& c) { c.layer_dirs = {"layers/base"}; },
                 "an image layer path is not an absolute path"},
        RuleCase{"relative_before_reserved", [](ChildConfig& c) { c.layer_dirs = {"a,b"}; },
                 "an image layer path is not an absolute path"},
        RuleCase{"colon", [](ChildConfig& c) { c.layer_dirs = {"/C:/layers"}; },
                 "an image layer path contains a reserved overlay mount option character (comma, colon or "
                 "backslash)"},
        RuleCase{"comma",
                 [](ChildConfig& c) {
                   // In the option string of an overlay mount a comma separates options, a colon
                   // separates lower directories and a backslash escapes, so a path holding one of
                   // them could be split or read differently.
                   c.layer_dirs = {"/l", "/a,b"};
                 },
                 "an image layer path contains a reserved overlay mount option character (comma, colon or "
                 "backslash)"},
        RuleCase{"backslash", [](ChildConfig& c) { c.layer_dirs = {"/a\\b"}; },
                 "an image layer path contains a reserved overlay mount option character (comma, colon or "
                 "backslash)"},
        RuleCase{"dotdot_allowed", [](ChildConfig& c) { c.layer_dirs = {"/a/../b"}; }, nullptr}),
    name_of);

// The scratch directory follows the same rules as a single layer path, including the ban on
// reserved overlay characters. The workspace shares the checks for emptiness, length, NUL and
// absoluteness, but accepts comma, colon and backslash. The strings ending in \0 need the s
// suffix: without it they would be cut at the NUL, "/s" and "/w" would be left, and both would
// pass.
INSTANTIATE_TEST_SUITE_P(
    ScratchAndWorkspace, Validation,
    ::testing::Values(
        RuleCase{"scratch_empty", [](ChildConfig& c) { c.scratch_dir = ""; },
                 "the scratch directory is empty"},
        RuleCase{"scratch_4095", [](ChildConfig& c) { c.scratch_dir = path_of(4095); }, nullptr},
        RuleCase{"scratch_4096", [](ChildConfig& c) { c.scratch_dir = path_of(4096); },
                 "the scratch directory exceeds 4096 bytes"},
        RuleCase{"scratch_nul", [](ChildConfig& c) { c.scratch_dir = "/s\0"s; },
                 "the scratch directory contains a NUL byte"},
        RuleCase{"scratch_relative", [](ChildConfig& c) { c.scratch_dir = "./s"; },
                 "the scratch directory is not an absolute path"},
        RuleCase{"scratch_backslash", [](ChildConfig& c) { c.scratch_dir = "/s\\x"; },
                 "the scratch directory contains a reserved overlay mount option character (comma, colon or "
                 "backslash)"},
        RuleCase{"scratch_colon", [](ChildConfig& c) { c.scratch_dir = "/s:x"; },
                 "the scratch directory contains a reserved overlay mount option character (comma, colon or "
                 "backslash)"},
        RuleCase{"workspace_empty", [](ChildConfig& c) { c.workspace = ""; }, "the workspace is empty"},
        RuleCase{"workspace_4095", [](ChildConfig& c) { c.workspace = path_of(4095); }, nullptr},
        RuleCase{"workspace_4096", [](ChildConfig& c) { c.workspace = path_of(4096); },
                 "the workspace exceeds 4096 bytes"},
        RuleCase{"workspace_nul", [](ChildConfig& c) { c.workspace = "/w\0"s; },
                 "the workspace contains a NUL byte"},
        RuleCase{"workspace_relative", [](ChildConfig& c) { c.workspace = "w"; },
                 "the workspace is not an absolute path"},
        RuleCase{"workspace_reserved_allowed", [](ChildConfig& c) { c.workspace = "/w,x:y\\z"; }, nullptr}),
    name_of);

// The count is checked before any mount is looked at. Each mount is a pair of target and source,
// in that order. The target has the stricter rules: besides the checks shared with the source it
// may not contain a `..` component or name the image root.
INSTANTIATE_TEST_SUITE_P(CacheMounts, Validation,
                         ::testing::Values(RuleCase{"none", [](ChildConfig& c) { c.cache_mounts.clear(); },
                                                    nullptr},
                                           RuleCase{"count_256",
                                                    [](ChildConfig& c) {
                                                      // All 256 mounts have the same target, so this case
                                                      // also shows that repeated targets are not refused.
                                                      c.cache_mounts.assign(256, {"/c", "/s"});
                                                    },
                                                    nullptr},
                                           RuleCase{"count_257",
                                                    [](ChildConfig& c) {
                                                      // One more than the limit, with mounts that are good
                                                      // in themselves, so only the count can be at fault.
                                                      c.cache_mounts.assign(257, {"/c", "/s"});
                                                    },
                                                    "more than 256 cache mounts"},
                                           RuleCase{"count_before_elements",
                                                    [](ChildConfig& c) {
                                                      // Every mount here is broken too. If the elements
                                                      // were checked first, the message would be about an
                                                      // empty target.
                                                      c.cache_mounts.assign(257, {"", ""});
                                                    },
                                                    "more than 256 cache mounts"},
                                           RuleCase{"target_empty",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"", "/s"}};
                                                    },
                                                    "a cache mount target is empty"},
                                           RuleCase{"target_4095",
                                                    [](ChildConfig& c) {
                                                      // The source stays a valid "/s" in the target cases,
                                                      // so the outcome depends on the target alone.
                                                      c.cache_mounts = {{path_of(4095), "/s"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"target_4096",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{path_of(4096), "/s"}};
                                                    },
                                                    "a cache mount target exceeds 4096 bytes"},
                                           RuleCase{"target_nul",
                                                    [](ChildConfig& c) {
                                                      // The suffix makes this a three-byte string. As a
                                                      // plain literal it would shrink to "/c" and pass.
                                                      c.cache_mounts = {{"/c\0"s, "/s"}};
                                                    },
                                                    "a cache mount target contains a NUL byte"},
                                           RuleCase{"target_relative",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"c", "/s"}};
                                                    },
                                                    "a cache mount target is not an absolute path"},
                                           RuleCase{"target_root",
                                                    [](ChildConfig& c) {
                                                      // This and the next three cases spell the root in
                                                      // different ways. A target counts as the root when
                                                      // nothing is left after dropping empty and `.`
                                                      // components, so comparing the string with "/" would
                                                      // not be enough.
                                                      c.cache_mounts = {{"/", "/s"}};
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"target_double_slash",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"//", "/s"}};
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"target_slash_dot",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"/.", "/s"}};
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"target_slash_dot_slash",
                                                    [](ChildConfig& c) {
                                                      // Splits into an empty component, a dot and another
                                                      // empty component, so no real name remains.
                                                      c.cache_mounts = {{"/./", "/s"}};
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"target_dotdot_before_root",
                                                    [](ChildConfig& c) {
                                                      // On a real file system `/..` leads back to the
                                                      // root, but here it is reported for its `..`
                                                      // component. This agrees with the table at the end,
                                                      // where is_image_root is false for the same path.
                                                      c.cache_mounts = {{"/..", "/s"}};
                                                    },
                                                    "a cache mount target contains a `..` component"},
                                           RuleCase{"target_dotdot_inside",
                                                    [](ChildConfig& c) {
                                                      // The check works on the text and does not resolve
                                                      // the path: any `..` is refused, even though this
                                                      // target would still lie below the root once
                                                      // resolved.
                                                      c.cache_mounts = {{"/cache/../etc", "/s"}};
                                                    },
                                                    "a cache mount target contains a `..` component"},
                                           RuleCase{"target_dotdot_last",
                                                    [](ChildConfig& c) {
                                                      // A `..` at the very end counts too, so a search for
                                                      // "/../" alone would miss it.
                                                      c.cache_mounts = {{"/cache/..", "/s"}};
                                                    },
                                                    "a cache mount target contains a `..` component"},
                                           RuleCase{"target_three_dots",
                                                    [](ChildConfig& c) {
                                                      // Three dots form an ordinary file name. Only a
                                                      // component that is exactly two dots is refused.
                                                      c.cache_mounts = {{"/cache/...", "/s"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"target_dotdot_prefix",
                                                    [](ChildConfig& c) {
                                                      // Starts with two dots but is a longer name, so a
                                                      // search for "/.." inside the string would refuse it
                                                      // wrongly.
                                                      c.cache_mounts = {{"/cache/..a", "/s"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"target_reserved_allowed",
                                                    [](ChildConfig& c) {
                                                      // Commas and colons are accepted in a target, in
                                                      // contrast to layer paths and the scratch directory.
                                                      c.cache_mounts = {{"/c,d:e", "/s"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"source_empty",
                                                    [](ChildConfig& c) {
                                                      // The source cases keep the valid target "/c",
                                                      // because a bad target would be reported first.
                                                      c.cache_mounts = {{"/c", ""}};
                                                    },
                                                    "a cache mount source is empty"},
                                           RuleCase{"source_4096",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"/c", path_of(4096)}};
                                                    },
                                                    "a cache mount source exceeds 4096 bytes"},
                                           RuleCase{"source_nul",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"/c", "/s\0"s}};
                                                    },
                                                    "a cache mount source contains a NUL byte"},
                                           RuleCase{"source_relative",
                                                    [](ChildConfig& c) {
                                                      c.cache_mounts = {{"/c", "s"}};
                                                    },
                                                    "a cache mount source is not an absolute path"},
                                           RuleCase{"source_dotdot_allowed",
                                                    [](ChildConfig& c) {
                                                      // Unlike a target, a source may contain `..`. Keep
                                                      // this difference in mind before merging the two
                                                      // checks into one.
                                                      c.cache_mounts = {{"/c", "/s/../t"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"source_root_allowed",
                                                    [](ChildConfig& c) {
                                                      // The root is likewise refused only as a target and
                                                      // accepted as a source.
                                                      c.cache_mounts = {{"/c", "/"}};
                                                    },
                                                    nullptr},
                                           RuleCase{"target_before_source",
                                                    [](ChildConfig& c) {
                                                      // Both halves are broken, and the target is reported
                                                      // because it is checked first.
                                                      c.cache_mounts = {{"/", "s"}};
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"each_mount_in_turn",
                                                    [](ChildConfig& c) {
                                                      // The first mount has a bad source and the second a
                                                      // bad target. The source error wins, so a mount is
                                                      // checked completely before the next one begins; a
                                                      // pass over all targets followed by one over all
                                                      // sources would report the empty target.
                                                      c.cache_mounts = {{"/c", "s"}, {"", "/s"}};
                                                    },
                                                    "a cache mount source is not an absolute path"}),
                         name_of);

// The directory must be /workspace or lie below it, compared by whole components and with case
// respected. /workspaces is therefore refused although it begins with the same ten characters,
// while doubled slashes and `.` components do no harm. Empty and relative values have no message
// of their own and are reported as outside. /workspace/../etc does begin with the right component,
// so it takes the separate `..` rule to catch it. Length and NUL bytes are tested with values that
// are otherwise below /workspace.
INSTANTIATE_TEST_SUITE_P(
    WorkingDirectory, Validation,
    ::testing::Values(
        RuleCase{"workspace", [](ChildConfig& c) { c.working_dir = "/workspace"; }, nullptr},
        RuleCase{"workspace_slash", [](ChildConfig& c) { c.working_dir = "/workspace/"; }, nullptr},
        RuleCase{"below", [](ChildConfig& c) { c.working_dir = "/workspace/src"; }, nullptr},
        RuleCase{"below_untidy", [](ChildConfig& c) { c.working_dir = "/workspace//src/."; }, nullptr},
        RuleCase{"longer_name", [](ChildConfig& c) { c.working_dir = "/workspaces"; },
                 "the working directory is outside /workspace"},
        RuleCase{"prefix", [](ChildConfig& c) { c.working_dir = "/work"; },
                 "the working directory is outside /workspace"},
        RuleCase{"root", [](ChildConfig& c) { c.working_dir = "/"; },
                 "the working directory is outside /workspace"},
        RuleCase{"empty", [](ChildConfig& c) { c.working_dir = ""; },
                 "the working directory is outside /workspace"},
        RuleCase{"relative", [](ChildConfig& c) { c.working_dir = "workspace"; },
                 "the working directory is outside /workspace"},
        RuleCase{"case", [](ChildConfig& c) { c.working_dir = "/Workspace"; },
                 "the working directory is outside /workspace"},
        RuleCase{"dotdot", [](ChildConfig& c) { c.working_dir = "/workspace/../etc"; },
                 "the working directory contains a `..` component"},
        RuleCase{"dotdot_last", [](ChildConfig& c) { c.working_dir = "/workspace/src/.."; },
                 "the working directory contains a `..` component"},
        RuleCase{"length_4095", [](ChildConfig& c) { c.working_dir = path_of(4095, "/workspace/"); },
                 nullptr},
        RuleCase{"length_4096", [](ChildConfig& c) { c.working_dir = path_of(4096, "/workspace/"); },
                 "the working directory exceeds 4096 bytes"},
        RuleCase{"nul", [](ChildConfig& c) { c.working_dir = "/workspace/\0"s; },
                 "the working directory contains a NUL byte"},
        RuleCase{"nul_before_dotdot", [](ChildConfig& c) { c.working_dir = "/workspace/../\0"s; },
                 "the working directory contains a NUL byte"}),
    name_of);

// The command is limited in length, must not be empty and must not contain a NUL; its content is
// not examined further, so three blanks pass. A string of 131072 NUL bytes breaks two rules and is
// reported for its length, which is checked first. The last case needs the s suffix, since a plain
// literal would end after true and pass.
INSTANTIATE_TEST_SUITE_P(
    Command, Validation,
    ::testing::Values(
        RuleCase{"empty", [](ChildConfig& c) { c.command = ""; }, "the command is empty"},
        RuleCase{"blanks", [](ChildConfig& c) { c.command = "   "; }, nullptr},
        RuleCase{"length_131071", [](ChildConfig& c) { c.command = std::string(131071, 'x'); }, nullptr},
        RuleCase{"length_131072", [](ChildConfig& c) { c.command = std::string(131072, 'x'); },
                 "the command exceeds 131071 bytes"},
        RuleCase{"length_before_nul", [](ChildConfig& c) { c.command = std::string(131072, '\0'); },
                 "the command exceeds 131071 bytes"},
        RuleCase{"nul", [](ChildConfig& c) { c.command = "true\0false"s; },
                 "the command contains a NUL byte"}),
    name_of);

// The count comes first, then each entry is checked for length, NUL bytes and form, in that order.
// The form needs an equals sign with at least one byte before it: A= and A=b=c pass, while =x, A
// and the empty string do not. The length covers the whole entry, so A= plus 131069 bytes makes
// 131071, the largest accepted size, and one more byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Environment, Validation,
    ::testing::Values(
        RuleCase{"none", [](ChildConfig& c) { c.env.clear(); }, nullptr},
        RuleCase{"count_4096", [](ChildConfig& c) { c.env = copies(4096, "A=b"); }, nullptr},
        RuleCase{"count_4097", [](ChildConfig& c) { c.env = copies(4097, "A=b"); },
                 "more than 4096 environment entries"},
        RuleCase{"count_before_entries", [](ChildConfig& c) { c.env = copies(4097, ""); },
                 "more than 4096 environment entries"},
        RuleCase{"empty_value", [](ChildConfig& c) { c.env = {"A="}; }, nullptr},
        RuleCase{"equals_in_value", [](ChildConfig& c) { c.env = {"A=b=c"}; }, nullptr},
        RuleCase{"path", [](ChildConfig& c) { c.env = {"PATH=/bin"}; }, nullptr},
        RuleCase{"duplicate_names",
                 [](ChildConfig& c) {
                   // Repeated names are no error for the validator, so code that uses the list has
                   // to cope with them.
                   c.env = {"A=1", "A=2"};
                 },
                 nullptr},
        RuleCase{"no_name", [](ChildConfig& c) { c.env = {"=x"}; }, "an environment entry is not NAME=value"},
        RuleCase{"no_equals", [](ChildConfig& c) { c.env = {"A"}; },
                 "an environment entry is not NAME=value"},
        RuleCase{"empty", [](ChildConfig& c) { c.env = {""}; }, "an environment entry is not NAME=value"},
        RuleCase{"second_bad",
                 [](ChildConfig& c) {
                   // A good first entry shows that the later ones are checked as well.
                   c.env = {"A=b", "B"};
                 },
                 "an environment entry is not NAME=value"},
        RuleCase{"length_131071", [](ChildConfig& c) { c.env = {"A=" + std::string(131069, 'v')}; }, nullptr},
        RuleCase{"length_131072", [](ChildConfig& c) { c.env = {"A=" + std::string(131070, 'v')}; },
                 "an environment entry exceeds 131071 bytes"},
        RuleCase{"length_before_form", [](ChildConfig& c) { c.env = {std::string(131072, 'v')}; },
                 "an environment entry exceeds 131071 bytes"},
        RuleCase{"nul", [](ChildConfig& c) { c.env = {"A=\0"s}; },
                 "an environment entry contains a NUL byte"},
        RuleCase{"nul_before_form", [](ChildConfig& c) { c.env = {"\0"s}; },
                 "an environment entry contains a NUL byte"}),
    name_of);

// When several rules are broken the earliest step decides.
INSTANTIATE_TEST_SUITE_P(Order, Validation,
                         ::testing::Values(RuleCase{"layer_count_before_command",
                                                    [](ChildConfig& c) {
                                                      // The count is the first check of all, so it is
                                                      // reported ahead of the empty command near the end
                                                      // of the sequence.
                                                      c.layer_dirs = copies(300, "/l");
                                                      c.command = "";
                                                    },
                                                    "more than 256 image layers"},
                                           RuleCase{"layers_before_scratch",
                                                    [](ChildConfig& c) {
                                                      // The record is checked in the order layers, scratch
                                                      // directory, workspace, cache mounts, working
                                                      // directory, command, environment. Each case in this
                                                      // group breaks two neighbouring steps or more
                                                      // distant ones, and the earlier step must win.
                                                      c.layer_dirs = {"rel"};
                                                      c.scratch_dir = "";
                                                    },
                                                    "an image layer path is not an absolute path"},
                                           RuleCase{"scratch_before_workspace",
                                                    [](ChildConfig& c) {
                                                      // The reserved character is the last thing checked
                                                      // on the scratch directory and emptiness the first
                                                      // on the workspace, so the scratch directory must be
                                                      // finished before the workspace is begun.
                                                      c.scratch_dir = "/a:b";
                                                      c.workspace = "";
                                                    },
                                                    "the scratch directory contains a reserved overlay mount "
                                                    "option character (comma, colon or backslash)"},
                                           RuleCase{"workspace_before_cache_count",
                                                    [](ChildConfig& c) {
                                                      // The same idea: a relative path is found late in
                                                      // the workspace checks, yet it is still reported
                                                      // before the number of cache mounts.
                                                      c.workspace = "w";
                                                      c.cache_mounts.assign(257, {"/c", "/s"});
                                                    },
                                                    "the workspace is not an absolute path"},
                                           RuleCase{"cache_mounts_before_working_dir",
                                                    [](ChildConfig& c) {
                                                      // The double slash passes the checks for emptiness,
                                                      // length and absoluteness and fails only as the
                                                      // image root, still ahead of the working directory.
                                                      c.cache_mounts = {{"//", "/s"}};
                                                      c.working_dir = "/";
                                                    },
                                                    "a cache mount target is the image root"},
                                           RuleCase{"working_dir_before_command",
                                                    [](ChildConfig& c) {
                                                      // Begins with /workspace, so it is the `..` rule
                                                      // that fails here, before the empty command is
                                                      // reached.
                                                      c.working_dir = "/workspace/..";
                                                      c.command = "";
                                                    },
                                                    "the working directory contains a `..` component"},
                                           RuleCase{"command_before_env_count",
                                                    [](ChildConfig& c) {
                                                      // A single NUL byte is not an empty command. It
                                                      // needs the s suffix, because a plain literal would
                                                      // give an empty string and a different message.
                                                      c.command = "\0"s;
                                                      c.env = copies(4097, "A=b");
                                                    },
                                                    "the command contains a NUL byte"},
                                           RuleCase{"env_count_before_entries",
                                                    [](ChildConfig& c) {
                                                      c.env = copies(4097, "A=b");
                                                      // The list is over the limit and its very first
                                                      // entry is malformed, so a loop that checked entries
                                                      // while counting them would give the wrong message.
                                                      c.env.front() = "broken";
                                                    },
                                                    "more than 4096 environment entries"},
                                           RuleCase{"everything_broken",
                                                    [](ChildConfig& c) {
                                                      // Every part fails at once and only the first
                                                      // failure is reported; the validator does not
                                                      // collect errors. The single empty layer path is
                                                      // within the count limit, so emptiness is the first
                                                      // rule it breaks.
                                                      c.layer_dirs = {""};
                                                      c.scratch_dir = "";
                                                      c.workspace = "";
                                                      c.cache_mounts = {{"", ""}};
                                                      c.working_dir = "";
                                                      c.command = "";
                                                      c.env = {""};
                                                    },
                                                    "an image layer path is empty"}),
                         name_of);

// Also confirms that the unedited valid_config() passes, which the rule cases depend on: if it
// failed by itself, its own error could hide the one a case is after.
TEST(ValidationResult, LeavesRecordUntouched) {
  const ChildConfig config = testing::valid_config();
  // The validator gets a non-const copy, so a change made to it, such as tidying a path, would
  // show up against the original.
  ChildConfig copy = config;
  ASSERT_TRUE(validate_child_config(copy));
  EXPECT_EQ(copy, config);
}

// A path with the expected answers of both helpers. No row has both flags set: a `..` component
// keeps a path from counting as the image root.
struct PathCase {
  const char* path;
  bool dotdot;
  bool root;
};

class PathComponents : public ::testing::TestWithParam<PathCase> {};

// Calls the helpers directly, so a wrong split is seen here without the other rules in between.
// The path is added to the message because these cases have no names.
TEST_P(PathComponents, SplitsAtSlashes) {
  EXPECT_EQ(has_dotdot_component(GetParam().path), GetParam().dotdot) << GetParam().path;
  EXPECT_EQ(is_image_root(GetParam().path), GetParam().root) << GetParam().path;
}

// A path is the root when its components are all empty or `.`, as in /././/. with its mix of both.
// In /..a/a.. the dots are only part of longer names, so neither flag is set, and /a/./b// stays
// an ordinary path because a and b remain after the empty and `.` components are ignored.
INSTANTIATE_TEST_SUITE_P(Paths, PathComponents,
                         ::testing::Values(PathCase{"/", false, true}, PathCase{"//", false, true},
                                           PathCase{"/.", false, true}, PathCase{"/./", false, true},
                                           PathCase{"/././/.", false, true}, PathCase{"/..", true, false},
                                           PathCase{"/a/..", true, false}, PathCase{"/a/../b", true, false},
                                           PathCase{"/a/...", false, false},
                                           PathCase{"/..a/a..", false, false}, PathCase{"/a", false, false},
                                           PathCase{"/a/./b//", false, false}));

}  // namespace
}  // namespace vsb
