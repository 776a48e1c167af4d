/*
 * Mounts proc, dev, devpts, shm and tmp into an image root and reads the result back through the
 * mount table, statfs, directory listings and file modes. The first tests cover an empty image and
 * one with leftovers of its own; the others stop the work at a chosen step and check both the
 * error texts and what had been done by then. Every test mounts in a private namespace, so no
 * cleanup of mounts is needed.
 */
#include "oci/rootfs/pseudo_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::in_private_mount_namespace;
using testing::link_target;
using testing::make_dirs;
using testing::make_link;
using testing::TempDir;
using testing::top_mount_at;
using testing::write_file;
using Texts = std::vector<std::string>;

// Gives bare names without any order, so listings can be compared as sets. The iterator leaves out
// "." and "..".
std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The added commas make whole options match at either end of the list: "nodev" is found in
// "rw,nodev", while "mode=62" is not found in "mode=620".
bool has_option(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

class PseudoFilesystemsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  const std::string root_dir = tmp / "root";
  void SetUp() override { make_dirs(root_dir); }
};

TEST_F(PseudoFilesystemsTest, BuildsTheSandboxTreeInAnEmptyImage) {
  in_private_mount_namespace([&] {
    ::umask(022);
    ASSERT_TRUE(mount_pseudo_filesystems(testing::open_root(root_dir)));

    // Options are split the way the kernel's mount table splits them: flags such as nosuid belong
    // to one mount, while size and mode belong to the filesystem behind it. The magic is the
    // f_type that statfs must report.
    struct MountCase {
      const char* target;
      const char* fstype;
      const char* source;
      std::vector<std::string> mount_options;
      std::vector<std::string> super_options;
      long magic;
    };
    // The sizes are in KiB: 65536k is 64 MiB for /dev, 262144k is 256 MiB for /dev/shm and
    // 2097152k is 2 GiB for /tmp.
    const MountCase mounts[] = {
        {"/proc", "proc", "proc", {"nosuid", "nodev", "noexec"}, {}, PROC_SUPER_MAGIC},
        {"/dev", "tmpfs", "tmpfs", {"nosuid"}, {"size=65536k", "mode=755"}, TMPFS_MAGIC},
        {"/dev/pts",
         "devpts",
         "devpts",
         {"nosuid", "noexec"},
         {"mode=620", "ptmxmode=666"},
         DEVPTS_SUPER_MAGIC},
        {"/dev/shm", "tmpfs", "tmpfs", {"nosuid", "nodev"}, {"size=262144k"}, TMPFS_MAGIC},
        {"/tmp", "tmpfs", "tmpfs", {"nosuid", "nodev"}, {"size=2097152k"}, TMPFS_MAGIC},
    };
    for (const MountCase& m : mounts) {
      SCOPED_TRACE(m.target);
      auto entry = top_mount_at(root_dir + m.target);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->fstype, m.fstype);
      EXPECT_EQ(entry->source, m.source);
      // Each listed option must be present, but others may be there too, since the kernel can add
      // its own.
      for (const std::string& option : m.mount_options) {
        EXPECT_TRUE(has_option(entry->mount_options, option)) << entry->mount_options;
      }
      for (const std::string& option : m.super_options) {
        EXPECT_TRUE(has_option(entry->super_options, option)) << entry->super_options;
      }
      struct statfs fs {};
      ASSERT_EQ(::statfs((root_dir + m.target).c_str(), &fs), 0);
      EXPECT_EQ(fs.f_type, m.magic);
    }
    // The table above can demand options but not forbid them, so the missing nodev on /dev is
    // checked by itself.
    EXPECT_FALSE(has_option(top_mount_at(root_dir + "/dev")->mount_options, "nodev"));

    // The full listing, so an extra entry fails just as a missing one does.
    EXPECT_EQ(entries_of(root_dir + "/dev"),
              (std::set<std::string>{"fd", "null", "ptmx", "pts", "random", "shm", "stderr", "stdin",
                                     "stdout", "urandom", "zero"}));
    for (const char* node : {"null", "zero", "random", "urandom"}) {
      SCOPED_TRACE(node);
      struct stat host {};
      struct stat bound {};
      ASSERT_EQ(::stat((std::string("/dev/") + node).c_str(), &host), 0);
      ASSERT_EQ(::stat((root_dir + "/dev/" + node).c_str(), &bound), 0);
      EXPECT_TRUE(S_ISCHR(bound.st_mode));
      // Equal device numbers mean that the node in the sandbox is the same device as the host's.
      EXPECT_EQ(bound.st_rdev, host.st_rdev);
    }
    const std::pair<const char*, const char*> links[] = {
        {"ptmx", "pts/ptmx"},          {"fd", "/proc/self/fd"},       {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"},
    };
    // Compares the link text without following it: from here "/proc/self/fd" would still lead to
    // the host's /proc, as the sandbox is not yet the root.
    for (const auto& [name, target] : links) EXPECT_EQ(link_target(root_dir + "/dev/" + name), target);
    // Follows from ptmxmode=666 in the devpts options above.
    EXPECT_EQ(testing::mode_of(root_dir + "/dev/pts/ptmx"), 0666u);

    // The mount points the image lacked were made with mode 0755: look at
    // them through a non-recursive bind, which shows what lies beneath.
    const std::string beneath = tmp / "beneath";
    make_dirs(beneath);
    ASSERT_EQ(::mount(root_dir.c_str(), beneath.c_str(), nullptr, MS_BIND, nullptr), 0);
    for (const char* dir : {"/proc", "/dev", "/tmp"})
      EXPECT_EQ(testing::mode_of(beneath + dir), 0755u) << dir;
    // The nodes and links went into the tmpfs on top, so the image's own dev directory stays
    // empty.
    EXPECT_EQ(entries_of(beneath + "/dev"), std::set<std::string>{});
  });
}

// The image brings its own device file, a console link to /etc/passwd and a file in tmp. The new
// mounts cover them, so none of them may show through.
TEST_F(PseudoFilesystemsTest, HidesWhatTheImageKeptInDev) {
  make_dirs(root_dir + "/dev/pts");
  write_file(root_dir + "/dev/sda", "");
  make_link("/etc/passwd", root_dir + "/dev/console");
  make_dirs(root_dir + "/proc");
  make_dirs(root_dir + "/tmp");
  write_file(root_dir + "/tmp/left", "");
  in_private_mount_namespace([&] {
    ASSERT_TRUE(mount_pseudo_filesystems(testing::open_root(root_dir)));
    EXPECT_FALSE(exists_no_follow(root_dir + "/dev/sda"));
    EXPECT_FALSE(exists_no_follow(root_dir + "/dev/console"));
    EXPECT_FALSE(exists_no_follow(root_dir + "/tmp/left"));
    // The same count as the listing for an empty image, so nothing was added by the image's own
    // dev.
    EXPECT_EQ(entries_of(root_dir + "/dev").size(), 11u);
  });
}

// The link in place of each mount point leads to a real directory inside the image, so the refusal
// is for being a link and not for leading nowhere. That directory must stay empty, which shows
// that nothing was made through the link.
TEST_F(PseudoFilesystemsTest, RefusesMountPointsThatAreNotRealDirectories) {
  const std::pair<const char*, const char*> cases[] = {
      {"dev", "dev in rootfs must be a real directory, not a symlink or file"},
      {"proc", "proc in rootfs must be a real directory, not a symlink or file"},
      {"tmp", "tmp in rootfs must be a real directory, not a symlink or file"},
  };
  for (const auto& [entry, message] : cases) {
    SCOPED_TRACE(entry);
    // Each case needs an image with just its one link, so it gets its own tree.
    TempDir case_tmp;
    const std::string image = case_tmp / "root";
    make_dirs(image + "/elsewhere");
    make_link("/elsewhere", image + "/" + entry);
    in_private_mount_namespace([&] {
      EXPECT_EQ(mount_pseudo_filesystems(testing::open_root(image)).error().texts(), Texts{message});
      EXPECT_TRUE(testing::directory_is_empty(image + "/elsewhere"));
    });
  }
}

TEST_F(PseudoFilesystemsTest, StopsAtAMissingHostDeviceNode) {
  in_private_mount_namespace([&] {
    // A host /dev without urandom, made from the real nodes.
    const std::string fake = tmp / "fake-dev";
    make_dirs(fake);
    for (const char* node : {"null", "zero", "random"}) {
      // A file can only be bind-mounted over an entry that exists, so an empty one is made first.
      write_file(fake + "/" + node, "");
      ASSERT_EQ(::mount((std::string("/dev/") + node).c_str(), (fake + "/" + node).c_str(), nullptr, MS_BIND,
                        nullptr),
                0);
    }
    // MS_REC carries the three bound nodes along. Without it the new /dev would show the empty
    // files underneath them.
    ASSERT_EQ(::mount(fake.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr), 0);

    EXPECT_EQ(mount_pseudo_filesystems(testing::open_root(root_dir)).error().texts(),
              (Texts{"failed to bind-mount /dev/urandom", "ENOENT: No such file or directory"}));
    // The nodes bound before the failure stay in place: the function stops and does not undo its
    // earlier steps.
    for (const char* node : {"null", "zero", "random"}) {
      struct stat st {};
      ASSERT_EQ(::stat((root_dir + "/dev/" + node).c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << node;
    }
    // devpts comes after the device nodes, so its directory must not have been made yet.
    EXPECT_FALSE(exists_no_follow(root_dir + "/dev/pts"));
  });
}

TEST_F(PseudoFilesystemsTest, ReportsAFailedTmpfsMount) {
  in_private_mount_namespace([&] {
    const RootHandle root = testing::open_root(root_dir);
    // The message gives the target with a leading slash although it was passed without one. The
    // bad size is rejected by the mount itself, hence the EINVAL.
    EXPECT_EQ(mount_tmpfs_in_root(root, "var/scratch", "size=bogus").error().texts(),
              (Texts{"failed to mount tmpfs at /var/scratch", "EINVAL: Invalid argument"}));
    EXPECT_EQ(mount_tmpfs_in_root(root, "/", "size=1m").error().texts(),
              Texts{"mount target must not be the root: /"});
    // The image has no var/run, so the directories are made on the way. The caller passes just a
    // size, yet the mount must still carry nosuid and nodev.
    ASSERT_TRUE(mount_tmpfs_in_root(root, "var/run", "size=1m"));
    auto entry = top_mount_at(root_dir + "/var/run");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(has_option(entry->mount_options, "nosuid") && has_option(entry->mount_options, "nodev"));
  });
}

}  // namespace
}  // namespace vsb
