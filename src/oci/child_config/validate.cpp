/*
 * Walks a decoded ChildConfig value by value and stops at the first broken rule, whose Status goes
 * back to the caller unchanged. Values pass through small checks that take a role name, so one
 * path check can serve layers, mounts and directories while its message names the value at fault.
 * Both path predicates rest on one splitter, so they agree on what counts as a component. Nothing
 * here touches the filesystem: paths are judged purely as text, and symbolic links are not
 * resolved.
 */
#include "oci/child_config/validate.hpp"

#include <string>

namespace vsb {

namespace {

constexpr std::string_view kWorkspaceDir = "/workspace";

// Non-empty, shorter than kPathLimit, free of NUL bytes and absolute.
Status check_absolute_path(std::string_view path, std::string_view role) {
  const std::string r(role);
  if (path.empty()) return fail(r + " is empty");
  // The limit itself is refused because the terminating NUL needs a byte: 4095 bytes pass, 4096 do
  // not.
  if (path.size() >= kPathLimit) return fail(r + " exceeds " + std::to_string(kPathLimit) + " bytes");
  // A C string call would stop at the NUL and act on a shorter path than the one checked here.
  if (path.find('\0') != std::string_view::npos) return fail(r + " contains a NUL byte");
  // front() needs a non-empty view, which the first test has ensured.
  if (path.front() != '/') return fail(r + " is not an absolute path");
  return {};
}

// Overlay mount options are split at commas, layer lists at colons, and the
// kernel treats a backslash as an escape in both.
Status check_overlay_characters(std::string_view path, std::string_view role) {
  if (path.find_first_of(",:\\") != std::string_view::npos) {
    return fail(std::string(role) +
                " contains a reserved overlay mount option character (comma, colon or backslash)");
  }
  return {};
}

Status check_overlay_path(std::string_view path, std::string_view role) {
  // The shape check goes first, so an empty or relative path is reported as such before its
  // characters are looked at.
  if (auto st = check_absolute_path(path, role); !st) return st;
  return check_overlay_characters(path, role);
}

Status check_no_dotdot(std::string_view path, std::string_view role) {
  if (has_dotdot_component(path)) return fail(std::string(role) + " contains a `..` component");
  return {};
}

Status check_cache_mount(const CacheMount& mount) {
  constexpr std::string_view target = "a cache mount target";
  if (auto st = check_absolute_path(mount.target, target); !st) return st;
  if (auto st = check_no_dotdot(mount.target, target); !st) return st;
  // This must follow the absolute path check: an empty target has no pieces either and would be
  // reported as the image root.
  if (is_image_root(mount.target)) return fail("a cache mount target is the image root");
  return check_absolute_path(mount.source, "a cache mount source");
}

Status check_working_dir(std::string_view dir) {
  constexpr std::string_view role = "the working directory";
  // Compared as raw bytes, before anything else, so that even an empty
  // value is reported as outside.
  const bool inside =
      dir == kWorkspaceDir || (dir.size() > kWorkspaceDir.size() && dir.starts_with(kWorkspaceDir) &&
                               dir[kWorkspaceDir.size()] == '/');
  // "/workspace" and "/workspace/a" pass. "/workspace2" fails because the byte after the prefix is
  // '2' and not a slash, and "//workspace" fails because nothing is normalised first.
  if (!inside) return fail("the working directory is outside /workspace");
  if (auto st = check_absolute_path(dir, role); !st) return st;
  // The prefix test alone lets "/workspace/../etc" through; refusing `..` is what keeps the text
  // from climbing out again.
  return check_no_dotdot(dir, role);
}

Status check_command(std::string_view command) {
  if (command.empty()) return fail("the command is empty");
  // Unlike the path limit, this one is inclusive: a command of exactly kMaxCommandBytes passes.
  if (command.size() > kMaxCommandBytes) {
    return fail("the command exceeds " + std::to_string(kMaxCommandBytes) + " bytes");
  }
  if (command.find('\0') != std::string_view::npos) return fail("the command contains a NUL byte");
  return {};
}

Status check_env_entry(std::string_view entry) {
  if (entry.size() > kMaxEnvEntryBytes) {
    return fail("an environment entry exceeds " + std::to_string(kMaxEnvEntryBytes) + " bytes");
  }
  if (entry.find('\0') != std::string_view::npos) return fail("an environment entry contains a NUL byte");
  const std::size_t eq = entry.find('=');
  // Only the first '=' matters: "A=" and "A=b=c" pass, while "=x" has no name and an empty entry
  // has no '=' at all.
  if (eq == std::string_view::npos || eq == 0) return fail("an environment entry is not NAME=value");
  return {};
}

// Calls `visit` with each piece between slashes that is neither empty nor ".",
// stopping early when it returns true; returns whether it did.
template <class Visit>
bool any_piece(std::string_view path, Visit visit) {
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash yields one last empty piece, where substr at
  // size() is still valid. For "/a/" the pieces are "", "a" and "", after which start is 4, past
  // the size of 3, and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != "." && visit(piece)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool has_dotdot_component(std::string_view path) {
  // The whole piece must match, so "/a/..b" and "/a/..." are accepted.
  return any_piece(path, [](std::string_view piece) { return piece == ".."; });
}

bool is_image_root(std::string_view path) {
  // Any remaining piece means the path is not the root, and that includes "..", so "/.." does not
  // count as the root.
  return !any_piece(path, [](std::string_view) { return true; });
}

Status validate_child_config(const ChildConfig& config) {
  // Counts are tested before their loops, so an oversized list is refused without looking at its
  // entries. An empty list passes.
  if (config.layer_dirs.size() > kMaxLayers) {
    return fail("more than " + std::to_string(kMaxLayers) + " image layers");
  }
  for (const std::string& layer : config.layer_dirs) {
    if (auto st = check_overlay_path(layer, "an image layer path"); !st) return st;
  }
  if (auto st = check_overlay_path(config.scratch_dir, "the scratch directory"); !st) return st;
  if (auto st = check_absolute_path(config.workspace, "the workspace"); !st) return st;
  if (config.cache_mounts.size() > kMaxCacheMounts) {
    return fail("more than " + std::to_string(kMaxCacheMounts) + " cache mounts");
  }
  for (const CacheMount& mount : config.cache_mounts) {
    if (auto st = check_cache_mount(mount); !st) return st;
  }
  if (auto st = check_working_dir(config.working_dir); !st) return st;
  if (auto st = check_command(config.command); !st) return st;
  if (config.env.size() > kMaxEnvEntries) {
    return fail("more than " + std::to_string(kMaxEnvEntries) + " environment entries");
  }
  for (const std::string& entry : config.env) {
    if (auto st = check_env_entry(entry); !st) return st;
  }
  return {};
}

}  // namespace vsb
