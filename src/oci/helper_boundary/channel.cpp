/*
 * Carries bytes over descriptors and converts the small fixed-size records exchanged on them.
 * Messages have no length prefix: the reader takes everything up to end of file, within a limit.
 * Records are encoded and decoded by one pair of little-endian helpers, so their layout does not
 * depend on the host's byte order.
 */
#include "oci/helper_boundary/channel.hpp"

#include <algorithm>
#include <cstring>

#include "support/sys.hpp"

namespace vsb {

namespace {

// Lowest byte first: put_le<4> of 0x01020304 writes 04 03 02 01. Bits beyond N bytes are dropped.
template <std::size_t N>
void put_le(std::byte* out, std::uint64_t value) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

template <std::size_t N>
std::uint64_t get_le(const std::byte* in) {
  std::uint64_t value = 0;
  // Widened before the shift, which reaches 56 bits for an eight-byte value.
  for (std::size_t i = 0; i < N; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

Status write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto n = sys::write(fd, bytes);
    if (!n) return fail(Error::os(n.error()));
    // Without this a write that makes no progress would loop forever.
    if (*n == 0) return fail("failed to write whole buffer");
    // A short write is continued: if 4 of 10 bytes went out, the next call offers the other 6.
    bytes = bytes.subspan(*n);
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) { return write_all(fd, std::as_bytes(std::span(bytes))); }

Result<std::string> read_message(OwnedFd fd, std::size_t limit) {
  std::string buffer;
  // The extra byte tells a full message from an oversized one. With a limit of 10, a 10-byte
  // message ends at end of file, while an 11th byte fills the cap and is refused below.
  const std::size_t cap = limit + 1;
  std::size_t used = 0;
  while (used < cap) {
    // Grow geometrically, but never ask for more than one byte past the limit.
    if (buffer.size() == used) buffer.resize(std::min(cap, std::max<std::size_t>(used * 2, 65536)));
    auto n =
        sys::read(fd.get(), std::as_writable_bytes(std::span(buffer.data() + used, buffer.size() - used)));
    if (!n) return fail(Error::os(n.error()).context("failed to read the message"));
    if (*n == 0) break;
    used += *n;
  }
  // Cuts off the unused tail that the growth step added.
  buffer.resize(used);
  if (used > limit) return fail("the message exceeds its " + std::to_string(limit) + " byte limit");
  return buffer;
}

Status read_sync_byte(int fd, std::uint8_t expected) {
  std::byte byte{};
  auto n = sys::read(fd, std::span(&byte, 1));
  if (!n) return fail(Error::os(n.error()).context("failed to read sync byte (parent may have died)"));
  // End of file means that the writing end was closed before a byte was sent.
  if (*n == 0) {
    return fail(
        Error::msg("failed to fill whole buffer").context("failed to read sync byte (parent may have died)"));
  }
  const auto value = static_cast<std::uint8_t>(byte);
  if (value != expected) return fail("unexpected sync byte " + std::to_string(value));
  return {};
}

std::array<std::byte, kReadySignalSize> encode_ready_signal(const ProtocolIdentity& identity) {
  std::array<std::byte, kReadySignalSize> out{};
  std::memcpy(out.data(), "VSBX", 4);
  // The ABI number fills bytes 4 to 7 and the digest bytes 8 to 15; the decoder reads the same
  // offsets.
  put_le<4>(out.data() + 4, identity.abi);
  put_le<8>(out.data() + 8, identity.digest);
  return out;
}

Result<ProtocolIdentity> decode_ready_signal(std::span<const std::byte, kReadySignalSize> bytes) {
  // Only the marker is judged here; the identity is returned as received, for the caller to
  // compare.
  if (std::memcmp(bytes.data(), "VSBX", 4) != 0) return fail("the ready signal does not start with VSBX");
  return ProtocolIdentity{static_cast<std::uint32_t>(get_le<4>(bytes.data() + 4)),
                          get_le<8>(bytes.data() + 8)};
}

std::array<std::byte, kInitRecordSize> encode_init_record(std::int32_t pid) {
  std::array<std::byte, kInitRecordSize> out{};
  // Going through the unsigned type keeps the bit pattern: -1 is sent as ff ff ff ff and decodes
  // to -1 again.
  put_le<4>(out.data(), static_cast<std::uint32_t>(pid));
  return out;
}

std::int32_t decode_init_record(std::span<const std::byte, kInitRecordSize> bytes) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le<4>(bytes.data())));
}

}  // namespace vsb
