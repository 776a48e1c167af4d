#pragma once
// A pull-style JSON reader over one in-memory document.
//
// The reader never builds a tree: the decoder asks for the next token and
// copies string contents once, straight into their destination. Errors carry
// the byte offset at which the problem was noticed; the line and column are
// only computed when an error is rendered.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vsb::json {

// A reader or decoding message and the offset it is reported at. The position
// is that of the input consumed up to `at`: line from 1, column the number of
// bytes of that line before `at`. `at == kUnplaced` marks a message whose
// position the enclosing value fills in.
struct ReadError {
  static constexpr std::size_t kUnplaced = static_cast<std::size_t>(-1);
  std::string message;
  std::size_t at = kUnplaced;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline std::unexpected<ReadError> read_fail(std::string message, std::size_t at = ReadError::kUnplaced) {
  return std::unexpected(ReadError{std::move(message), at});
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The reader's own messages.
namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// A number as read: only ever used to name the value in a type mismatch.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Arrays and objects that may be open at the same time.
inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // without consuming it, or -1 at the end of the input.
  int skip_whitespace() {
    while (index_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return -1;
  }
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  std::string_view text() const { return text_; }

  // An error placed after the input consumed so far.
  std::unexpected<ReadError> fail_here(std::string_view message) const {
    return read_fail(std::string(message), index_);
  }
  // An error placed after the byte about to be read (the end if there is none).
  std::unexpected<ReadError> fail_at_peek(std::string_view message) const {
    return read_fail(std::string(message), index_ < text_.size() ? index_ + 1 : index_);
  }
  // Gives an unplaced error the current position.
  ReadError place(ReadError error) const {
    if (error.at == ReadError::kUnplaced) error.at = index_;
    return error;
  }

  // Reads the rest of a string whose opening quote has been consumed,
  // appending its decoded bytes to `out`.
  ReadStatus read_string_body(std::string& out);
  // Reads the remaining bytes of a literal whose first byte has been consumed.
  ReadStatus read_ident(std::string_view rest);
  // Reads a number whose sign, if any, has been consumed.
  ReadResult<Number> read_number(bool positive);

  // Opening an array or object: fails before the bracket is consumed once
  // kMaxDepth containers are open.
  ReadStatus enter();
  void leave() { --depth_; }

  // Consumes the value at the cursor far enough to name it in a type
  // mismatch ("null", "boolean `true`", "integer `5`", "string \"a\"",
  // "sequence", "map", ...). Arrays and objects are named, not consumed.
  ReadResult<std::string> describe_value();

  // Only whitespace may follow the top-level value.
  ReadStatus expect_end();

  Position position_of(std::size_t at) const;
  // "{message} at line {L} column {C}"; an unplaced error is placed here.
  std::string render(const ReadError& error) const;

 private:
  ReadStatus read_escape(std::string& out);
  ReadStatus read_unicode_escape(std::string& out);
  ReadResult<std::uint16_t> read_hex4();
  ReadResult<Number> read_after_significand(bool positive, std::uint64_t significand);
  ReadResult<double> read_long_integer(bool positive, std::uint64_t significand);
  ReadResult<double> read_fraction(bool positive, std::uint64_t significand, std::int64_t exponent);
  ReadResult<double> read_fraction_overflow(bool positive, std::uint64_t significand, std::int64_t exponent);
  ReadResult<double> read_exponent(bool positive, std::uint64_t significand, std::int64_t starting_exp);
  ReadResult<double> read_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  ReadResult<double> compose_float(bool positive, std::uint64_t significand, std::int64_t exponent);
  int peek_or_nul() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : 0; }

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace vsb::json
