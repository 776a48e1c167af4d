#include "oci/helper_boundary/descriptor_check.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "support/sys.hpp"

namespace vsb {
namespace {

// Each case puts one object on a free descriptor number, checks it as the
// named daemon descriptor and expects the message (or acceptance).
struct Case {
  const char* what;
  const char* name;
  Direction direction;
  // Makes the object; gives the descriptor number to check (owned by the
  // case until a successful check takes it over).
  int (*make)();
  const char* message;  // nullptr: accepted
};

int pipe_end(bool write_end) {
  int fds[2];
  if (::pipe2(fds, 0) != 0) return -1;  // no O_CLOEXEC: the check must set it
  ::close(write_end ? fds[0] : fds[1]);
  return write_end ? fds[1] : fds[0];
}

int read_end() { return pipe_end(false); }
int write_end() { return pipe_end(true); }
int read_write_pipe() {
  const int r = pipe_end(false);
  const int rw = ::open(sys::fd_path(r).c_str(), O_RDWR);
  ::close(r);
  return rw;
}
int regular_file() { return ::memfd_create("check", 0); }
int dev_null() { return ::open("/dev/null", O_RDONLY); }
int closed_number() {
  const int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return fd;
}

class DaemonDescriptorCheck : public testing::TestWithParam<Case> {};

TEST_P(DaemonDescriptorCheck, Classifies) {
  const Case& c = GetParam();
  const int fd = c.make();
  ASSERT_GE(fd, 0);
  auto checked = check_daemon_descriptor(fd, c.name, c.direction);
  if (c.message == nullptr) {
    ASSERT_TRUE(checked) << checked.error().one_line();
    EXPECT_EQ(checked->get(), fd);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    return;  // the owned descriptor closes it
  }
  ASSERT_FALSE(checked);
  std::string expected = c.message;
  expected.replace(expected.find("%d"), 2, std::to_string(fd));
  EXPECT_EQ(checked.error().one_line(), expected);
  if (::fcntl(fd, F_GETFD) >= 0) {
    // A refused descriptor is left to the caller, not closed behind its back.
    ::close(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonDescriptorCheck,
    testing::Values(Case{"config read end", "config", Direction::read, read_end, nullptr},
                    Case{"ready write end", "ready", Direction::write, write_end, nullptr},
                    Case{"config write end", "config", Direction::read, write_end,
                         "the config descriptor (%d) is open in the wrong direction"},
                    Case{"ready read end", "ready", Direction::write, read_end,
                         "the ready descriptor (%d) is open in the wrong direction"},
                    Case{"sync read-write", "sync", Direction::read, read_write_pipe,
                         "the sync descriptor (%d) is open in the wrong direction"},
                    Case{"ready read-write", "ready", Direction::write, read_write_pipe,
                         "the ready descriptor (%d) is open in the wrong direction"},
                    Case{"config regular file", "config", Direction::read, regular_file,
                         "the config descriptor (%d) is not a pipe"},
                    Case{"ready character device", "ready", Direction::write, dev_null,
                         "the ready descriptor (%d) is not a pipe"},
                    Case{"config closed", "config", Direction::read, closed_number,
                         "the config descriptor (%d) is not open: Bad file descriptor (os error 9)"}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace vsb
