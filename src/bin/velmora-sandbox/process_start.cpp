#include "bin/velmora-sandbox/process_start.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace vsb {

namespace {

// Which of 0, 1, 2 are closed: one poll with a zero time-out reports
// POLLNVAL for each, without side effects on open ones.
std::array<bool, 3> closed_standard_descriptors() {
  std::array<pollfd, 3> fds{};
  for (int i = 0; i < 3; ++i) fds[i] = pollfd{i, 0, 0};
  for (;;) {
    if (::poll(fds.data(), fds.size(), 0) >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == ENOMEM || errno == EINVAL) {
      std::array<bool, 3> closed{};
      for (int i = 0; i < 3; ++i) closed[i] = ::fcntl(i, F_GETFD) < 0 && errno == EBADF;
      return closed;
    }
    std::abort();
  }
  std::array<bool, 3> closed{};
  for (int i = 0; i < 3; ++i) closed[i] = (fds[i].revents & POLLNVAL) != 0;
  return closed;
}

}  // namespace

void prepare_process_start() {
  const std::array<bool, 3> closed = closed_standard_descriptors();
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    if (!closed[i]) continue;
    if (null_fd < 0) {
      // Deliberately inheritable: it stands in for a standard descriptor.
      null_fd = ::open("/dev/null", O_RDWR);  // NOLINT(android-cloexec-open)
      if (null_fd < 0) std::abort();
    }
    // The open takes the lowest free number, which is the first closed one.
    if (null_fd != i && ::dup2(null_fd, i) < 0) std::abort();
  }
  (void)::signal(SIGPIPE, SIG_IGN);
}

}  // namespace vsb
