#pragma once
// Text forms of JSON values as a type mismatch names them.

#include <string>
#include <string_view>

namespace vsb::json {

// A decoded string in double quotes, with quotes and backslashes escaped, the
// common control characters as \0 \t \r \n and every other control, format,
// separator or private-use character as \u{hex}. Bytes that are not UTF-8
// (never produced by the reader) are written as \x{hex}.
std::string quote_string(std::string_view utf8);

// A finite double in its shortest round-trip digits, laid out with a fraction
// or an exponent: "1.5", "10.0", "0.001", "1e300", "1.5e-7", "-0.0".
std::string format_float(double value);

}  // namespace vsb::json
