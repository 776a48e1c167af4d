// velmora-run: plays the daemon for a person. It builds the ChildConfig from
// its options, starts velmora-sandbox as the daemon would, passes the build's
// output through and exits with the build's status.

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run_options.hpp"
#include "runner.hpp"
#include "support/sys.hpp"

namespace {

void print(int fd, const std::string& text) { (void)vsb::sys::write(fd, std::as_bytes(std::span(text))); }

// The velmora-sandbox binary in the directory of this executable.
std::string default_helper() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "velmora-sandbox";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "velmora-sandbox";
}

// A closed standard descriptor would be taken by the next descriptor opened
// here, say a daemon pipe, and the helper would then inherit that pipe as
// its standard input or output. /dev/null stands in for a closed one.
void open_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    auto flags = vsb::sys::fcntl_getfd(fd);
    if (flags || flags.error() != EBADF) continue;
    // The lowest free number is `fd` itself, as the lower ones are open.
    auto null = vsb::sys::open("/dev/null", O_RDWR);
    if (!null || null->get() != fd) ::_exit(vsb::run::kRunnerFailure);
    // Inherited on purpose: it is a standard descriptor of velmora-run's own.
    (void)vsb::sys::fcntl_setfd(null->release(), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_descriptors();
  const std::vector<std::string> args(argv + 1, argv + argc);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    print(STDERR_FILENO, "velmora-run: cannot determine the current directory\n");
    return vsb::run::kRunnerFailure;
  }
  auto options = vsb::run::parse_run_options(args, cwd);
  if (!options) {
    print(STDERR_FILENO, "velmora-run: " + options.error().one_line() + "\n" + vsb::run::usage_text());
    return 2;
  }
  if (options->help) {
    print(STDOUT_FILENO, vsb::run::usage_text());
    return 0;
  }
  return vsb::run::run_build(*options, options->helper.value_or(default_helper()));
}
