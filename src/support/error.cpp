/*
 * Keeps an error as a list of texts, outermost context first and root cause last, and renders it
 * on one line or as a block. System error numbers are turned into text at once, so the number
 * itself is not kept.
 */
#include "support/error.hpp"

#include <cstdio>

#include "support/errno_text.hpp"

namespace vsb {

Error Error::msg(std::string text) { return Error(std::move(text)); }

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

Error Error::errno_name(int errnum) { return Error(errno_name_text(errnum)); }

Error Error::context(std::string text) && {
  // Inserting at the front keeps the newest context outermost: "no entry" given the context "open"
  // reads "open: no entry".
  texts_.insert(texts_.begin(), std::move(text));
  return std::move(*this);
}

Error Error::context(std::string text) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(text));
}

std::string Error::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (i != 0) out += ": ";
    out += texts_[i];
  }
  return out;
}

namespace {

// Appends a cause, continuing its further lines with `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::multi_line() const {
  std::string out = texts_.front();
  if (texts_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is shown without an index; two or more are numbered from 0.
  if (texts_.size() == 2) {
    out += "\n    ";
    append_indented(out, texts_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < texts_.size(); ++i) {
    char index[32];
    (void)std::snprintf(index, sizeof index, "%5zu: ", i - 1);
    out += '\n';
    out += index;
    // The index "    0: " is seven characters wide, so further lines of a cause align under its
    // first.
    append_indented(out, texts_[i], 7);
  }
  return out;
}

}  // namespace vsb
