// The host-side inputs of a run: the host's /etc/resolv.conf (copied into a
// root that brings none) and the host's four device nodes (bound into the
// sandbox's /dev). Each case covers them in a private mount namespace of the
// test process, from which the helper is started, so the host's own files
// stay untouched for everybody else: a test file is bound over
// /etc/resolv.conf, or a tmpfs covers /etc or /dev with only what the case
// wants there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

constexpr std::size_t kMiB = 1048576;

enum class HostFile {
  bytes_1_mib,       // a regular file of exactly the limit
  bytes_over_1_mib,  // one byte more
  empty,             // a regular file of no bytes
  fifo,              // bound over the file
  directory,         // in a tmpfs over /etc
  link_to_file,      // in a tmpfs over /etc, to a regular file elsewhere
  dangling_link,     // in a tmpfs over /etc
  absent,            // a tmpfs over /etc with nothing in it
};

enum class ImageFile { none, regular, link_to_image_file, dangling_link };

struct ResolverCase {
  std::string name;
  HostFile host;
  ImageFile image;
  bool isolated;
  std::string command;
  int status;
  std::string err;
  std::string out;
};

void PrintTo(const ResolverCase& c, std::ostream* out) { *out << c.name; }

const std::string kImageConf = "nameserver 192.0.2.1\n";
const std::string kLinkedConf = "nameserver 198.51.100.7\n";
const std::string kIsolated = "regular file 644\nnameserver 10.203.0.1\n";
const std::string kCompare =
    "cmp /etc/resolv.conf /workspace/expected && echo same; stat -c '%F %a' /etc/resolv.conf; "
    "wc -c < /etc/resolv.conf";
const std::string kShow = "stat -c '%F %a' /etc/resolv.conf; cat /etc/resolv.conf";
const std::string kShowLink =
    "stat -c '%F' /etc/resolv.conf; readlink /etc/resolv.conf; cat /etc/resolv.conf";
const std::string kNothing = "[ -e /etc/resolv.conf ] || echo no resolv.conf; [ -e /etc ] || echo no etc";

std::string report(const std::string& text) { return "sandbox-child: (inner): " + text + "\n"; }

std::vector<ResolverCase> resolver_cases() {
  const std::string too_big = report("host resolver configuration exceeds 1 MiB");
  const std::string not_regular = report("host resolver configuration must be a regular file");
  return {
      {"exactly_1_mib_is_copied", HostFile::bytes_1_mib, ImageFile::none, false, kCompare, 0, "",
       "same\nregular file 644\n1048576\n"},
      {"one_byte_over_1_mib_is_refused", HostFile::bytes_over_1_mib, ImageFile::none, false, kCompare, 1,
       too_big, ""},
      {"empty_file_is_copied_empty", HostFile::empty, ImageFile::none, false, kCompare, 0, "",
       "same\nregular empty file 644\n0\n"},
      {"fifo_is_refused_without_blocking", HostFile::fifo, ImageFile::none, false, kCompare, 1, not_regular,
       ""},
      {"directory_is_refused", HostFile::directory, ImageFile::none, false, kCompare, 1, not_regular, ""},
      {"host_link_to_a_file_is_followed", HostFile::link_to_file, ImageFile::none, false, kShow, 0, "",
       "regular file 644\n" + kLinkedConf},
      {"no_host_file_writes_nothing", HostFile::absent, ImageFile::none, false, kNothing, 0, "",
       "no resolv.conf\nno etc\n"},
      {"dangling_host_link_writes_nothing", HostFile::dangling_link, ImageFile::none, false, kNothing, 0, "",
       "no resolv.conf\nno etc\n"},
      {"no_host_file_keeps_a_dangling_image_link", HostFile::absent, ImageFile::dangling_link, false,
       "stat -c %F /etc/resolv.conf; readlink /etc/resolv.conf", 0, "",
       "symbolic link\n/run/systemd/resolve/stub-resolv.conf\n"},
      {"isolated_never_reads_the_host_fifo", HostFile::fifo, ImageFile::none, true, kShow, 0, "", kIsolated},
      {"isolated_without_a_host_file", HostFile::absent, ImageFile::none, true, kShow, 0, "", kIsolated},
      {"own_image_file_means_the_host_fifo_is_never_opened", HostFile::fifo, ImageFile::regular, false, kShow,
       0, "", "regular file 644\n" + kImageConf},
      {"own_image_link_means_the_oversized_host_file_is_never_read", HostFile::bytes_over_1_mib,
       ImageFile::link_to_image_file, false, kShowLink, 0, "", "symbolic link\nimage.conf\n" + kImageConf},
  };
}

// Resolver lines, cut to exactly `size` bytes.
std::string resolver_bytes(std::size_t size) {
  std::string bytes;
  for (unsigned i = 0; bytes.size() < size; ++i)
    bytes += "nameserver 192.0.2." + std::to_string(i % 250) + "\n";
  bytes.resize(size);
  return bytes;
}

class HostSetupTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A helper whose standard input must come from somewhere when /dev/null
    // is covered takes ours; make sure there is one.
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) (void)::open("/dev/null", O_RDONLY);
    world_ = std::make_unique<SandboxWorld>();
  }
  static void TearDownTestSuite() { world_.reset(); }

  static inline std::unique_ptr<SandboxWorld> world_;
};

class HostResolverTest : public HostSetupTest, public testing::WithParamInterface<ResolverCase> {};

TEST_P(HostResolverTest, CopiedOrRefused) {
  const ResolverCase& c = GetParam();
  const bool bound_over = c.host == HostFile::bytes_1_mib || c.host == HostFile::bytes_over_1_mib ||
                          c.host == HostFile::empty || c.host == HostFile::fifo;
  struct stat host_st {};
  if (bound_over && (::lstat("/etc/resolv.conf", &host_st) != 0 || !S_ISREG(host_st.st_mode))) {
    GTEST_SKIP() << "the host has no regular /etc/resolv.conf to bind a test file over";
  }

  const TempDir dir = world_->case_dir("case");
  const Layer image(dir.sub("image"));
  const Layer workspace(dir.sub("workspace"));
  switch (c.image) {
    case ImageFile::none:
      break;
    case ImageFile::regular:
      image.file("etc/resolv.conf", kImageConf);
      break;
    case ImageFile::link_to_image_file:
      image.file("etc/image.conf", kImageConf).symlink("etc/resolv.conf", "image.conf");
      break;
    case ImageFile::dangling_link:
      image.symlink("etc/resolv.conf", "/run/systemd/resolve/stub-resolv.conf");
      break;
  }
  const std::string host_file = dir.sub("host-resolv.conf");
  switch (c.host) {
    case HostFile::bytes_1_mib:
    case HostFile::bytes_over_1_mib:
    case HostFile::empty: {
      const std::size_t size = c.host == HostFile::empty         ? 0
                               : c.host == HostFile::bytes_1_mib ? kMiB
                                                                 : kMiB + 1;
      write_file(host_file, resolver_bytes(size));
      write_file(workspace.path("expected"), resolver_bytes(size));
      break;
    }
    case HostFile::fifo:
      ASSERT_EQ(::mkfifo(host_file.c_str(), 0644), 0);
      break;
    case HostFile::link_to_file:
      write_file(host_file, kLinkedConf);
      break;
    default:
      break;
  }
  const std::string canaries_before = world_->canaries().snapshot();

  RunResult result;
  {
    const PrivateMountNamespace ns;
    if (bound_over) {
      ns.bind(host_file, "/etc/resolv.conf");
    } else {
      ns.tmpfs("/etc");
      if (c.host == HostFile::directory) {
        ASSERT_EQ(::mkdir("/etc/resolv.conf", 0755), 0);
      }
      if (c.host == HostFile::link_to_file) {
        ASSERT_EQ(::symlink(host_file.c_str(), "/etc/resolv.conf"), 0);
      }
      if (c.host == HostFile::dangling_link) {
        ASSERT_EQ(::symlink("/run/vsb-no-such-dir/resolv.conf", "/etc/resolv.conf"), 0);
      }
    }
    RunRequest request;
    request.layers = {image.root(), world_->busybox()};
    request.workspace = workspace.root();
    request.network_isolated = c.isolated;
    request.command = c.command;
    result = world_->run(request);
  }

  EXPECT_EQ(result.harness_error, "") << result;
  EXPECT_EQ(result.status, c.status) << result;
  EXPECT_EQ(result.err, c.err) << result;
  EXPECT_EQ(result.out, c.out) << result;
  if (c.out == "no resolv.conf\nno etc\n") {
    EXPECT_FALSE(exists_no_follow(result.upper() + "/etc")) << "nothing is written without a host file";
  }
  EXPECT_EQ(world_->canaries().snapshot(), canaries_before);
}

INSTANTIATE_TEST_SUITE_P(HostResolver, HostResolverTest, testing::ValuesIn(resolver_cases()),
                         [](const testing::TestParamInfo<ResolverCase>& info) { return info.param.name; });

// Covers /dev in `ns` with a tmpfs holding binds of the host's null, zero,
// random and urandom, except `missing`. The nodes are pinned first: a bind
// takes its source from the caller's own namespace.
void cover_dev(const PrivateMountNamespace& ns, const std::string& missing) {
  const std::vector<std::string> nodes{"null", "zero", "random", "urandom"};
  std::vector<OwnedFd> real;
  for (const std::string& node : nodes) {
    real.emplace_back(::open(("/dev/" + node).c_str(), O_PATH | O_CLOEXEC));
    if (!real.back().valid()) throw std::system_error(errno, std::generic_category(), "open /dev/" + node);
  }
  ns.tmpfs("/dev");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] == missing) continue;
    write_file("/dev/" + nodes[i], "");
    ns.bind("/proc/self/fd/" + std::to_string(real[i].get()), "/dev/" + nodes[i]);
  }
}

// A host that lacks one of the four device nodes: /dev is covered with a
// tmpfs holding binds of the other three. The helper binds null, zero,
// random and urandom in that order and stops at the missing one.
class MissingDeviceTest : public HostSetupTest, public testing::WithParamInterface<std::string> {};

TEST_P(MissingDeviceTest, RefusedAtThatNode) {
  const std::string& missing = GetParam();
  const TempDir dir = world_->case_dir("case");
  const Layer workspace(dir.sub("workspace"));
  const std::string canaries_before = world_->canaries().snapshot();

  RunResult result;
  {
    const PrivateMountNamespace ns;
    cover_dev(ns, missing);
    RunRequest request;
    request.layers = {world_->busybox()};
    request.workspace = workspace.root();
    request.std_in = daemon::StdStream::inherit;
    result = world_->run(request);
  }

  EXPECT_EQ(result.harness_error, "") << result;
  EXPECT_EQ(result.status, 1) << result;
  const std::string expected =
      "sandbox-child: (inner): failed to set up root mounts\n\nCaused by:\n"
      "    0: failed to bind-mount /dev/" +
      missing + "\n    1: ENOENT: No such file or directory\n";
  EXPECT_EQ(result.err, expected) << result;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(world_->canaries().snapshot(), canaries_before);
}

INSTANTIATE_TEST_SUITE_P(HostDevices, MissingDeviceTest,
                         testing::Values("null", "zero", "random", "urandom"));

// The covered nodes are the host's: with all four present the same set-up
// runs a build that reads them.
TEST_F(HostSetupTest, CoveredDevStillServesTheHostNodes) {
  const TempDir dir = world_->case_dir("case");
  const Layer workspace(dir.sub("workspace"));
  RunResult result;
  {
    const PrivateMountNamespace ns;
    cover_dev(ns, "");
    RunRequest request;
    request.layers = {world_->busybox()};
    request.workspace = workspace.root();
    request.command = "head -c 4 /dev/zero | wc -c; head -c 16 /dev/urandom | wc -c; echo x > /dev/null";
    result = world_->run(request);
  }
  EXPECT_EQ(result.harness_error, "") << result;
  EXPECT_EQ(result.status, 0) << result;
  EXPECT_EQ(result.out, "4\n16\n") << result;
}

}  // namespace
}  // namespace vsb::escape
