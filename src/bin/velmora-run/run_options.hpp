#pragma once
// The command line of velmora-run: what a person gives instead of a daemon.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oci/child_config/child_config.hpp"
#include "support/error.hpp"

namespace vsb::run {

struct RunOptions {
  std::vector<std::string> layers;  // in the order given: the first is topmost
  std::string workspace;
  std::vector<CacheMount> caches;
  std::vector<std::string> env;
  std::string workdir = "/workspace";
  bool network_isolated = false;
  bool oom_victim = false;
  bool probe = false;
  std::optional<std::string> scratch;  // else a fresh temporary directory
  bool keep_scratch = false;
  std::optional<std::string> helper;  // else the helper next to velmora-run
  std::string command;
  bool help = false;
};

// The PATH a build gets when no --env names one.
inline constexpr const char* kDefaultPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Parses the arguments after the program name. Host paths that are relative
// are made absolute against `cwd`; in-sandbox paths are kept as given.
Result<RunOptions> parse_run_options(std::span<const std::string> args, const std::string& cwd);

// The ChildConfig that the options describe, for the given scratch directory.
ChildConfig child_config_for(const RunOptions& options, const std::string& scratch_dir);

std::string usage_text();

}  // namespace vsb::run
