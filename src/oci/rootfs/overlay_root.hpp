#pragma once
// The overlay root: read-only image layers under a writable upper directory in
// the run's scratch directory, mounted on scratch/merged and pinned as the
// root handle through which the rest of the setup reaches the new root.

#include <optional>
#include <string>
#include <vector>

#include "oci/rootfs/in_root.hpp"
#include "support/error.hpp"

namespace vsb {

// Checks that `scratch_dir` is an empty directory (following a symlink to it)
// and creates upper, work and merged in it. Gives the merged path. Errors read
// "failed to create rootfs scratch" over the step that failed.
Result<std::string> prepare_scratch(const std::string& scratch_dir);

// The overlay mount's data text: "lowerdir=a:b,upperdir=u,workdir=w,userxattr".
// `layers` must already be free of duplicates.
Result<std::string> build_overlay_options(const std::vector<std::string>& layers, const std::string& upper,
                                          const std::string& work);

// `layer_dirs` without later repeats of an equal path (compared component by
// component, so "/l/a", "/l//a/" and "/l/./a" are one); first spellings kept.
std::vector<std::string> dedup_layers(const std::vector<std::string>& layer_dirs);

// Owns the scratch and merged paths and, once pinned, the root handle. While
// `mounted` is set, dropping the record lazily detaches the overlay together
// with everything mounted below it; the pivot clears it once the overlay has
// become the root.
class OverlayRoot {
 public:
  OverlayRoot(std::string scratch_path, std::string merged_path)
      : scratch_(std::move(scratch_path)), merged_(std::move(merged_path)) {}
  OverlayRoot(const OverlayRoot&) = delete;
  OverlayRoot& operator=(const OverlayRoot&) = delete;
  OverlayRoot(OverlayRoot&& other) noexcept;
  OverlayRoot& operator=(OverlayRoot&& other) noexcept;
  ~OverlayRoot();

  [[nodiscard]] const std::string& scratch_path() const { return scratch_; }
  [[nodiscard]] const std::string& merged_path() const { return merged_; }
  [[nodiscard]] bool mounted() const { return mounted_; }
  void set_mounted(bool mounted) { mounted_ = mounted; }

  // The pinned root (never null), or "overlayfs is not mounted". The pointer
  // is valid while the record holds the handle.
  [[nodiscard]] Result<const RootHandle*> root_handle() const;
  void set_root(RootHandle root) { root_.emplace(std::move(root)); }
  // Takes the root handle out, leaving it absent.
  [[nodiscard]] std::optional<RootHandle> take_root();

 private:
  void drop();

  std::string scratch_;
  std::string merged_;
  std::optional<RootHandle> root_;
  bool mounted_ = false;
};

// Mounts the overlay of `layer_dirs` (first is topmost) on the merged path and
// pins it. Errors read "failed to mount overlayfs rootfs" over the step.
Status mount_overlay(OverlayRoot& root, const std::vector<std::string>& layer_dirs);

}  // namespace vsb
