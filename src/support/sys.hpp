#pragma once
// Thin syscall wrappers. Each captures errno right at the call and returns it
// as the error value; EINTR is retried only where noted.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "support/fd.hpp"

namespace vsb::sys {

template <class T>
using Result = std::expected<T, int>;  // the error is an errno value
using Status = std::expected<void, int>;

// open/openat always add O_CLOEXEC.
Result<OwnedFd> open(const char* path, int flags, mode_t mode = 0);
Result<OwnedFd> openat(int dirfd, const char* path, int flags, mode_t mode = 0);
// openat2 with the given resolve flags; O_CLOEXEC added.
Result<OwnedFd> openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode,
                        std::uint64_t resolve);

// Retries EINTR. Returns the count transferred (0 means end of file for read).
Result<std::size_t> read(int fd, std::span<std::byte> buffer);
Result<std::size_t> write(int fd, std::span<const std::byte> buffer);

Result<struct stat> fstat(int fd);
Result<struct stat> stat(const char* path);  // follows symbolic links
Result<struct statfs> fstatfs(int fd);
Result<int> fcntl_getfl(int fd);
Result<int> fcntl_getfd(int fd);
Status fcntl_setfd(int fd, int flags);

Status mount(const char* source, const char* target, const char* fstype, unsigned long flags,
             const void* data);
Status umount2(const char* target, int flags);
Status pivot_root(const char* new_root, const char* put_old);
Status chdir(const char* path);
Status fchdir(int fd);
Status mkdirat(int dirfd, const char* path, mode_t mode);
Status symlinkat(const char* target, int dirfd, const char* linkpath);
Status unlinkat(int dirfd, const char* path, int flags);

Status close_range(unsigned int first, unsigned int last, unsigned int flags);
// One getdents64 batch; retries EINTR. 0 means end of directory.
Result<std::size_t> getdents64(int fd, std::span<std::byte> buffer);

Result<int> prctl(int option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0,
                  unsigned long a5 = 0);
Status unshare(int flags);

// Process handles, polling and signal descriptors (the daemon side).
// pipe2 always adds O_CLOEXEC; gives {read end, write end}.
Result<std::pair<OwnedFd, OwnedFd>> pipe2(int flags);
Result<OwnedFd> pidfd_open(pid_t pid);
Status pidfd_send_signal(int pidfd, int sig);
// EINTR is returned, not retried: callers recompute their deadline.
Result<int> poll(std::span<struct pollfd> fds, int timeout_ms);
// waitid(P_PIDFD, ...); retries EINTR. With WNOHANG and no change si_pid is 0.
Result<siginfo_t> waitid_pidfd(int pidfd, int options);
// A close-on-exec signal descriptor for `mask`.
Result<OwnedFd> signalfd(const sigset_t& mask, int flags);
Result<struct statx> statx(int dirfd, const char* path, int flags, unsigned int mask);

// "/proc/self/fd/{n}": addresses exactly the object a descriptor holds.
std::string fd_path(int fd);

}  // namespace vsb::sys
