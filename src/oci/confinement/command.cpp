/*
 * Takes the build from a directory change to the shell's exec. prepare_command checks and copies
 * the strings first, because run_command hands their raw pointers to execve, which reads each one
 * up to its first NUL.
 */
#include "oci/confinement/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/sys.hpp"

namespace vsb {

namespace {

Status check_no_nul(std::string_view text) {
  // The position is a zero-based byte offset: a NUL right after "ab" is reported at 2.
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    return fail(Error::msg("nul byte found in provided data at position: " + std::to_string(at))
                    .context("command contains null byte"));
  }
  return {};
}

}  // namespace

Status enter_working_directory(const std::string& working_dir) {
  if (auto entered = sys::chdir(working_dir.c_str()); !entered) {
    return fail(Error::os(entered.error()).context("failed to chdir to " + working_dir));
  }
  return {};
}

Result<PreparedCommand> prepare_command(const std::vector<std::string>& env, const std::string& command) {
  for (const std::string& entry : env) {
    if (auto clean = check_no_nul(entry); !clean) return fail(std::move(clean).error());
  }
  if (auto clean = check_no_nul(command); !clean) return fail(std::move(clean).error());
  return PreparedCommand{.env = env, .command = command};
}

Error run_command(bool probe, PreparedCommand& prepared) {
  // _exit skips atexit handlers and stdio flushing.
  if (probe) ::_exit(0);
  // Nothing but the two pointer arrays is built after the authority is gone.
  char sh[] = "sh";
  char dash_c[] = "-c";
  // The whole command is one argument, so the shell does the word splitting.
  char* const argv[] = {sh, dash_c, prepared.command.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(prepared.env.size() + 1);
  // These point into the strings of `prepared`, which must stay unchanged until the exec.
  for (std::string& entry : prepared.env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ::execve("/bin/sh", argv, envp.data());
  // Reached only if execve failed, so errno is its reason.
  return Error::os(errno).context("execve failed");
}

}  // namespace vsb
