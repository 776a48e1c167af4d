/*
 * Gives the sandbox tests their common ground: temporary directories, a busybox image, a valid
 * child config and started helper sessions. A test usually starts a helper through
 * start_helper_into, then encodes a SandboxDirs config and sends it. Failures are recorded as
 * gtest failures here, and callers only see an empty result. Linking this file also registers an
 * environment that runs before the first test.
 */
#include "sandbox_test_support.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "oci/helper_boundary/daemon/config_json.hpp"
#include "oci/helper_boundary/daemon/sandbox_watch.hpp"
#include "tree_removal.hpp"

namespace vsb::testing_support {

namespace {

// Makes the test process adopt orphaned descendants, so sandbox processes that outlive the helper
// are reparented to it and not to init.
class Subreaper : public ::testing::Environment {
 public:
  void SetUp() override {
    auto made = daemon::become_child_subreaper();
    ASSERT_TRUE(made) << made.error().one_line();
  }
};

// Registered during static initialisation, before the tests run. gtest owns the object and deletes
// it, so it must not be freed here.
[[maybe_unused]] const auto* const kSubreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

}  // namespace

const char* helper_path() { return VSB_HELPER; }

TempDir::TempDir() {
  std::string pattern = "/tmp/vsb-test.XXXXXX";
  // mkdtemp fills in the X characters in place. On failure path_ stays empty, which tells the
  // destructor there is nothing to remove.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  auto removed = run::remove_tree(path_);
  EXPECT_TRUE(removed) << removed.error().one_line();
}

std::string TempDir::make(const std::string& name) const {
  const std::string path = path_ + "/" + name;
  EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  return path;
}

const std::string& busybox_image() {
  // Built once per test binary and removed at its exit.
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    const std::string command = std::string(VSB_IMAGE_SCRIPT) + " " + d->path() + "/image >/dev/null";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code, hence the two macros.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return d;
  }();
  static const std::string image = dir->path() + "/image";
  return image;
}

daemon::LaunchOptions helper_options() {
  daemon::LaunchOptions options;
  options.helper = helper_path();
  return options;
}

std::optional<daemon::HelperSession> start_helper(const daemon::LaunchOptions& options) {
  auto session = daemon::HelperSession::start(options);
  if (!session) {
    ADD_FAILURE() << session.error().one_line();
    return std::nullopt;
  }
  session->set_timeout(kTimeout);
  return std::move(*session);
}

bool start_helper_into(std::optional<daemon::HelperSession>& slot, const daemon::LaunchOptions& options) {
  // The former session is destroyed before the new helper starts, so two never overlap in one
  // slot.
  slot.reset();
  auto session = start_helper(options);
  if (!session) return false;
  slot.emplace(std::move(*session));
  return true;
}

SandboxDirs::SandboxDirs() {
  scratch_ = root_.make("scratch");
  workspace_ = root_.make("workspace");
}

// A config the helper accepts as it stands; tests of refusals change single fields of it.
ChildConfig SandboxDirs::config(const std::string& command) const {
  ChildConfig config;
  config.layer_dirs = {busybox_image()};
  config.scratch_dir = scratch_;
  config.workspace = workspace_;
  config.command = command;
  config.env = {"PATH=/bin"};
  config.working_dir = "/workspace";
  return config;
}

std::string SandboxDirs::json(const ChildConfig& config) const {
  auto json = daemon::encode_child_config(config);
  EXPECT_TRUE(json) << json.error().one_line();
  return json.value_or("");
}

std::string sandbox_report(const std::string& first, const std::string& cause) {
  if (cause.empty()) return "sandbox-child: " + first + "\n";
  return "sandbox-child: " + first + "\n\nCaused by:\n    " + cause + "\n";
}

}  // namespace vsb::testing_support
