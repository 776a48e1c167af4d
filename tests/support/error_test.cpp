/*
 * Pins the exact wording of errors, both as rendered chains and as texts for errno numbers. Chains
 * are built from a root message by adding context and are then compared in a one-line form, joined
 * by colons, and in a multi-line form with a list of causes. The errno tests compare two separate
 * wordings for a number, one with its symbolic name and one with the system's message.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/errno_text.hpp"

namespace vsb {
namespace {

// Takes the texts outermost first and needs at least one. For {"a", "b", "c"} it starts from c,
// then adds b and a as context, which renders as "a: b: c".
Error chain(std::initializer_list<const char*> texts) {
  // Built innermost first, as failures are.
  std::vector<const char*> order(texts);
  Error error = Error::msg(order.back());
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) error = std::move(error).context(*it);
  return error;
}

struct RenderCase {
  const char* name;
  Error error;
  const char* one_line;
  const char* multi_line;
};

class ChainRendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ChainRendering, RendersBothForms) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(c.error.one_line(), c.one_line);
  EXPECT_EQ(c.error.multi_line(), c.multi_line);
}

// A single cause is indented without a number, while two or more are numbered from 0. Further
// lines of a cause line up under its text: four spaces without a number, seven after "    0: ".
// The names become part of the test names, so they use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Chains, ChainRendering,
    ::testing::Values(
        RenderCase{"one", chain({"unexpected sync byte 7"}), "unexpected sync byte 7",
                   "unexpected sync byte 7"},
        RenderCase{
            "two", chain({"failed to read sync byte (parent may have died)", "failed to fill whole buffer"}),
            "failed to read sync byte (parent may have died): failed to fill whole buffer",
            "failed to read sync byte (parent may have died)\n\nCaused by:\n    failed to fill whole buffer"},
        RenderCase{"three", chain({"a", "b", "c"}), "a: b: c", "a\n\nCaused by:\n    0: b\n    1: c"},
        RenderCase{"one_cause_with_breaks", chain({"top", "line1\nline2\nline3"}), "top: line1\nline2\nline3",
                   "top\n\nCaused by:\n    line1\n    line2\n    line3"},
        RenderCase{"numbered_cause_with_breaks", chain({"top", "x\ny", "z"}), "top: x\ny: z",
                   "top\n\nCaused by:\n    0: x\n       y\n    1: z"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eleven texts give ten causes, 0 to 9, each number right-aligned in five columns.
TEST(ChainRendering, ElevenTextsNumberTheirCausesInFiveColumns) {
  Error error = Error::msg("t10");
  for (int i = 9; i >= 0; --i) error = std::move(error).context("t" + std::to_string(i));
  EXPECT_EQ(error.multi_line(),
            "t0\n\nCaused by:\n    0: t1\n    1: t2\n    2: t3\n    3: t4\n    4: t5\n    5: t6\n    6: t7\n"
            "    7: t8\n    8: t9\n    9: t10");
  // One more context makes cause 10 appear; its second digit takes up one of the leading spaces,
  // so the colons stay aligned.
  Error twelve = std::move(error).context("top");
  EXPECT_NE(twelve.multi_line().find("\n   10: t10"), std::string::npos);
}

TEST(ChainRendering, SystemErrorsBecomeRootTexts) {
  EXPECT_EQ(Error::os(EPERM).context("ctx").one_line(), "ctx: Operation not permitted (os error 1)");
  EXPECT_EQ(Error::errno_name(EINVAL).multi_line(), "EINVAL: Invalid argument");
}

// The two texts come from different sources and may disagree: number 9 is "Bad file number" in one
// and "Bad file descriptor" in the other.
struct ErrnoCase {
  int number;
  const char* name_text;
  const char* os_text;
};

class ErrnoTexts : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoTexts, MatchTheHeadersAndTheCLibrary) {
  EXPECT_EQ(errno_name_text(GetParam().number), GetParam().name_text);
  EXPECT_EQ(os_error_text(GetParam().number), GetParam().os_text);
}

// Numbers without a name, such as 0 and 4000, share one fallback in the first text, while the
// second still shows the number.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ErrnoTexts,
    ::testing::Values(
        ErrnoCase{1, "EPERM: Operation not permitted", "Operation not permitted (os error 1)"},
        ErrnoCase{2, "ENOENT: No such file or directory", "No such file or directory (os error 2)"},
        ErrnoCase{9, "EBADF: Bad file number", "Bad file descriptor (os error 9)"},
        ErrnoCase{11, "EAGAIN: Try again", "Resource temporarily unavailable (os error 11)"},
        ErrnoCase{38, "ENOSYS: Invalid system call number", "Function not implemented (os error 38)"},
        ErrnoCase{133, "EHWPOISON: Memory page has hardware error",
                  "Memory page has hardware error (os error 133)"},
        ErrnoCase{0, "UnknownErrno: Unknown errno", "Success (os error 0)"},
        ErrnoCase{4000, "UnknownErrno: Unknown errno", "Unknown error 4000 (os error 4000)"}));

TEST(ErrnoTexts, EveryNumberTheHeadersDefineHasAName) {
  for (int n = 1; n <= 133; ++n) {
    if (n == 41 || n == 58) continue;  // holes in the kernel's numbering
    // rfind with position 0 tests only for a prefix, so npos means that the text does not begin
    // with the fallback name.
    EXPECT_EQ(errno_name_text(n).rfind("UnknownErrno", 0), std::string::npos) << n;
  }
  EXPECT_EQ(errno_name_text(41), "UnknownErrno: Unknown errno");
}

}  // namespace
}  // namespace vsb
