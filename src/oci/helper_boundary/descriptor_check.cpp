/*
 * Checks an inherited descriptor step by step: open, a pipe, the right access mode, then
 * close-on-exec. Ownership is taken only in the final return, so after a failure the descriptor is
 * still open and still the caller's.
 */
#include "oci/helper_boundary/descriptor_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "support/sys.hpp"

namespace vsb {

Result<OwnedFd> check_daemon_descriptor(int fd, std::string_view name, Direction direction) {
  const std::string label = "the " + std::string(name) + " descriptor (" + std::to_string(fd) + ")";
  auto st = sys::fstat(fd);
  if (!st) return fail(label + " is not open: " + Error::os(st.error()).one_line());
  if (!S_ISFIFO(st->st_mode)) return fail(label + " is not a pipe");
  auto flags = sys::fcntl_getfl(fd);
  if (!flags) return fail(label + ": " + Error::os(flags.error()).one_line());
  const int wanted = direction == Direction::read ? O_RDONLY : O_WRONLY;
  // O_RDWR equals neither wanted value, so a pipe opened both ways is refused too.
  if ((*flags & O_ACCMODE) != wanted) return fail(label + " is open in the wrong direction");
  if (auto set = sys::fcntl_setfd(fd, FD_CLOEXEC); !set) {
    return fail(label + ": " + Error::os(set.error()).one_line());
  }
  return OwnedFd(fd);
}

}  // namespace vsb
