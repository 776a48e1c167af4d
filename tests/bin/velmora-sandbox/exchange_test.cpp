// A daemon that breaks the channel at each exchange: the helper ends with the
// exact report, and nothing of the sandbox is left behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "oci/helper_boundary/channel.hpp"
#include "sandbox_test_support.hpp"

namespace vsb {
namespace {

using testing_support::sandbox_report;
using testing_support::SandboxDirs;

class Exchange : public testing::Test {
 protected:
  // Starts the helper and does the exchanges up to the config.
  void start() {
    ASSERT_TRUE(testing_support::start_helper_into(session_));
    ASSERT_TRUE(session_->expect_ready_signal());
    ASSERT_TRUE(session_->write_id_maps());
  }
  void send_config(const std::string& json) {
    ASSERT_TRUE(session_->send_config(json));
    session_->close_config();
  }
  // Waits for the end and checks the report, the status and that no
  // process of the sandbox survives.
  void expect_end(const std::string& report, int status) {
    auto ended = session_->wait();
    ASSERT_TRUE(ended) << ended.error().one_line();
    EXPECT_EQ(session_->errors(), report);
    EXPECT_EQ(ended->status(), status);
    auto gone = session_->await_sandbox_gone();
    EXPECT_TRUE(gone) << gone.error().one_line();
  }

  SandboxDirs dirs_;
  std::optional<daemon::HelperSession> session_;
};

TEST_F(Exchange, ReadyPipeClosedBeforeTheHelperWrites) {
  daemon::LaunchOptions options = testing_support::helper_options();
  options.daemon_ends_closed[2] = true;
  ASSERT_TRUE(testing_support::start_helper_into(session_, options));
  expect_end(sandbox_report("failed to write ready signal", "Broken pipe (os error 32)"), 1);
}

TEST_F(Exchange, AConfigNeverClosedKeepsTheHelperWaiting) {
  start();
  ASSERT_TRUE(session_->send_config(dirs_.json("exit 4")));
  ASSERT_TRUE(session_->send_sync_byte(kSyncFork));
  // Sync byte 1 is there, but the config has no end yet: no fork.
  session_->set_timeout(std::chrono::milliseconds(300));
  auto early = session_->read_ready_bytes(4);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().one_line(), "timed out after 300 ms waiting for the helper");
  EXPECT_FALSE(session_->exit());
  session_->set_timeout(testing_support::kTimeout);
  session_->close_config();
  ASSERT_TRUE(session_->read_init_record());
  ASSERT_TRUE(session_->send_sync_byte(kSyncSetup));
  session_->close_sync();
  expect_end("", 4);
}

TEST_F(Exchange, AConfigClosedWithoutAByteIsAnEmptyMessage) {
  start();
  session_->close_config();
  expect_end(
      sandbox_report("failed to parse the child config", "EOF while parsing a value at line 1 column 0"), 1);
  EXPECT_TRUE(session_->expect_ready_eof());  // 16 bytes, then end of file
}

// Pads the config with trailing whitespace to exactly `size` bytes.
std::string padded(std::string json, std::size_t size) {
  json.resize(size, ' ');
  return json;
}

TEST_F(Exchange, AConfigOfExactlyTheLimitIsAccepted) {
  start();
  send_config(padded(dirs_.json("exit 5"), kMessageLimit));
  ASSERT_TRUE(session_->send_sync_byte(kSyncFork));
  ASSERT_TRUE(session_->read_init_record());
  ASSERT_TRUE(session_->send_sync_byte(kSyncSetup));
  session_->close_sync();
  expect_end("", 5);
}

TEST_F(Exchange, AConfigOneBytePastTheLimitIsRefused) {
  start();
  // All 1048577 bytes fit before the helper gives up, so the write succeeds.
  send_config(padded(dirs_.json("exit 5"), kMessageLimit + 1));
  expect_end(sandbox_report("failed to read config from pipe", "the message exceeds its 1048576 byte limit"),
             1);
}

TEST_F(Exchange, AConfigFarPastTheLimitIsNotReadToItsEnd) {
  start();
  // The helper stops reading after 1048577 bytes and closes the pipe: the
  // rest of the write finds no reader.
  auto sent = session_->send_config(padded(dirs_.json("exit 5"), 4 * kMessageLimit));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().one_line(), "failed to write the config: Broken pipe (os error 32)");
  expect_end(sandbox_report("failed to read config from pipe", "the message exceeds its 1048576 byte limit"),
             1);
}

TEST_F(Exchange, SyncPipeClosedBeforeByteOne) {
  start();
  send_config(dirs_.json("exit 0"));
  session_->close_sync();
  expect_end(sandbox_report("failed to read sync byte (parent may have died)", "failed to fill whole buffer"),
             1);
  EXPECT_TRUE(session_->expect_ready_eof());
}

TEST_F(Exchange, SyncByteTwoFirst) {
  start();
  send_config(dirs_.json("exit 0"));
  ASSERT_TRUE(session_->send_sync_byte(kSyncSetup));
  expect_end(sandbox_report("unexpected sync byte 2"), 1);
}

TEST_F(Exchange, BothSyncBytesAtOnce) {
  start();
  send_config(dirs_.json("exit 3"));
  ASSERT_TRUE(session_->send_sync("\x01\x02"));
  session_->close_sync();
  ASSERT_TRUE(session_->read_init_record());
  EXPECT_TRUE(session_->expect_ready_eof());  // 20 bytes in all
  expect_end("", 3);
}

TEST_F(Exchange, SyncPipeClosedAfterTheInitRecord) {
  start();
  send_config(dirs_.json("exit 0"));
  ASSERT_TRUE(session_->send_sync_byte(kSyncFork));
  ASSERT_TRUE(session_->read_init_record());
  session_->close_sync();
  expect_end(sandbox_report("(inner): failed to read sync byte (parent may have died)",
                            "failed to fill whole buffer"),
             1);
}

TEST_F(Exchange, AnInvalidConfigEndsTheHelperBeforeTheFork) {
  start();
  ChildConfig config = dirs_.config("exit 0");
  config.working_dir = "/etc";
  send_config(dirs_.json(config));
  // The helper may already have gone, and its end of the sync pipe with it.
  (void)session_->send_sync_byte(kSyncFork);
  expect_end(sandbox_report("the working directory is outside /workspace"), 1);
  EXPECT_TRUE(session_->expect_ready_eof());
  EXPECT_FALSE(session_->init_pid());
}

TEST_F(Exchange, ADaemonThatTakesItsTimeChangesNothing) {
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_config(dirs_.json("exit 6"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(session_->send_sync_byte(kSyncFork));
  ASSERT_TRUE(session_->read_init_record());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(session_->send_sync_byte(kSyncSetup));
  session_->close_sync();
  expect_end("", 6);
}

TEST_F(Exchange, TheReadySignalCarriesTheHelpersOwnIdentity) {
  ASSERT_TRUE(testing_support::start_helper_into(session_));
  auto identity = session_->read_ready_signal();
  ASSERT_TRUE(identity) << identity.error().one_line();
  EXPECT_EQ(*identity, kHelperIdentity);
  session_->close_config();
  expect_end(
      sandbox_report("failed to parse the child config", "EOF while parsing a value at line 1 column 0"), 1);
}

}  // namespace
}  // namespace vsb
