#pragma once
// Text forms of JSON values as a type mismatch names them.

#include <string>
#include <string_view>

namespace vsb::json {

// A finite double in its shortest round-trip digits, laid out with a fraction
// or an exponent: "1.5", "10.0", "0.001", "1e300", "1.5e-7", "-0.0".
std::string format_float(double value);

}  // namespace vsb::json
