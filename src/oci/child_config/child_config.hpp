#pragma once
// ChildConfig: the one command a sandbox runs, as the daemon describes it.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace vsb {

// One cache volume: `source` on the host, bound at `target` in the root.
struct CacheMount {
  std::string target;
  std::string source;
  friend bool operator==(const CacheMount&, const CacheMount&) = default;
};

// Fields in declaration order; the order is part of the JSON array form.
struct ChildConfig {
  std::vector<std::string> layer_dirs;
  std::string scratch_dir;
  std::string workspace;
  std::vector<CacheMount> cache_mounts;
  std::string command;
  std::vector<std::string> env;
  std::string working_dir;
  bool network_isolated = false;
  bool oom_victim = false;
  bool probe = false;
  friend bool operator==(const ChildConfig&, const ChildConfig&) = default;
};

// Decodes the config message (object or array form), then validates it.
// Decoding failures read "failed to parse the child config" over the
// positioned reader message; validation failures are the rule's message alone.
Result<ChildConfig> parse_child_config(std::string_view bytes);

}  // namespace vsb
