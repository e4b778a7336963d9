// The host's writer: settings coalesce and a refused replace is tried again
// after a pause; diagnostic lines keep their order in a bounded queue and
// land in one rewrite; the program's writer thread is waited for by signal.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

struct WriterFixture : ::testing::Test {
  test::TempDir dir;
  FaultInjectingFiles files{real_files()};
  std::uint64_t now = 1'000;
  HostWriter writer{files, [this] { return now; }};
  std::filesystem::path settings = dir / "CalmHand" / "settings.json";
  std::filesystem::path diag = dir / "CalmHand" / "diag.jsonl";

  HostConfig config(bool enabled, std::uint8_t preset) {
    HostConfig c;
    c.enabled = enabled;
    c.preset = preset;
    return c;
  }
  std::string settings_text() { return dir.exists("CalmHand/settings.json") ? dir.read("CalmHand/settings.json") : ""; }
};

TEST_F(WriterFixture, SettingsCoalesceToTheNewest) {
  writer.save_settings(settings, config(false, 1));
  writer.save_settings(settings, config(true, 3));
  EXPECT_FALSE(writer.idle());
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(settings_text(), serialize_host_config(config(true, 3)));
  EXPECT_EQ(files.calls(FileOp::replace), 1u);
  EXPECT_TRUE(writer.idle());
  EXPECT_FALSE(writer.run_pending());
}

// A virus scanner holds the file: the replace is refused. The record waits
// its pause, then lands; a newer record handed over meanwhile wins.
TEST_F(WriterFixture, RefusedReplaceIsTriedAgainAfterAPause) {
  files.fail_all(FileOp::replace, Error::other("sharing violation"));
  writer.save_settings(settings, config(false, 2));
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(writer.settings_failures(), 1u);
  EXPECT_FALSE(writer.idle());
  EXPECT_FALSE(writer.run_pending());  // not due yet
  now += kSettingsRetryFirstMs;
  EXPECT_TRUE(writer.run_pending());  // refused again, the pause doubles
  EXPECT_EQ(settings_text(), "");
  files.clear_faults();  // the scanner lets go
  now += kSettingsRetryFirstMs;
  EXPECT_FALSE(writer.run_pending());
  writer.save_settings(settings, config(true, 4));  // a newer change: tried at once
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(settings_text(), serialize_host_config(config(true, 4)));
  EXPECT_TRUE(writer.idle());
}

TEST_F(WriterFixture, APermanentRefusalIsGivenUpAfterItsTries) {
  files.fail_all(FileOp::replace, Error::other("access denied"));
  writer.save_settings(settings, config(false, 0));
  for (int i = 0; i < 40 && !writer.idle(); ++i) {
    (void)writer.run_pending();
    now += kSettingsRetryMaxMs;
  }
  EXPECT_TRUE(writer.idle());
  EXPECT_EQ(writer.settings_failures(), kSettingsSaveTries);
}

// Lines keep their order and their time stamps, land in one read and one
// rewrite, and beyond 256 waiting lines the oldest go (the file would drop
// them anyway).
TEST_F(WriterFixture, LinesKeepOrderInOneRewriteAndTheQueueIsBounded) {
  for (std::uint64_t i = 0; i < 300; ++i) writer.write_line(diag, 1000 + i, DiagEvent::echo_mismatch(i));
  EXPECT_EQ(writer.dropped_lines(), 44u);
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(files.calls(FileOp::write), 1u);
  const std::string text = dir.read("CalmHand/diag.jsonl");
  const std::vector<std::string_view> lines = split_diag_lines(text);
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(lines.front(), diag_line(1044, DiagEvent::echo_mismatch(44)));
  EXPECT_EQ(lines.back(), diag_line(1299, DiagEvent::echo_mismatch(299)));
}

// drain_here writes everything at once, a refused record tried once more
// whatever its pause: the teardown's last word.
TEST_F(WriterFixture, DrainWritesEverythingNow) {
  files.fail_nth(FileOp::replace, 1, Error::other("sharing violation"));
  writer.save_settings(settings, config(false, 5));
  EXPECT_TRUE(writer.run_pending());
  writer.write_line(diag, 5, DiagEvent::host_stopped());
  writer.drain_here();
  EXPECT_TRUE(writer.idle());
  EXPECT_EQ(settings_text(), serialize_host_config(config(false, 5)));
  EXPECT_EQ(dir.read("CalmHand/diag.jsonl"), diag_line(5, DiagEvent::host_stopped()) + "\n");
}

// On its own thread the writer wakes for work; a reader waits for the
// signal that everything is written, with a bound.
TEST(HostWriterThread, WaitIdleReturnsOnceWritten) {
  test::TempDir dir;
  HostWriter writer;
  writer.start_thread();
  const auto path = dir / "settings.json";
  writer.save_settings(path, HostConfig{});
  for (int i = 0; i < 50; ++i) writer.write_line(dir / "diag.jsonl", DiagEvent::host_started());
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(dir.read("settings.json"), serialize_host_config(HostConfig{}));
  EXPECT_EQ(split_diag_lines(dir.read("diag.jsonl")).size(), 50u);
}

}  // namespace
}  // namespace calmhand::host
