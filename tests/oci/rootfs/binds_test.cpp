#include "oci/rootfs/binds.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::in_private_mount_namespace;
using testing::make_dirs;
using testing::make_link;
using testing::read_file;
using testing::TempDir;
using testing::top_mount_at;
using testing::write_file;
using Texts = std::vector<std::string>;

// An image tree at tmp/root, two host sources with a marker file each, and an
// empty host directory that no bind may ever touch.
class BindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dirs(root_dir);
    make_dirs(src);
    make_dirs(src2);
    make_dirs(canary);
    write_file(src + "/m", "src");
    write_file(src2 + "/m", "src2");
  }

  // A record whose root handle is the plain image directory; it is never
  // marked mounted, so dropping it unmounts nothing.
  OverlayRoot record() {
    OverlayRoot overlay(tmp.path(), root_dir);
    overlay.set_root(testing::open_root(root_dir));
    return overlay;
  }

  TempDir tmp;
  const std::string root_dir = tmp / "root";
  const std::string src = tmp / "src";
  const std::string src2 = tmp / "src2";
  const std::string canary = tmp / "canary";
};

TEST_F(BindTest, CachesLandOnTheirTargetsInsideTheImage) {
  make_dirs(root_dir + "/cache");
  make_dirs(root_dir + "/real");
  make_dirs(root_dir + "/var");
  make_link("/cache", root_dir + "/var/cache");
  make_link("/real", root_dir + "/opt");
  // An absolute link naming a host directory; the image has the same path.
  make_dirs(root_dir + canary);
  make_link(canary, root_dir + "/var/host");
  in_private_mount_namespace([&] {
    ::umask(022);
    const OverlayRoot overlay = record();
    ASSERT_TRUE(bind_caches(overlay, {{"/home/u/.cache/tool", src},
                                      {"/var/cache/tool", src},
                                      {"/opt/c", src},
                                      {"/var/host/tool", src},
                                      {"/dup", src},
                                      {"/dup", src2}}));
    for (const char* dir : {"/home", "/home/u", "/home/u/.cache"}) {
      EXPECT_EQ(testing::mode_of(root_dir + dir), 0755u) << dir;
    }
    for (const char* target : {"/home/u/.cache/tool", "/cache/tool", "/real/c"}) {
      EXPECT_EQ(read_file(root_dir + target + "/m"), "src") << target;
    }
    EXPECT_EQ(read_file(root_dir + canary + "/tool/m"), "src");
    EXPECT_TRUE(testing::directory_is_empty(canary));
    EXPECT_FALSE(top_mount_at(canary + "/tool"));
    // The second bind of one target is stacked on the first.
    EXPECT_EQ(read_file(root_dir + "/dup/m"), "src2");

    // Plain writable binds: the build writes straight into the source.
    write_file(root_dir + "/dup/out", "written");
    EXPECT_EQ(read_file(src2 + "/out"), "written");
  });
}

TEST_F(BindTest, StopsAtTheFirstRefusedCache) {
  make_dirs(root_dir + "/real");
  make_link("/real", root_dir + "/srv");
  make_dirs(root_dir + "/srv-dir");
  make_link("/real", root_dir + "/srv-dir/link");
  in_private_mount_namespace([&] {
    const OverlayRoot overlay = record();
    EXPECT_EQ(
        bind_caches(overlay, {{"/first", src}, {"/srv-dir/link", src}, {"/never", src}}).error().texts(),
        (Texts{"failed to bind-mount cache /srv-dir/link",
               "srv-dir/link in rootfs must be a real directory, not a symlink or file"}));
    EXPECT_EQ(read_file(root_dir + "/first/m"), "src");
    EXPECT_FALSE(exists_no_follow(root_dir + "/never"));
    EXPECT_TRUE(testing::directory_is_empty(root_dir + "/real"));

    // A symlink as the last component is refused even when it leads to a
    // directory; as an intermediate component it is followed.
    EXPECT_EQ(bind_caches(overlay, {{"/srv", src}}).error().texts(),
              (Texts{"failed to bind-mount cache /srv",
                     "srv in rootfs must be a real directory, not a symlink or file"}));
    ASSERT_TRUE(bind_caches(overlay, {{"/srv/inner", src}}));
    EXPECT_EQ(read_file(root_dir + "/real/inner/m"), "src");
  });
}

TEST_F(BindTest, ReportsSourceAndTargetFailures) {
  write_file(tmp / "file", "");
  make_link(src, tmp / "srclink");
  in_private_mount_namespace([&] {
    const RootHandle root = testing::open_root(root_dir);
    const std::pair<std::pair<std::string, std::string>, Texts> cases[] = {
        {{tmp / "missing", "/t"},
         {"failed to canonicalize mount source: " + (tmp / "missing"),
          "No such file or directory (os error 2)"}},
        {{tmp / "file", "/t"},
         {"failed to canonicalize mount source: " + (tmp / "file"), "Not a directory (os error 20)"}},
        {{src, "/a/../b"}, {"mount target must not contain '..': /a/../b"}},
        {{src, "/"}, {"mount target must not be the root: /"}},
    };
    for (const auto& [args, texts] : cases) {
      EXPECT_EQ(bind_into_root(root, args.first, args.second).error().texts(), texts) << args.first;
    }

    // A host symlink as source is mounted as its canonical directory.
    ASSERT_TRUE(bind_into_root(root, tmp / "srclink", "/via-link"));
    EXPECT_EQ(read_file(root_dir + "/via-link/m"), "src");

    // An unbindable source makes the mount itself fail; the message shows
    // the source as given and as resolved.
    make_dirs(tmp / "unbindable");
    ASSERT_EQ(::mount("tmpfs", (tmp / "unbindable").c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_EQ(::mount(nullptr, (tmp / "unbindable").c_str(), nullptr, MS_UNBINDABLE, nullptr), 0);
    make_link(tmp / "unbindable", tmp / "unblink");
    EXPECT_EQ(bind_into_root(root, tmp / "unblink", "/u").error().texts(),
              (Texts{"bind-mount failed: source=" + (tmp / "unblink") + " resolved=" + (tmp / "unbindable") +
                         " target=/u",
                     "Invalid argument (os error 22)"}));
  });
}

TEST_F(BindTest, BindsAreNotRecursive) {
  in_private_mount_namespace([&] {
    make_dirs(src + "/sub");
    ASSERT_EQ(::mount("tmpfs", (src + "/sub").c_str(), "tmpfs", 0, "size=1m"), 0);
    write_file(src + "/sub/hidden", "");
    ASSERT_TRUE(bind_into_root(testing::open_root(root_dir), src, "t"));
    EXPECT_TRUE(exists_no_follow(root_dir + "/t/sub"));
    EXPECT_FALSE(exists_no_follow(root_dir + "/t/sub/hidden"));
  });
}

TEST_F(BindTest, BindsTheWorkspace) {
  in_private_mount_namespace([&] {
    const OverlayRoot overlay = record();
    ASSERT_TRUE(bind_workspace(overlay, src));
    EXPECT_EQ(read_file(root_dir + "/workspace/m"), "src");
    EXPECT_EQ(
        bind_workspace(overlay, tmp / "missing").error().texts(),
        (Texts{"failed to bind-mount workspace", "failed to canonicalize mount source: " + (tmp / "missing"),
               "No such file or directory (os error 2)"}));
  });
  std::filesystem::remove_all(root_dir + "/workspace");
  make_link("/elsewhere", root_dir + "/workspace");
  in_private_mount_namespace([&] {
    EXPECT_EQ(bind_workspace(record(), src).error().texts(),
              (Texts{"failed to bind-mount workspace",
                     "workspace in rootfs must be a real directory, not a symlink or file"}));
  });
}

TEST_F(BindTest, NeedsAPinnedRoot) {
  const OverlayRoot unpinned(tmp.path(), root_dir);
  EXPECT_EQ(bind_workspace(unpinned, src).error().texts(), Texts{"overlayfs is not mounted"});
  EXPECT_EQ(bind_caches(unpinned, {}).error().texts(), Texts{"overlayfs is not mounted"});
  EXPECT_TRUE(bind_caches(record(), {}));
  EXPECT_TRUE(testing::directory_is_empty(root_dir));
}

// Kills and reaps a helper process whatever way the test leaves.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A shared cache path whose component flips between a directory and a link
// to the host's "/": a bind may fail, but whatever it mounts must be the
// directory, never the host root reached by walking the path a second time.
TEST_F(BindTest, SwappedSourceComponentNeverExposesTheHostRoot) {
  const std::string flip = tmp / "flip";
  const std::string other = tmp / "other";
  make_dirs(flip + "/sub");
  write_file(flip + "/m", "flip");
  make_link("/", other);
  struct stat real {};
  ASSERT_EQ(::stat(flip.c_str(), &real), 0);
  // Canonicalising walks "sub" and then "..": while "flip" is the link,
  // "/sub" does not exist, so only the directory state yields a path.
  const std::string source = flip + "/sub/..";

  in_private_mount_namespace([&] {
    const RootHandle root = testing::open_root(root_dir);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      for (;;) ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    }
    const Reaper reaper{swapper};

    int bound = 0;
    for (int attempt = 0; attempt < 20000 && bound < 300; ++attempt) {
      if (!bind_into_root(root, source, "target")) continue;
      ++bound;
      auto target = root.resolve("target", FinalLink::follow);
      ASSERT_TRUE(target);
      struct stat seen {};
      ASSERT_EQ(::fstat(target->get(), &seen), 0);
      ASSERT_TRUE(seen.st_dev == real.st_dev && seen.st_ino == real.st_ino)
          << "a bind showed another directory (the host root?) at the target";
      ASSERT_EQ(::umount2((root_dir + "/target").c_str(), MNT_DETACH), 0);
    }
    EXPECT_GT(bound, 0) << "no bind succeeded; the race was not exercised";
  });
}

}  // namespace
}  // namespace vsb
