#pragma once
// Helpers shared by the confinement tests: fake attribute trees, pipes that
// show whether their write end was closed, and forked children.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oci/confinement/procfs.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb::testing {

// An anonymous file holding `content`, positioned at its start.
OwnedFd memfd_with(std::string_view content);

struct Pipe {
  OwnedFd read;  // non-blocking
  OwnedFd write;
};
Pipe make_pipe();

// Everything written to the pipe if every write end is closed; nothing while
// a writer is still open.
std::optional<std::string> contents_once_closed(int read_fd);

// An attribute tree handed out through a ProcAttrOpener. Each entry is given
// out once; a path without an entry is absent. Every call is logged.
class FakeAttributes {
 public:
  void add(std::string path, OwnedFd fd) {
    entries_.emplace(std::move(path), std::optional<OwnedFd>(std::move(fd)));
  }
  void add_error(std::string path, Error error) { entries_.emplace(std::move(path), fail(std::move(error))); }
  ProcAttrOpener opener();
  [[nodiscard]] const std::vector<std::pair<std::string, Access>>& calls() const { return calls_; }

 private:
  std::map<std::string, Result<std::optional<OwnedFd>>, std::less<>> entries_;
  std::vector<std::pair<std::string, Access>> calls_;
};

struct ChildOutcome {
  int status;       // exit status, or 128 + signal
  std::string out;  // what the child wrote to its standard output
};

// Runs `body` in a forked child whose standard output is a pipe to the
// parent; the child writes the returned text there and exits with 0. The
// parent waits for it.
ChildOutcome in_child(const std::function<std::string()>& body);

// Moves the calling (forked) process into a new user namespace in which it
// is root, mapped to the root outside. Returns an error text, or "" on success.
std::string enter_user_namespace();

// Text of a result for comparisons: "ok" or the one-line chain.
std::string outcome_text(const Status& status);

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vsb::testing
