/*
 * Backs the tests with real kernel objects: memfds, pipes, forked processes and user namespaces.
 * Failures of pipe setup, fork and mkdtemp abort the process, while enter_user_namespace reports
 * its failures as text. A body run by in_child can return that text, which then reaches the parent
 * over the child's standard output. Entering a namespace changes the calling process for good, so
 * it belongs inside such a child.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vsb::testing {

namespace {

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently on an error, and on a zero-length write, which would otherwise loop for
    // ever.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

OwnedFd memfd_with(std::string_view content) {
  OwnedFd fd(::memfd_create("attribute", MFD_CLOEXEC));
  write_fully(fd.get(), content);
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::optional<std::string> contents_once_closed(int read_fd) {
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer.data(), buffer.size());
    if (n > 0) {
      out.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    // EAGAIN lands here while a writer is still open, and so does any other read error; bytes
    // already drained into `out` are lost.
    return std::nullopt;
  }
}

ProcAttrOpener FakeAttributes::opener() {
  return [this](std::string_view relpath, Access access) -> Result<std::optional<OwnedFd>> {
    calls_.emplace_back(std::string(relpath), access);
    auto entry = entries_.find(relpath);
    if (entry == entries_.end()) return std::optional<OwnedFd>();
    // Moving the entry out and erasing it makes a second open of the same path come back absent.
    // The lambda holds `this`, so the FakeAttributes must outlive the opener.
    Result<std::optional<OwnedFd>> given = std::move(entry->second);
    entries_.erase(entry);
    return given;
  };
}

ChildOutcome in_child(const std::function<std::string()>& body) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], 1) < 0) ::_exit(120);
    ::close(fds[1]);
    const std::string out = body();
    write_fully(1, out);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading to end of file comes before waitpid: a child with more output than the pipe holds
  // would block in write and never exit.
  std::string out;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
  const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return ChildOutcome{status, std::move(out)};
}

namespace {

bool write_file(const char* path, std::string_view text) {
  OwnedFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  // The kernel accepts an id map in one write only, so a short write counts as failure and is not
  // continued.
  return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

std::string enter_user_namespace() {
  if (::unshare(CLONE_NEWUSER) != 0) return "unshare(CLONE_NEWUSER) failed";
  // setgroups must be denied before an unprivileged gid map is accepted.
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 0 1") ||
      !write_file("/proc/self/gid_map", "0 0 1")) {
    return "writing the id maps failed";
  }
  return "";
}

std::string outcome_text(const Status& status) { return status ? "ok" : status.error().one_line(); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "confinement-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vsb::testing
