/*
 * Checks the functions that create files and symlinks below an open root handle. The fixture
 * builds an image tree beside a host directory and plants links in the image, one of them aimed at
 * the host side. Tests then act through the handle and look at the outcome by ordinary paths, so
 * an entry that landed outside the image would be noticed.
 */
#include "oci/rootfs/root_entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::link_target;
using testing::make_dirs;
using testing::make_link;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Texts = std::vector<std::string>;

class RootEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(root_dir + "/etc");
    make_dirs(host_dir);
    write_file(root_dir + "/etc/taken", "old");
    // Nothing exists at the target, so a create that followed this link would leave a new file in
    // host_dir.
    make_link(host_dir + "/planted", root_dir + "/etc/planted");
    make_link("/elsewhere", root_dir + "/lnk");
    make_dirs(root_dir + "/elsewhere");
    root = testing::open_root(root_dir);
  }

  // Must stay the first member: the two paths below are initialised from it, and the tree is
  // deleted only after the handle is closed.
  TempDir tmp;
  const std::string root_dir = tmp / "root";
  const std::string host_dir = tmp / "host";
  // Holds no directory until SetUp has built the tree and opened it.
  RootHandle root = RootHandle(OwnedFd());
};

TEST_F(RootEntriesTest, ExclusiveCreateGivesAWritableNewFile) {
  auto file = create_exclusive_in_root(root, "etc/new");
  ASSERT_TRUE(file) << file.error().one_line();
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(file->get(), "data", 4), 4);
  EXPECT_EQ(read_file(root_dir + "/etc/new"), "data");
  EXPECT_EQ(testing::mode_of(root_dir + "/etc/new"), 0644u & ~testing::current_umask());
}

TEST_F(RootEntriesTest, ExclusiveCreateRefusesAnyExistingEntry) {
  // In turn a file, a dangling link, a directory and a link to a directory: an exclusive create
  // refuses the name itself, whatever it leads to.
  for (const char* taken : {"etc/taken", "etc/planted", "etc", "lnk"}) {
    EXPECT_EQ(create_exclusive_in_root(root, taken).error().texts(),
              (Texts{std::string("failed to create ") + taken + " in rootfs", "File exists (os error 17)"}));
  }
  EXPECT_EQ(read_file(root_dir + "/etc/taken"), "old");
  EXPECT_FALSE(exists_no_follow(host_dir + "/planted"));
  // Missing parents are an error here, while create_file_in_root makes them.
  EXPECT_EQ(create_exclusive_in_root(root, "missing/x").error().texts(),
            (Texts{"failed to create missing/x in rootfs", "No such file or directory (os error 2)"}));
}

TEST_F(RootEntriesTest, CreateFilePreparesParents) {
  // The link lnk is followed inside the image, so the new directories appear below elsewhere.
  ASSERT_TRUE(create_file_in_root(root, "/lnk/deep/er/file"));
  EXPECT_TRUE(exists_no_follow(root_dir + "/elsewhere/deep/er/file"));
  EXPECT_EQ(create_file_in_root(root, "/etc/taken/x").error().texts(),
            Texts{"etc/taken in rootfs must be a real directory, not a symlink or file"});
  EXPECT_EQ(create_file_in_root(root, "/").error().texts(), Texts{"mount target must not be the root: /"});
}

TEST_F(RootEntriesTest, CreateSymlinkStoresTheTargetVerbatim) {
  // The target is only text to be stored, so it need not exist in the image; the missing dev
  // directory is created for the link.
  ASSERT_TRUE(create_symlink_in_root(root, "/proc/self/fd/1", "dev/stdout"));
  EXPECT_EQ(link_target(root_dir + "/dev/stdout"), "/proc/self/fd/1");
  ASSERT_TRUE(create_symlink_in_root(root, "pts/ptmx", "/dev/ptmx"));
  EXPECT_EQ(link_target(root_dir + "/dev/ptmx"), "pts/ptmx");
  EXPECT_EQ(create_symlink_in_root(root, "x", "/dev/ptmx").error().texts(),
            (Texts{"failed to create symlink /dev/ptmx in rootfs", "File exists (os error 17)"}));
  EXPECT_EQ(create_symlink_in_root(root, "x", "etc/taken/l").error().texts(),
            Texts{"etc/taken in rootfs must be a real directory, not a symlink or file"});
}

}  // namespace
}  // namespace vsb
