/*
 * Assembles a complete sandbox root from an overlay, a resolver file, a workspace, pseudo
 * filesystems and a cache, then checks that pivot_into_root makes it the process's "/" and leaves
 * nothing of the host in view. The remaining tests make the pivot fail and check that the host
 * tree stays in place. The record is moved into the call, so after a failure the overlay has to be
 * gone without the caller's help. Tests that reach pivot_root run in a private mount namespace,
 * since success replaces "/".
 */
#include "oci/rootfs/pivot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "oci/rootfs/binds.hpp"
#include "oci/rootfs/overlay_root.hpp"
#include "oci/rootfs/pseudo_fs.hpp"
#include "oci/rootfs/resolv_conf.hpp"
#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::in_private_mount_namespace;
using testing::make_dirs;
using testing::read_file;
using testing::TempDir;
using testing::top_mount_at;
using testing::write_file;
using Texts = std::vector<std::string>;

constexpr long kOverlayMagic = 0x794c7630;

class PivotTest : public ::testing::Test {
 protected:
  // Each source directory holds a marker with its own text, so reading one after the pivot shows
  // which directory ended up at that path.
  void SetUp() override {
    make_dirs(layer + "/bin");
    write_file(layer + "/image-marker", "image");
    make_dirs(workspace);
    write_file(workspace + "/ws-marker", "workspace");
    make_dirs(cache);
    write_file(cache + "/cache-marker", "cache");
    make_dirs(scratch);
  }

  TempDir tmp;
  const std::string layer = tmp / "layer";
  const std::string workspace = tmp / "workspace";
  const std::string cache = tmp / "cache";
  const std::string scratch = tmp / "scratch";
};

TEST_F(PivotTest, LeavesOnlyTheSandboxTree) {
  in_private_mount_namespace([&] {
    auto merged = prepare_scratch(scratch);
    ASSERT_TRUE(merged);
    OverlayRoot root(scratch, *merged);
    ASSERT_TRUE(mount_overlay(root, {layer}));
    // The call must succeed although it is given a path that should not exist. The resolver file
    // then holds the fixed line compared further down.
    ASSERT_TRUE(configure_resolver(**root.root_handle(), true, "/nonexistent"));
    ASSERT_TRUE(bind_workspace(root, workspace));
    ASSERT_TRUE(mount_pseudo_filesystems(**root.root_handle()));
    ASSERT_TRUE(bind_caches(root, {{"/var/cache/tool", cache}}));

    const auto pivoted = pivot_into_root(std::move(root));
    ASSERT_TRUE(pivoted) << pivoted.error().one_line();

    char cwd[64] = {};
    // A working directory left behind in the old root would not read as "/".
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, "/");
    struct statfs fs {};
    ASSERT_EQ(::statfs("/", &fs), 0);
    EXPECT_EQ(fs.f_type, kOverlayMagic);
    EXPECT_EQ(read_file("/image-marker"), "image");
    EXPECT_EQ(read_file("/workspace/ws-marker"), "workspace");
    EXPECT_EQ(read_file("/var/cache/tool/cache-marker"), "cache");
    EXPECT_EQ(read_file("/etc/resolv.conf"), std::string(kIsolatedResolverLine));
    char link[64] = {};
    // readlink does not add a terminator. The buffer is zeroed and one byte is held back, so the
    // text always ends in a NUL.
    ASSERT_GT(::readlink("/dev/stdout", link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "/proc/self/fd/1");
    EXPECT_TRUE(exists_no_follow("/dev/null"));

    // Nothing of the host is left: the mount table holds only what the
    // sandbox mounted, and no host path reaches the scratch directory.
    const std::set<std::string> expected = {"/",         "/workspace", "/proc",       "/dev",
                                            "/dev/null", "/dev/zero",  "/dev/random", "/dev/urandom",
                                            "/dev/pts",  "/dev/shm",   "/tmp",        "/var/cache/tool"};
    // A set, because the order of the table does not matter. One mount point too many or too few
    // fails the comparison.
    std::set<std::string> seen;
    for (const auto& entry : testing::mount_table()) seen.insert(entry.mount_point);
    EXPECT_EQ(seen, expected);
    // These absolute paths were valid before the pivot and are now looked up in the new root,
    // where they must not exist.
    for (const std::string& host_path : {scratch, scratch + "/upper", layer, workspace}) {
      EXPECT_FALSE(exists_no_follow(host_path)) << host_path;
    }
    const auto top = top_mount_at("/");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->fstype, "overlay");
  });
}

// The record was never mounted or given a root, so the call must stop before it changes anything.
// That is why no private namespace is needed here.
TEST_F(PivotTest, NeedsAPinnedRoot) {
  EXPECT_EQ(pivot_into_root(OverlayRoot(scratch, scratch + "/merged")).error().texts(),
            Texts{"overlayfs is not mounted"});
}

TEST_F(PivotTest, DetachesTheOverlayWhenPivotRootFails) {
  in_private_mount_namespace([&] {
    // pivot_root refuses a new root whose parent mount is shared.
    ASSERT_EQ(::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m"), 0);
    // Changes just the propagation of the mount made above, so source, type and data are null. The
    // overlay mounted below it then has a shared parent, which is what pivot_root rejects with
    // EINVAL.
    ASSERT_EQ(::mount(nullptr, scratch.c_str(), nullptr, MS_SHARED, nullptr), 0);
    auto merged = prepare_scratch(scratch);
    ASSERT_TRUE(merged);
    OverlayRoot root(scratch, *merged);
    ASSERT_TRUE(mount_overlay(root, {layer}));
    EXPECT_EQ(pivot_into_root(std::move(root)).error().texts(),
              (Texts{"pivot_root(., .) failed", "Invalid argument (os error 22)"}));
    EXPECT_FALSE(top_mount_at(*merged)) << "the failed pivot left the overlay mounted";
    // The layer can still be read by its host path, so "/" is the old root.
    EXPECT_TRUE(exists_no_follow(layer + "/image-marker")) << "the host root was replaced";
  });
}

TEST_F(PivotTest, RefusesARootThatIsNotAMountPoint) {
  in_private_mount_namespace([&] {
    OverlayRoot root(scratch, layer);
    // Pins a plain directory, which gets past the check for a missing root and lets pivot_root
    // itself refuse it.
    root.set_root(testing::open_root(layer));
    const auto pivoted = pivot_into_root(std::move(root));
    ASSERT_FALSE(pivoted);
    // The kernel's errno here (EBUSY or EINVAL) depends on its version.
    ASSERT_EQ(pivoted.error().texts().size(), 2u);
    EXPECT_EQ(pivoted.error().texts()[0], "pivot_root(., .) failed");
    EXPECT_TRUE(exists_no_follow(workspace + "/ws-marker"));
  });
}

}  // namespace
}  // namespace vsb
