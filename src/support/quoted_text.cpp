/*
 * Builds a quoted literal by walking the input one code point at a time: decode_utf8 gives the
 * length, the switch picks a short escape, and other code points are copied raw or hex-escaped as
 * hidden decides. A byte that starts no well-formed sequence is escaped alone and the walk resumes
 * at the next byte, so the loop advances on bad input too.
 */
#include "support/quoted_text.hpp"

#include <charconv>
#include <cstdint>

namespace vsb {

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Code points that would be invisible or misleading when shown raw: C1
// controls, spaces other than U+0020, line and paragraph separators, format
// characters and private use.
constexpr Range kHidden[] = {
    {0x7F, 0x9F},        {0xA0, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool hidden(std::uint32_t cp) {
  for (const Range& r : kHidden) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Decodes one well-formed UTF-8 sequence; returns its length, or 0.
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Each continuation byte adds six bits: E2 80 AE goes from 0x2 to 0x80 to 0x202E, which kHidden
  // then catches.
  for (std::size_t k = 1; k < len; ++k) {
    if (!cont(k)) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_hex_escape(std::string& out, std::string_view prefix, std::uint32_t value) {
  // Eight hex digits hold the largest 32-bit value, so the conversion cannot run out of room.
  char digits[8];
  const auto res = std::to_chars(digits, digits + sizeof digits, value, 16);
  out += prefix;
  out.append(digits, res.ptr);
  out += '}';
}

}  // namespace

std::string quote_text(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(utf8, i, cp);
    if (len == 0) {
      // Without the unsigned cast, byte FF could be sign-extended and print as ffffffff.
      append_hex_escape(out, "\\x{", static_cast<unsigned char>(utf8[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x20 || hidden(cp)) {
          append_hex_escape(out, "\\u{", cp);
        } else {
          out.append(utf8.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vsb
