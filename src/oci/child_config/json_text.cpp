/*
 * Turns a finite double into display text by taking its shortest scientific digits and moving the
 * decimal point, switching to an exponent for very large or small values.
 */
#include "oci/child_config/json_text.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace vsb::json {

std::string format_float(double value) {
  // The shortest digits that read back as `value`, in the form d.ddde±x.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return "NaN";
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  // Returns early so that the sign of -0.0 survives.
  if (value == 0.0) return out + "0.0";
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const long sci_exp = std::strtol(std::string(sci.substr(e_pos + 1)).c_str(), nullptr, 10);
  const long length = static_cast<long>(digits.size());
  const long k = sci_exp - (length - 1);  // value = digits * 10^k
  const long kk = length + k;             // 10^(kk-1) <= value < 10^kk
  // 1500 has digits 15, k = 2 and kk = 4, giving "1500.0". 1e16 has kk = 17 and falls through to
  // "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    // 12.34 has kk = 2, so the point goes after two digits.
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vsb::json
