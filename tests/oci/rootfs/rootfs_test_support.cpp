/*
 * Builds and inspects the trees and mounts that the root filesystem tests work on. The file
 * helpers use ordinary paths, so they see a tree independently of the code under test. Tests that
 * mount run their body in a forked child, whose exit status is the only way its result gets back
 * to the parent. The mount readers parse /proc/self/mountinfo and therefore describe the namespace
 * of the process that calls them.
 */
#include "rootfs_test_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vsb::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char pattern[] = "/tmp/vsb-rootfs-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  // Empty when mkdtemp failed, and then there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code is used because an exception must not leave a destructor.
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, so a test that expects no bytes must
// check separately that the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

void make_link(const std::string& target, const std::string& link) { fs::create_symlink(target, link); }

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string& path) {
  std::error_code error;
  const fs::path target = fs::read_symlink(path, error);
  return error ? std::string("<not a link>") : target.string();
}

bool directory_is_empty(const std::string& path) { return fs::is_empty(path); }

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 01000000;  // no such entry: matches no mode
  return st.st_mode & 07777;
}

unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "Umask:\t0022" the rest after six characters is "\t0022"; stoul skips the tab and reads
    // octal, giving 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 022;
}

RootHandle open_root(const std::string& dir) {
  // O_PATH gives a handle for lookups only, and O_NOFOLLOW together with O_DIRECTORY refuses a
  // symlink as the root.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "cannot open " << dir;
  return RootHandle(OwnedFd(fd));
}

void in_private_mount_namespace(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    // Exit status 3 means the namespace could not be set up, 1 that an expectation failed, and 0
    // success.
    int code = 3;
    // A new namespace can still share mount events with the old one; making "/" recursively
    // private stops mounts from spreading back.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      body();
      // The child inherits the test's state, so a failure recorded before the fork also counts
      // here.
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } else {
      std::perror("cannot enter a private mount namespace");
    }
    // The _exit below skips stdio flushing, and also destructors, so the child does not delete the
    // parent's TempDir.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child failed (its failures are printed above); wait status " << status;
}

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits must follow the backslash. In "a\040b" the digits 040 become a space, and i
    // moves to the last digit so that the loop continues at b.
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> mount_table() {
  std::vector<MountEntry> table;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount_point, options, field;
    fields >> id >> parent >> devno >> root >> mount_point >> options;
    // A line holds a varying number of optional fields, ended by a lone "-"; the filesystem type,
    // source and super options come after it.
    while (fields >> field && field != "-") {
    }
    MountEntry entry;
    entry.mount_point = unescape(mount_point);
    entry.mount_options = options;
    fields >> entry.fstype >> entry.source >> entry.super_options;
    table.push_back(std::move(entry));
  }
  return table;
}

std::optional<MountEntry> top_mount_at(const std::string& path) {
  std::optional<MountEntry> top;
  for (MountEntry& entry : mount_table()) {
    // Later lines overwrite earlier matches, because a mount stacked on the same point is listed
    // after the one it covers.
    if (entry.mount_point == path) top = std::move(entry);
  }
  return top;
}

}  // namespace vsb::testing
