#pragma once
// One run of velmora-run: scratch directory, helper, the daemon's exchanges,
// signal forwarding and the exit status.

#include <string>

#include "run_options.hpp"

namespace vsb::run {

inline constexpr int kRunnerFailure = 125;

// Runs the build and gives the exit status for velmora-run: the helper's
// (the build's code, 128 + signal, or the helper's own 1 and 78), or
// kRunnerFailure when velmora-run itself fails. `helper` is the binary.
int run_build(const RunOptions& options, const std::string& helper);

}  // namespace vsb::run
