#include "oci/rootfs/in_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <string>

namespace vsb {

namespace {

constexpr std::uint64_t kResolveFlags = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;

// openat2 answers EAGAIN when a rename or mount anywhere on the system raced
// with a ".." step and it cannot prove the walk stayed inside the root. The
// walk is simply repeated; a few rounds are plenty outside a deliberate storm.
constexpr int kEagainRetries = 64;

// A C string of `text`, or EINVAL when it holds a NUL byte (the kernel would
// silently cut it there and act on another name).
sys::Result<std::string> c_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  return std::string(text);
}

sys::Result<OwnedFd> open_in_root(int root, std::string_view path, std::uint64_t flags) {
  auto c = c_path(path.empty() ? std::string_view(".") : path);
  if (!c) return std::unexpected(c.error());
  for (int attempt = 0;; ++attempt) {
    auto fd = sys::openat2(root, c->c_str(), flags, 0, kResolveFlags);
    if (fd || fd.error() != EAGAIN || attempt == kEagainRetries) return fd;
  }
}

struct ParentAndName {
  OwnedFd parent;
  std::string name;
};

// Resolves the directory holding the last component of `path` and gives that
// component. Trailing slashes are ignored ("a/b/" names "b" in "a").
sys::Result<ParentAndName> open_parent(int root, std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                               : slash == 0                    ? std::string_view("/")
                                                               : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  auto c_name = c_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  auto parent = open_in_root(root, dir, O_PATH | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  return ParentAndName{std::move(*parent), std::move(*c_name)};
}

}  // namespace

sys::Result<OwnedFd> RootHandle::resolve(std::string_view path, FinalLink final_link) const {
  const std::uint64_t flags = O_PATH | (final_link == FinalLink::no_follow ? O_NOFOLLOW : 0);
  return open_in_root(dir_.get(), path, flags);
}

sys::Status RootHandle::make_dir(std::string_view path, mode_t mode) const {
  auto at = open_parent(dir_.get(), path);
  if (!at) return std::unexpected(at.error());
  return sys::mkdirat(at->parent.get(), at->name.c_str(), mode);
}

sys::Result<OwnedFd> RootHandle::create_file(std::string_view path, int flags, mode_t mode) const {
  auto at = open_parent(dir_.get(), path);
  if (!at) return std::unexpected(at.error());
  return sys::openat(at->parent.get(), at->name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

sys::Status RootHandle::make_symlink(std::string_view target, std::string_view path) const {
  auto c_target = c_path(target);
  if (!c_target) return std::unexpected(c_target.error());
  auto at = open_parent(dir_.get(), path);
  if (!at) return std::unexpected(at.error());
  return sys::symlinkat(c_target->c_str(), at->parent.get(), at->name.c_str());
}

sys::Status RootHandle::remove_file(std::string_view path) const {
  auto at = open_parent(dir_.get(), path);
  if (!at) return std::unexpected(at.error());
  return sys::unlinkat(at->parent.get(), at->name.c_str(), 0);
}

}  // namespace vsb
