/*
 * Checks the byte channel between two processes: writing whole buffers, reading a size-limited
 * message, reading one sync byte, and encoding the fixed-size ready and init records. The I/O
 * tests run on real pipes and memfds, so the expected error texts come from genuine errno values.
 * Where a test moves more data than a pipe holds, a forked child takes the other end, and each
 * side has to drop its spare copies of the pipe ends for end of file to arrive.
 */
#include "oci/helper_boundary/channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/sys.hpp"

namespace vsb {
namespace {

std::pair<OwnedFd, OwnedFd> make_pipe() {
  auto p = sys::pipe2(0);
  EXPECT_TRUE(p);
  return std::move(*p);
}

// A regular file holding `size` bytes of a pattern, offset at 0.
OwnedFd file_of(std::size_t size) {
  OwnedFd fd(::memfd_create("message", MFD_CLOEXEC));
  std::string bytes(size, '\0');
  // The letter depends on the position alone, so a reader can check any byte by itself: byte 4093
  // is 'a' + 11, or 'l', since 4093 = 157 * 26 + 11.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(write_all(fd.get(), bytes));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// A child process that writes `size` bytes into `write_end` and exits;
// reaped by the destructor.
class Writer {
 public:
  // The parent's copy of `write_end` goes away with this parameter, which leaves the child as the
  // only writer. The reader therefore sees end of file when the child exits.
  Writer(OwnedFd write_end, std::size_t size) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string bytes(size, 'm');
      ::_exit(write_all(write_end.get(), bytes) ? 0 : 1);
    }
  }
  ~Writer() {
    int status = 0;
    // Blocks until the child has finished writing, so the pipe must be drained, or its remaining
    // bytes must fit in it, before a Writer goes out of scope.
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

class Channel : public testing::Test {
 protected:
  // With the default action, a write to a pipe without a reader would kill the test process;
  // ignored, it returns EPIPE. Children forked by the tests inherit this setting.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Channel, WriteAllDeliversEveryByteThroughAPipe) {
  auto [r, w] = make_pipe();
  // These 3145735 bytes far exceed a pipe's default capacity, so the write can finish only while
  // the child drains the other end.
  const std::string bytes(3 * 1024 * 1024 + 7, 'q');
  const pid_t reader = ::fork();
  if (reader == 0) {
    // The child must drop its own copy of the write end, or its read loop would wait for ever for
    // end of file.
    w.reset();
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(r.get(), buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    ::_exit(total == 3 * 1024 * 1024 + 7 ? 0 : 1);
  }
  // With the parent's read end gone, a reader that dies early turns the write into an error
  // instead of a hang.
  r.reset();
  EXPECT_TRUE(write_all(w.get(), bytes));
  w.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Channel, WriteAllReportsTheSystemErrorAsOsErrorText) {
  auto [r, w] = make_pipe();
  r.reset();
  auto written = write_all(w.get(), std::string_view("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(), "Broken pipe (os error 32)");

  // The second failure has another cause: the descriptor is open, but as a read end, so the kernel
  // answers EBADF rather than EPIPE.
  auto [r2, w2] = make_pipe();
  auto wrong = write_all(r2.get(), std::string_view("x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().one_line(), "Bad file descriptor (os error 9)");
}

TEST_F(Channel, WriteAllOfNothingWritesNothing) {
  auto [r, w] = make_pipe();
  EXPECT_TRUE(write_all(w.get(), std::string_view()));
  w.reset();
  char c;
  // With the writer closed, a read of 0 proves that the pipe is empty; a stray byte would give 1.
  EXPECT_EQ(::read(r.get(), &c, 1), 0);
}

struct MessageCase {
  std::size_t size;
  bool accepted;
};

class ReadMessageFromFile : public Channel, public testing::WithParamInterface<MessageCase> {};

// A regular file shares its offset with a duplicate, so the offset left
// behind shows exactly how far the read went.
TEST_P(ReadMessageFromFile, StopsOneBytePastTheLimit) {
  OwnedFd file = file_of(GetParam().size);
  const int number = ::dup(file.get());
  ASSERT_GE(number, 0);
  auto message = read_message(OwnedFd(number));
  // This check has to come before anything opens a new descriptor, which could be given the same
  // number and make it look still open.
  EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "read_message must close its descriptor";
  const auto offset = static_cast<std::size_t>(::lseek(file.get(), 0, SEEK_CUR));
  // One byte beyond the limit is enough to tell a full message from an oversized one: size 1048576
  // leaves the offset at 1048576, while 1048578 and 3145728 both leave it at 1048577.
  EXPECT_EQ(offset, std::min(GetParam().size, kMessageLimit + 1));
  if (GetParam().accepted) {
    ASSERT_TRUE(message) << message.error().one_line();
    ASSERT_EQ(message->size(), GetParam().size);
    // A stride of 4093 shares no factor with 26, so successive samples land on different letters
    // and shifted or repeated blocks would show up.
    for (std::size_t i = 0; i < message->size(); i += 4093) ASSERT_EQ((*message)[i], 'a' + i % 26);
  } else {
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().multi_line(), "the message exceeds its 1048576 byte limit");
  }
}

// The sizes sit on both sides of the limit: 1048576 is the last one accepted and 1048577 the first
// one refused.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadMessageFromFile,
                         testing::Values(MessageCase{0, true}, MessageCase{1, true}, MessageCase{65537, true},
                                         MessageCase{1048576, true}, MessageCase{1048577, false},
                                         MessageCase{1048578, false}, MessageCase{3 * 1048576, false}));

TEST_F(Channel, ReadMessageTakesAWholeLimitSizedMessageFromAPipe) {
  auto [r, w] = make_pipe();
  // A limit-sized message does not fit in a pipe of default capacity, so it has to come from
  // another process while this one reads.
  Writer writer(std::move(w), kMessageLimit);
  auto message = read_message(std::move(r));
  ASSERT_TRUE(message) << message.error().one_line();
  EXPECT_EQ(message->size(), kMessageLimit);
}

TEST_F(Channel, ReadMessageFailsAsSoonAsAPipeGoesPastTheLimit) {
  auto [r, w] = make_pipe();
  // The duplicate keeps the read side open after read_message has closed its own descriptor. The
  // writer can then finish without EPIPE, and the unread bytes can be counted.
  OwnedFd rest(::dup(r.get()));
  Writer writer(std::move(w), kMessageLimit + 200000);
  auto message = read_message(std::move(r));
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().one_line(), "the message exceeds its 1048576 byte limit");
  // Everything after byte 1048577 is still in the pipe.
  std::size_t left = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(rest.get(), buffer, sizeof buffer)) > 0;) left += static_cast<std::size_t>(n);
  // The writer sends 1048576 + 200000 bytes and read_message takes 1048576 + 1, which leaves
  // 199999.
  EXPECT_EQ(left, 200000u - 1);
}

TEST_F(Channel, ReadMessageHonoursASmallerLimit) {
  EXPECT_EQ(*read_message(file_of(4), 4), "abcd");
  auto over = read_message(file_of(5), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().one_line(), "the message exceeds its 4 byte limit");
}

TEST_F(Channel, ReadMessageWrapsAFailedRead) {
  auto [r, w] = make_pipe();
  auto message = read_message(std::move(w));  // a write end cannot be read
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().multi_line(),
            "failed to read the message\n\nCaused by:\n    Bad file descriptor (os error 9)");
}

struct SyncCase {
  const char* name;
  std::string bytes;  // written before the writer is closed
  std::uint8_t expected;
  const char* multi_line;  // nullptr: accepted
};

class ReadSyncByte : public Channel, public testing::WithParamInterface<SyncCase> {};

TEST_P(ReadSyncByte, ReadsOneByte) {
  auto [r, w] = make_pipe();
  ASSERT_TRUE(write_all(w.get(), GetParam().bytes));
  // Closing the writer first makes the case without bytes meet end of file; with the writer open,
  // the read would block.
  w.reset();
  auto sync = read_sync_byte(r.get(), GetParam().expected);
  if (GetParam().multi_line == nullptr) {
    EXPECT_TRUE(sync) << sync.error().one_line();
  } else {
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().multi_line(), GetParam().multi_line);
  }
  // Exactly one byte was taken, and the descriptor is still open.
  std::string rest(8, '\0');
  const ssize_t n = ::read(r.get(), rest.data(), rest.size());
  ASSERT_GE(n, 0);
  // For "both_at_once" two bytes went in and one remains, so the next sync byte is still there for
  // a later read.
  EXPECT_EQ(static_cast<std::size_t>(n), GetParam().bytes.empty() ? 0 : GetParam().bytes.size() - 1);
}

// The zero case builds its string with an explicit length, because a "\0" literal would convert to
// an empty string and repeat the end-of-file case. The 0xff case is reported as 255, so the byte
// must be treated as unsigned.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSyncByte,
    testing::Values(SyncCase{"one", "\x01", 1, nullptr}, SyncCase{"two", "\x02", 2, nullptr},
                    SyncCase{"both_at_once", "\x01\x02", 1, nullptr},
                    SyncCase{"two_first", "\x02\x01", 1, "unexpected sync byte 2"},
                    SyncCase{"zero", std::string(1, '\0'), 1, "unexpected sync byte 0"},
                    SyncCase{"high", "\xff", 2, "unexpected sync byte 255"},
                    SyncCase{"end_of_file", "", 1,
                             "failed to read sync byte (parent may have died)\n\nCaused by:\n"
                             "    failed to fill whole buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channel, ReadSyncByteWrapsAFailedReadInTheSameContext) {
  auto [r, w] = make_pipe();
  auto sync = read_sync_byte(w.get(), 1);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().one_line(),
            "failed to read sync byte (parent may have died): Bad file descriptor (os error 9)");
}

std::string bytes_of(std::span<const std::byte> span) {
  // The explicit length keeps zero bytes, at which a conversion from a C string would stop.
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

TEST(ReadySignal, IsMagicThenLittleEndianAbiAndDigest) {
  const auto signal = encode_ready_signal({0x01020304u, 0x0123456789abcdefULL});
  // The layout is 4 magic bytes, 4 for the ABI and 8 for the digest, 16 in all. The ABI 0x01020304
  // goes out lowest byte first, as 04 03 02 01.
  EXPECT_EQ(bytes_of(signal), std::string("VSBX\x04\x03\x02\x01\xef\xcd\xab\x89\x67\x45\x23\x01", 16));
  auto decoded = decode_ready_signal(signal);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (ProtocolIdentity{0x01020304u, 0x0123456789abcdefULL}));
}

TEST(ReadySignal, OfTheHelperCarriesItsOwnIdentity) {
  const auto signal = encode_ready_signal(kHelperIdentity);
  // Only the magic and ABI 1 are pinned here; the digest is checked by the round trip alone, so a
  // changed digest does not break this test.
  EXPECT_EQ(bytes_of(std::span(signal).first(8)), std::string("VSBX\x01\x00\x00\x00", 8));
  EXPECT_EQ(*decode_ready_signal(signal), kHelperIdentity);
}

TEST(ReadySignal, WithoutTheMagicIsRefused) {
  auto signal = encode_ready_signal(kHelperIdentity);
  signal[3] = std::byte{'Y'};
  auto decoded = decode_ready_signal(signal);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().one_line(), "the ready signal does not start with VSBX");
}

TEST(InitRecord, IsASignedLittleEndian32BitInteger) {
  EXPECT_EQ(bytes_of(encode_init_record(0x01020304)), std::string("\x04\x03\x02\x01", 4));
  // In two's complement -2 is 0xfffffffe, hence fe first. The round trips below include both ends
  // of the range, so negative values must survive as well.
  EXPECT_EQ(bytes_of(encode_init_record(-2)), std::string("\xfe\xff\xff\xff", 4));
  for (std::int32_t pid : {1, 4194304, INT32_MAX, INT32_MIN, -1}) {
    EXPECT_EQ(decode_init_record(encode_init_record(pid)), pid);
  }
}

}  // namespace
}  // namespace vsb
