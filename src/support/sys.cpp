/*
 * Turns raw Linux calls into expected values whose error is the errno. Calls that give zero or -1
 * pass through status_of, and those that give a single descriptor pass through fd_of, which hands
 * it to an OwnedFd at once. Calls with another kind of result check it themselves and read errno
 * before anything else can overwrite it.
 */
#include "support/sys.hpp"

#include <linux/openat2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vsb::sys {

namespace {

// For calls that give 0 on success. The argument is the call itself, so nothing runs between its
// failure and the read of errno.
Status status_of(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

// Zero is a valid descriptor, so only negative values count as failure.
Result<OwnedFd> fd_of(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return OwnedFd(fd);
}

}  // namespace

Result<OwnedFd> open(const char* path, int flags, mode_t mode) {
  return fd_of(::open(path, flags | O_CLOEXEC, mode));
}

Result<OwnedFd> openat(int dirfd, const char* path, int flags, mode_t mode) {
  return fd_of(::openat(dirfd, path, flags | O_CLOEXEC, mode));
}

Result<OwnedFd> openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode,
                        std::uint64_t resolve) {
  // Zero-initialised because the kernel takes the structure with its size and refuses values it
  // does not know.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  return fd_of(static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how)));
}

Result<std::size_t> read(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// A short write is returned as it is, so a caller that needs the whole buffer written must loop
// over the rest.
Result<std::size_t> write(int fd, std::span<const std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::write(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<struct stat> fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

Result<struct stat> stat(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::unexpected(errno);
  return st;
}

Result<struct statfs> fstatfs(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

Result<int> fcntl_getfl(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(errno);
  return flags;
}

Result<int> fcntl_getfd(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return std::unexpected(errno);
  return flags;
}

// F_SETFD replaces the whole flag set; to change one flag, read the others with fcntl_getfd first.
Status fcntl_setfd(int fd, int flags) { return status_of(::fcntl(fd, F_SETFD, flags)); }

Status mount(const char* source, const char* target, const char* fstype, unsigned long flags,
             const void* data) {
  return status_of(::mount(source, target, fstype, flags, data));
}

Status umount2(const char* target, int flags) { return status_of(::umount2(target, flags)); }

Status pivot_root(const char* new_root, const char* put_old) {
  // Called by number through syscall, which reports failure as -1 with errno set, just as
  // status_of expects.
  return status_of(static_cast<int>(::syscall(SYS_pivot_root, new_root, put_old)));
}

Status chdir(const char* path) { return status_of(::chdir(path)); }

Status fchdir(int fd) { return status_of(::fchdir(fd)); }

Status mkdirat(int dirfd, const char* path, mode_t mode) { return status_of(::mkdirat(dirfd, path, mode)); }

Status symlinkat(const char* target, int dirfd, const char* linkpath) {
  return status_of(::symlinkat(target, dirfd, linkpath));
}

Status unlinkat(int dirfd, const char* path, int flags) { return status_of(::unlinkat(dirfd, path, flags)); }

Status close_range(unsigned int first, unsigned int last, unsigned int flags) {
  return status_of(static_cast<int>(::syscall(SYS_close_range, first, last, flags)));
}

Result<std::size_t> getdents64(int fd, std::span<std::byte> buffer) {
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<int> prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  // Some options return a positive value as their answer, so only a negative result is an error.
  const int rc = ::prctl(option, a2, a3, a4, a5);
  if (rc < 0) return std::unexpected(errno);
  return rc;
}

Status unshare(int flags) { return status_of(::unshare(flags)); }

Result<std::pair<OwnedFd, OwnedFd>> pipe2(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return std::unexpected(errno);
  // Both ends get an owner in the same expression, so neither is left as a bare number.
  return std::pair<OwnedFd, OwnedFd>(OwnedFd(fds[0]), OwnedFd(fds[1]));
}

// The kernel sets close-on-exec on a pidfd by itself, so no flag is passed.
Result<OwnedFd> pidfd_open(pid_t pid) { return fd_of(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Status pidfd_send_signal(int pidfd, int sig) {
  return status_of(static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)));
}

// Gives the number of ready entries, or 0 when the timeout ran out.
Result<int> poll(std::span<struct pollfd> fds, int timeout_ms) {
  const int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return std::unexpected(errno);
  return n;
}

Result<siginfo_t> waitid_pidfd(int pidfd, int options) {
  for (;;) {
    // Zeroed anew for each attempt, so that si_pid reads 0 when WNOHANG finds nothing to report.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) == 0) return info;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

Result<OwnedFd> signalfd(const sigset_t& mask, int flags) {
  // The -1 asks for a new descriptor. The caller must block the signals in the mask itself, or
  // they are still delivered in the usual way.
  return fd_of(::signalfd(-1, &mask, flags | SFD_CLOEXEC));
}

Result<struct statx> statx(int dirfd, const char* path, int flags, unsigned int mask) {
  struct statx st {};
  if (::statx(dirfd, path, flags, mask, &st) != 0) return std::unexpected(errno);
  return st;
}

// The path resolves in the process that uses it, so it works only there, while the descriptor is
// open and /proc is mounted.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace vsb::sys
