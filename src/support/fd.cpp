/*
 * Both paths empty the member before calling ::close, so even a failed close leaves nothing to
 * close again.
 */
#include "support/fd.hpp"

#include <unistd.h>
#include <cerrno>

namespace vsb {

void OwnedFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

std::expected<void, int> OwnedFd::close() {
  const int old = release();
  if (old < 0) return {};
  if (::close(old) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vsb
