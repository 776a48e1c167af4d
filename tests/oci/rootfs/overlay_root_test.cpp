/*
 * Follows an overlay root from an empty scratch directory to its removal: preparing the directory,
 * building the mount options from the layers, mounting, pinning the result with a descriptor, and
 * detaching it when the record is dropped. The order matters, since prepare_scratch returns the
 * merged path that goes into the OverlayRoot which mount_overlay then fills in. Tests that really
 * mount do so in a private mount namespace, which keeps their mounts out of the host's table.
 */
#include "oci/rootfs/overlay_root.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "rootfs_test_support.hpp"

namespace vsb {
namespace {

using testing::exists_no_follow;
using testing::make_dirs;
using testing::make_link;
using testing::read_file;
using testing::TempDir;
using testing::top_mount_at;
using testing::write_file;
using Texts = std::vector<std::string>;

// The f_type that statfs reports for overlayfs. Comparing it tells the mounted overlay from the
// plain directory beneath it.
constexpr long kOverlayMagic = 0x794c7630;

struct ScratchCase {
  const char* name;
  // Prepares tmp and gives the scratch path to hand over.
  std::function<std::string(const TempDir&)> setup;
  const char* refusal;  // nullptr: accepted; otherwise the message before ": {path}"
};

// Each case builds its scratch path in a fresh temporary directory. An accepted path must gain
// upper, work and merged; a refused one must keep its number of entries. A link to an empty
// directory is accepted, and the returned path keeps the link's spelling.
TEST(PrepareScratch, AcceptsOnlyAnEmptyDirectory) {
  const ScratchCase cases[] = {
      {"empty directory",
       [](const TempDir& t) {
         make_dirs(t / "s");
         return t / "s";
       },
       nullptr},
      {"trailing slash",
       [](const TempDir& t) {
         make_dirs(t / "s");
         return t / "s/";
       },
       nullptr},
      {"symlink to an empty directory",
       [](const TempDir& t) {
         make_dirs(t / "real");
         make_link(t / "real", t / "s");
         return t / "s";
       },
       nullptr},
      {"holds an empty file",
       [](const TempDir& t) {
         make_dirs(t / "s");
         write_file(t / "s/f", "");
         return t / "s";
       },
       "scratch dir already populated (parent did not give us an empty dir)"},
      {"holds a dangling symlink",
       [](const TempDir& t) {
         make_dirs(t / "s");
         make_link("/nowhere", t / "s/l");
         return t / "s";
       },
       "scratch dir already populated (parent did not give us an empty dir)"},
      {"holds an empty directory",
       [](const TempDir& t) {
         // Even a directory with a name that prepare_scratch would create itself counts as
         // content, so a scratch directory cannot be prepared twice.
         make_dirs(t / "s/upper");
         return t / "s";
       },
       "scratch dir already populated (parent did not give us an empty dir)"},
      {"regular file",
       [](const TempDir& t) {
         write_file(t / "s", "");
         return t / "s";
       },
       "scratch dir does not exist or is not a directory"},
      {"missing", [](const TempDir& t) { return t / "s"; },
       "scratch dir does not exist or is not a directory"},
      {"dangling symlink",
       [](const TempDir& t) {
         make_link(t / "gone", t / "s");
         return t / "s";
       },
       "scratch dir does not exist or is not a directory"},
  };
  for (const ScratchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string scratch = c.setup(tmp);
    // Follows links, like the function under test. The entries are counted only for a directory,
    // because directory_iterator throws on anything else.
    const bool was_dir = std::filesystem::is_directory(scratch);
    const auto before = was_dir ? std::distance(std::filesystem::directory_iterator(scratch), {}) : 0;
    auto merged = prepare_scratch(scratch);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(merged) << merged.error().one_line();
      // Avoids a double slash: a scratch of "s/" must give "s/merged", not "s//merged".
      const std::string base = scratch.back() == '/' ? scratch : scratch + "/";
      EXPECT_EQ(*merged, base + "merged");
      for (const char* entry : {"upper", "work", "merged"}) {
        EXPECT_TRUE(std::filesystem::is_directory(base + entry)) << entry;
        EXPECT_EQ(testing::mode_of(base + entry), 0777u & ~testing::current_umask()) << entry;
      }
    } else {
      ASSERT_FALSE(merged);
      // The brackets matter: c.refusal and ": " are both C strings and cannot be added to each
      // other, so the right-hand side has to become a std::string first.
      EXPECT_EQ(merged.error().texts(),
                (Texts{"failed to create rootfs scratch", c.refusal + (": " + scratch)}));
      if (was_dir) {
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch), {}), before);
      }
    }
  }
}

struct OptionsCase {
  std::vector<std::string> layers;
  const char* expected;
};

// Two spellings are the same layer when their components match: "/l//a/", "/l/a" and "/l/./a"
// collapse into the first one, written as it came. Order has to survive because overlayfs puts the
// leftmost lowerdir on top, so dropping an earlier entry in favour of a later duplicate would
// change which file wins.
TEST(OverlayOptions, DeduplicatesByComponentsAndKeepsTheFirstSpelling) {
  const OptionsCase cases[] = {
      {{"/l/a", "/l/b", "/l/a"}, "lowerdir=/l/a:/l/b,upperdir=/s/upper,workdir=/s/work,userxattr"},
      {{"/l/a"}, "lowerdir=/l/a,upperdir=/s/upper,workdir=/s/work,userxattr"},
      {{"/l//a/", "/l/a", "/l/./a", "/l/b", "/l/b/"},
       "lowerdir=/l//a/:/l/b,upperdir=/s/upper,workdir=/s/work,userxattr"},
      // ".." is a component of its own, not folded away.
      {{"/l/a/..", "/l"}, "lowerdir=/l/a/..:/l,upperdir=/s/upper,workdir=/s/work,userxattr"},
      {{"/l/b", "/l/a", "/l/c", "/l/a", "/l/b"},
       "lowerdir=/l/b:/l/a:/l/c,upperdir=/s/upper,workdir=/s/work,userxattr"},
  };
  for (const OptionsCase& c : cases) {
    auto options = build_overlay_options(dedup_layers(c.layers), "/s/upper", "/s/work");
    ASSERT_TRUE(options);
    EXPECT_EQ(*options, c.expected);
  }
  EXPECT_EQ(build_overlay_options({}, "/s/upper", "/s/work").error().texts(),
            Texts{"layer_dirs is empty - cannot build overlay options"});
}

// The record holds just paths until a root is set, so "/s" need not exist. Asking for the handle
// gives an error, while taking the root gives an empty optional.
TEST(OverlayRootRecord, HasNoRootHandleUntilPinned) {
  OverlayRoot root("/s", "/s/merged");
  EXPECT_EQ(root.scratch_path(), "/s");
  EXPECT_EQ(root.merged_path(), "/s/merged");
  EXPECT_FALSE(root.mounted());
  EXPECT_EQ(root.root_handle().error().texts(), Texts{"overlayfs is not mounted"});
  EXPECT_FALSE(root.take_root().has_value());
}

TEST(OverlayRootRecord, ClosesItsHandleOnceWhenDropped) {
  TempDir tmp;
  int fd = -1;
  {
    OverlayRoot root(tmp.path(), tmp / "merged");
    // Sets a handle without mounting anything, so this test looks at descriptor ownership alone.
    root.set_root(testing::open_root(tmp.path()));
    fd = (*root.root_handle())->fd();
    OverlayRoot moved = std::move(root);
    EXPECT_EQ((*moved.root_handle())->fd(), fd);
    // The move must empty the source. Both records are destroyed at the end of this scope, and a
    // handle left in each would close the same number twice.
    EXPECT_FALSE(root.root_handle());
    EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  }
  // F_GETFD fails on a closed descriptor. The check comes straight after the scope, before the
  // number can be handed out for another file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(MountOverlay, RefusesZeroLayers) {
  OverlayRoot root("/s", "/s/merged");
  EXPECT_EQ(mount_overlay(root, {}).error().texts(),
            (Texts{"failed to mount overlayfs rootfs", "cannot mount overlayfs with zero layers"}));
  EXPECT_FALSE(root.mounted());
}

// Two image layers and an empty scratch directory under one temporary tree.
class OverlayFixture : public ::testing::Test {
 protected:
  // Both layers hold x with different text, which shows the order of precedence, and y exists in
  // the lower one only, which shows that lookups fall through.
  void SetUp() override {
    make_dirs(top);
    make_dirs(bottom);
    write_file(top + "/x", "from top");
    write_file(bottom + "/x", "from bottom");
    write_file(bottom + "/y", "only bottom");
    make_dirs(scratch);
  }

  TempDir tmp;
  const std::string top = tmp / "layers/top";
  const std::string bottom = tmp / "layers/bottom";
  const std::string scratch = tmp / "scratch";
};

// Goes through the whole life of an overlay: mount, the kernel's view of it, the pinned handle,
// reads, a write, and the detach when the record leaves its scope.
TEST_F(OverlayFixture, MountsPinsAndDetachesOnDrop) {
  testing::in_private_mount_namespace([&] {
    auto merged = prepare_scratch(scratch);
    ASSERT_TRUE(merged) << merged.error().one_line();
    {
      OverlayRoot root(scratch, *merged);
      // The third layer repeats the first with a trailing slash. It has to be dropped, so the
      // lowerdir checked below lists two directories.
      ASSERT_TRUE(mount_overlay(root, {top, bottom, top + "/"}));
      EXPECT_TRUE(root.mounted());
      auto mount = top_mount_at(*merged);
      ASSERT_TRUE(mount);
      EXPECT_EQ(mount->fstype, "overlay");
      EXPECT_EQ(mount->source, "overlay");
      // Searched for and not compared whole, so that other options in the kernel's text do not
      // matter.
      EXPECT_NE(mount->super_options.find("lowerdir=" + top + ":" + bottom + ",upperdir=" + scratch +
                                          "/upper,workdir=" + scratch + "/work"),
                std::string::npos)
          << mount->super_options;
      EXPECT_NE(mount->super_options.find("userxattr"), std::string::npos);

      auto handle = root.root_handle();
      ASSERT_TRUE(handle);
      struct statfs fs {};
      // Asks through the descriptor, not the path, which proves that the pin was taken after the
      // mount and sits on the overlay.
      ASSERT_EQ(::fstatfs((*handle)->fd(), &fs), 0);
      EXPECT_EQ(fs.f_type, kOverlayMagic);
      EXPECT_TRUE(::fcntl((*handle)->fd(), F_GETFL) & O_PATH);
      EXPECT_EQ(read_file(*merged + "/x"), "from top");
      EXPECT_EQ(read_file(*merged + "/y"), "only bottom");

      // Writes through the root land in the upper layer only.
      auto file = (*handle)->create_file("new", O_WRONLY, 0644);
      ASSERT_TRUE(file);
      EXPECT_TRUE(exists_no_follow(scratch + "/upper/new"));
      EXPECT_FALSE(exists_no_follow(top + "/new"));
    }
    EXPECT_FALSE(top_mount_at(*merged)) << "the dropped record left the overlay mounted";
  });
}

// Neither failure may leave a mount or a handle behind, and the same record can be tried again
// after the first one.
TEST_F(OverlayFixture, ReportsAFailedMount) {
  testing::in_private_mount_namespace([&] {
    auto merged = prepare_scratch(scratch);
    ASSERT_TRUE(merged);
    OverlayRoot root(scratch, *merged);
    EXPECT_EQ(mount_overlay(root, {tmp / "layers/missing"}).error().texts(),
              (Texts{"failed to mount overlayfs rootfs", "failed to mount overlayfs at " + *merged,
                     "No such file or directory (os error 2)"}));
    EXPECT_FALSE(root.mounted());
    EXPECT_FALSE(root.root_handle());

    // The length keeps the NUL in the string. Passed on as a C string the options would end there
    // and lose upperdir and workdir, so the layer is refused with EINVAL.
    const std::string with_nul = std::string(top) + std::string("\0x", 2);
    EXPECT_EQ(mount_overlay(root, {with_nul}).error().texts(),
              (Texts{"failed to mount overlayfs rootfs", "failed to mount overlayfs at " + *merged,
                     "Invalid argument (os error 22)"}));
    EXPECT_FALSE(top_mount_at(*merged));
  });
}

// The mount succeeds and the step after it fails, so the error must not hide that something is
// mounted.
TEST_F(OverlayFixture, DetachesWhenThePinFails) {
  testing::in_private_mount_namespace([&] {
    auto merged = prepare_scratch(scratch);
    ASSERT_TRUE(merged);
    // The mount follows a symlinked merged path, the no-follow pin does not.
    const std::string link = tmp / "merged-link";
    make_link(*merged, link);
    {
      OverlayRoot root(scratch, link);
      EXPECT_EQ(mount_overlay(root, {top}).error().texts(),
                (Texts{"failed to mount overlayfs rootfs", "failed to pin rootfs " + link,
                       "Not a directory (os error 20)"}));
      // Still true although mount_overlay failed: the record has to remember the mount so that its
      // destructor can detach it, as the check after the scope confirms.
      EXPECT_TRUE(root.mounted());
      EXPECT_FALSE(root.root_handle());
      // The kernel lists the mount at the real directory, not at the link that was passed in.
      ASSERT_TRUE(top_mount_at(*merged));
    }
    EXPECT_FALSE(top_mount_at(*merged)) << "the dropped record left the overlay mounted";
  });
}

}  // namespace
}  // namespace vsb
