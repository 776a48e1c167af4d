#include "bin/velmora-sandbox/uml_mode.hpp"

#include "bin/velmora-sandbox/report.hpp"

namespace vsb {

// The supervisor is not part of this build yet: refuse plainly rather than
// pretend to supervise anything.
void run_uml_supervisor(std::span<const std::string_view> /*args*/,
                        std::span<const std::string_view> /*env*/) {
  supervisor_report(Error::msg("UML supervision is not available in this build of the helper"));
}

}  // namespace vsb
