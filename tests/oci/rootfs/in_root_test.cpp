/*
 * Builds an image tree full of symlinks in a temporary directory and checks that lookups,
 * creations and removals made through a RootHandle treat that tree as "/". Each test first opens
 * the root it needs, because the fixture's handle starts with an empty descriptor, then calls the
 * handle and compares the outcome with plain host-side calls on the same files. Failures are
 * checked as errno values, and the host directory beside the image shows whether anything got out.
 */
#include "oci/rootfs/in_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// An image tree at tmp/root and, beside it, a host directory tmp/host that no
// lookup beneath the root may ever reach.
class InRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(root_dir + "/etc");
    write_file(root_dir + "/etc/hostname", "image");
    write_file(root_dir + "/file", "");
    make_dirs(host_dir);
    write_file(host_dir + "/secret", "host");
    make_link("/etc", root_dir + "/abs");
    make_link("etc", root_dir + "/rel");
    // The link sits in the root itself, so all four ".." have to stop there for the lookup to end
    // in the image's etc. Without that clamp the link would climb out of tmp/root.
    make_link("../../../../etc", root_dir + "/up");
    // The link text is an absolute host path. Taken inside the image it names a directory that
    // does not exist there, so lookups through it give ENOENT and not the host file.
    make_link(host_dir, root_dir + "/escape");
    // Four links in a row, mixing relative and absolute text: chain1, chain2, /chain3, abs, and
    // from there /etc of the image.
    make_link("chain2", root_dir + "/chain1");
    make_link("/chain3", root_dir + "/chain2");
    make_link("abs", root_dir + "/chain3");
    make_link("loop2", root_dir + "/loop1");
    make_link("loop1", root_dir + "/loop2");
    make_link("/nowhere", root_dir + "/dangling");
  }

  // Declared first because the two paths below are built from it, and destroyed last, so the root
  // descriptor is closed before the tree goes away.
  TempDir tmp;
  const std::string root_dir = tmp / "root";
  const std::string host_dir = tmp / "host";
  RootHandle root = RootHandle(OwnedFd());
};

// Compares device and inode numbers, which together identify a file whatever path led to it. lstat
// keeps a link at the end of host_path unfollowed, so a descriptor opened on the link itself
// matches the link and not its target. A failing call gives false.
bool same_object(int fd, const std::string& host_path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::lstat(host_path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

struct ResolveCase {
  const char* path;
  // Decides about a link in the last position only. Links before it are walked either way: "loop1"
  // with no_follow resolves to the link, while "loop1/x" with no_follow still fails with ELOOP.
  FinalLink final_link;
  int error;            // 0: resolves
  const char* reaches;  // with error 0: the entry under tmp/root it must be
};

// Runs each path through resolve and checks either the errno or the identity of the entry reached.
// The empty path and ".." both give the root itself, and extra ".." steps are absorbed there, so
// "etc/../../../etc/hostname" ends at etc/hostname.
TEST_F(InRootTest, ResolvesOnlyBeneathTheRoot) {
  root = testing::open_root(root_dir);
  const ResolveCase cases[] = {
      {"etc/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"/etc/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"abs/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"rel/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"../../etc/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"etc/../../../etc/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"up/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"chain1/hostname", FinalLink::follow, 0, "etc/hostname"},
      {"chain1", FinalLink::no_follow, 0, "chain1"},
      {"", FinalLink::follow, 0, "."},
      {"..", FinalLink::follow, 0, "."},
      {"abs", FinalLink::no_follow, 0, "abs"},
      {"abs", FinalLink::follow, 0, "etc"},
      {"dangling", FinalLink::no_follow, 0, "dangling"},
      {"dangling", FinalLink::follow, ENOENT, nullptr},
      {"missing", FinalLink::follow, ENOENT, nullptr},
      {"escape/secret", FinalLink::follow, ENOENT, nullptr},
      {"loop1", FinalLink::follow, ELOOP, nullptr},
      {"loop1/x", FinalLink::no_follow, ELOOP, nullptr},
      {"loop1", FinalLink::no_follow, 0, "loop1"},
      {"file/x", FinalLink::follow, ENOTDIR, nullptr},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string("path '") + c.path + "'");
    auto fd = root.resolve(c.path, c.final_link);
    if (c.error != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.error);
      continue;
    }
    ASSERT_TRUE(fd) << "errno " << fd.error();
    EXPECT_TRUE(same_object(fd->get(), root_dir + "/" + c.reaches));
    // The descriptor only marks a place in the tree. It cannot be read or written, but it can
    // serve as a starting point for other calls, and the next check makes sure an exec does not
    // pass it on.
    EXPECT_TRUE(fcntl(fd->get(), F_GETFL) & O_PATH);
    EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  }
}

TEST_F(InRootTest, RefusesMagicLinks) {
  // With the host's "/" as the root, /proc is real procfs; its per-process
  // links would lead anywhere and must never be walked.
  root = testing::open_root("/");
  // An ordinary link in the image tree that leads to a magic one, to show that the refusal also
  // holds when the magic link is met halfway through a lookup.
  make_link("/proc/self/root", root_dir + "/magic");
  for (const std::string& path : std::vector<std::string>{
           "proc/self/root/etc", "proc/self/cwd", "proc/self/exe", root_dir.substr(1) + "/magic/etc"}) {
    SCOPED_TRACE(path);
    auto fd = root.resolve(path, FinalLink::follow);
    ASSERT_FALSE(fd);
    // The same errno as for a link loop, so callers cannot tell the two refusals apart by the
    // number.
    EXPECT_EQ(fd.error(), ELOOP);
  }
}

TEST_F(InRootTest, RefusesNulBytes) {
  root = testing::open_root(root_dir);
  // The length is given because a plain literal would end at the NUL and leave "etc", a directory
  // that exists, so the calls below would not see the byte at all.
  const std::string with_nul("etc\0/x", 6);
  EXPECT_EQ(root.resolve(with_nul, FinalLink::follow).error(), EINVAL);
  EXPECT_EQ(root.make_dir(with_nul, 0755).error(), EINVAL);
  // Here the NUL is in the link text, while the path is fine. The check after it shows that no
  // link with shortened text was left behind.
  EXPECT_EQ(root.make_symlink(with_nul, "etc/l").error(), EINVAL);
  EXPECT_FALSE(exists_no_follow(root_dir + "/etc/l"));
}

// Creation and removal follow links in the parent part of a path but act on the last name itself.
// "abs/made" goes through abs to the image's /etc, so the new directory appears as etc/made.
TEST_F(InRootTest, CreatesThroughParentsResolvedInRoot) {
  root = testing::open_root(root_dir);
  ASSERT_TRUE(root.make_dir("abs/made", 0700));
  // The requested mode is still cut by the process umask, so the expected value is computed from
  // the current one.
  EXPECT_EQ(testing::mode_of(root_dir + "/etc/made"), 0700u & ~testing::current_umask());

  auto file = root.create_file("/up/new", O_WRONLY, 0600);
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file->get(), "x", 1), 1);
  EXPECT_EQ(read_file(root_dir + "/etc/new"), "x");

  // The link text is stored as given and need not exist. The trailing slash on the new link's path
  // is dropped.
  ASSERT_TRUE(root.make_symlink("/some/where", "rel/link/"));
  EXPECT_EQ(link_target(root_dir + "/etc/link"), "/some/where");

  // Removes the link and leaves what it points to, so chain2 must still be there. A directory is
  // refused with EISDIR below.
  ASSERT_TRUE(root.remove_file("chain1"));
  EXPECT_FALSE(exists_no_follow(root_dir + "/chain1"));
  EXPECT_TRUE(exists_no_follow(root_dir + "/chain2"));
  EXPECT_EQ(root.remove_file("etc").error(), EISDIR);
}

TEST_F(InRootTest, CreationNeverLeavesTheRootOrReusesAnEntry) {
  root = testing::open_root(root_dir);
  // A parent that only exists on the host does not exist here.
  EXPECT_EQ(root.make_dir("escape/x", 0755).error(), ENOENT);
  EXPECT_EQ(root.create_file("escape/x", O_WRONLY, 0644).error(), ENOENT);
  EXPECT_EQ(root.make_symlink("t", "escape/x").error(), ENOENT);
  EXPECT_EQ(root.remove_file("escape/secret").error(), ENOENT);
  EXPECT_EQ(read_file(host_dir + "/secret"), "host");
  EXPECT_FALSE(exists_no_follow(host_dir + "/x"));

  // The last name is never followed: a link there is an existing entry.
  EXPECT_EQ(root.create_file("escape", O_WRONLY, 0644).error(), EEXIST);
  EXPECT_EQ(root.create_file("dangling", O_WRONLY, 0644).error(), EEXIST);
  // A create that followed the dangling link would have made this file.
  EXPECT_FALSE(exists_no_follow(root_dir + "/nowhere"));
  EXPECT_EQ(root.make_dir("dangling", 0755).error(), EEXIST);
  EXPECT_EQ(root.make_symlink("t", "etc").error(), EEXIST);

  // An entry that shows up between a removal and the exclusive create wins.
  ASSERT_TRUE(root.remove_file("etc/hostname"));
  write_file(root_dir + "/etc/hostname", "raced");
  EXPECT_EQ(root.create_file("etc/hostname", O_WRONLY, 0644).error(), EEXIST);
  // The other writer's text must still be there, which shows that the refused create did not
  // truncate the file.
  EXPECT_EQ(read_file(root_dir + "/etc/hostname"), "raced");
}

// Creating or removing needs a plain name at the end of the path. Paths ending in "." or ".." and
// paths with no name at all give EINVAL, even where the parent exists, as in "etc/..", so callers
// get one errno for all of these spellings.
TEST_F(InRootTest, RefusesLastNamesThatAreNotNormal) {
  root = testing::open_root(root_dir);
  for (const char* path : {"", ".", "..", "etc/..", "etc/.", "/"}) {
    SCOPED_TRACE(std::string("path '") + path + "'");
    EXPECT_EQ(root.make_dir(path, 0755).error(), EINVAL);
    EXPECT_EQ(root.create_file(path, O_WRONLY, 0644).error(), EINVAL);
    EXPECT_EQ(root.make_symlink("t", path).error(), EINVAL);
    EXPECT_EQ(root.remove_file(path).error(), EINVAL);
  }
}

}  // namespace
}  // namespace vsb
