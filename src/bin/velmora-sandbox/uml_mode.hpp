#pragma once
// The --uml-supervise mode.

#include <span>
#include <string_view>

namespace vsb {

// Supervises one User-Mode Linux kernel run. Never returns.
[[noreturn]] void run_uml_supervisor(std::span<const std::string_view> args,
                                     std::span<const std::string_view> env);

}  // namespace vsb
