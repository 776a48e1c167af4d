#pragma once
// Shared scaffolding of the root filesystem tests: temporary trees, a forked
// child in a private mount namespace for anything that mounts, and a reader
// of the child's mount table.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "oci/rootfs/in_root.hpp"

namespace vsb::testing {

// A fresh directory under /tmp, removed with everything below it (symlinks
// are removed, never followed).
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
[[nodiscard]] std::string read_file(const std::string& path);
void make_dirs(const std::string& path);
void make_link(const std::string& target, const std::string& link);
[[nodiscard]] bool exists_no_follow(const std::string& path);
[[nodiscard]] std::string link_target(const std::string& path);
[[nodiscard]] bool directory_is_empty(const std::string& path);
// Permission bits (no type bits) of `path`, not following a final symlink.
[[nodiscard]] unsigned mode_of(const std::string& path);
// The process's file-creation mask, read without changing it.
[[nodiscard]] unsigned current_umask();

// The root handle of an ordinary directory, as the pin of the overlay gives it.
[[nodiscard]] RootHandle open_root(const std::string& dir);

// Runs `body` in a forked child that first enters a private mount namespace
// (unshare(CLONE_NEWNS), then "/" made recursively private), so that nothing
// it mounts is seen outside and everything dies with it. Failed expectations
// inside the child are printed by it and fail the test through its status.
void in_private_mount_namespace(const std::function<void()>& body);

struct MountEntry {
  std::string mount_point;
  std::string fstype;
  std::string source;
  std::string mount_options;
  std::string super_options;
};
// The calling process's mount table, in /proc/self/mountinfo order.
[[nodiscard]] std::vector<MountEntry> mount_table();
// The topmost mount whose mount point is exactly `path`.
[[nodiscard]] std::optional<MountEntry> top_mount_at(const std::string& path);

}  // namespace vsb::testing
