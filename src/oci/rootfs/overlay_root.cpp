/*
 * Builds the overlay that becomes the sandbox's root and ties its lifetime to an OverlayRoot
 * record. The scratch directory must be prepared first, since the mount expects upper, work and
 * merged to exist in it. Mounting removes repeated layers, formats the option text, mounts on the
 * merged path and then stores a descriptor on the result in the record. The record's mounted flag
 * decides whether its destructor detaches the overlay, so it is set as soon as the mount succeeds
 * and moves along with the paths and the handle.
 */
#include "oci/rootfs/overlay_root.hpp"

#include <fcntl.h>
#include <sys/mount.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace vsb {

namespace {

// A std::string may hold a NUL, but c_str() callers would see the text end there and act on a
// shorter path, so such paths are refused before the system call.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string join_path(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// The normal components of a path plus whether it is absolute; empty and "."
// components carry no meaning and are dropped, ".." is kept as written.
struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;
  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};

// The parts are views into `path`, so its text must outlive the result. A leading slash is kept
// only as the flag: "/a" and "a" have equal parts but still compare unequal.
PathComponents components_of(std::string_view path) {
  PathComponents out;
  out.absolute = !path.empty() && path.front() == '/';
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether the open directory holds anything besides "." and "..". A read
// error counts as populated: only a clean end of directory proves emptiness.
bool directory_populated(int dir) {
  alignas(8) std::array<std::byte, 4096> buffer;
  for (;;) {
    auto n = sys::getdents64(dir, buffer);
    if (!n) return true;
    if (*n == 0) return false;
    // struct linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, name.
    constexpr std::size_t kReclenOffset = 16;
    constexpr std::size_t kNameOffset = 19;
    // The bound ensures that the fixed fields and at least one byte of the name lie within the
    // bytes the kernel filled in.
    for (std::size_t at = 0; at + kNameOffset < *n;) {
      unsigned short reclen = 0;
      std::memcpy(&reclen, buffer.data() + at + kReclenOffset, sizeof reclen);
      // A zero length would keep the loop at the same record forever, and one past the end would
      // read stale bytes; either counts as populated.
      if (reclen == 0 || at + reclen > *n) return true;
      const auto* name = reinterpret_cast<const char*>(buffer.data() + at + kNameOffset);
      // Records are padded, so the name ends at its NUL and not at the record's end. The entry "."
      // takes 19 + 2 bytes, rounded up to 24, which leaves 5 bytes to search.
      const std::string_view entry(name, strnlen(name, reclen - kNameOffset));
      if (entry != "." && entry != "..") return true;
      at += reclen;
    }
  }
}

bool is_directory(const std::string& path) {
  auto st = sys::stat(path.c_str());
  return st && S_ISDIR(st->st_mode);
}

// mkdir -p with mode 0777 under the umask; an existing directory is success.
sys::Status create_dir_all(const std::string& path) {
  if (path.empty() || has_nul(path)) return std::unexpected(ENOENT);
  auto made = sys::mkdirat(AT_FDCWD, path.c_str(), 0777);
  if (made) return {};
  if (made.error() == EEXIST) {
    if (is_directory(path)) return {};
    return made;
  }
  if (made.error() != ENOENT) return made;
  // Trailing slashes are trimmed so that the parent of "/s/a/" is "/s" and not "/s/a". For "/a"
  // the slash is at 0 and one character is kept, giving "/".
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return made;
  parent.resize(slash == 0 ? 1 : slash);
  // The root is its own parent; without this check the recursion on "/" would not end.
  if (parent == path) return made;
  if (auto up = create_dir_all(parent); !up) return up;
  made = sys::mkdirat(AT_FDCWD, path.c_str(), 0777);
  // Another process may have created the directory between the two attempts, which is as good as
  // creating it here.
  if (!made && made.error() == EEXIST && is_directory(path)) return {};
  return made;
}

Result<std::string> prepare_scratch_unwrapped(const std::string& scratch_dir) {
  auto st = has_nul(scratch_dir) ? sys::Result<struct stat>(std::unexpected(EINVAL))
                                 : sys::stat(scratch_dir.c_str());
  if (!st || !S_ISDIR(st->st_mode)) {
    return fail("scratch dir does not exist or is not a directory: " + scratch_dir);
  }
  {
    auto dir = sys::open(scratch_dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(Error::os(dir.error()).context("failed to readdir scratch: " + scratch_dir));
    // This has to come before the three directories are made, as they would themselves make the
    // scratch directory populated.
    if (directory_populated(dir->get())) {
      return fail("scratch dir already populated (parent did not give us an empty dir): " + scratch_dir);
    }
  }
  const std::string upper = join_path(scratch_dir, "upper");
  const std::string work = join_path(scratch_dir, "work");
  std::string merged = join_path(scratch_dir, "merged");
  if (auto made = create_dir_all(upper); !made) {
    return fail(Error::os(made.error()).context("failed to create upper dir: " + upper));
  }
  if (auto made = create_dir_all(work); !made) {
    return fail(Error::os(made.error()).context("failed to create work dir: " + work));
  }
  if (auto made = create_dir_all(merged); !made) {
    return fail(Error::os(made.error()).context("failed to create merged dir: " + merged));
  }
  return merged;
}

Status mount_overlay_unwrapped(OverlayRoot& root, const std::vector<std::string>& layer_dirs) {
  if (layer_dirs.empty()) return fail("cannot mount overlayfs with zero layers");
  const std::string upper = join_path(root.scratch_path(), "upper");
  const std::string work = join_path(root.scratch_path(), "work");
  // Removing repeats here meets the precondition of build_overlay_options. The first occurrence is
  // the topmost one, so {a, b, a} is mounted as a:b with the order of the layers intact.
  auto options = build_overlay_options(dedup_layers(layer_dirs), upper, work);
  if (!options) return fail(std::move(options).error());

  const std::string& merged = root.merged_path();
  auto mounted = has_nul(merged) || has_nul(*options)
                     ? sys::Status(std::unexpected(EINVAL))
                     : sys::mount("overlay", merged.c_str(), "overlay", 0, options->c_str());
  if (!mounted) return fail(Error::os(mounted.error()).context("failed to mount overlayfs at " + merged));
  // Set before pinning, so that if the open below fails, dropping the record still detaches the
  // overlay.
  root.set_mounted(true);

  // Opened after the mount so that the descriptor refers to the overlay's root and not to the
  // directory it covers.
  auto pinned = sys::open(merged.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!pinned) return fail(Error::os(pinned.error()).context("failed to pin rootfs " + merged));
  root.set_root(RootHandle(std::move(*pinned)));
  return {};
}

}  // namespace

Result<std::string> prepare_scratch(const std::string& scratch_dir) {
  auto merged = prepare_scratch_unwrapped(scratch_dir);
  if (!merged) return fail(std::move(merged).error().context("failed to create rootfs scratch"));
  return merged;
}

Result<std::string> build_overlay_options(const std::vector<std::string>& layers, const std::string& upper,
                                          const std::string& work) {
  if (layers.empty()) return fail("layer_dirs is empty - cannot build overlay options");
  std::string text = "lowerdir=";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (i != 0) text += ':';
    text += layers[i];
  }
  // userxattr makes overlayfs keep its own metadata in the user.overlay. attribute namespace
  // instead of trusted.overlay., which needs privilege in the initial user namespace.
  text += ",upperdir=" + upper + ",workdir=" + work + ",userxattr";
  return text;
}

// Compares each layer with all those kept so far, without touching the file system. Since ".." is
// not resolved, "/l/x/../a" and "/l/a" both stay. The stored views point into `layer_dirs`, which
// is not changed meanwhile.
std::vector<std::string> dedup_layers(const std::vector<std::string>& layer_dirs) {
  std::vector<std::string> kept;
  std::vector<PathComponents> seen;
  for (const std::string& layer : layer_dirs) {
    PathComponents parts = components_of(layer);
    bool repeated = false;
    for (const PathComponents& earlier : seen) repeated = repeated || earlier == parts;
    if (repeated) continue;
    seen.push_back(std::move(parts));
    kept.push_back(layer);
  }
  return kept;
}

// A plain move would leave the source's optional engaged and its flag set. Exchanging both makes
// sure that only the new record detaches the overlay.
OverlayRoot::OverlayRoot(OverlayRoot&& other) noexcept
    : scratch_(std::move(other.scratch_)),
      merged_(std::move(other.merged_)),
      root_(std::exchange(other.root_, std::nullopt)),
      mounted_(std::exchange(other.mounted_, false)) {}

OverlayRoot& OverlayRoot::operator=(OverlayRoot&& other) noexcept {
  if (this != &other) {
    // The old overlay must be detached while merged_ still names it, before the members are
    // overwritten.
    drop();
    scratch_ = std::move(other.scratch_);
    merged_ = std::move(other.merged_);
    root_ = std::exchange(other.root_, std::nullopt);
    mounted_ = std::exchange(other.mounted_, false);
  }
  return *this;
}

OverlayRoot::~OverlayRoot() { drop(); }

// Clearing the flag as it is read makes a second call harmless. The lazy detach succeeds even
// though root_ still holds the mount open, so the handle can be released afterwards.
void OverlayRoot::drop() {
  // A lazy detach takes the overlay and every mount stacked below it in one
  // go; there is nothing useful to do if it fails, the namespace dies soon.
  if (std::exchange(mounted_, false) && !has_nul(merged_)) (void)sys::umount2(merged_.c_str(), MNT_DETACH);
  root_.reset();
}

Result<const RootHandle*> OverlayRoot::root_handle() const {
  if (!root_) return fail("overlayfs is not mounted");
  return &*root_;
}

// Leaves the mounted flag alone: the record still detaches the overlay on drop unless the caller
// clears the flag, which the pivot relies on when it fails early.
std::optional<RootHandle> OverlayRoot::take_root() { return std::exchange(root_, std::nullopt); }

// On failure `root` may already be marked mounted, if only the pinning failed; its destructor then
// undoes the mount.
Status mount_overlay(OverlayRoot& root, const std::vector<std::string>& layer_dirs) {
  auto mounted = mount_overlay_unwrapped(root, layer_dirs);
  if (!mounted) return fail(std::move(mounted).error().context("failed to mount overlayfs rootfs"));
  return {};
}

}  // namespace vsb
