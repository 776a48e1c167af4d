/*
 * Switches on the loopback interface of the current network namespace through a throwaway datagram
 * socket.
 */
#include "bin/velmora-sandbox/loopback.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "support/fd.hpp"

namespace vsb {

Status bring_up_loopback() {
  OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(Error::os(errno).context("socket(AF_INET, SOCK_DGRAM)"));
  struct ifreq request {};
  static_assert(sizeof request == 40);
  // Three bytes, so the terminating null is copied too.
  std::memcpy(request.ifr_name, "lo", 3);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) {
    return fail(Error::os(errno).context("ioctl(SIOCGIFFLAGS, lo)"));
  }
  // The flags were read first because SIOCSIFFLAGS replaces the whole set. The cast undoes the
  // promotion to int.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) {
    return fail(Error::os(errno).context("ioctl(SIOCSIFFLAGS, lo, IFF_UP)"));
  }
  return {};
}

}  // namespace vsb
