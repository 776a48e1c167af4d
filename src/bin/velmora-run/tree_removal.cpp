/*
 * Deletes a directory tree, with or without its top directory, while staying on one mount and not
 * following symbolic links. It walks with a loop instead of recursion: it takes the first entry of
 * the current directory, unlinks it or steps into it, and climbs through ".." once a directory is
 * empty. Entries are reached by name relative to an open descriptor, and device and inode numbers
 * are compared on each step down or up. The first failure ends the walk and leaves the rest of the
 * tree in place.
 */
#include "tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "support/sys.hpp"

namespace vsb::run {

namespace {

// Inode numbers are unique only within one filesystem, so the device number is needed to tell two
// directories apart.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID;

Result<struct statx> entry_status(int dirfd, const char* name) {
  auto st = sys::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask);
  if (!st) return fail(Error::os(st.error()));
  // statx can succeed without filling in each requested field, and stx_mask says which ones are
  // valid. Without a mount id the check for mount points would compare a meaningless value.
  if (!(st->stx_mask & STATX_MNT_ID)) return fail("the kernel gives no mount id");
  return *st;
}

Identity identity_of(const struct statx& st) {
  return {static_cast<dev_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), static_cast<ino_t>(st.stx_ino)};
}

// Opens the subdirectory `name` of `dirfd` without following a link. A
// directory without search or read permission for us (the build may make
// one) is opened after giving its owner, which is us, rwx.
Result<OwnedFd> open_subdirectory(int dirfd, const char* name) {
  auto fd = sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd && fd.error() == EACCES && ::fchmodat(dirfd, name, 0700, 0) == 0) {
    fd = sys::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }
  if (!fd) return fail(Error::os(fd.error()));
  return std::move(*fd);
}

// The first entry of the directory other than "." and "..", reading from the
// start; entries removed meanwhile are gone from the listing.
Result<std::optional<std::string>> first_entry(int dirfd) {
  // The same descriptor is listed again after removals, so its position has to go back to the
  // start each time.
  if (::lseek(dirfd, 0, SEEK_SET) < 0) return fail(Error::os(errno));
  std::array<std::byte, 8192> buffer;
  for (;;) {
    auto n = sys::getdents64(dirfd, buffer);
    if (!n) return fail(Error::os(n.error()));
    // Zero bytes means the end of the listing. A buffer with only "." and ".." isn't the end, so
    // the outer loop reads on.
    if (*n == 0) return std::optional<std::string>();
    for (std::size_t offset = 0; offset < *n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
      // Records vary in length, and the offset has to move before the continue below or "." would
      // be examined forever.
      offset += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      return std::optional<std::string>(entry->d_name);
    }
  }
}

// Holds a descriptor for the current directory only, plus one more while changing level, so a deep
// tree uses up neither descriptors nor stack.
Status remove_below(const std::string& path) {
  auto top = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top) return fail(Error::os(top.error()).context("failed to open " + path));
  auto top_status = sys::statx(top->get(), "", AT_EMPTY_PATH, kStatxMask);
  if (!top_status) return fail(Error::os(top_status.error()).context("failed to stat " + path));
  const std::uint64_t mount = top_status->stx_mnt_id;

  OwnedFd current = std::move(*top);
  // At the start of each pass this has one element more than names, and its last one is current.
  // In upper/a below path, names holds 2 entries and ancestors 3.
  std::vector<Identity> ancestors{identity_of(*top_status)};  // the path from `path` to `current`
  std::vector<std::string> names;                             // names below `path`

  auto where = [&](const std::string& name) {
    std::string p = path;
    for (const auto& n : names) p += "/" + n;
    return name.empty() ? p : p + "/" + name;
  };

  for (;;) {
    auto next = first_entry(current.get());
    if (!next) return fail(std::move(next.error()).context("failed to list " + where("")));
    if (!*next) {
      // No names left means current is the top directory itself, which is left for the caller to
      // keep or remove.
      if (names.empty()) return {};
      // Back up one level through "..", which must be the directory we came
      // from, and remove the now empty child.
      auto parent = sys::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!parent) return fail(Error::os(parent.error()).context("failed to go back up from " + where("")));
      // Dropped before the comparison, so that back() is the directory expected as the parent.
      ancestors.pop_back();
      auto parent_status = sys::statx(parent->get(), "", AT_EMPTY_PATH, kStatxMask);
      // If the directory was moved during the walk, ".." leads somewhere else, and going on would
      // delete entries outside the tree.
      if (!parent_status || identity_of(*parent_status) != ancestors.back()) {
        return fail("the tree changed during its removal at " + where(""));
      }
      // A copy, because pop_back destroys the string. The name must be off the list before
      // where(child) is used, or it would appear twice in the message.
      const std::string child = names.back();
      names.pop_back();
      current = std::move(*parent);
      if (auto rm = sys::unlinkat(current.get(), child.c_str(), AT_REMOVEDIR); !rm) {
        return fail(Error::os(rm.error()).context("failed to remove " + where(child)));
      }
      continue;
    }
    const std::string& name = **next;
    auto st = entry_status(current.get(), name.c_str());
    if (!st) return fail(std::move(st.error()).context("failed to stat " + where(name)));
    // Checked before anything is removed or opened. The mount id also reveals a bind mount from
    // the same filesystem, where the device number would be equal.
    if (st->stx_mnt_id != mount) return fail("refusing to cross the mount point " + where(name));
    if (!S_ISDIR(st->stx_mode)) {
      auto rm = sys::unlinkat(current.get(), name.c_str(), 0);
      // Removing a name needs write and search permission on the directory that holds it, not on
      // the file, so the mode of current is changed. Subdirectories were given rwx on the way
      // down, but the top directory was not.
      if (!rm && rm.error() == EACCES && ::fchmod(current.get(), 0700) == 0) {
        rm = sys::unlinkat(current.get(), name.c_str(), 0);
      }
      if (!rm) return fail(Error::os(rm.error()).context("failed to remove " + where(name)));
      continue;
    }
    auto child = open_subdirectory(current.get(), name.c_str());
    if (!child) return fail(std::move(child.error()).context("failed to open " + where(name)));
    auto child_status = sys::statx(child->get(), "", AT_EMPTY_PATH, kStatxMask);
    // The name could have been given to another directory between the status call and the open, so
    // what was opened must be what was examined.
    if (!child_status || identity_of(*child_status) != identity_of(*st) ||
        child_status->stx_mnt_id != mount) {
      return fail("the tree changed during its removal at " + where(name));
    }
    // Its entries can only be removed with write permission on it.
    if ((child_status->stx_mode & 0700) != 0700) (void)::fchmod(child->get(), 0700);
    ancestors.push_back(identity_of(*child_status));
    names.push_back(name);
    current = std::move(*child);
  }
}

}  // namespace

Status remove_contents(const std::string& path) { return remove_below(path); }

Status remove_tree(const std::string& path) {
  // The directory must be empty before it can be removed, so a failure inside returns first and
  // leaves it standing.
  if (auto s = remove_below(path); !s) return s;
  if (auto rm = sys::unlinkat(AT_FDCWD, path.c_str(), AT_REMOVEDIR); !rm) {
    return fail(Error::os(rm.error()).context("failed to remove " + path));
  }
  return {};
}

}  // namespace vsb::run
