#include "oci/confinement/procfs.hpp"

#include <fcntl.h>

#include <cerrno>
#include <span>
#include <string>

#include "support/sys.hpp"

namespace vsb {

namespace {

// Closes `fd` unless it is on procfs; `name` is the path that messages show.
Result<OwnedFd> require_procfs(OwnedFd fd, const std::string& name) {
  auto st = sys::fstatfs(fd.get());
  if (!st) return fail(Error::os(st.error()).context("fstatfs(" + name + ")"));
  if (st->f_type != kProcSuperMagic) return fail(name + " is not on a procfs filesystem");
  return fd;
}

}  // namespace

Result<OwnedFd> open_verified_proc() {
  auto fd = sys::open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) return fail(Error::os(fd.error()).context("failed to open /proc"));
  return require_procfs(std::move(*fd), "/proc");
}

Result<std::optional<OwnedFd>> open_procfs_attribute(int proc_fd, std::string_view relpath, Access access) {
  // A path with a NUL byte cannot name anything the kernel offers.
  if (relpath.find('\0') != std::string_view::npos) return std::optional<OwnedFd>();
  const std::string path(relpath);
  const int mode = access == Access::read ? O_RDONLY : O_WRONLY;
  auto fd = sys::openat(proc_fd, path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) {
    switch (fd.error()) {
      // The kernel lacks the attribute (or the LSM that would provide it).
      case ENOENT:
      case ENOTDIR:
      case EINVAL:
      case EOPNOTSUPP:
        return std::optional<OwnedFd>();
      default:
        return fail(Error::os(fd.error()).context("failed to open /proc/" + path));
    }
  }
  auto checked = require_procfs(std::move(*fd), path);
  if (!checked) return fail(std::move(checked).error());
  return std::optional<OwnedFd>(std::move(*checked));
}

ProcAttrOpener procfs_attribute_opener(int proc_fd) {
  return [proc_fd](std::string_view relpath, Access access) {
    return open_procfs_attribute(proc_fd, relpath, access);
  };
}

Status write_attribute(OwnedFd attribute, std::string_view value, std::string_view name) {
  // Procfs attributes take their value in one write; a continued write would
  // be parsed as a second value, so a short count is an error, not a retry.
  auto written = sys::write(attribute.get(), std::as_bytes(std::span(value)));
  attribute.reset();
  if (!written) return fail(Error::os(written.error()).context("failed to write " + std::string(name)));
  if (*written != value.size()) return fail("short write to " + std::string(name));
  return {};
}

}  // namespace vsb
