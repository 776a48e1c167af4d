/*
 * Checks how resolv.conf is set up in an image, and how single files in it are replaced, by
 * working on real directory trees. Most cases are rows of one table: a row builds its tree, names
 * the isolation flag and the expected error texts, and may inspect the tree afterwards. A single
 * loop gives each row a new temporary directory, so no row sees what another left behind. The two
 * remaining tests call replace_rootfs_file directly and provoke a busy entry with a bind mount in
 * a forked child.
 */
#include "oci/rootfs/resolv_conf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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

// A std::string copy, so that it can be handed to expect_regular and asked for its size.
const std::string kIsolated(kIsolatedResolverLine);

// Each case builds an image at tmp/root and a host file at tmp/host.conf,
// runs the step, and checks the result. The real /etc/resolv.conf of the
// machine is never read.
struct Paths {
  std::string tmp;
  std::string root;
  // Only a path: the loop does not create it, so a row whose setup leaves it alone runs without a
  // host file.
  std::string host;
};

// One row of the table. Setup runs before the root is opened, and check runs after the result has
// been compared.
struct ResolverCase {
  const char* name;
  bool isolated;
  std::function<void(const Paths&)> setup;
  Texts error;  // empty: the step succeeds
  // May be null when the error texts say enough. It also runs after an expected failure, to show
  // what the refusal left untouched.
  std::function<void(const Paths&)> check;
};

void host_file(const Paths& p, const std::string& bytes) { write_file(p.host, bytes); }

// Extends an empty file with truncate, which makes it sparse: it reads as zero bytes and takes
// almost no disk space, so even the 64 GiB row is cheap to set up.
void sized_host_file(const Paths& p, off_t size) {
  write_file(p.host, "");
  ASSERT_EQ(::truncate(p.host.c_str(), size), 0);
}

// Uses lstat, so a symlink to a file with the right bytes still fails. The expected mode is 0644
// less the umask: with a umask of 027 it is 0640.
void expect_regular(const std::string& path, const std::string& bytes) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~testing::current_umask()) << path;
  EXPECT_EQ(read_file(path), bytes) << path;
}

const ResolverCase kCases[] = {
    // Isolated: always a fresh file with the fixed line.
    {"isolated replaces a regular file",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       write_file(p.root + "/etc/resolv.conf", "nameserver 1.1.1.1\n");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/etc/resolv.conf", kIsolated);
       // The expected bytes come from kIsolatedResolverLine itself, so this separate length is
       // what notices a change in the size of that constant.
       EXPECT_EQ(kIsolated.size(), 22u);
     }},
    {"isolated replaces a dangling link",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       // Nothing exists at this target inside the image, so the link dangles there whatever the
       // machine itself has at that path.
       make_link("/run/systemd/resolve/stub-resolv.conf", p.root + "/etc/resolv.conf");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/etc/resolv.conf", kIsolated);
       // Writing through the link inside the image would have needed this directory; its absence
       // shows that the link itself was replaced.
       EXPECT_FALSE(exists_no_follow(p.root + "/run"));
     }},
    {"isolated replaces a link and keeps its target",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       write_file(p.root + "/etc/real.conf", "real");
       // The absolute target counts from the image root, so it names the real.conf written just
       // above.
       make_link("/etc/real.conf", p.root + "/etc/resolv.conf");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/etc/resolv.conf", kIsolated);
       EXPECT_EQ(read_file(p.root + "/etc/real.conf"), "real");
     }},
    {"isolated never writes through a link to a host path",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       host_file(p, "host\n");
       // The target is a real file for the test process. An ordinary open for writing would follow
       // the link and change host.conf, which the check reads back.
       make_link(p.host, p.root + "/etc/resolv.conf");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/etc/resolv.conf", kIsolated);
       EXPECT_EQ(read_file(p.host), "host\n");
     }},
    {"isolated refuses a directory",
     true,
     [](const Paths& p) { make_dirs(p.root + "/etc/resolv.conf"); },
     {"etc/resolv.conf in rootfs must be a regular file or a symlink"},
     nullptr},
    {"isolated refuses a fifo",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       // A plain write-only open of a FIFO without a reader waits for one, so code that opened
       // this entry before looking at its type could hang here.
       ASSERT_EQ(::mkfifo((p.root + "/etc/resolv.conf").c_str(), 0644), 0);
     },
     {"etc/resolv.conf in rootfs must be a regular file or a symlink"},
     nullptr},
    {"isolated refuses etc as a regular file",
     true,
     [](const Paths& p) { write_file(p.root + "/etc", ""); },
     {"etc in rootfs must be a real directory, not a symlink or file"},
     nullptr},
    {"isolated follows an etc link inside the image",
     true,
     [](const Paths& p) {
       make_dirs(p.root + "/other");
       // Taken from the image root this is p.root + "/other", so the new file must appear there
       // while the etc link stays as it was.
       make_link("/other", p.root + "/etc");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/other/resolv.conf", kIsolated);
       EXPECT_EQ(link_target(p.root + "/etc"), "/other");
     }},
    {"isolated never creates through an etc link to a host directory",
     true,
     [](const Paths& p) {
       make_dirs(p.tmp + "/host-etc");
       // The directory exists on the host, but the same path inside the image does not. The etc
       // link therefore dangles there, and creating a directory under its name gives "File exists"
       // instead of following it out.
       make_link(p.tmp + "/host-etc", p.root + "/etc");
     },
     {"failed to create etc in rootfs", "File exists (os error 17)"},
     [](const Paths& p) { EXPECT_TRUE(testing::directory_is_empty(p.tmp + "/host-etc")); }},
    {"isolated creates a missing etc",
     true,
     [](const Paths&) {},
     {},
     [](const Paths& p) {
       // A created directory starts from 0755 and loses the umask bits: a umask of 077 leaves
       // 0700.
       EXPECT_EQ(testing::mode_of(p.root + "/etc"), 0755u & ~testing::current_umask());
       expect_regular(p.root + "/etc/resolv.conf", kIsolated);
     }},

    // Not isolated: the image's own file wins, else the host's copy.
    {"own regular file kept, host not opened",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       write_file(p.root + "/etc/resolv.conf", "mine");
       // A FIFO in the host's place turns any use of it into a visible failure: opening it would
       // block or be refused as not regular, so success shows that the host path was left alone.
       ASSERT_EQ(::mkfifo(p.host.c_str(), 0644), 0);
     },
     {},
     [](const Paths& p) { EXPECT_EQ(read_file(p.root + "/etc/resolv.conf"), "mine"); }},
    {"own link to a regular file kept",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       write_file(p.root + "/etc/real.conf", "real");
       // A relative target counts from the directory that holds the link, here etc, and not from
       // the image root.
       make_link("real.conf", p.root + "/etc/resolv.conf");
       ASSERT_EQ(::mkfifo(p.host.c_str(), 0644), 0);
     },
     {},
     [](const Paths& p) { EXPECT_EQ(link_target(p.root + "/etc/resolv.conf"), "real.conf"); }},
    {"dangling link replaced by the host's copy",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       make_link("/run/resolvconf/resolv.conf", p.root + "/etc/resolv.conf");
       host_file(p, "nameserver 192.0.2.1\n");
     },
     {},
     [](const Paths& p) { expect_regular(p.root + "/etc/resolv.conf", "nameserver 192.0.2.1\n"); }},
    {"link to the host path is taken inside the image",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       // The link names the very file to be copied, but seen from the image root that path is
       // missing. The link counts as dangling and is replaced, and the host file must keep its
       // bytes.
       make_link(p.host, p.root + "/etc/resolv.conf");
       host_file(p, "host\n");
     },
     {},
     [](const Paths& p) {
       expect_regular(p.root + "/etc/resolv.conf", "host\n");
       EXPECT_EQ(read_file(p.host), "host\n");
     }},
    {"missing etc created for the host's copy",
     false,
     [](const Paths& p) { host_file(p, "ns\n"); },
     {},
     [](const Paths& p) {
       EXPECT_EQ(testing::mode_of(p.root + "/etc"), 0755u & ~testing::current_umask());
       expect_regular(p.root + "/etc/resolv.conf", "ns\n");
     }},
    {"etc link followed for the host's copy",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/other");
       make_link("other", p.root + "/etc");
       host_file(p, "ns\n");
     },
     {},
     [](const Paths& p) { expect_regular(p.root + "/other/resolv.conf", "ns\n"); }},
    {"empty host file copied as empty",
     false,
     [](const Paths& p) { host_file(p, ""); },
     {},
     [](const Paths& p) { expect_regular(p.root + "/etc/resolv.conf", ""); }},
    {"no host file writes nothing",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       // With nothing to copy, even a dangling link has to survive as it is; removing it first and
       // looking for the host file later would break this row.
       make_link("/gone", p.root + "/etc/resolv.conf");
     },
     {},
     [](const Paths& p) {
       EXPECT_EQ(link_target(p.root + "/etc/resolv.conf"), "/gone");
       EXPECT_FALSE(exists_no_follow(p.root + "/gone"));
     }},
    {"no host file and no etc leaves the image alone",
     false,
     [](const Paths&) {},
     {},
     [](const Paths& p) { EXPECT_FALSE(exists_no_follow(p.root + "/etc")); }},
    {"host file of exactly 1 MiB copied",
     false,
     [](const Paths& p) { sized_host_file(p, 1048576); },
     {},
     [](const Paths& p) { expect_regular(p.root + "/etc/resolv.conf", std::string(1048576, '\0')); }},
    {"host file one byte over 1 MiB refused",
     false,
     [](const Paths& p) { sized_host_file(p, 1048577); },
     {"host resolver configuration exceeds 1 MiB"},
     nullptr},
    {"huge sparse host file refused without reading it all",
     false,
     [](const Paths& p) { sized_host_file(p, off_t{64} << 30); },
     {"host resolver configuration exceeds 1 MiB"},
     [](const Paths& p) { EXPECT_FALSE(exists_no_follow(p.root + "/etc")); }},
    {"host fifo refused without blocking",
     false,
     [](const Paths& p) { ASSERT_EQ(::mkfifo(p.host.c_str(), 0644), 0); },
     {"host resolver configuration must be a regular file"},
     nullptr},
    {"host directory refused",
     false,
     [](const Paths& p) { make_dirs(p.host); },
     {"host resolver configuration must be a regular file"},
     nullptr},
    {"host path unopenable",
     false,
     [](const Paths& p) {
       write_file(p.tmp + "/plain", "");
       // Going through a regular file gives "Not a directory" rather than "No such file". The
       // difference matters, because an absent host file counts as success.
       make_link(p.tmp + "/plain/x", p.host);
     },
     {"failed to open the host resolver configuration", "Not a directory (os error 20)"},
     nullptr},
    {"own path resolving to a directory refused",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc/dir");
       // The link itself would be an acceptable entry; what is refused is the directory it leads
       // to, hence "must resolve to" in the text.
       make_link("dir", p.root + "/etc/resolv.conf");
     },
     {"etc/resolv.conf in rootfs must resolve to a regular file"},
     nullptr},
    {"etc as a regular file cannot be resolved",
     false,
     [](const Paths& p) { write_file(p.root + "/etc", ""); },
     {"failed to resolve etc/resolv.conf in rootfs", "Not a directory (os error 20)"},
     nullptr},
    {"link loop cannot be resolved",
     false,
     [](const Paths& p) {
       make_dirs(p.root + "/etc");
       // The link points at itself, so resolving it can never end and the kernel gives up with
       // ELOOP.
       make_link("resolv.conf", p.root + "/etc/resolv.conf");
     },
     {"failed to resolve etc/resolv.conf in rootfs", "Too many levels of symbolic links (os error 40)"},
     nullptr},
};

// Rows run in table order. SCOPED_TRACE adds the row's name to its failures, which would otherwise
// all point at the same lines.
TEST(ConfigureResolver, FollowsThePolicyForEveryShapeOfImageAndHost) {
  for (const ResolverCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared first in the loop body, so it is destroyed last: the root handle is closed before
    // the tree is deleted.
    TempDir tmp;
    const Paths paths{tmp.path(), tmp / "root", tmp / "host.conf"};
    make_dirs(paths.root);
    // An ASSERT inside setup leaves only that lambda. The failure is recorded, but the loop still
    // goes on with the half-built tree.
    c.setup(paths);
    const RootHandle root = testing::open_root(paths.root);
    auto done = configure_resolver(root, c.isolated, paths.host.c_str());
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().one_line();
    } else {
      // An unexpected success ends the whole test here, before error() is read from a result that
      // holds none; later rows are then not run.
      ASSERT_FALSE(done);
      // Compares the complete chain, outermost text first, so an additional or missing layer of
      // context fails as well.
      EXPECT_EQ(done.error().texts(), c.error);
    }
    if (c.check) c.check(paths);
  }
}

// Paths work with and without a leading slash, and missing parents are created on the way.
TEST(ReplaceRootfsFile, WritesTheGivenPathAndNamesItInErrors) {
  TempDir tmp;
  const std::string root_dir = tmp / "root";
  make_dirs(root_dir + "/var/lib");
  write_file(root_dir + "/var/lib/state", "old");
  const RootHandle root = testing::open_root(root_dir);
  ASSERT_TRUE(replace_rootfs_file(root, "/var/lib/state", "new"));
  expect_regular(root_dir + "/var/lib/state", "new");
  // The explicit length carries the zero byte along; built from the bare literal, the view would
  // end after "a".
  ASSERT_TRUE(replace_rootfs_file(root, "var/new/file", std::string_view("a\0b", 3)));
  expect_regular(root_dir + "/var/new/file", std::string("a\0b", 3));
  EXPECT_EQ(replace_rootfs_file(root, "var/lib", "x").error().texts(),
            Texts{"var/lib in rootfs must be a regular file or a symlink"});
  // Here state is a regular file in the place of a parent, so the error names that component and
  // not the full path.
  EXPECT_EQ(replace_rootfs_file(root, "var/lib/state/x", "x").error().texts(),
            Texts{"var/lib/state in rootfs must be a real directory, not a symlink or file"});
  EXPECT_EQ(replace_rootfs_file(root, "/", "x").error().texts(),
            Texts{"mount target must not be the root: /"});
}

TEST(ReplaceRootfsFile, ReportsAnEntryThatCannotBeRemoved) {
  TempDir tmp;
  const std::string root_dir = tmp / "root";
  make_dirs(root_dir + "/etc");
  write_file(root_dir + "/etc/resolv.conf", "busy");
  // The bind mount needs its own namespace, and the privilege to create one; it vanishes with the
  // child.
  testing::in_private_mount_namespace([&] {
    // A mount point cannot be unlinked.
    write_file(tmp / "other", "");
    ASSERT_EQ(
        ::mount((tmp / "other").c_str(), (root_dir + "/etc/resolv.conf").c_str(), nullptr, MS_BIND, nullptr),
        0);
    // The root is opened after the namespace switch, so the handle sees the bind mount; one opened
    // before the fork would belong to the outer mounts. The host path may be missing, because the
    // isolated mode succeeds without a host file.
    EXPECT_EQ(
        configure_resolver(testing::open_root(root_dir), true, "/nonexistent").error().texts(),
        (Texts{"failed to replace etc/resolv.conf in rootfs", "Device or resource busy (os error 16)"}));
  });
}

}  // namespace
}  // namespace vsb
