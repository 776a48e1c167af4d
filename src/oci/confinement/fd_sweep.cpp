/*
 * Closes the descriptors from a floor upwards, by a single range call where possible and otherwise
 * by listing the process's own descriptors in procfs. The fallback parses directory records by
 * hand and closes matching numbers as it meets them. A name it cannot parse aborts the sweep,
 * leaving earlier ones already closed.
 */
#include "oci/confinement/fd_sweep.hpp"

#include <linux/magic.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/utf8.hpp"

namespace vsb {

namespace {

constexpr const char* kFdDir = "/proc/self/fd";

// Decimal signed 32-bit parse of a descriptor entry name, with the texts of
// the integer parse that a malformed name gives.
Result<int> parse_fd_name(std::string_view name) {
  if (name.empty()) return fail("cannot parse integer from empty string");
  if (!is_valid_utf8(name)) return fail("a procfs descriptor entry is not valid UTF-8");
  std::string_view digits = name;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Negative numbers are built downwards, so -2147483648 is reached without first forming its
    // positive twin, which does not fit in an int. Checking the range after each digit keeps the
    // long long from overflowing.
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > 2147483647LL) return fail("number too large to fit in target type");
    if (value < -2147483648LL) return fail("number too small to fit in target type");
  }
  return static_cast<int>(value);
}

Status sweep_through_procfs(unsigned int floor) {
  auto dir = sys::open(kFdDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return fail(Error::os(dir.error()).context("could not enumerate open descriptors in procfs"));
  auto fs = sys::fstatfs(dir->get());
  if (!fs) return fail(Error::os(fs.error()).context(std::string("fstatfs(") + kFdDir + ")"));
  // On another filesystem the names would not stand for this process's descriptors, and the sweep
  // could report success without having closed them.
  if (fs->f_type != PROC_SUPER_MAGIC) return fail(std::string(kFdDir) + " is not on a procfs filesystem");

  alignas(8) std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto n = sys::getdents64(dir->get(), buffer);
    if (!n) {
      if (n.error() == ENOENT) break;
      return fail(Error::os(n.error()).context("could not read a procfs descriptor entry"));
    }
    if (*n == 0) break;
    std::size_t offset = 0;
    // One read can return several records, each stepped over by its own length.
    while (offset < *n) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen = 0;
      std::memcpy(&reclen, buffer.data() + offset + 16, sizeof reclen);
      const char* name_ptr = reinterpret_cast<const char*>(buffer.data() + offset + 19);
      // The name starts at byte 19, so a record of 24 bytes leaves at most 5 for it; the bound
      // keeps strnlen inside the record.
      const std::string_view name(name_ptr, strnlen(name_ptr, reclen - 19));
      offset += reclen;
      if (name == "." || name == "..") continue;
      auto fd = parse_fd_name(name);
      if (!fd) return fail(std::move(fd.error()));
      // The listing shows its own descriptor too. Closing that here would break the next read;
      // `dir` closes it on return.
      if (*fd == dir->get()) continue;
      // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
      // With a floor of 3, descriptors 0 to 2 stay open.
      if (*fd >= 0 && static_cast<unsigned int>(*fd) >= floor) ::close(*fd);  // result ignored
    }
  }
  return {};
}

}  // namespace

Status sweep_stray_descriptors(unsigned int floor, CloseRangeFn close_range) {
  // ~0U is the highest possible number, so the range has no upper end.
  auto closed = close_range(floor, ~0U, 0);
  if (closed) return {};
  const int err = closed.error();
  if (err != EPERM && err != EINVAL && err != ENOSYS) {
    return fail(Error::os(err).context("close_range failed"));
  }
  return sweep_through_procfs(floor);
}

}  // namespace vsb
