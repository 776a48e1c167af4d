/*
 * Checks how the id maps of a new user namespace are planned and then written from outside it. The
 * planning tests compare plain values; the writing tests act on a real child that has unshared its
 * user namespace and waits. A case writes the maps first and only then lets the child read its own
 * /proc files, so the expectations show the kernel's view rather than the text that was sent.
 */
#include "oci/helper_boundary/daemon/id_maps.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "oci/helper_boundary/channel.hpp"
#include "support/sys.hpp"

namespace vsb::daemon {
namespace {

TEST(IdMaps, RootMapsRootOntoItselfAndKeepsSetgroups) {
  // A map line reads inside id, outside id, count: "0 0 1" maps the single id 0 onto outside id 0.
  EXPECT_EQ(plan_id_maps(0, 0), (IdMapPlan{false, "0 0 1\n", "0 0 1\n"}));
  // Root by uid, whatever its group.
  EXPECT_EQ(plan_id_maps(0, 50), (IdMapPlan{false, "0 0 1\n", "0 0 1\n"}));
}

TEST(IdMaps, AnOrdinaryUserMapsRootOntoItsOwnIdsAfterDenyingSetgroups) {
  // The kernel accepts a gid map from an unprivileged writer only once setgroups is denied, hence
  // the leading true.
  EXPECT_EQ(plan_id_maps(1000, 1001), (IdMapPlan{true, "0 1000 1\n", "0 1001 1\n"}));
}

// A child in a user namespace of its own, without mappings until the test
// writes them; it then reports what it sees of its namespace.
class UnmappedChild : public testing::Test {
 protected:
  void SetUp() override {
    // `ready` tells the parent that the namespace exists, `go` holds the child back until the maps
    // are written, and `back` carries its findings.
    auto ready = sys::pipe2(0), go = sys::pipe2(0), back = sys::pipe2(0);
    ASSERT_TRUE(ready && go && back);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent may hold the write end of `go`, or the read below
      // would never see end of file.
      ready->first.reset();
      go->second.reset();
      back->first.reset();
      char byte = 0;
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(1);
      if (::write(ready->second.get(), "u", 1) != 1) ::_exit(1);
      if (::read(go->first.get(), &byte, 1) != 1) ::_exit(1);
      std::string seen;
      for (const char* file : {"/proc/self/uid_map", "/proc/self/gid_map", "/proc/self/setgroups"}) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        seen += text.str();
      }
      seen += "uid " + std::to_string(::getuid()) + "\n";
      ::_exit(write_all(back->second.get(), seen) ? 0 : 1);
    }
    // Without these closes the parent would hold write ends itself: a child that failed early
    // would leave the read below hanging, and reading `back` would never reach end of file.
    ready->second.reset();
    go->first.reset();
    back->second.reset();
    char byte = 0;
    ASSERT_EQ(::read(ready->first.get(), &byte, 1), 1);
    go_ = std::move(go->second);
    back_ = std::move(back->first);
  }
  void TearDown() override {
    // A child that was never told to go is still blocked in its read. Closing `go` first gives it
    // end of file, so it exits and waitpid can return.
    go_.reset();
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // Lets the child look and gives what it saw, whitespace collapsed.
  std::string seen() {
    // Usable once per test, since the read end is moved away. The kernel pads the map columns,
    // which is why the words are joined again with single spaces.
    EXPECT_EQ(::write(go_.get(), "g", 1), 1);
    auto text = read_message(std::move(back_));
    std::istringstream in(text.value_or(""));
    std::string out, word;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
  }

  pid_t pid_ = -1;
  OwnedFd go_, back_;
};

TEST_F(UnmappedChild, GetsRootMappedByTheRootPlan) {
  ASSERT_TRUE(write_id_maps(pid_, plan_id_maps(0, 0)));
  EXPECT_EQ(seen(), "0 0 1 0 0 1 allow uid 0");
}

TEST_F(UnmappedChild, GetsSetgroupsDeniedByTheUnprivilegedPlan) {
  // Built by hand to deny setgroups while still mapping outside id 0, a combination that the two
  // plans checked above do not give.
  ASSERT_TRUE(write_id_maps(pid_, {true, "0 0 1\n", "0 0 1\n"}));
  EXPECT_EQ(seen(), "0 0 1 0 0 1 deny uid 0");
}

TEST_F(UnmappedChild, CannotBeMappedTwice) {
  ASSERT_TRUE(write_id_maps(pid_, plan_id_maps(0, 0)));
  auto again = write_id_maps(pid_, plan_id_maps(0, 0));
  ASSERT_FALSE(again);
  // The kernel takes a uid_map once per namespace and answers a second write with EPERM.
  EXPECT_EQ(again.error().one_line(), "failed to write /proc/" + std::to_string(pid_) +
                                          "/uid_map: Operation not permitted (os error 1)");
}

TEST(IdMaps, NamesTheFileOfAProcessThatIsGone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // The child has to be reaped first, because a zombie keeps its /proc directory and the open
  // would not fail with ENOENT.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto written = write_id_maps(child, plan_id_maps(0, 0));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(), "failed to open /proc/" + std::to_string(child) +
                                            "/uid_map: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vsb::daemon
