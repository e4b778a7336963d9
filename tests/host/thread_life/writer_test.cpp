// The host's writer: settings coalesce and a refused replace is tried again
// after a pause; diagnostic lines keep their order in a bounded queue and
// land in one rewrite; the program's writer thread is waited for by signal.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/test/forwarding_files.hpp"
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
  EXPECT_EQ(files.calls(FileOp::replace), 1u);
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

// Calls `during_replace` inside each replace, before it happens.
class ReplaceHookFiles final : public test::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  std::function<void()> during_replace;

  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (during_replace) std::exchange(during_replace, {})();
    return inner_.replace(from, to);
  }
};

// A newer record handed over while the older one is being written is the
// one that must end in the file, even though the older save succeeds.
TEST(HostWriterSettings, ANewerRecordDuringAWriteIsKept) {
  test::TempDir dir;
  ReplaceHookFiles files(real_files());
  HostWriter writer(files, [] { return std::uint64_t{1'000}; });
  const auto path = dir / "settings.json";
  HostConfig older;
  older.preset = 1;
  HostConfig newer;
  newer.preset = 5;
  files.during_replace = [&] { writer.save_settings(path, newer); };
  writer.save_settings(path, older);
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(dir.read("settings.json"), serialize_host_config(older));
  EXPECT_FALSE(writer.idle());
  EXPECT_TRUE(writer.run_pending());
  EXPECT_EQ(dir.read("settings.json"), serialize_host_config(newer));
  EXPECT_TRUE(writer.idle());
}

// A settings change alone (no line with it) wakes the writer thread.
TEST(HostWriterThread, ASettingsOnlyChangeWakesTheThread) {
  test::TempDir dir;
  HostWriter writer;
  writer.start_thread();
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
  HostConfig config;
  config.preset = 6;
  writer.save_settings(dir / "settings.json", config);
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(dir.read("settings.json"), serialize_host_config(config));
}

// The names of this process's threads, as the kernel keeps them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(HostWriterThread, TheThreadCarriesItsName) {
  HostWriter writer;
  writer.start_thread();
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), std::string(kWriterThreadName)), names.end());
}

// The exit waits for the hosts to let go and for their last writes.
TEST(HostWriterThread, WaitForHostsStoppedTellsWhatIsLeft) {
  test::TempDir dir;
  FaultInjectingFiles files(real_files());
  HostWriter writer(files);
  writer.start_thread();
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::seconds(10)), HostWriter::StopWait::done);
  writer.hold_for_host();
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::milliseconds(20)), HostWriter::StopWait::host_running);
  files.fail_all(FileOp::replace, Error::other("sharing violation"));
  writer.save_settings(dir / "settings.json", HostConfig{});
  std::thread host([&] { writer.release_for_host(); });
  host.join();
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::milliseconds(20)), HostWriter::StopWait::writes_pending);
  files.clear_faults();
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::seconds(10)), HostWriter::StopWait::done);
  EXPECT_EQ(dir.read("settings.json"), serialize_host_config(HostConfig{}));
}

// A panic writes the lines still waiting before its own line.
TEST(HostWriterDeathTest, APanicWritesTheWaitingLinesFirst) {
  test::TempDir dir;
  const auto diag = dir / "diag.jsonl";
  EXPECT_DEATH(
      {
        auto* writer = new HostWriter();
        writer->write_line(diag, 7, DiagEvent::hook_removed());
        writer->write_line(diag, 8, DiagEvent::host_stopped());
        install_host_panic_hook(diag, writer);
        std::terminate();
      },
      "");
  const std::string text = dir.exists("diag.jsonl") ? dir.read("diag.jsonl") : "";
  const auto lines = split_diag_lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], diag_line(7, DiagEvent::hook_removed()));
  EXPECT_EQ(lines[1], diag_line(8, DiagEvent::host_stopped()));
  EXPECT_NE(lines[2].find("disarmed:panic"), std::string_view::npos);
}

// Holds each replace of a diag.jsonl until let go: a write in progress
// that does not end.
class StuckDiagFiles final : public test::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == "diag.jsonl") {
      std::unique_lock lock(mutex_);
      stuck_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return go_; });
    }
    return inner_.replace(from, to);
  }
  bool wait_until_stuck() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return stuck_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    go_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stuck_ = false;
  bool go_ = false;
};

// A panic while the writer thread is stuck in its write (holding the pass
// and the file's lock) waits for it 200 ms in all, on the writer's clock:
// here a clock that moves 1 ms each time it is read, so the count is exact
// whatever the machine's load. It gives the write its whole bound, and
// every wait after the first shares that one deadline; waits on any other
// clock would leave this one unread.
TEST(HostWriterPanic, WaitsForAStuckWrite200MsInAllOnTheWritersClock) {
  constexpr std::uint64_t kPanicBoundMs = 200;
  test::TempDir dir;
  StuckDiagFiles files(real_files());
  std::atomic<std::uint64_t> clock{0};
  HostWriter writer(files, [&clock] { return clock.fetch_add(1) + 1; });
  writer.start_thread();
  writer.write_line(dir / "diag.jsonl", 1, DiagEvent::armed());
  ASSERT_TRUE(files.wait_until_stuck());
  writer.write_line(dir / "diag.jsonl", 2, DiagEvent::host_stopped());
  const std::uint64_t before = clock.load();
  writer.write_panic_line(dir / "diag.jsonl");
  const std::uint64_t waited = clock.load() - before;
  EXPECT_GE(waited, kPanicBoundMs);
  EXPECT_LE(waited, kPanicBoundMs + 2);  // the deadline's own two readings
  files.let_go();
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
}

// Fails the process inside the first replace of a diag.jsonl, as a failed
// check inside the writer's own write would; later calls pass.
class PanickingDiagFiles final : public test::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == "diag.jsonl" && !panicked_.exchange(true)) std::terminate();
    return inner_.replace(from, to);
  }

 private:
  std::atomic<bool> panicked_{false};
};

// The writer's clock in the child below, and how often it was read.
std::atomic<std::uint64_t> g_clock_reads{0};

void report_clock_reads() {
  std::fprintf(stderr, "clock read %llu times\n", static_cast<unsigned long long>(g_clock_reads.load()));
  std::abort();
}

// The writer thread fails inside its own write of the file: the lines that
// pass had taken from the queue, the lines still waiting and the panic
// line all land, in that order, and the panic does not wait for its own
// write (the writer's clock, moving 1 ms a reading, is read a few times,
// not the 200 of a wait).
TEST(HostWriterDeathTest, APanicInsideTheWritersOwnWriteKeepsItsLines) {
  test::TempDir dir;
  const auto diag = dir / "diag.jsonl";
  dir.write("diag.jsonl", "old\n");
  EXPECT_DEATH(
      {
        std::set_terminate(report_clock_reads);
        auto* files = new PanickingDiagFiles(real_files());
        auto* writer = new HostWriter(*files, [] { return ++g_clock_reads; });
        install_host_panic_hook(diag, writer);
        writer->write_line(diag, 7, DiagEvent::hook_removed());
        writer->write_line(diag, 8, DiagEvent::host_stopped());
        writer->start_thread();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      "clock read [0-9] times");
  const std::string text = dir.read("diag.jsonl");
  const auto lines = split_diag_lines(text);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "old");
  EXPECT_EQ(lines[1], diag_line(7, DiagEvent::hook_removed()));
  EXPECT_EQ(lines[2], diag_line(8, DiagEvent::host_stopped()));
  EXPECT_NE(lines[3].find("disarmed:panic"), std::string_view::npos);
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
