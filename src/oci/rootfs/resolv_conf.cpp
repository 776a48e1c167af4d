/*
 * Decides which resolver configuration the sandbox sees and writes it when needed. An isolated
 * network always gets the fixed line; otherwise the image's file is looked up first, and the
 * host's is read only if the image has none. Both written cases go through the same replacement,
 * which removes the old entry and creates a new file exclusively, so nothing is written through a
 * link the image supplied.
 */
#include "oci/rootfs/resolv_conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <span>

#include "oci/rootfs/mount_target.hpp"
#include "oci/rootfs/root_entries.hpp"

namespace vsb {

namespace {

constexpr std::string_view kResolvConf = "etc/resolv.conf";

// A write may take only part of the buffer, so the rest is offered again until it is empty. A zero
// count is an error, since retrying it could loop forever.
Status write_all(int fd, std::string_view bytes) {
  auto rest = std::as_bytes(std::span(bytes.data(), bytes.size()));
  while (!rest.empty()) {
    auto n = sys::write(fd, rest);
    if (!n) return fail(Error::os(n.error()));
    if (*n == 0) return fail("failed to write whole buffer");
    rest = rest.subspan(*n);
  }
  return {};
}

// The host's file, or nothing when it does not exist. O_NONBLOCK keeps the
// open of a FIFO from waiting for a writer; the type check refuses it after.
Result<std::optional<std::string>> read_host_resolver(const char* host_path) {
  auto file = sys::open(host_path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_LARGEFILE);
  if (!file && file.error() == ENOENT) return std::nullopt;
  if (!file) return fail(Error::os(file.error()).context("failed to open the host resolver configuration"));
  auto st = sys::fstat(file->get());
  if (!st) return fail(Error::os(st.error()));
  if (!S_ISREG(st->st_mode)) return fail("host resolver configuration must be a regular file");

  // One byte past the limit is enough to tell an oversized file.
  std::string bytes(kHostResolverLimit + 1, '\0');
  std::size_t filled = 0;
  // Reads may return fewer bytes than asked for, so only a zero count marks the end of the file.
  // The loop also ends when the buffer is full, which bounds the read for a file that keeps
  // growing.
  while (filled < bytes.size()) {
    auto n = sys::read(file->get(),
                       std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
    if (!n) return fail(Error::os(n.error()).context("failed to read the host resolver configuration"));
    if (*n == 0) break;
    filled += *n;
  }
  file->reset();
  // A file of exactly 1048576 bytes passes; one byte more fills the buffer of 1048577 and is
  // refused instead of being cut short.
  if (filled > kHostResolverLimit) return fail("host resolver configuration exceeds 1 MiB");
  bytes.resize(filled);
  return bytes;
}

}  // namespace

Status replace_rootfs_file(const RootHandle& root, std::string_view path, std::string_view bytes) {
  auto relative = prepare_parent_dirs(root, path);
  if (!relative) return fail(std::move(relative).error());
  const std::string& name = *relative;

  // no_follow makes the checks below see a symlink itself, so that the link is removed and its
  // target left as it was.
  auto existing = root.resolve(name, FinalLink::no_follow);
  if (existing) {
    auto st = sys::fstat(existing->get());
    if (!st) return fail(Error::os(st.error()));
    // Directories, devices, FIFOs and sockets are refused before anything is removed.
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) {
      return fail(name + " in rootfs must be a regular file or a symlink");
    }
    if (auto removed = root.remove_file(name); !removed) {
      return fail(Error::os(removed.error()).context("failed to replace " + name + " in rootfs"));
    }
    existing->reset();
  } else if (existing.error() != ENOENT) {
    return fail(Error::os(existing.error()).context("failed to stat " + name + " in rootfs"));
  }

  // Exclusive: an entry that reappeared since the removal makes this fail.
  auto file = create_exclusive_in_root(root, name);
  if (!file) return fail(std::move(file).error());
  if (auto written = write_all(file->get(), bytes); !written) {
    return fail(std::move(written).error().context("failed to write " + name + " in rootfs"));
  }
  return {};
}

Status configure_resolver(const RootHandle& root, bool network_isolated, const char* host_path) {
  if (network_isolated) return replace_rootfs_file(root, kResolvConf, kIsolatedResolverLine);

  const std::string name(kResolvConf);
  // Here the final link is followed, so an image whose entry is a symlink to a regular file within
  // the root keeps it. A dangling link gives ENOENT and is treated as absent; the replacement
  // below then removes the link itself.
  auto own = root.resolve(name, FinalLink::follow);
  if (own) {
    auto st = sys::fstat(own->get());
    if (!st) return fail(Error::os(st.error()));
    if (S_ISREG(st->st_mode)) return {};
    return fail(name + " in rootfs must resolve to a regular file");
  }
  if (own.error() != ENOENT) {
    return fail(Error::os(own.error()).context("failed to resolve " + name + " in rootfs"));
  }

  auto host = read_host_resolver(host_path);
  if (!host) return fail(std::move(host).error());
  // The outer result reports read errors, the inner optional a missing host file. The latter is
  // success and leaves the root unchanged.
  if (!*host) return {};
  return replace_rootfs_file(root, name, **host);
}

}  // namespace vsb
