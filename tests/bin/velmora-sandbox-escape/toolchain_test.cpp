// A real build through the real helper: an image layer holding the host's
// toolchain (its /usr hard-linked into the layer, with the usual top-level
// links), a small C project as the workspace, and `make` inside the sandbox.
// The program is built into the workspace and runs; whatever the build
// writes outside /workspace lands in the scratch's upper directory, never on
// the host or in the image layer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host_tree.hpp"
#include "sandbox_harness.hpp"

namespace vsb::escape {
namespace {

dev_t device_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(ToolchainTest, MakeBuildsInsideTheSandbox) {
  for (const char* tool : {"/usr/bin/make", "/usr/bin/gcc"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing: no toolchain to build with";
  }
  // Hard links need the layer on the filesystem of /usr.
  const std::string base = "/var/tmp";
  if (device_of(base) == 0 || device_of(base) != device_of("/usr")) {
    GTEST_SKIP() << base << " is not on the filesystem of /usr; the toolchain layer cannot be hard-linked";
  }
  const std::string probe_dir = "/usr/local/vsb-toolchain-probe";
  for (const std::string& path : {std::string("/built-marker"), probe_dir}) {
    if (exists_no_follow(path)) GTEST_SKIP() << path << " exists on this host; the case could not tell";
  }

  const SandboxWorld world(base);
  const Layer image(world.root() + "/toolchain");
  ASSERT_EQ(std::system(("cp -al /usr " + quoted(image.path("usr"))).c_str()), 0);
  image.symlink("bin", "usr/bin").symlink("lib", "usr/lib").symlink("sbin", "usr/sbin");
  if (exists_no_follow("/usr/lib64")) image.symlink("lib64", "usr/lib64");
  image.file("etc/layer-note", "from the image layer\n");

  const Layer workspace(world.root() + "/workspace");
  workspace.file("main.c",
                 "#include <stdio.h>\nint main(void) { puts(\"hello from the sandbox\"); return 0; }\n");
  workspace.file("Makefile", "hello: main.c\n\tgcc -O0 -o hello main.c\n");
  const std::string host_usr_local = describe_host_path("/usr/local");
  const std::string canaries_before = world.canaries().snapshot();

  RunRequest request;
  request.layers = {image.root()};
  request.workspace = workspace.root();
  request.env = {"PATH=/usr/bin:/bin"};
  request.timeout = std::chrono::milliseconds(120000);
  request.command = "make >&2 && ./hello && echo built > /built-marker && mkdir -p " + probe_dir +
                    " && echo x > " + probe_dir +
                    "/file && echo appended >> /etc/layer-note && cat /etc/layer-note";
  const RunResult run = world.run(request);

  EXPECT_EQ(run.harness_error, "") << run;
  ASSERT_EQ(run.status, 0) << run;
  EXPECT_EQ(run.out, "hello from the sandbox\nfrom the image layer\nappended\n") << run;
  EXPECT_TRUE(exists_no_follow(workspace.path("hello"))) << "the program is built into the workspace";

  EXPECT_EQ(read_file(run.upper() + "/built-marker"), "built\n");
  EXPECT_EQ(read_file(run.upper() + probe_dir + "/file"), "x\n");
  EXPECT_EQ(read_file(run.upper() + "/etc/layer-note"), "from the image layer\nappended\n");
  EXPECT_EQ(read_file(image.path("etc/layer-note")), "from the image layer\n") << "the layer stays read-only";
  EXPECT_FALSE(exists_no_follow(image.path("built-marker")));
  EXPECT_FALSE(exists_no_follow("/built-marker"));
  EXPECT_FALSE(exists_no_follow(probe_dir));
  EXPECT_EQ(describe_host_path("/usr/local"), host_usr_local);
  EXPECT_EQ(world.canaries().snapshot(), canaries_before);
}

}  // namespace
}  // namespace vsb::escape
