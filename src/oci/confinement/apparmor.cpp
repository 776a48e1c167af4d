/*
 * Decides whether setup may go on in the AppArmor domain this process runs in, and later requests
 * the workload profile. The attribute text is trimmed, cut down to its label, split into stacked
 * pieces and classified. For the helper's profile the check also opens the exec attribute, and the
 * handle travels in AppArmorCheck until arm_workload_profile writes to it. A domain that cannot be
 * read or recognised ends in an error and not in a weaker state.
 */
#include "oci/confinement/apparmor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <span>

#include "support/quoted_text.hpp"
#include "support/sys.hpp"
#include "support/utf8.hpp"

namespace vsb {

namespace {

constexpr std::string_view kCurrentAttribute = "self/attr/apparmor/current";
constexpr std::string_view kExecAttribute = "self/attr/apparmor/exec";
constexpr std::string_view kHostRestriction = "unprivileged_userns";

bool is_own_profile(std::string_view piece) {
  // Unconfined is accepted as part of a stack; classify_domain separately demands that the helper
  // profile be among the pieces.
  return piece == kHelperProfile || piece == kWorkloadProfile || piece == kUnconfined;
}

// Reads to end of file; the caller closes the descriptor.
sys::Result<std::string> read_all(int fd) {
  std::string out;
  std::array<std::byte, 4096> buffer;
  for (;;) {
    auto n = sys::read(fd, buffer);
    if (!n) return std::unexpected(n.error());
    // A count of zero marks the end of the file; shorter reads before it are simply appended.
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace

std::string_view trim_domain(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\0')) raw.remove_suffix(1);
  return raw;
}

std::string_view domain_label(std::string_view domain) {
  const std::size_t mode = domain.find(" (");
  // "velmora-sandbox (enforce)" gives "velmora-sandbox", while "unconfined" has no mode and comes
  // back whole.
  return mode == std::string_view::npos ? domain : domain.substr(0, mode);
}

std::vector<std::string_view> label_pieces(std::string_view label) {
  // The pieces are views into the caller's text, which must outlive them. "a//&b" gives "a" and
  // "b". There is always at least one piece, an empty one for an empty label.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t sep = label.find("//");
    std::string_view piece = label.substr(0, sep);
    while (!piece.empty() && piece.front() == '&') piece.remove_prefix(1);
    pieces.push_back(piece);
    if (sep == std::string_view::npos) return pieces;
    label.remove_prefix(sep + 2);
  }
}

DomainVerdict classify_domain(std::string_view domain) {
  const std::vector<std::string_view> pieces = label_pieces(domain_label(domain));
  if (pieces.size() == 1 && pieces.front() == kUnconfined) return DomainVerdict::unconfined;
  const bool has_helper = std::ranges::find(pieces, kHelperProfile) != pieces.end();
  // "velmora-sandbox//&velmora-workload" is accepted. "velmora-workload" alone is refused for lack
  // of the helper, and "velmora-sandbox//&other" because of the foreign piece.
  if (has_helper && std::ranges::all_of(pieces, is_own_profile)) return DomainVerdict::helper_profile;
  return DomainVerdict::refused;
}

std::string foreign_domain_message(std::string_view domain) {
  const std::string_view reason =
      domain.starts_with(kHostRestriction)
          ? ": this is the host's restriction on unprivileged user namespaces. No policy for the sandbox "
            "helper is loaded on this host, so the sandbox cannot be set up here"
          : ": a policy that is not the sandbox helper's own applies to it and may allow setup operations "
            "the build would inherit";
  return "the sandbox helper runs in the AppArmor domain " + quote_text(domain) + std::string(reason) +
         "; refusing to run a build in it";
}

Result<AppArmorCheck> check_apparmor_domain(const ProcAttrOpener& open_attribute) {
  auto current = open_attribute(kCurrentAttribute, Access::read);
  if (!current) return fail(std::move(current).error());
  // A missing attribute is not an error: the default result means no AppArmor, with no domain and
  // no handle.
  if (!current->has_value()) return AppArmorCheck{};

  auto raw = read_all((*current)->get());
  current->reset();
  if (!raw) {
    // The attribute exists but AppArmor is not enabled in this kernel.
    if (raw.error() == EINVAL) return AppArmorCheck{};
    return fail(Error::os(raw.error()).context("failed to read the AppArmor domain"));
  }
  // Checked before the text is stored or quoted in a message.
  if (!is_valid_utf8(*raw)) {
    return fail(
        Error::msg("stream did not contain valid UTF-8").context("failed to read the AppArmor domain"));
  }

  AppArmorCheck check;
  // Without the trim, "unconfined" followed by a newline would match no known profile and be
  // refused.
  check.domain = std::string(trim_domain(*raw));
  switch (classify_domain(*check.domain)) {
    case DomainVerdict::unconfined:
      check.state = AppArmorState::unconfined;
      return check;
    case DomainVerdict::refused:
      return fail(foreign_domain_message(*check.domain));
    case DomainVerdict::helper_profile:
      break;
  }
  check.state = AppArmorState::helper_profile;
  auto exec = open_attribute(kExecAttribute, Access::write);
  if (!exec) return fail(std::move(exec).error());
  // Absence is fatal here, unlike for the current attribute: AppArmor is known to be active, and
  // without this handle the workload profile could not be stacked.
  if (!exec->has_value()) {
    return fail(
        "the helper runs under the velmora-sandbox AppArmor profile but cannot open its exec attribute to "
        "stack the workload profile (refusing to continue)");
  }
  check.exec_handle = std::move(**exec);
  return check;
}

Status arm_workload_profile(OwnedFd exec_handle, AppArmorState state) {
  // The handle is tested before the state, so a valid one is written whatever the state says. With
  // no handle, the unconfined and no_apparmor states succeed without doing anything.
  if (exec_handle.valid()) {
    // The kernel applies the stacking at the next execve: the build's.
    auto armed = write_attribute(std::move(exec_handle), kStackRequest, "the AppArmor exec attribute");
    if (!armed) {
      return fail(std::move(armed).error().context(
          "failed to stack the workload AppArmor profile; refusing to run the command without it"));
    }
    return {};
  }
  if (state == AppArmorState::helper_profile) {
    return fail("the helper is confined by its AppArmor profile but no transition is armed");
  }
  return {};
}

}  // namespace vsb
