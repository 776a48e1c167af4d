#pragma once
// The error chain: outermost context first, root cause last.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vsb {

class Error {
 public:
  // A chain of one text.
  static Error msg(std::string text);
  // Root text "{strerror} (os error {n})".
  static Error os(int errnum);
  // Root text "{NAME}: {description}" from the kernel's errno headers.
  static Error errno_name(int errnum);

  // Wraps the chain in a new outermost context message.
  [[nodiscard]] Error context(std::string text) &&;
  [[nodiscard]] Error context(std::string text) const&;

  [[nodiscard]] const std::vector<std::string>& texts() const { return texts_; }
  // All texts joined with ": ".
  [[nodiscard]] std::string one_line() const;
  // The first text, then "\n\nCaused by:" and the causes, indented or numbered.
  [[nodiscard]] std::string multi_line() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(std::string text) { texts_.push_back(std::move(text)); }
  std::vector<std::string> texts_;  // never empty
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace vsb
