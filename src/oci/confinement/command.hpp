#pragma once
// The last steps of the build's setup: its working directory, its argument
// and environment strings, and the exec of the shell (or a probe's exit).

#include <string>
#include <vector>

#include "support/error.hpp"

namespace vsb {

// Strings checked to hold no NUL byte, so each c_str() is the whole text.
struct PreparedCommand {
  std::vector<std::string> env;
  std::string command;
};

// chdir(working_dir), resolved in the current root.
Status enter_working_directory(const std::string& working_dir);

// Fails with "command contains null byte" if the command or an entry of the
// environment holds a NUL byte.
Result<PreparedCommand> prepare_command(const std::vector<std::string>& env, const std::string& command);

// A probe exits with status 0; otherwise execve("/bin/sh", {"sh", "-c",
// command}, env). Returns only when the exec failed.
[[nodiscard]] Error run_command(bool probe, PreparedCommand& prepared);

}  // namespace vsb
