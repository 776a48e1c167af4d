/*
 * Decides whether the process was started properly and gathers what the launch needs into one
 * record. The cheap checks on environment and arguments run first and change nothing. Only after
 * the protocol identities match does the code alter the process, by closing stray descriptors and
 * narrowing capabilities, and then it takes descriptors 3, 4 and 5. A refusal at any point carries
 * an exit status and a message for the caller to report.
 */
#include "bin/velmora-sandbox/invocation.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <optional>

#include "oci/confinement/fd_sweep.hpp"
#include "oci/helper_boundary/descriptor_check.hpp"
#include "oci/helper_boundary/protocol_identity.hpp"
#include "support/sys.hpp"
#include "support/utf8.hpp"

namespace vsb {

namespace {

constexpr std::string_view kMissingProtocol = "missing --protocol argument: not started by velmora";
constexpr std::size_t kShownArgumentChars = 48;
constexpr std::size_t kShownEnvNames = 8;

// The status is 1 unless the caller says otherwise; only the identity mismatch passes 78.
std::unexpected<InvocationFailure> refuse(std::string message, int status = 1) {
  return std::unexpected(InvocationFailure{status, std::move(message)});
}

std::optional<std::string> refuse_environment(std::span<const std::string_view> env) {
  std::size_t count = 0;
  std::string names;
  for (std::string_view entry : env) {
    // The search starts at the second character, so a name is never empty: "=A=b" is counted under
    // the name "=A". An entry with no such separator, like "FOO", is skipped.
    const std::size_t eq = entry.find('=', 1);
    if (entry.empty() || eq == std::string_view::npos) continue;
    if (count < kShownEnvNames) {
      if (count != 0) names += ", ";
      names += utf8_lossy(entry.substr(0, eq));
    }
    ++count;
  }
  if (count == 0) return std::nullopt;
  // The count covers every variable, while the names stop at kShownEnvNames: with ten variables
  // the message says 10 and lists eight.
  return "refusing to run with an inherited environment (" + std::to_string(count) +
         " variable(s), including " + names + "); the daemon starts the helper with an empty one";
}

std::string unexpected_argument(std::string_view arg) {
  // The argument may be invalid UTF-8, so it is converted before it is shortened; the cut then
  // works on valid text.
  const std::string text = utf8_lossy(arg);
  return "unexpected argument " + std::string(utf8_prefix(text, kShownArgumentChars));
}

// Keeps CAP_SYS_ADMIN in the ambient set if it was there, and nothing else.
sys::Status narrow_ambient_capabilities() {
  // Must be read before the clear below, which would remove the answer. If the query itself fails,
  // the capability counts as absent and is not raised again.
  auto is_set = sys::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_ADMIN, 0, 0);
  const bool had_sys_admin = is_set && *is_set == 1;
  // EINVAL is what a kernel without ambient capabilities answers; there is then nothing to clear.
  if (auto cleared = sys::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
      !cleared && cleared.error() != EINVAL) {
    return std::unexpected(cleared.error());
  }
  if (had_sys_admin) {
    if (auto raised = sys::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_SYS_ADMIN, 0, 0); !raised) {
      return std::unexpected(raised.error());
    }
  }
  return {};
}

}  // namespace

std::expected<InvocationRecord, InvocationFailure> check_invocation(std::span<const std::string_view> args,
                                                                    std::span<const std::string_view> env) {
  if (auto refusal = refuse_environment(env)) return refuse(std::move(*refusal));
  if (args.empty()) return refuse(std::string(kMissingProtocol));

  std::optional<ProtocolIdentity> identity;
  bool network_isolated = false;
  for (std::string_view arg : args) {
    if (!is_valid_utf8(arg)) return refuse(unexpected_argument(arg));
    if (arg.starts_with("--protocol=")) {
      if (identity) return refuse("--protocol given twice");
      // 11 is the length of "--protocol=", so only the value reaches the parser.
      auto parsed = parse_protocol_identity(arg.substr(11));
      if (!parsed) return refuse("bad --protocol argument: " + parsed.error().one_line());
      identity = *parsed;
    } else if (arg == "--network-isolated") {
      if (network_isolated) return refuse("--network-isolated given twice");
      network_isolated = true;
    } else {
      return refuse(unexpected_argument(arg));
    }
  }
  if (!identity) return refuse(std::string(kMissingProtocol));
  // Compared after the loop, so a malformed or repeated argument is refused with status 1 even
  // when the identity also differs.
  if (*identity != kHelperIdentity) {
    return refuse(
        "this helper speaks protocol " + to_text(kHelperIdentity) + " but the daemon requires " +
            to_text(*identity) +
            ": the daemon and the helper come from different installations (an upgrade in progress?); "
            "install the matching pair and restart the velmora service",
        78);
  }

  // Starts at 6 because 3 to 5 are the daemon's pipes, which are checked and taken below.
  if (auto swept = sweep_stray_descriptors(6); !swept) return refuse(swept.error().one_line());
  if (auto narrowed = narrow_ambient_capabilities(); !narrowed) {
    return refuse("failed to narrow ambient capabilities: " + Error::os(narrowed.error()).one_line());
  }

  // Each descriptor moves into the record as soon as it passes its check, so an early return
  // releases the ones already taken together with the record.
  InvocationRecord record;
  record.network_isolated = network_isolated;
  auto config = check_daemon_descriptor(3, "config", Direction::read);
  if (!config) return refuse(config.error().one_line());
  record.config = std::move(*config);
  auto sync = check_daemon_descriptor(4, "sync", Direction::read);
  if (!sync) return refuse(sync.error().one_line());
  record.sync = std::move(*sync);
  auto ready = check_daemon_descriptor(5, "ready", Direction::write);
  if (!ready) return refuse(ready.error().one_line());
  record.ready = std::move(*ready);
  return record;
}

}  // namespace vsb
