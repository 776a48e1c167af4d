#pragma once
// Texts from outside shown in a message as a quoted string literal.

#include <string>
#include <string_view>

namespace vsb {

// `text` in double quotes, with quotes and backslashes escaped, the common
// control characters as \0 \t \r \n and every other control, format,
// separator or private-use character as \u{hex}. Bytes that are not UTF-8
// are written as \x{hex}.
std::string quote_text(std::string_view text);

}  // namespace vsb
