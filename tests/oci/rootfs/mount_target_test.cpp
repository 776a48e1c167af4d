/*
 * Checks how a mount target string becomes a list of path components and how that list is then
 * walked inside an image, creating the directories that are missing. Most fixture tests go through
 * prepare(), which chains the two steps; others call prepare_parent_dirs, which does the same for
 * a file's parents and leaves the last name alone. Errors are compared as whole lists of texts,
 * with the outer context first and the system error last.
 */
#include "oci/rootfs/mount_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::make_dirs;
using testing::make_link;
using testing::TempDir;
using testing::write_file;
using Texts = std::vector<std::string>;

// Empty and "." components vanish, so "./a/./b/." gives a and b, while "..." is an ordinary name.
// A ".." is refused even where it would stay inside, as in "a/../b". A target with no component
// left counts as the root, and the message quotes it as it was written.
TEST(SplitMountTarget, GivesNormalComponents) {
  const std::pair<const char*, std::vector<std::string_view>> accepted[] = {
      {"/home/u/.cache/tool", {"home", "u", ".cache", "tool"}},
      {"//a///b/", {"a", "b"}},
      {"./a/./b/.", {"a", "b"}},
      {"workspace", {"workspace"}},
      {"...", {"..."}},
  };
  for (const auto& [target, components] : accepted) {
    auto split = split_mount_target(target);
    ASSERT_TRUE(split) << target;
    EXPECT_EQ(*split, components) << target;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"a/../b", "mount target must not contain '..': a/../b"},
      {"/..", "mount target must not contain '..': /.."},
      {"/", "mount target must not be the root: /"},
      {"//./", "mount target must not be the root: //./"},
      {".", "mount target must not be the root: ."},
      {"", "mount target must not be the root: "},
  };
  for (const auto& [target, message] : refused) {
    EXPECT_EQ(split_mount_target(target).error().texts(), Texts{message}) << target;
  }
}

// An image tree at tmp/root with a few traps, and a host directory beside it.
class MountTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(root_dir + "/real");
    make_dirs(root_dir + "/cache");
    make_dirs(root_dir + "/var");
    make_dirs(host_dir);
    write_file(root_dir + "/file", "");
    make_link("/real", root_dir + "/via");
    make_link("/cache", root_dir + "/var/cache");
    // Resolved inside the image this link dangles, because the image has no copy of the host path.
    make_link(host_dir, root_dir + "/var/lib");
    make_link("/gone", root_dir + "/dangling");
    // The link names itself, so following it can never end.
    make_link("loop", root_dir + "/loop");
    root = testing::open_root(root_dir);
  }

  // A split error is handed back unchanged, so the tests see the same texts from either step.
  // no_follow_final says whether a link as the last component is refused or followed.
  Result<OwnedFd> prepare(const std::string& target, bool no_follow_final) {
    auto components = split_mount_target(target);
    if (!components) return fail(components.error());
    return prepare_mount_target(root, *components, no_follow_final);
  }

  // The descriptor names exactly tmp/root/{expected}.
  static void expect_at(const Result<OwnedFd>& fd, const std::string& path) {
    // An ASSERT in a helper leaves the helper only, so the calling test goes on with its next
    // check.
    ASSERT_TRUE(fd) << fd.error().one_line();
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::fstat(fd->get(), &a), 0);
    // lstat, so the expected path must be the real location: naming it through a link would
    // compare the link's own inode and fail.
    ASSERT_EQ(::lstat(path.c_str(), &b), 0) << path;
    EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << path;
  }

  TempDir tmp;
  const std::string root_dir = tmp / "root";
  const std::string host_dir = tmp / "host";
  RootHandle root = RootHandle(OwnedFd());
};

TEST_F(MountTargetTest, CreatesMissingComponentsOneByOne) {
  auto fd = prepare("/home/u/.cache/tool", true);
  expect_at(fd, root_dir + "/home/u/.cache/tool");
  // Each new level gets 0755 cut by the umask, parents as well as the last one. With umask 077
  // that would be 0700.
  const unsigned mode = 0755u & ~testing::current_umask();
  for (const char* dir : {"/home", "/home/u", "/home/u/.cache", "/home/u/.cache/tool"}) {
    EXPECT_EQ(testing::mode_of(root_dir + dir), mode) << dir;
  }
}

// Links on the way are followed within the image, so "/var/cache/tool" is created as cache/tool.
// With the flag off the last link is followed too. For var/lib the target is missing, and creating
// the directory fails because the link already holds that name.
TEST_F(MountTargetTest, FollowsLinksInsideTheImageOnly) {
  expect_at(prepare("via/sub", true), root_dir + "/real/sub");
  expect_at(prepare("/var/cache/tool", true), root_dir + "/cache/tool");
  expect_at(prepare("via", false), root_dir + "/real");
  // A link naming a host path is taken inside the image, where it dangles.
  EXPECT_EQ(prepare("var/lib/tool", true).error().texts(),
            (Texts{"failed to create var/lib in rootfs", "File exists (os error 17)"}));
  EXPECT_TRUE(testing::directory_is_empty(host_dir));
}

// With the flag set, a final link is refused even when it leads to a real directory, as "via"
// does. For "file/x" the message names "file", the component where the walk stopped, not the whole
// target.
TEST_F(MountTargetTest, RefusesWhatIsNotARealDirectory) {
  const std::pair<const char*, Texts> cases[] = {
      {"via", {"via in rootfs must be a real directory, not a symlink or file"}},
      {"var/cache", {"var/cache in rootfs must be a real directory, not a symlink or file"}},
      {"dangling", {"dangling in rootfs must be a real directory, not a symlink or file"}},
      {"file", {"file in rootfs must be a real directory, not a symlink or file"}},
      {"file/x", {"file in rootfs must be a real directory, not a symlink or file"}},
      {"loop/x", {"failed to resolve loop in rootfs", "Too many levels of symbolic links (os error 40)"}},
  };
  for (const auto& [target, texts] : cases) {
    EXPECT_EQ(prepare(target, true).error().texts(), texts) << target;
  }
  // Without the flag a dangling final link is still never created through.
  EXPECT_EQ(prepare("dangling", false).error().texts(),
            (Texts{"failed to create dangling in rootfs", "File exists (os error 17)"}));
  // Following the dangling link while creating would have made this directory.
  EXPECT_FALSE(exists_no_follow(root_dir + "/gone"));
  // The root spellings tried above are already refused by the split, so the empty list is passed
  // here directly.
  EXPECT_EQ(prepare_mount_target(root, {}, true).error().texts(), Texts{"empty mount target"});
}

// Creates every directory above the last name and returns the whole path in normal relative form.
// For "//a/./b//c" it makes a and a/b and returns "a/b/c", leaving c for the caller to create.
TEST_F(MountTargetTest, PreparesOnlyTheParentsOfAFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/resolv.conf", "etc/resolv.conf"},
      {"resolv.conf", "resolv.conf"},
      {"//a/./b//c", "a/b/c"},
      {"via/new/file", "via/new/file"},
  };
  for (const auto& [path, relative] : cases) {
    auto prepared = prepare_parent_dirs(root, path);
    ASSERT_TRUE(prepared) << path << ": " << prepared.error().one_line();
    // Links stay in the returned text: "via/new/file" comes back as it is, although the directory
    // was made at real/new.
    EXPECT_EQ(*prepared, relative);
  }
  EXPECT_TRUE(std::filesystem::is_directory(root_dir + "/etc"));
  EXPECT_TRUE(std::filesystem::is_directory(root_dir + "/a/b"));
  EXPECT_FALSE(exists_no_follow(root_dir + "/a/b/c"));
  // A single component has no parent to create, and the name itself must not appear.
  EXPECT_FALSE(exists_no_follow(root_dir + "/resolv.conf"));
  EXPECT_TRUE(std::filesystem::is_directory(root_dir + "/real/new"));

  EXPECT_EQ(prepare_parent_dirs(root, "/").error().texts(), Texts{"mount target must not be the root: /"});
  EXPECT_EQ(prepare_parent_dirs(root, "a/../x").error().texts(),
            Texts{"mount target must not contain '..': a/../x"});
  // The file stands where a parent directory is needed, so the refusal is the same as for a full
  // target.
  EXPECT_EQ(prepare_parent_dirs(root, "file/x").error().texts(),
            Texts{"file in rootfs must be a real directory, not a symlink or file"});
}

}  // namespace
}  // namespace vsb
