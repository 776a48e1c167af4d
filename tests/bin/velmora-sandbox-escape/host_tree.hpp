#pragma once
// Host-side file trees for the tests that drive the real helper: temporary
// directories that are removed safely whatever a run left in them, image
// layers with hostile entries, snapshots of host files that a run must not
// touch, and a private mount namespace in which the host's own files can be
// replaced for the helper without touching them for anybody else.
//
// Builders throw std::system_error on failure; a test then fails with the
// failing call and path in the message.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb::escape {

// Removes `path` and everything below it. Symbolic links are removed, never
// followed; overlay whiteouts, FIFOs, sockets and device nodes are unlinked
// like files. A directory on another mount than `path` itself is not entered
// and makes the removal fail, so that a mount left behind by a run can never
// take host files with it.
Status remove_tree(const std::string& path);

// A directory made with mkdtemp, removed with everything below it when the
// object goes away.
class TempDir {
 public:
  TempDir() = default;
  // `base`/`prefix`.XXXXXX
  TempDir(const std::string& base, std::string_view prefix);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string sub(std::string_view name) const;
  // Makes `name` below the directory (with parents) and gives its path.
  std::string make_dir(std::string_view name) const;

 private:
  void clear();
  std::string path_;
};

// A directory tree to be used as an image layer (or any host tree); entries
// are named relative to its root and missing parents are made with 0755.
class Layer {
 public:
  explicit Layer(std::string root);

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(std::string_view relative) const;

  const Layer& dir(std::string_view relative, mode_t mode = 0755) const;
  const Layer& file(std::string_view relative, std::string_view bytes, mode_t mode = 0644) const;
  const Layer& symlink(std::string_view relative, std::string_view target) const;
  const Layer& fifo(std::string_view relative) const;
  // A socket file, left behind by binding a Unix socket that is then closed.
  const Layer& socket(std::string_view relative) const;
  const Layer& char_device(std::string_view relative, unsigned major, unsigned minor) const;

 private:
  void parents(std::string_view relative) const;
  std::string root_;
};

// Fills `layer` with a static busybox at bin/busybox and one symbolic link
// per applet, the way a minimal image provides its tools.
void add_busybox(const Layer& layer);

// The bytes of a file; throws when it cannot be read.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
bool exists_no_follow(const std::string& path);

// What a run must leave alone, written out so that a difference shows
// exactly what changed: type, inode, mode, size, modification time and the
// bytes of a file, or the sorted entry names of a directory.
std::string describe_host_path(const std::string& path);

// A host file and a host directory outside every image, with a secret text
// that no build may ever see, plus the host's resolver configuration.
class HostCanaries {
 public:
  static constexpr std::string_view kSecret = "host canary secret 5f0c";

  explicit HostCanaries(const TempDir& under);

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& file() const { return file_; }
  // Everything watched, as describe_host_path gives it.
  [[nodiscard]] std::string snapshot() const;

 private:
  std::string dir_;
  std::string file_;
};

// /proc/self/mountinfo, one record per line.
struct MountEntry {
  std::string root;         // field 4: the mounted directory of its filesystem
  std::string mount_point;  // field 5
  std::string options;      // field 6: per-mount options
  std::string fstype;       // after the separator
  std::string source;
  std::string super_options;  // filesystem options
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Whether `options` (comma-separated) holds exactly `option`.
bool has_option(std::string_view options, std::string_view option);

// The calling process in a mount namespace of its own, private all the way
// down, until the object goes away and it returns to the one it came from.
// A helper started meanwhile inherits the private namespace, so files of the
// host can be covered for it alone.
class PrivateMountNamespace {
 public:
  PrivateMountNamespace();
  PrivateMountNamespace(const PrivateMountNamespace&) = delete;
  PrivateMountNamespace& operator=(const PrivateMountNamespace&) = delete;
  ~PrivateMountNamespace();

  void bind(const std::string& source, const std::string& target) const;
  void tmpfs(const std::string& target) const;

 private:
  OwnedFd original_;
  std::string cwd_;
};

// Children of the calling process, from /proc/self/task/*/children.
std::vector<pid_t> children_of_self();

}  // namespace vsb::escape
