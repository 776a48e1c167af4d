#include "support/errno_text.hpp"

#include <cstring>
#include <string_view>

namespace vsb {

namespace {

struct ErrnoEntry {
  int number;
  std::string_view name;
  std::string_view description;
};

// Generated at build time from the kernel's uapi errno headers.
constexpr ErrnoEntry kErrnoTable[] = {
#include "errno_table.inc"
};

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string errno_name_text(int errnum) {
  for (const ErrnoEntry& entry : kErrnoTable) {
    if (entry.number == errnum) {
      std::string out(entry.name);
      out += ": ";
      out += entry.description;
      return out;
    }
  }
  return "UnknownErrno: Unknown errno";
}

}  // namespace vsb
