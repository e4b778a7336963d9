// Every file operation of a whole start-up, queueing and delivery scenario is
// failed in turn (one failing call, and a disk that dies after n calls). After
// each run the folder is reopened as the next start would: every event whose
// queueing was reported as done is on disk and parses, or the service has
// answered it; no record file is ever half-written.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/durability_files.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;

constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

struct ScenarioResult {
  std::set<std::string> acknowledged;  // ids whose queueing reported success
};

ActiveSessionMarker previous_run_marker() {
  auto context = test_context();
  context.client_session_id = uuid("99999999-8888-4777-8666-555555555555");
  return {context, uuid("77777777-0000-4000-8000-000000000077"), kStart - 60'000};
}

HealthEventContext this_run() {
  auto context = test_context();
  context.client_session_id = uuid("11111111-2222-4333-8444-555555555555");
  return context;
}

// Start-up with a leftover marker, queueing, two delivery passes (one
// periodic, one exit-style) and queueing in between.
// `alive` tells whether the process would still be running: a report made
// after the power went reached no one.
ScenarioResult run_scenario(Files& files, ScriptedHttps& http, const std::filesystem::path& dir,
                            const std::function<bool()>& alive = [] { return true; }) {
  ScenarioResult result;
  DiagLines diag;
  Outbox outbox(files, dir, "event-", OutboxLimits{}, diag.sink());
  FakeClock clock(kStart);

  if (recover_crash_and_mark_run(outbox, this_run(), kStart) && alive()) {
    result.acknowledged.insert(previous_run_marker().recovery_event_id.to_string());
  }
  auto enqueue = [&](std::uint32_t n, EventKind kind) {
    auto queued = enqueue_outbox_event(outbox, test_event(nth_id(n), kind), retention_for(kind), clock.unix_ms());
    if (queued && alive()) result.acknowledged.insert(nth_id(n).to_string());
  };
  enqueue(1, EventKind::startup);
  enqueue(2, EventKind::arming_failure);
  enqueue(3, EventKind::helping);
  enqueue(4, EventKind::post_arm_loss);
  http.script({200, 503, 400, 200, 503});
  (void)run_delivery_pass(outbox, http, clock, "https://t.example/api", clock.unix_ms(),
                          DeliveryBudget::fixed(std::chrono::seconds(1)));
  clock.advance_ms(120'000);
  enqueue(5, EventKind::session_end);
  enqueue(6, EventKind::helping);
  (void)clear_own_crash_marker(outbox, this_run().client_session_id);
  deliver_due_at_exit(outbox, http, clock, "https://t.example/api", clock.unix_ms());
  return result;
}

// What the next start finds.
void check_reopened(const std::filesystem::path& dir, const ScenarioResult& result, const ScriptedHttps& http,
                    const std::string& label) {
  ASSERT_TRUE(sweep_stale_temp_files(real_files(), dir)) << label;
  auto names = real_files().list(dir);
  ASSERT_TRUE(names) << label;
  std::set<std::string> on_disk;
  for (const auto& entry : *names) {
    auto bytes = real_files().read(entry.path);
    ASSERT_TRUE(bytes) << label << " " << entry.name;
    const std::string text = to_text(*bytes);
    if (entry.name == "active-session.json") {
      EXPECT_TRUE(read_crash_marker(real_files(), entry.path)) << label << ": half-written marker";
      continue;
    }
    auto record = parse_outbox_record(text);
    ASSERT_TRUE(record) << label << ": half-written record " << entry.name;
    EXPECT_EQ(entry.name, "event-" + record->event.client_event_id.to_string() + ".json") << label;
    on_disk.insert(record->event.client_event_id.to_string());
  }
  const auto answered = http.answered_ids();
  for (const auto& id : result.acknowledged) {
    EXPECT_TRUE(on_disk.count(id) || answered.count(id)) << label << ": lost " << id;
  }
}

void prepare_folder(const test::TempDir& dir) {
  dir.write("active-session.json", crash_marker_json(previous_run_marker()));
}

Files& unsynced() {
  static UnsyncedFiles files(real_files());
  return files;
}

struct Coverage {
  std::size_t points = 0;
  std::size_t runs = 0;
};

TEST(FaultInjection, EveryFailingCallKeepsEveryQueuedEvent) {
  // A clean run first: how many calls of each kind the scenario makes.
  std::array<std::uint64_t, static_cast<std::size_t>(FileOp::count_)> calls{};
  std::uint64_t total_calls = 0;
  {
    test::TempDir dir;
    prepare_folder(dir);
    FaultInjectingFiles files(unsynced());
    ScriptedHttps http;
    auto result = run_scenario(files, http, dir.path());
    EXPECT_EQ(result.acknowledged.size(), 7u);
    check_reopened(dir.path(), result, http, "clean");
    for (std::size_t op = 0; op < calls.size(); ++op) calls[op] = files.calls(static_cast<FileOp>(op));
    total_calls = files.total_calls();
  }

  Coverage coverage;
  for (std::size_t op = 0; op < calls.size(); ++op) {
    for (std::uint64_t n = 1; n <= calls[op]; ++n) {
      test::TempDir dir;
      prepare_folder(dir);
      FaultInjectingFiles files(unsynced());
      files.fail_nth(static_cast<FileOp>(op), n, Error::storage_full("injected: disk full"));
      ScriptedHttps http;
      auto result = run_scenario(files, http, dir.path());
      check_reopened(dir.path(), result, http, std::string(to_string(static_cast<FileOp>(op))) + " #" + std::to_string(n));
      ++coverage.points;
      ++coverage.runs;
    }
  }
  for (std::uint64_t n = 0; n < total_calls; ++n) {
    test::TempDir dir;
    prepare_folder(dir);
    FaultInjectingFiles files(unsynced());
    files.fail_after(n, Error::other("injected: device gone"));
    ScriptedHttps http;
    auto result = run_scenario(files, http, dir.path());
    check_reopened(dir.path(), result, http, "dies after " + std::to_string(n));
    ++coverage.runs;
  }
  EXPECT_GT(coverage.points, 100u);
  RecordProperty("injection_points", static_cast<int>(coverage.points));
  RecordProperty("runs", static_cast<int>(coverage.runs));
  std::printf("fault injection: %zu single-call points, %zu runs (%llu calls per clean run)\n", coverage.points,
              coverage.runs, static_cast<unsigned long long>(total_calls));
}

// Every atomic write of the whole scenario writes its temporary file
// durably, moves it, then flushes the folder, each with a name of its own.
TEST(FaultInjection, EveryAtomicWriteFlushesFileThenMovesThenFlushesFolder) {
  test::TempDir dir;
  prepare_folder(dir);
  test::RecordingFiles files(unsynced());
  ScriptedHttps http;
  auto result = run_scenario(files, http, dir.path());
  EXPECT_EQ(result.acknowledged.size(), 7u);
  EXPECT_GE(files.replaces(), 8u);
  EXPECT_EQ(files.atomic_write_violations(), std::vector<std::string>{});
}

// Power goes after every call in turn; what the disk had made durable must
// hold every event whose queueing was reported done, and no torn record.
TEST(FaultInjection, EveryPowerLossKeepsEveryQueuedEvent) {
  std::uint64_t total_calls = 0;
  {
    test::TempDir dir;
    prepare_folder(dir);
    test::PowerLossFiles files(unsynced());
    ScriptedHttps http;
    auto result = run_scenario(files, http, dir.path());
    total_calls = files.total_calls();
    files.restore_after_power_loss();
    check_reopened(dir.path(), result, http, "power lost at the end");
  }
  for (std::uint64_t n = 0; n <= total_calls; ++n) {
    test::TempDir dir;
    prepare_folder(dir);
    test::PowerLossFiles files(unsynced());
    files.lose_power_after(n);
    ScriptedHttps http;
    auto result = run_scenario(files, http, dir.path(), [&files] { return !files.power_lost(); });
    files.restore_after_power_loss();
    check_reopened(dir.path(), result, http, "power lost after call " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
  std::printf("power loss: %llu cut points\n", static_cast<unsigned long long>(total_calls + 1));
}

TEST(FaultInjection, WrittenButPruneFailedIsReportedApart) {
  test::TempDir dir;
  FaultInjectingFiles files(unsynced());
  DiagLines diag;
  Outbox outbox(files, dir.path(), "event-", OutboxLimits{}, diag.sink());
  files.fail_nth(FileOp::list, 1, Error::other("listing failed"));
  auto queued = enqueue_outbox_event(outbox, test_event(nth_id(1)), Retention::normal, kStart);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->written);
  ASSERT_TRUE(queued->prune_error);
  EXPECT_EQ(queued->prune_error->text(), "listing failed");
  EXPECT_TRUE(outbox.pending);
  EXPECT_TRUE(dir.exists("event-" + nth_id(1).to_string() + ".json"));

  files.fail_nth(FileOp::replace, 1, Error::storage_full("disk full"));
  files.reset_counts();
  auto refused = enqueue_outbox_event(outbox, test_event(nth_id(2)), Retention::normal, kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "disk full");
  EXPECT_FALSE(dir.exists("event-" + nth_id(2).to_string() + ".json"));
}

}  // namespace
}  // namespace calmhand::desktop
