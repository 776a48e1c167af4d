/*
 * Checks the layer that reaches /proc attributes through descriptors. open_verified_proc gives a
 * directory handle known to be on procfs, open_procfs_attribute turns a relative path below it
 * into a descriptor, an absence or an error, and write_attribute writes one value and closes its
 * handle. Imitation /proc trees in temporary directories, entered by chroot or passed in directly,
 * show that the filesystem type is checked both for the directory and for the attribute. Tests
 * that change the root or a resource limit do so in a child.
 */
#include "oci/confinement/procfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support.hpp"

namespace vsb {
namespace {

using testing::contents_once_closed;
using testing::in_child;
using testing::make_pipe;
using testing::outcome_text;
using testing::TempDir;

// Folds the three possible outcomes into one string: the error text, "absent" for a success
// without a descriptor, or "descriptor".
std::string describe(const Result<std::optional<OwnedFd>>& outcome) {
  if (!outcome) return outcome.error().one_line();
  return outcome->has_value() ? "descriptor" : "absent";
}

TEST(VerifiedProc, IsAnOpathDirectoryOnProcfs) {
  auto proc = open_verified_proc();
  ASSERT_TRUE(proc) << proc.error().one_line();
  EXPECT_EQ(::fcntl(proc->get(), F_GETFL) & O_PATH, O_PATH);
  EXPECT_EQ(::fcntl(proc->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct statfs st {};
  // The question goes to the descriptor and not to the path, so the answer is about the directory
  // that was really opened.
  ASSERT_EQ(::fstatfs(proc->get(), &st), 0);
  EXPECT_EQ(st.f_type, kProcSuperMagic);
}

struct ForeignProcCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> build_root;  // what "/proc" is in the new root
  const char* expected;
};

class VerifiedProcRefusal : public ::testing::TestWithParam<ForeignProcCase> {};

TEST_P(VerifiedProcRefusal, NamesTheFailure) {
  const ForeignProcCase& c = GetParam();
  TempDir root;
  // The tree is built before the child changes its root, while the path of the temporary directory
  // still resolves.
  c.build_root(root.path());
  const auto outcome = in_child([&] {
    // chroot leaves the working directory where it was, outside the new root, so chdir has to
    // follow it.
    if (::chroot(root.path().c_str()) != 0 || ::chdir("/") != 0) return std::string("chroot failed");
    auto proc = open_verified_proc();
    return proc ? std::string("opened") : proc.error().one_line();
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, c.expected);
}

// The cases fail at different points: a missing entry gives ENOENT, a link gives ENOTDIR, and a
// plain directory opens but then fails the check of the filesystem type.
INSTANTIATE_TEST_SUITE_P(
    Roots, VerifiedProcRefusal,
    ::testing::Values(ForeignProcCase{"missing", [](const std::filesystem::path&) {},
                                      "failed to open /proc: No such file or directory (os error 2)"},
                      // O_NOFOLLOW with O_PATH would hand back the link itself; O_DIRECTORY
                      // then refuses it instead of following it to a directory.
                      ForeignProcCase{"symlink",
                                      [](const std::filesystem::path& root) {
                                        std::filesystem::create_directory(root / "elsewhere");
                                        // The target is relative and exists inside the new root,
                                        // so the refusal is due to the link itself and not to a
                                        // dangling target.
                                        std::filesystem::create_directory_symlink("elsewhere", root / "proc");
                                      },
                                      "failed to open /proc: Not a directory (os error 20)"},
                      ForeignProcCase{"plain_directory",
                                      [](const std::filesystem::path& root) {
                                        std::filesystem::create_directory(root / "proc");
                                      },
                                      "/proc is not on a procfs filesystem"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AttributeCase {
  const char* name;
  // A std::string and not a char pointer, so that a path with a NUL inside can be given in full.
  std::string relpath;
  Access access;
  const char* expected;
};

class ProcfsAttribute : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(ProcfsAttribute, GivesDescriptorAbsentOrError) {
  const AttributeCase& c = GetParam();
  auto proc = open_verified_proc();
  ASSERT_TRUE(proc) << proc.error().one_line();
  EXPECT_EQ(describe(open_procfs_attribute(proc->get(), c.relpath, c.access)), c.expected);
}

// A name below a regular file counts as absent, just like a missing one. In nul_byte the path has
// 18 characters, a NUL and an x, 20 in all; a lookup that stopped at the NUL would find the real
// attribute and give "descriptor". "self" is a symbolic link: it is followed in the middle of a
// path, as in the first two cases, but refused as the last component.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProcfsAttribute,
    ::testing::Values(
        AttributeCase{"readable", "self/oom_score_adj", Access::read, "descriptor"},
        AttributeCase{"writable", "self/oom_score_adj", Access::write, "descriptor"},
        AttributeCase{"directory", "sys/user", Access::read, "descriptor"},
        AttributeCase{"missing_attribute", "self/attr/no-such-module/current", Access::read, "absent"},
        AttributeCase{"below_a_file", "self/status/current", Access::read, "absent"},
        AttributeCase{"nul_byte", std::string("self/oom_score_adj\0x", 20), Access::read, "absent"},
        AttributeCase{"final_symlink", "self", Access::read,
                      "failed to open /proc/self: Too many levels of symbolic links (os error 40)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcfsAttribute, OpensInTheAskedDirectionWithCloseOnExec) {
  auto proc = open_verified_proc();
  ASSERT_TRUE(proc) << proc.error().one_line();
  for (const auto& [access, mode] : {std::pair{Access::read, O_RDONLY}, std::pair{Access::write, O_WRONLY}}) {
    auto fd = open_procfs_attribute(proc->get(), "self/oom_score_adj", access);
    ASSERT_TRUE(fd && fd->has_value());
    // O_RDONLY is zero and cannot be tested as a bit, so the access mode is masked out and
    // compared as a whole.
    EXPECT_EQ(::fcntl((*fd)->get(), F_GETFL) & O_ACCMODE, mode);
    EXPECT_EQ(::fcntl((*fd)->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST(ProcfsAttribute, RefusesAnAttributeOutsideProcfs) {
  TempDir dir;
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "self");
  // The relative path matches a real attribute, which leaves the filesystem as the only
  // difference. The temporary stream closes at the end of the statement, so the file is complete
  // before it is opened.
  std::ofstream(std::filesystem::path(dir.path()) / "self" / "oom_score_adj") << "0\n";
  // Opened directly because open_verified_proc would already refuse this directory; the check
  // under test is the one made on the attribute.
  OwnedFd fake_proc(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fake_proc.valid());
  EXPECT_EQ(describe(open_procfs_attribute(fake_proc.get(), "self/oom_score_adj", Access::read)),
            "self/oom_score_adj is not on a procfs filesystem");
  // A missing name is "absent" even outside procfs, as there is no opened file whose filesystem
  // could be examined.
  EXPECT_EQ(describe(procfs_attribute_opener(fake_proc.get())("self/missing", Access::read)), "absent");
}

TEST(WriteAttribute, WritesTheValueOnceAndCloses) {
  auto pipe = make_pipe();
  EXPECT_EQ(outcome_text(write_attribute(std::move(pipe.write), "1000", "oom_score_adj")), "ok");
  EXPECT_EQ(contents_once_closed(pipe.read.get()), "1000");
}

TEST(WriteAttribute, ReportsARefusedWrite) {
  OwnedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // The last argument is only the name used in the message; the file that refuses the write is
  // /dev/full.
  EXPECT_EQ(outcome_text(write_attribute(std::move(full), "0", "user.max_user_namespaces")),
            "failed to write user.max_user_namespaces: No space left on device (os error 28)");
}

TEST(WriteAttribute, ReportsAShortWrite) {
  // The file size limit truncates a write that crosses it; only a child may
  // lower its own limit.
  const auto outcome = in_child([] {
    // The write starts at offset 4094 and the limit is 4096, so only two of the four bytes of
    // "1000" fit. The kernel then writes those two and returns 2; it raises SIGXFSZ only when the
    // write starts at or past the limit. The short count has to be reported as an error.
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    // The memfd is empty, and seeking past its end is allowed, so no data is needed to get close
    // to the limit.
    OwnedFd file = testing::memfd_with("");
    ::lseek(file.get(), 4096 - 2, SEEK_SET);
    return outcome_text(write_attribute(std::move(file), "1000", "oom_score_adj"));
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "short write to oom_score_adj");
}

}  // namespace
}  // namespace vsb
