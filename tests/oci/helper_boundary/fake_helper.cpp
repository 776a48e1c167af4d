// A stand-in for the helper, started by the daemon-side tests through
// launch_helper. argv[1] picks what it does:
//   report         prints what it inherited (descriptors, environment,
//                  signal state, arguments) on descriptor 1, then exits 0
//   speak CODE     plays the helper's side of the daemon channel correctly:
//                  ready signal, config (echoed on stdout), sync byte 1, a
//                  forked "init" that waits for sync byte 2 and exits CODE
//   short-ready    writes 7 bytes of a ready signal and exits 1
//   chatty N       writes N bytes on stdout and on stderr, then the ready
//                  signal, then exits 0
//   hang           waits for ever with descriptors 3 to 5 open
//   exit CODE      exits CODE at once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oci/helper_boundary/channel.hpp"

namespace {

const char* type_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISREG(st.st_mode)) return "reg";
  if (S_ISCHR(st.st_mode)) return "chr";
  if (S_ISSOCK(st.st_mode)) return "sock";
  return "other";
}

int report(int argc, char** argv, char** envp) {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    const char* type = type_of(fd);
    if (type == nullptr) continue;
    const int fl = ::fcntl(fd, F_GETFL);
    const int mode = fl & O_ACCMODE;
    const char* access = mode == O_RDONLY ? "r" : mode == O_WRONLY ? "w" : "rw";
    const bool cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    out += "fd " + std::to_string(fd) + " " + type + " " + access + (cloexec ? " cloexec" : "") + "\n";
  }
  int env_count = 0;
  for (char** e = envp; *e != nullptr; ++e) ++env_count;
  out += "env " + std::to_string(env_count) + "\n";
  struct sigaction chld {};
  ::sigaction(SIGCHLD, nullptr, &chld);
  out += std::string("sigchld ") + (chld.sa_handler == SIG_IGN ? "ign" : "dfl") + "\n";
  struct sigaction term {};
  ::sigaction(SIGTERM, nullptr, &term);
  out += std::string("sigterm ") + (term.sa_handler == SIG_IGN ? "ign" : "dfl") + "\n";
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  out += std::string("mask ") + (sigisemptyset(&mask) ? "empty" : "set") + "\n";
  for (int i = 1; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
  return vsb::write_all(1, out) ? 0 : 1;
}

int speak(int code) {
  const auto ready = vsb::encode_ready_signal(vsb::kHelperIdentity);
  if (!vsb::write_all(5, ready)) return 10;
  auto config = vsb::read_message(vsb::OwnedFd(3));
  if (!config) return 11;
  if (!vsb::write_all(1, *config)) return 12;
  if (!vsb::read_sync_byte(4, vsb::kSyncFork)) return 13;
  const pid_t child = ::fork();
  if (child < 0) return 14;
  if (child == 0) {
    ::close(5);
    if (!vsb::read_sync_byte(4, vsb::kSyncSetup)) ::_exit(15);
    ::_exit(code);
  }
  ::close(4);
  if (!vsb::write_all(5, vsb::encode_init_record(child))) return 16;
  ::close(5);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 17;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int chatty(std::size_t n) {
  const std::string bytes(n, 'x');
  if (!vsb::write_all(1, bytes) || !vsb::write_all(2, bytes)) return 1;
  return vsb::write_all(5, vsb::encode_ready_signal(vsb::kHelperIdentity)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "report") return report(argc, argv, envp);
  if (mode == "speak" && argc > 2) return speak(std::atoi(argv[2]));
  if (mode == "short-ready") {
    const auto ready = vsb::encode_ready_signal(vsb::kHelperIdentity);
    (void)vsb::write_all(5, std::span(ready).first(7));
    return 1;
  }
  if (mode == "chatty" && argc > 2) return chatty(static_cast<std::size_t>(std::atol(argv[2])));
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  return 2;
}
