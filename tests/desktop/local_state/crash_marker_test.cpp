// The crash marker at start-up and at exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/outbox_startup.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 500 seconds after the start time in the marker that crashed_run builds, so the two runs' times
// cannot be confused.
constexpr std::uint64_t kNow = 1'700'000'500'000ULL;

// The outbox works on a real temporary folder through a wrapper that can fail a chosen file call.
// Tests plant a marker, run the start-up or exit step, then read the folder back through the real
// files, so an injected fault does not disturb the checks.
class CrashMarkerTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  // Must stay above outbox, as must dir and diag: members are built in declaration order and the
  // outbox is built from all three. A fault set later still reaches the outbox, which works
  // through this same object.
  FaultInjectingFiles files{real_files()};
  Outbox outbox{files, dir.path(), "event-", OutboxLimits{}, diag.sink()};

  HealthEventContext this_run() const {
    auto c = test_context();
    c.client_session_id = uuid("11111111-2222-4333-8444-555555555555");
    c.started_at = format_rfc3339_ms(kNow);
    return c;
  }
  // Keeps the session id of the test context, which differs from the one in this_run; the preset
  // is changed so that a recovery event can be traced to the old context.
  ActiveSessionMarker crashed_run() const {
    auto c = test_context();
    c.effective_preset = "heavy";
    return ActiveSessionMarker{c, uuid("0a1b0000-0000-4000-8000-0000000000aa"), 1'700'000'000'000ULL};
  }
  void leave_marker(const std::string& text) { dir.write("active-session.json", text); }
  // On a read error this records a test failure and returns an empty marker, so the caller's
  // comparisons fail too instead of dereferencing an error.
  ActiveSessionMarker marker_on_disk() {
    auto m = read_crash_marker(real_files(), dir / "active-session.json");
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? *m : ActiveSessionMarker{};
  }
};

TEST_F(CrashMarkerTest, NoMarkerMeansNoEventAndThisRunsMarker) {
  EXPECT_FALSE(recover_crash_and_mark_run(outbox, this_run(), kNow));
  EXPECT_TRUE(diag.all().empty());
  EXPECT_THAT(dir.names(), ::testing::ElementsAre("active-session.json"));
  auto mine = marker_on_disk();
  EXPECT_EQ(mine.context, this_run());
  EXPECT_EQ(mine.started_at_ms, kNow);
  // The id for a possible later recovery event is drawn now, at random (UUID version 4), and
  // stored in the marker before any crash.
  EXPECT_EQ(mine.recovery_event_id.version(), 4);
}

// The event describes the crashed run, not the current one: session, preset and start time come
// from the old marker, and only the end time is the moment of recovery.
TEST_F(CrashMarkerTest, LeftoverMarkerBecomesOneCriticalRecoveryEvent) {
  const auto old = crashed_run();
  leave_marker(crash_marker_json(old));
  auto crashed = recover_crash_and_mark_run(outbox, this_run(), kNow);
  ASSERT_TRUE(crashed);
  EXPECT_EQ(*crashed, old.context.client_session_id);
  EXPECT_TRUE(diag.all().empty());

  auto records = load_outbox_records(outbox);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const auto& r = records->front();
  // The file takes its name from the id stored in the marker, so recovering the same marker again
  // leads to the same file.
  EXPECT_TRUE(dir.exists("event-" + old.recovery_event_id.to_string() + ".json"));
  EXPECT_EQ(r.retention, Retention::critical);
  EXPECT_EQ(r.event.event_kind, EventKind::crash_recovery);
  EXPECT_EQ(r.event.failure_class, "unclean_shutdown");
  EXPECT_TRUE(r.event.metrics.crash);
  EXPECT_EQ(r.event.client_session_id, old.context.client_session_id);
  EXPECT_EQ(r.event.effective_preset, "heavy");
  EXPECT_EQ(r.event.started_at, old.context.started_at);
  EXPECT_EQ(r.event.ended_at, format_rfc3339_ms(kNow));

  auto mine = marker_on_disk();
  EXPECT_EQ(mine.context, this_run());
  // The new marker needs an id of its own; with the old one, a later crash of this run would share
  // a file name with the earlier event.
  EXPECT_NE(mine.recovery_event_id, old.recovery_event_id);
}

TEST_F(CrashMarkerTest, FailedRecoveryEnqueueIsOneLineAndTheMarkerIsReplaced) {
  leave_marker(crash_marker_json(crashed_run()));
  // Only the first replace fails. The second one, which puts this run's marker in place, goes
  // through, so a lost recovery event does not stop the run from being marked.
  files.fail_nth(FileOp::replace, 1, Error::storage_full("disk full"));  // the record's move
  EXPECT_FALSE(recover_crash_and_mark_run(outbox, this_run(), kNow));
  EXPECT_THAT(diag.all(), ::testing::ElementsAre("health crash recovery failed: disk full"));
  EXPECT_EQ(marker_on_disk().context, this_run());
  EXPECT_TRUE(load_outbox_records(outbox)->empty());
}

TEST_F(CrashMarkerTest, RecoveryWhosePruneFailedStillCounts) {
  // The record is on disk; only the prune after it failed.
  leave_marker(crash_marker_json(crashed_run()));
  // The first listing belongs to the prune that follows the record's write. The crashed session is
  // therefore still returned, although the failure is logged with the same prefix as a failed
  // write.
  files.fail_nth(FileOp::list, 1, Error::other("listing failed"));
  auto crashed = recover_crash_and_mark_run(outbox, this_run(), kNow);
  ASSERT_TRUE(crashed);
  EXPECT_THAT(diag.all(), ::testing::ElementsAre("health crash recovery failed: listing failed"));
  EXPECT_EQ(load_outbox_records(outbox)->size(), 1u);
  EXPECT_EQ(marker_on_disk().context, this_run());
}

TEST_F(CrashMarkerTest, StillQueuedRecoveryIsNotWrittenTwice) {
  const auto old = crashed_run();
  // Stands for a recovery queued at an earlier start: two attempts made and the next one due at
  // kNow + 99.
  OutboxRecord earlier{crash_recovery_event(old, kNow - 10), kNow - 10, 2, kNow + 99, Retention::critical};
  ASSERT_TRUE(write_outbox_record(real_files(), outbox.record_path(old.recovery_event_id), earlier));
  leave_marker(crash_marker_json(old));
  EXPECT_TRUE(recover_crash_and_mark_run(outbox, this_run(), kNow));
  auto records = load_outbox_records(outbox);
  ASSERT_EQ(records->size(), 1u);
  // Whole-record equality shows that the attempt count, due time and end time were kept; a rewrite
  // would have reset the schedule to a fresh record.
  EXPECT_EQ(records->front(), earlier);
}

// A marker that cannot be parsed yields no event and one diagnostic line, and is then overwritten,
// so the same damage is not reported at each later start.
TEST_F(CrashMarkerTest, DamagedMarkersAreReportedAndReplaced) {
  auto valid = *json::parse_value(crash_marker_json(crashed_run()));
  auto without = valid;
  without.erase("started_at_ms");
  // The text form is needed for the duplicate case, since a parsed object cannot hold the same key
  // twice. Dropping the final brace leaves room to append another field.
  const std::string text = crash_marker_json(crashed_run());
  const std::pair<std::string, std::string> cases[] = {
      {json::dump(without), "missing field `started_at_ms`"},
      {text.substr(0, text.size() - 1) + R"(,"started_at_ms":5})", "duplicate field `started_at_ms`"},
      {"{\"context\":", ""},
      {"[1]", "expected struct ActiveSessionMarker"},
      {R"({"context":{},"recovery_event_id":"x","started_at_ms":1})", "missing field `clientSessionId`"},
  };
  for (const auto& [marker, error] : cases) {
    test::TempDir fresh;
    DiagLines lines;
    Outbox box(real_files(), fresh.path(), "event-", OutboxLimits{}, lines.sink());
    fresh.write("active-session.json", marker);
    EXPECT_FALSE(recover_crash_and_mark_run(box, this_run(), kNow)) << marker;
    ASSERT_EQ(lines.all().size(), 1u) << marker;
    // The third case has an empty expected text, which is found in any message, so for it this
    // prefix is the real check.
    EXPECT_THAT(lines.all()[0], StartsWith("health crash recovery failed: "));
    EXPECT_THAT(lines.all()[0], HasSubstr(error));
    EXPECT_THAT(fresh.names(), ::testing::ElementsAre("active-session.json"));
    auto mine = read_crash_marker(real_files(), fresh / "active-session.json");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->context, this_run());
  }
  // Extra keys and white space are fine; a missing file is its own kind.
  dir.write("m.json", " \n" + text.substr(0, text.size() - 1) + R"(,"note":[1,2]})" + "\t");
  // Read from a file of another name, so the reader alone is tested, without the start-up step.
  EXPECT_TRUE(read_crash_marker(real_files(), dir / "m.json"));
  auto missing = read_crash_marker(real_files(), dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  auto damaged = read_crash_marker(real_files(), dir / "m.json.x");
  EXPECT_FALSE(damaged);
}

// Clearing compares the session in the marker with the caller's. An absent marker and another
// session's marker both count as success, and the latter is left in place.
TEST_F(CrashMarkerTest, ExitClearsOnlyThisRunsMarker) {
  EXPECT_TRUE(clear_own_crash_marker(outbox, this_run().client_session_id));  // none there
  leave_marker(crash_marker_json(crashed_run()));
  EXPECT_TRUE(clear_own_crash_marker(outbox, this_run().client_session_id));
  EXPECT_TRUE(dir.exists("active-session.json"));
  // The leftover marker still names the crashed session, so this call reports a crash and puts
  // this run's marker in its place; only then does the clear below delete the file.
  ASSERT_FALSE(recover_crash_and_mark_run(outbox, this_run(), kNow) == std::nullopt);
  EXPECT_TRUE(clear_own_crash_marker(outbox, this_run().client_session_id));
  EXPECT_FALSE(dir.exists("active-session.json"));
  leave_marker("broken");
  // Without a readable session id the owner cannot be told, so the call reports failure.
  EXPECT_FALSE(clear_own_crash_marker(outbox, this_run().client_session_id));
}

// Runs the whole start-up path on a folder holding a half-written temporary file and a leftover
// marker. The folder ends with two records, the recovery and this run's startup event, and with a
// marker for this run.
TEST(HealthStartup, OpensSweepsMarksAndQueuesTheStartupEvent) {
  test::TempDir root;
  DiagLines diag;
  const auto folder = root.path() / "app" / "telemetry-outbox";
  std::filesystem::create_directories(folder);
  root.write("app/telemetry-outbox/event-1.tmp-0f", "half");
  root.write("app/telemetry-outbox/active-session.json",
             crash_marker_json({test_context(), uuid("0a1b0000-0000-4000-8000-0000000000aa"), 5}));
  auto run = test_context();
  // Given its own session id, since the planted marker uses the test context's id and the two must
  // be told apart below.
  run.client_session_id = uuid("11111111-2222-4333-8444-555555555555");

  auto startup = open_health_outbox_at_startup(real_files(), folder, run, kNow, diag.sink());
  ASSERT_TRUE(startup.outbox);
  EXPECT_EQ(startup.crashed_session_id, test_context().client_session_id);
  EXPECT_TRUE(diag.all().empty());
  EXPECT_FALSE(root.exists("app/telemetry-outbox/event-1.tmp-0f"));
  EXPECT_TRUE(startup.outbox->pending);

  auto records = load_outbox_records(*startup.outbox);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // Listing order depends on file names, one of them random. Delivery order puts the critical
  // recovery before the normal startup record, which makes the positions below fixed.
  std::stable_sort(records->begin(), records->end(), DeliveryOrder{});
  EXPECT_EQ(records->at(0).event.event_kind, EventKind::crash_recovery);
  const auto& started = records->at(1);
  EXPECT_EQ(started.event.event_kind, EventKind::startup);
  EXPECT_EQ(started.retention, Retention::normal);
  EXPECT_EQ(started.event.client_session_id, run.client_session_id);
  EXPECT_EQ(started.event.client_event_id.version(), 4);
  EXPECT_FALSE(started.event.ended_at);
  EXPECT_FALSE(started.event.metrics.crash);
  auto marker = read_crash_marker(real_files(), folder / "active-session.json");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->context, run);
}

// Both a path that is a file and a folder whose sweep fails give no outbox and one line; the
// sweep's failure is treated as fatal, not skipped.
TEST(HealthStartup, UnusableFolderMeansNoHealthOutbox) {
  test::TempDir root;
  root.write("file-not-folder", "x");
  root.write("swept/old.tmp-1/inside", "x");  // a folder the sweep cannot delete as a file
  for (const char* name : {"file-not-folder", "swept"}) {
    DiagLines diag;
    auto startup = open_health_outbox_at_startup(real_files(), root / name, test_context(), kNow, diag.sink());
    EXPECT_FALSE(startup.outbox) << name;
    EXPECT_FALSE(startup.crashed_session_id);
    ASSERT_EQ(diag.all().size(), 1u) << name;
    EXPECT_THAT(diag.all()[0], StartsWith("health outbox unavailable: "));
  }
  // The sweep comes before the marker step, so its failure leaves no marker behind.
  EXPECT_FALSE(root.exists("swept/active-session.json"));
}

}  // namespace
}  // namespace calmhand::desktop
