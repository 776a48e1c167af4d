#pragma once
// UTF-8 checks for raw bytes that come from outside (arguments, environment).

#include <cstddef>
#include <string>
#include <string_view>

namespace vsb {

bool is_valid_utf8(std::string_view bytes);

// Makes `bytes` valid text: every maximal invalid subsequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 `text`.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace vsb
