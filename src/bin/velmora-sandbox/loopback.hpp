#pragma once
// Loopback bring-up in a fresh network namespace, where `lo` starts down.

#include "support/error.hpp"

namespace vsb {

// Sets IFF_UP on "lo", keeping its other flags. The caller adds the context.
Status bring_up_loopback();

}  // namespace vsb
