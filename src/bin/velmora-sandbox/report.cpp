#include "bin/velmora-sandbox/report.hpp"

#include <unistd.h>

#include <string>

#include "oci/helper_boundary/channel.hpp"

namespace vsb {

namespace {

[[noreturn]] void write_and_exit(int fd, const std::string& line, int status) {
  // A report that cannot be written is dropped; the status still tells.
  (void)write_all(fd, line);
  ::_exit(status);
}

}  // namespace

void helper_report(int status, std::string_view text) {
  write_and_exit(2, "velmora-sandbox: " + std::string(text) + "\n", status);
}

void sandbox_report(const Error& error, bool inner_child) {
  write_and_exit(
      2, std::string("sandbox-child: ") + (inner_child ? "(inner): " : "") + error.multi_line() + "\n", 1);
}

void supervisor_report(const Error& error, int fd) {
  write_and_exit(fd, "UML supervisor: " + error.one_line() + "\n", 1);
}

}  // namespace vsb
