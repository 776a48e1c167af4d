#pragma once
// The byte protocol on the daemon pipes: whole writes, bounded message reads,
// sync bytes, and the layouts of the ready signal and the init-process record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "oci/helper_boundary/protocol_identity.hpp"
#include "support/error.hpp"
#include "support/fd.hpp"

namespace vsb {

inline constexpr std::size_t kMessageLimit = 1048576;
inline constexpr std::size_t kReadySignalSize = 16;
inline constexpr std::size_t kInitRecordSize = 4;
inline constexpr std::uint8_t kSyncFork = 1;
inline constexpr std::uint8_t kSyncSetup = 2;

// Writes every byte, continuing partial writes and retrying EINTR. A write
// that makes no progress fails with "failed to write whole buffer".
Status write_all(int fd, std::span<const std::byte> bytes);
Status write_all(int fd, std::string_view bytes);

// Reads to end of file, never past `limit + 1` bytes, then closes `fd`.
Result<std::string> read_message(OwnedFd fd, std::size_t limit = kMessageLimit);

// Reads exactly one byte and compares it with `expected`.
Status read_sync_byte(int fd, std::uint8_t expected);

// "VSBX", ABI (u32 LE), digest (u64 LE).
std::array<std::byte, kReadySignalSize> encode_ready_signal(const ProtocolIdentity& identity);
// Gives the identity, or an error when the magic is not "VSBX".
Result<ProtocolIdentity> decode_ready_signal(std::span<const std::byte, kReadySignalSize> bytes);

// The inner child's pid as a signed 32-bit little-endian integer.
std::array<std::byte, kInitRecordSize> encode_init_record(std::int32_t pid);
std::int32_t decode_init_record(std::span<const std::byte, kInitRecordSize> bytes);

}  // namespace vsb
