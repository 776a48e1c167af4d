/*
 * Scans JSON tokens from one byte buffer through a single cursor, index_, which only moves
 * forward. Strings go through read_string_body, which hands escapes to read_escape and
 * read_unicode_escape. Numbers start in read_number as a 64-bit significand and pass through
 * fraction and exponent steps that adjust a decimal exponent, until compose_float builds the
 * double. Failures take their offset from the cursor at that moment, so the order of consuming a
 * byte and failing decides the reported line and column. describe_value uses these pieces to name
 * the value at the cursor.
 */
#include "oci/child_config/json_reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "oci/child_config/json_text.hpp"
#include "support/quoted_text.hpp"

namespace vsb::json {

namespace {

// Powers of ten as correctly rounded literals: products with them must give
// the same doubles as every other reader that composes floats this way.
constexpr double kPow10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13,  1e14,
    1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,  1e26,  1e27,  1e28,  1e29,
    1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,  1e39,  1e40,  1e41,  1e42,  1e43,  1e44,
    1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,  1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,
    1e60,  1e61,  1e62,  1e63,  1e64,  1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,
    1e75,  1e76,  1e77,  1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,
    1e90,  1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103, 1e104,
    1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132, 1e133, 1e134,
    1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164,
    1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223, 1e224,
    1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254,
    1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284,
    1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

// Multiplying kOnes by a byte value copies that value into all eight bytes, and kHighs keeps only
// the top bit of each byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when any byte of `w` is zero.
constexpr std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// True when any of the eight bytes needs a closer look inside a string: a
// non-ASCII byte, a control character, a quote or a backslash.
inline bool word_needs_attention(std::uint64_t w) {
  // Subtracting 0x20 sets the top bit of bytes below it, and ~w drops bytes whose top bit was
  // already set. A borrow can also mark the byte above a real hit, but never without one, so only
  // the answer for the whole word is reliable.
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  // XOR with a repeated character turns matching bytes into zero, so the zero-byte test finds
  // quotes and backslashes.
  return ((w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) |
          has_zero_byte(w ^ (kOnes * '\\'))) != 0;
}

// Length of the well-formed UTF-8 sequence starting with lead byte p[0]
// (>= 0x80), or 0 if it is malformed, overlong, a surrogate, beyond U+10FFFF
// or cut short by the end of the input.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  // The index is checked before the byte is read, so a sequence cut off by the end fails instead
  // of reading past it.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must take
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below 0xA0 would encode a value under U+0800, which fits in two bytes.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // 0xED followed by 0xA0 or more would encode a surrogate, U+D800 to U+DFFF.
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 0x90 would encode a value under U+10000, which fits in three bytes.
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // 0xF4 0x90 would already be U+110000, one past the last code point.
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Picks the shortest form for the code point; read_unicode_escape has already refused lone
// surrogates. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a byte that is no hex digit, so that read_hex4 can tell it from a real 0.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether significand * 10 + digit would exceed `max`.
template <class T>
bool would_overflow(T value, int digit, T max) {
  // Comparing with max / 10 keeps the test itself from overflowing. For a maximum of 2147483647,
  // the value 214748364 accepts the digit 7 but not 8.
  return value >= max / 10 && (value > max / 10 || static_cast<T>(digit) > max % 10);
}

// Clamps to the 32-bit range but keeps the 64-bit type, so that adding a 32-bit exponent to the
// result cannot overflow.
std::int64_t saturate_i32(std::int64_t v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// Appends to `out` without clearing it; after a failure `out` may hold the first part of the
// string.
ReadStatus Reader::read_string_body(std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  // First byte not yet copied to `out`. A plain run is copied in one append when an escape or the
  // closing quote ends it.
  std::size_t start = index_;
  // Malformed UTF-8 is only reported once the string has closed, so that an
  // escape or control character error later in the same string wins.
  bool utf8_ok = true;
  for (;;) {
    for (;;) {
      while (index_ + 8 <= n) {
        std::uint64_t w;
        // memcpy allows a load from any alignment. Byte order does not matter, because the test
        // only asks whether some byte needs attention.
        std::memcpy(&w, p + index_, 8);
        if (word_needs_attention(w)) break;
        index_ += 8;
      }
      if (index_ >= n) break;
      const unsigned char c = p[index_];
      if (c < 0x80) {
        // Leaves the byte unconsumed; the code after the loop decides between closing, escape and
        // error.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++index_;
        continue;
      }
      const std::size_t len = utf8_sequence_length(p + index_, n - index_);
      if (len == 0) {
        // Step one byte only: a continuation byte is never a quote, but a
        // malformed lead byte may be followed by one.
        utf8_ok = false;
        ++index_;
      } else {
        index_ += len;
      }
    }
    if (index_ >= n) return fail_here(msg::kEofString);
    const unsigned char c = p[index_];
    if (c == '"') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      // The quote is consumed first, so this error lands just after the closing quote, wherever
      // the bad bytes were.
      if (!utf8_ok) return fail_here(msg::kInvalidCodePoint);
      return {};
    }
    if (c == '\\') {
      out.append(text_.data() + start, index_ - start);
      ++index_;
      if (auto st = read_escape(out); !st) return st;
      // The next run begins behind the escape, so its raw bytes are not copied along with the
      // decoded ones.
      start = index_;
      continue;
    }
    // Consumed before failing so that the reported column counts the control character.
    ++index_;
    return fail_here(msg::kControlCharacter);
  }
}

ReadStatus Reader::read_escape(std::string& out) {
  // A backslash as the last byte is an unfinished string, not an invalid escape.
  if (index_ >= text_.size()) return fail_here(msg::kEofString);
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      return read_unicode_escape(out);
    default:
      return fail_here(msg::kInvalidEscape);
  }
}

ReadResult<std::uint16_t> Reader::read_hex4() {
  // The cursor is at most at the end here, so the unsigned subtraction cannot wrap. With fewer
  // than four bytes left, the error is placed at the end of the input.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(msg::kEofString);
  }
  unsigned value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_ + i]));
    ok = ok && h >= 0;
    value = (value << 4) | static_cast<unsigned>(h & 0xF);
  }
  index_ += 4;
  if (!ok) return fail_here(msg::kInvalidEscape);
  return static_cast<std::uint16_t>(value);
}

ReadStatus Reader::read_unicode_escape(std::string& out) {
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  const std::uint16_t n1 = *first;
  // A trailing surrogate cannot come first.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(msg::kLoneLeadingSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail_here(msg::kEofString);
    if (text_[index_++] != expected) return fail_here(msg::kUnexpectedEndOfHexEscape);
  }
  auto second = read_hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(msg::kLoneLeadingSurrogate);
  // Each half supplies ten bits. D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
  // 0x10000 makes U+1F600.
  append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Each byte is consumed before it is compared, so a mismatch is placed after the offending byte.
// What follows the literal is left to the caller.
ReadStatus Reader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return fail_here(msg::kEofValue);
    if (text_[index_++] != expected) return fail_here(msg::kExpectedIdent);
  }
  return {};
}

ReadResult<Number> Reader::read_number(bool positive) {
  if (index_ >= text_.size()) return fail_here(msg::kEofValue);
  const int c = static_cast<unsigned char>(text_[index_++]);
  if (c == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_nul())) return fail_at_peek(msg::kInvalidNumber);
    return read_after_significand(positive, 0);
  }
  if (c < '1' || c > '9') return fail_here(msg::kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  for (;;) {
    const int d = peek_or_nul();
    if (!is_digit(d)) return read_after_significand(positive, significand);
    const int digit = d - '0';
    // The digit that does not fit stays unread, so read_long_integer counts it.
    // 18446744073709551616 stops at 1844674407370955161 and its last digit becomes exponent 1.
    if (would_overflow<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      auto f = read_long_integer(positive, significand);
      if (!f) return std::unexpected(std::move(f.error()));
      return Number{.kind = Number::Kind::kFloat, .f = *f};
    }
    eat();
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
  }
}

ReadResult<Number> Reader::read_after_significand(bool positive, std::uint64_t significand) {
  const int c = peek_or_nul();
  if (c == '.' || c == 'e' || c == 'E') {
    // The '.' or 'e' is still unread; the method called here eats it.
    auto f = c == '.' ? read_fraction(positive, significand, 0) : read_exponent(positive, significand, 0);
    if (!f) return std::unexpected(std::move(f.error()));
    return Number{.kind = Number::Kind::kFloat, .f = *f};
  }
  if (positive) return Number{.kind = Number::Kind::kUnsigned, .u = significand};
  // Negating as unsigned wraps instead of overflowing. 5 becomes -5 and 2^63 becomes the smallest
  // int64, while 0 and anything above 2^63 come out non-negative.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  // -0 and magnitudes beyond the signed range are floats.
  if (negated >= 0) return Number{.kind = Number::Kind::kFloat, .f = -static_cast<double>(significand)};
  return Number{.kind = Number::Kind::kSigned, .i = negated};
}

ReadResult<double> Reader::read_long_integer(bool positive, std::uint64_t significand) {
  // Digits beyond the 64-bit range only scale the value.
  std::int64_t exponent = 0;
  for (;;) {
    const int c = peek_or_nul();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return read_fraction(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return read_exponent(positive, significand, exponent);
    } else {
      return compose_float(positive, significand, exponent);
    }
  }
}

ReadResult<double> Reader::read_fraction(bool positive, std::uint64_t significand, std::int64_t exponent) {
  eat();  // '.'
  // Goes down by one for each digit taken, so 12.34 ends as significand 1234 with exponent -2.
  std::int64_t after_point = 0;
  for (int c = peek_or_nul(); is_digit(c); c = peek_or_nul()) {
    const int digit = c - '0';
    if (would_overflow<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      // `after_point` covers just the digits already in the significand; the current one is still
      // unread.
      return read_fraction_overflow(positive, significand, exponent + after_point);
    }
    eat();
    significand = significand * 10 + static_cast<std::uint64_t>(digit);
    --after_point;
  }
  // At least one digit must follow the point. peek() is needed here because peek_or_nul() returns
  // 0 both at the end and for a NUL byte.
  if (after_point == 0) return fail_at_peek(peek() >= 0 ? msg::kInvalidNumber : msg::kEofValue);
  const int c = peek_or_nul();
  if (c == 'e' || c == 'E') return read_exponent(positive, significand, exponent + after_point);
  return compose_float(positive, significand, exponent + after_point);
}

// Skips the remaining fraction digits without touching the exponent, since they lie to the right
// of the last digit kept. The value is truncated there, not rounded.
ReadResult<double> Reader::read_fraction_overflow(bool positive, std::uint64_t significand,
                                                  std::int64_t exponent) {
  while (is_digit(peek_or_nul())) eat();
  const int c = peek_or_nul();
  if (c == 'e' || c == 'E') return read_exponent(positive, significand, exponent);
  return compose_float(positive, significand, exponent);
}

// `starting_exp` carries the shift from the digits already read: 1.5e3 arrives as 15 with -1 and
// is composed with exponent 2.
ReadResult<double> Reader::read_exponent(bool positive, std::uint64_t significand,
                                         std::int64_t starting_exp) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (peek_or_nul() == '+') {
    eat();
  } else if (peek_or_nul() == '-') {
    eat();
    positive_exp = false;
  }
  // A digit is required even after a sign, so "1e+" fails.
  if (index_ >= text_.size()) return fail_here(msg::kEofValue);
  const int first = static_cast<unsigned char>(text_[index_++]);
  if (!is_digit(first)) return fail_here(msg::kInvalidNumber);
  std::int32_t exp = first - '0';
  for (int c = peek_or_nul(); is_digit(c); c = peek_or_nul()) {
    eat();
    const int digit = c - '0';
    if (would_overflow<std::int32_t>(exp, digit, std::numeric_limits<std::int32_t>::max())) {
      return read_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // Both operands now fit in 32 bits, so the 64-bit sum below cannot overflow before it is clamped
  // in turn.
  const std::int64_t start = saturate_i32(starting_exp);
  const std::int64_t final_exp = saturate_i32(positive_exp ? start + exp : start - exp);
  return compose_float(positive, significand, final_exp);
}

// With an exponent beyond 32 bits, the result is either out of range or zero. A zero significand
// stays zero whatever the exponent, and a huge negative exponent gives zero with the sign kept.
ReadResult<double> Reader::read_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  // Refused rather than read as infinity.
  if (!zero_significand && positive_exp) return fail_here(msg::kNumberOutOfRange);
  while (is_digit(peek_or_nul())) eat();
  return positive ? 0.0 : -0.0;
}

// Scales the significand by a power of ten and applies the sign last, so that a zero can become
// -0.0.
ReadResult<double> Reader::compose_float(bool positive, std::uint64_t significand, std::int64_t exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    // Negating as unsigned is defined even for the smallest int64.
    const std::uint64_t magnitude =
        exponent < 0 ? 0 - static_cast<std::uint64_t>(exponent) : static_cast<std::uint64_t>(exponent);
    if (magnitude <= 308) {
      if (exponent >= 0) {
        f *= kPow10[magnitude];
        // The table index can be in range while the product is not: 10 with exponent 308 is
        // infinite.
        if (std::isinf(f)) return fail_here(msg::kNumberOutOfRange);
      } else {
        // Divides by a positive power because negative powers of ten have no exact binary form; 15
        // / 10 gives exactly 1.5.
        f /= kPow10[magnitude];
      }
      break;
    }
    // Zero stays zero at any exponent. This also ends the loop once repeated division has
    // underflowed.
    if (f == 0.0) break;
    if (exponent >= 0) return fail_here(msg::kNumberOutOfRange);
    // Moves exponents below -308 into table range: -400 divides by 1e308 here, then by 1e92 on the
    // next pass.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// A successful call must be paired with leave(); a failed one leaves the depth unchanged.
ReadStatus Reader::enter() {
  if (depth_ >= kMaxDepth) return fail_at_peek(msg::kRecursionLimit);
  ++depth_;
  return {};
}

// The cursor must already be on the first byte of the value, because whitespace is not skipped
// here. A malformed value returns its own reading error instead of a name.
ReadResult<std::string> Reader::describe_value() {
  switch (peek_or_nul()) {
    case 'n':
      eat();
      if (auto st = read_ident("ull"); !st) return std::unexpected(std::move(st.error()));
      return std::string("null");
    case 't':
      eat();
      if (auto st = read_ident("rue"); !st) return std::unexpected(std::move(st.error()));
      return std::string("boolean `true`");
    case 'f':
      eat();
      if (auto st = read_ident("alse"); !st) return std::unexpected(std::move(st.error()));
      return std::string("boolean `false`");
    case '"': {
      eat();
      std::string found;
      if (auto st = read_string_body(found); !st) return std::unexpected(std::move(st.error()));
      return "string " + quote_text(found);
    }
    case '[':
      return std::string("sequence");
    case '{':
      return std::string("map");
    default:
      break;
  }
  const int c = peek_or_nul();
  if (c != '-' && !is_digit(c)) return fail_at_peek(msg::kExpectedValue);
  if (c == '-') eat();
  // `c` still holds the byte seen before eat(), so it tells the sign.
  auto number = read_number(c != '-');
  if (!number) return std::unexpected(std::move(number.error()));
  switch (number->kind) {
    case Number::Kind::kUnsigned:
      return "integer `" + std::to_string(number->u) + "`";
    case Number::Kind::kSigned:
      return "integer `" + std::to_string(number->i) + "`";
    case Number::Kind::kFloat:
      // Besides fractions and exponents, this covers -0 and integers too large for 64 bits.
      break;
  }
  return "floating point `" + format_float(number->f) + "`";
}

ReadStatus Reader::expect_end() {
  if (skip_whitespace() >= 0) return fail_at_peek(msg::kTrailingCharacters);
  return {};
}

Position Reader::position_of(std::size_t at) const {
  Position pos;
  const std::size_t end = at < text_.size() ? at : text_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return pos;
}

std::string Reader::render(const ReadError& error) const {
  // place() works on a copy, so the caller's error stays unplaced.
  const Position pos = position_of(place(error).at);
  return error.message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

}  // namespace vsb::json
