#pragma once
// The rules a decoded ChildConfig must meet before anything is forked or
// mounted for it.

#include <cstddef>
#include <string_view>

#include "oci/child_config/child_config.hpp"
#include "support/error.hpp"

namespace vsb {

inline constexpr std::size_t kMaxLayers = 256;
inline constexpr std::size_t kMaxCacheMounts = 256;
inline constexpr std::size_t kMaxEnvEntries = 4096;
// PATH_MAX counts the terminating NUL, so the longest usable path is one less.
inline constexpr std::size_t kPathLimit = 4096;
inline constexpr std::size_t kMaxCommandBytes = 131071;
inline constexpr std::size_t kMaxEnvEntryBytes = 131071;

// Checks every rule in a fixed order and returns the first one broken, as a
// single message that opens with the role name of the value concerned.
Status validate_child_config(const ChildConfig& config);

// Path predicates shared with the code that later consumes these paths.
// Pieces are split at '/', with empty and "." pieces dropped.
bool has_dotdot_component(std::string_view path);
// Nothing but the root remains of an absolute path ("/", "//", "/.", "/./").
bool is_image_root(std::string_view path);

}  // namespace vsb
