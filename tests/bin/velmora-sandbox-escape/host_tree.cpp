/*
 * Makes, inspects and removes real host files, and reads the mount and process tables, for the
 * sandbox tests. The builders act on the disk at once and throw when a call fails, while
 * remove_tree gives a Status so that destructors can use it. Removal works down through directory
 * descriptors in empty_directory and compares mount ids before it enters a subdirectory. read_file
 * feeds both the snapshots and the /proc readers, whose results keep a fixed order so that callers
 * can compare them. PrivateMountNamespace changes the state of the running process, so its object
 * must be gone before anything needs the original mounts.
 */
#include "host_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

namespace vsb::escape {

namespace {

// Takes errno as it stands on entry, so it must come before any clean-up call that could change
// it. Code that has to close a descriptor first saves errno and throws by itself.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A mount id tells a bind mount from the directory around it even when both lie on the same
// filesystem, where the device numbers are equal. A symbolic link is examined itself, not its
// target.
Result<std::uint64_t> mount_id(int dirfd, const char* name) {
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0) {
    return fail(Error::os(errno));
  }
  // statx also succeeds on a kernel that does not know this field and then leaves the bit clear,
  // so the id counts only when the bit is set.
  if ((sx.stx_mask & STATX_MNT_ID) == 0) return fail("the kernel gives no mount id");
  return sx.stx_mnt_id;
}

Result<std::vector<std::string>> entry_names(int dirfd) {
  // Opening "." gives a descriptor with a read position of its own, and closedir can close it
  // while the caller's `dirfd` stays open. A dup would share the position.
  const int copy = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return fail(Error::os(errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    return fail(Error::os(error));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore zeroed before each call, as the loop body may change it.
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return fail(Error::os(error));
  return names;
}

// Empties the directory open on `dirfd`, which lies on mount `mnt`.
Status empty_directory(int dirfd, const std::string& shown, std::uint64_t mnt) {
  // The whole list is read before the first removal, so that the directory does not change under
  // readdir.
  auto names = entry_names(dirfd);
  if (!names) return fail(std::move(names).error().context("failed to list " + shown));
  for (const std::string& name : *names) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished after the listing is as good as removed; the same holds for
      // unlinkat below.
      if (errno == ENOENT) continue;
      return fail(Error::os(errno).context("failed to stat " + path));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(Error::os(errno).context("failed to remove " + path));
      }
      continue;
    }
    auto id = mount_id(dirfd, name.c_str());
    if (!id) return fail(std::move(id).error().context("failed to read the mount of " + path));
    // Checked before the directory is opened, so nothing on the other mount is touched. Entries
    // handled earlier in the walk are already gone by then.
    if (*id != mnt) return fail("refusing to remove " + path + ": something is mounted there");
    // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the stat. One
    // descriptor stays open for each level of depth.
    const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return fail(Error::os(errno).context("failed to open " + path));
    auto emptied = empty_directory(sub, path, mnt);
    ::close(sub);
    if (!emptied) return emptied;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
      return fail(Error::os(errno).context("failed to remove " + path));
    }
  }
  return {};
}

}  // namespace

// A path that does not exist counts as success. If `path` is a symbolic link to a directory, lstat
// sees the link, and only the link is unlinked.
Status remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::os(errno).context("failed to stat " + path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return fail(Error::os(errno).context("failed to remove " + path));
    return {};
  }
  // This id is the reference for the whole walk: each directory below must lie on the same mount.
  auto mnt = mount_id(AT_FDCWD, path.c_str());
  if (!mnt) return fail(std::move(mnt).error().context("failed to read the mount of " + path));
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(Error::os(errno).context("failed to open " + path));
  auto emptied = empty_directory(dir, path, *mnt);
  ::close(dir);
  if (!emptied) return emptied;
  if (::rmdir(path.c_str()) != 0) return fail(Error::os(errno).context("failed to remove " + path));
  return {};
}

TempDir::TempDir(const std::string& base, std::string_view prefix) {
  std::string pattern = base + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `pattern` holds the final name afterwards. path_ is
  // set only on success.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp " + pattern);
  path_ = std::move(pattern);
}

// The exchange leaves the source with an empty path, which clear() takes as "owns nothing"; a
// plain string move would not promise that.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    clear();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { clear(); }

// Runs from the destructor and the noexcept move assignment, so a failed removal becomes a test
// failure instead of an exception. The path is forgotten even then, and no second attempt follows.
void TempDir::clear() {
  if (path_.empty()) return;
  if (auto removed = remove_tree(path_); !removed) {
    ADD_FAILURE() << "could not clean up: " << removed.error().one_line();
  }
  path_.clear();
}

std::string TempDir::sub(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::make_dir(std::string_view name) const {
  const std::string path = sub(name);
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) throw std::system_error(error, "mkdir " + path);
  return path;
}

// An existing directory is accepted, so a layer can be laid over one from TempDir::make_dir. The
// parent of `root` must exist already.
Layer::Layer(std::string root) : root_(std::move(root)) {
  if (::mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) throw_errno("mkdir " + root_);
}

std::string Layer::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

// Makes each directory before a slash and leaves the last component to the caller: for "a/b/c" it
// makes "a" and then "a/b". The search starts at index 1, so a leading slash does not give an
// empty name.
void Layer::parents(std::string_view relative) const {
  std::size_t slash = 0;
  while ((slash = relative.find('/', slash + 1)) != std::string_view::npos) {
    const std::string dir = path(relative.substr(0, slash));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw_errno("mkdir " + dir);
  }
}

const Layer& Layer::dir(std::string_view relative, mode_t mode) const {
  parents(relative);
  const std::string p = path(relative);
  // Unlike the parents, the directory itself must be new: EEXIST throws here.
  if (::mkdir(p.c_str(), mode) != 0) throw_errno("mkdir " + p);
  // mkdir applies the umask, so a mode of 0777 would become 0755 under 022; chmod sets the exact
  // bits.
  if (::chmod(p.c_str(), mode) != 0) throw_errno("chmod " + p);
  return *this;
}

const Layer& Layer::file(std::string_view relative, std::string_view bytes, mode_t mode) const {
  parents(relative);
  write_file(path(relative), bytes, mode);
  return *this;
}

const Layer& Layer::symlink(std::string_view relative, std::string_view target) const {
  parents(relative);
  const std::string p = path(relative);
  // The target is stored as given and need not exist, which allows dangling links and links that
  // lead out of the layer.
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) throw_errno("symlink " + p);
  return *this;
}

const Layer& Layer::fifo(std::string_view relative) const {
  parents(relative);
  const std::string p = path(relative);
  if (::mkfifo(p.c_str(), 0644) != 0) throw_errno("mkfifo " + p);
  return *this;
}

const Layer& Layer::socket(std::string_view relative) const {
  parents(relative);
  const std::string p = path(relative);
  // path() puts a slash after the root, so one is always found here.
  const std::size_t slash = p.rfind('/');
  const int dir = ::open(p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw_errno("open the parent of " + p);
  // Bound through the parent's descriptor, so that a deep path still fits
  // into sun_path.
  const std::string short_path = "/proc/self/fd/" + std::to_string(dir) + p.substr(slash);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, because the terminating null byte must also fit.
  if (short_path.size() >= sizeof address.sun_path) {
    ::close(dir);
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket " + p);
  }
  std::memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The error is saved before the two closes, which could overwrite errno. The socket file stays
  // on disk after its descriptor is closed.
  const int error = sock < 0 ? errno
                    : ::bind(sock, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0
                        ? errno
                        : 0;
  if (sock >= 0) ::close(sock);
  ::close(dir);
  if (error != 0) throw std::system_error(error, std::generic_category(), "bind a socket at " + p);
  return *this;
}

const Layer& Layer::char_device(std::string_view relative, unsigned major, unsigned minor) const {
  parents(relative);
  const std::string p = path(relative);
  // Device number 0/0 makes a whiteout, which in an overlay hides the same name in the layers
  // below.
  if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) throw_errno("mknod " + p);
  return *this;
}

void add_busybox(const Layer& layer) {
  const std::string busybox = "/bin/busybox";
  layer.file("bin/busybox", read_file(busybox), 0755);
  // pclose runs on every way out, also when symlink throws, and reaps the child.
  std::unique_ptr<FILE, decltype(&::pclose)> list(::popen("/bin/busybox --list", "r"), &::pclose);
  if (!list) throw_errno("run busybox --list");
  std::array<char, 256> line{};
  std::size_t applets = 0;
  while (std::fgets(line.data(), line.size(), list.get()) != nullptr) {
    std::string name = line.data();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // A link named "busybox" would collide with the binary written above, and a name with a slash
    // would land outside bin/ itself.
    if (name.empty() || name == "busybox" || name.find('/') != std::string::npos) continue;
    layer.symlink("bin/" + name, "busybox");
    ++applets;
  }
  // popen succeeds as soon as its shell starts, so a listing that failed shows up only as missing
  // output.
  if (applets == 0) throw std::runtime_error("busybox --list named no applets");
}

std::string read_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The loop below reads to the
  // end instead of asking for the size, since files in /proc report a size of 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno("open " + path);
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (n < 0) throw std::system_error(error, std::generic_category(), "read " + path);
    return bytes;
  }
}

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link as the last component, so the bytes cannot land in its
  // target. An existing regular file is truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("create " + path);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; it is reported as EIO, because retrying could loop
      // forever.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "chmod " + path);
  }
  ::close(fd);
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string describe_host_path(const std::string& path) {
  std::ostringstream out;
  out << path << ": ";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out << "absent (" << std::strerror(errno) << ")\n";
    return out.str();
  }
  // The octal mode includes the file type, so a regular file with 0644 shows as 100644. The access
  // time is left out, since taking the snapshot may itself change it.
  out << "ino " << st.st_ino << " mode " << std::oct << st.st_mode << std::dec << " size " << st.st_size
      << " mtime " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " nlink " << st.st_nlink;
  if (S_ISREG(st.st_mode)) {
    out << " bytes [" << read_file(path) << "]";
  } else if (S_ISLNK(st.st_mode)) {
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminating null byte, so the length comes from its result.
    out << " -> " << (n >= 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : "?");
  } else if (S_ISDIR(st.st_mode)) {
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) throw_errno("open " + path);
    auto names = entry_names(dir);
    ::close(dir);
    if (!names) throw std::runtime_error(names.error().one_line());
    // readdir gives no fixed order; without the sort, two snapshots of an unchanged directory
    // could differ.
    std::sort(names->begin(), names->end());
    out << " entries [";
    for (const std::string& name : *names) out << name << ";";
    out << "]";
  }
  out << "\n";
  return out.str();
}

HostCanaries::HostCanaries(const TempDir& under)
    : dir_(under.sub("host-canary-dir")), file_(under.sub("host-canary-file")) {
  const Layer canary_dir(dir_);
  canary_dir.file("secret", std::string(kSecret) + "\n");
  canary_dir.dir("nested");
  write_file(file_, std::string(kSecret) + " in a file\n");
}

// Meant to be taken before and after a run and compared as text. The directory lines carry
// modification times, so even an entry made and removed again leaves a trace.
std::string HostCanaries::snapshot() const {
  return describe_host_path(dir_) + describe_host_path(dir_ + "/secret") +
         describe_host_path(dir_ + "/nested") + describe_host_path(file_) +
         describe_host_path("/etc/resolv.conf");
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::vector<std::string> fields;
    std::istringstream in{std::string(line)};
    for (std::string field; in >> field;) fields.push_back(field);
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    // A varying number of optional fields precedes the "-", so the last three values are found
    // from the separator. The minimum is six fields, the separator and three more: "25 1 0:22 /
    // /proc rw - proc proc rw" has exactly 10 and gives mount point /proc with type proc. Shorter
    // lines are skipped.
    if (fields.size() < 10 || separator == fields.end() || fields.end() - separator < 4) continue;
    entries.push_back(
        MountEntry{fields[3], fields[4], fields[5], *(separator + 1), *(separator + 2), *(separator + 3)});
  }
  return entries;
}

// Compares whole items: in "rw,nosuid" the option "suid" is not found. An empty list holds
// nothing, not even an empty option.
bool has_option(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

PrivateMountNamespace::PrivateMountNamespace() {
  // Opened before unshare, because afterwards this path names the new namespace and the way back
  // would be lost.
  const int original = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (original < 0) throw_errno("open /proc/self/ns/mnt");
  original_.reset(original);
  std::error_code error;
  cwd_ = std::filesystem::current_path(error).string();
  if (::unshare(CLONE_NEWNS) != 0) throw_errno("unshare(CLONE_NEWNS)");
  // A new namespace keeps the propagation of the old one. Where / is shared, later mounts would
  // spread back to the host without this step.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // The destructor does not run when the constructor throws, so the return to the old namespace
    // has to happen here.
    const int saved = errno;
    (void)::setns(original_.get(), CLONE_NEWNS);
    throw std::system_error(saved, std::generic_category(), "make / private");
  }
}

PrivateMountNamespace::~PrivateMountNamespace() {
  // The private namespace, with every mount in it, goes away with its last
  // member: this process, once the helpers it started are gone.
  if (::setns(original_.get(), CLONE_NEWNS) != 0) {
    std::perror("setns back to the original mount namespace");
    std::abort();  // every later test would run with the covered files
  }
  // setns moves the working directory to the root of the namespace it joins, so the saved one is
  // restored. It is empty if it could not be read at the start.
  if (!cwd_.empty()) (void)::chdir(cwd_.c_str());
}

// Both paths must exist, and a file can only cover a file, a directory only a directory. Mounts
// below `source` are not carried along. There is no unmount: the bind lasts as long as the
// namespace.
void PrivateMountNamespace::bind(const std::string& source, const std::string& target) const {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    throw_errno("bind " + source + " over " + target);
  }
}

void PrivateMountNamespace::tmpfs(const std::string& target) const {
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0) {
    throw_errno("mount a tmpfs over " + target);
  }
}

// Each thread has its own list of children, so all tasks are read. The sorted result lets two
// calls be compared with ==.
std::vector<pid_t> children_of_self() {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::istringstream in(read_file(task.path().string() + "/children"));
    for (pid_t pid = 0; in >> pid;) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

}  // namespace vsb::escape
