// The outbox on disk: idempotent queueing, the damaged-record rules, the
// listing, the stable orders and the prune limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Fixed clock value handed to enqueue and prune, so ages follow from the numbers in each test and
// not from the time of the run. It is large enough that subtracting a week from this unsigned
// value does not wrap.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// Gives each test a fresh folder, diagnostics log and outbox with default limits. The member order
// matters: members are built in declaration order, and the outbox takes the folder path and the
// log's sink, so both must come before it.
class OutboxTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  Outbox outbox{real_files(), dir.path(), "event-", OutboxLimits{}, diag.sink()};

  // Must match the name the outbox derives from an id. A record stored under another name counts
  // as a stray and is removed at load.
  std::string name_of(const Uuid& id) const { return "event-" + id.to_string() + ".json"; }

  // Writes a record file directly, as an earlier run would have left it.
  void put(const Uuid& id, std::uint64_t created, Retention retention = Retention::normal, std::string pad = {}) {
    // A record that has not been tried yet: zero attempts, with the next attempt due at its
    // creation time.
    OutboxRecord r{test_event(id), created, 0, created, retention};
    std::string text = outbox_record_json(r);
    // The pad goes in right after the opening brace as an extra key, which the reader skips. It
    // makes the file larger without changing the record that is read back.
    if (!pad.empty()) text.insert(1, R"("pad":")" + pad + R"(",)");
    dir.write(name_of(id), text);
  }

  // Returns ids in the order the load gave them, so a caller checks content and order together.
  // Loading also cleans the folder: damaged and stray files are gone from disk after this call.
  std::vector<std::string> loaded_ids() {
    auto records = load_outbox_records(outbox);
    EXPECT_TRUE(records);
    std::vector<std::string> ids;
    for (const auto& r : *records) ids.push_back(r.event.client_event_id.to_string());
    return ids;
  }
};

TEST_F(OutboxTest, EnqueueWritesOnceAndIsIdempotentById) {
  // Cleared first, so the true value checked below can only have been set by the enqueue.
  outbox.pending = false;
  auto first = enqueue_outbox_event(outbox, test_event(nth_id(1)), Retention::normal, kNow);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->written);
  EXPECT_FALSE(first->prune_error);
  EXPECT_TRUE(outbox.pending);

  // An earlier attempt's state stays as it is when the same event comes again.
  OutboxRecord retried{test_event(nth_id(1)), kNow, 3, kNow + 5000, Retention::normal};
  // Written past the queue, straight to the record's path, so the disk holds 3 attempts and a next
  // attempt at kNow + 5000 before the event is queued again.
  ASSERT_TRUE(write_outbox_record(real_files(), outbox.record_path(nth_id(1)), retried));
  outbox.pending = false;
  // Retention and time both differ from the stored record. An overwrite would leave critical, kNow
  // + 1 and zero attempts, and the whole-record comparison at the end would fail.
  auto again = enqueue_outbox_event(outbox, test_event(nth_id(1)), Retention::critical, kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_FALSE(outbox.pending);
  auto records = load_outbox_records(outbox);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front(), retried);
}

TEST_F(OutboxTest, ListingTakesPrefixAndJsonSuffixOnly) {
  // The rejected names each break one rule: a foreign prefix, a suffix after or in place of .json,
  // or a capital E, since the match is case-sensitive. The content "x" is no JSON, which shows
  // that listing goes by name and does not judge content.
  for (const char* name : {"event-.json", "event-b.json", "event-a.json", "active-session.json", "event-1.json.bak",
                           "Event-1.json", "event-1.tmp-0f", "feedback-1.json"})
    dir.write(name, "x");
  auto listed = list_outbox_files(outbox);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.filename().string());
  // ElementsAre also checks the order. Nothing between prefix and suffix is accepted, and that
  // name sorts first because '.' comes before the letters.
  EXPECT_THAT(names, ElementsAre("event-.json", "event-a.json", "event-b.json"));
  // A folder that does not exist is an error, not an empty list.
  EXPECT_FALSE(list_outbox_files(real_files(), dir.path() / "missing", "event-"));
}

TEST_F(OutboxTest, DamagedRecordsAreDeletedOnLoadAndUnreadableOnesKept) {
  const std::string good = outbox_record_json(OutboxRecord{test_event(nth_id(1)), 5, 0, 5, Retention::normal});
  // Parses the good text afresh on each call, so one case's change cannot leak into the next and
  // each text has a single defect.
  auto edited = [&](auto&& change) {
    auto node = *json::parse_value(good);
    change(node);
    return json::dump(node);
  };
  // Covers cut-off JSON, a missing field, a known key given twice (the closing brace is cut off
  // and a second retention appended), an unknown retention, numbers outside their field, a broken
  // inner event and an empty file. The attempt count 4294967296 is 2^32, one more than 32 bits
  // hold.
  const std::pair<const char*, std::string> damaged[] = {
      {"event-bad-json.json", "{\"event\":"},
      {"event-missing.json", edited([](auto& n) { n.erase("next_attempt_ms"); })},
      {"event-repeated.json", good.substr(0, good.size() - 1) + R"(,"retention":"normal"})"},
      {"event-retention.json", edited([](auto& n) { n["retention"] = "urgent"; })},
      {"event-attempts.json", edited([](auto& n) { n["attempt_count"] = 4294967296ULL; })},
      {"event-negative.json", edited([](auto& n) { n["created_at_ms"] = -1; })},
      {"event-fraction.json", edited([](auto& n) { n["created_at_ms"] = 1.5; })},
      {"event-bad-event.json", edited([](auto& n) { n["event"].erase("metrics"); })},
      {"event-empty.json", ""},
  };
  for (const auto& [name, text] : damaged) dir.write(name, text);
  // An unknown key, even one holding a nested null, does not make a record damaged. This is the
  // one file expected to come back from the load.
  dir.write(name_of(nth_id(1)), edited([](auto& n) { n["extra"] = {{"x", nullptr}}; }));
  dir.write("event-locked.json", good);

  UnreadableFiles files(real_files());
  files.make_unreadable("event-locked.json");
  // A second outbox on the same folder, because the fixture's own goes straight to the real files
  // and would be able to read the locked one.
  Outbox guarded(files, dir.path(), "event-", OutboxLimits{}, diag.sink());
  auto records = load_outbox_records(guarded);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().event.client_event_id, nth_id(1));
  for (const auto& [name, text] : damaged) EXPECT_FALSE(dir.exists(name)) << name;
  // A failed read says nothing about the content, so the file stays for a later load instead of
  // being deleted as damaged.
  EXPECT_TRUE(dir.exists("event-locked.json"));
}

TEST_F(OutboxTest, StraysWhoseNameIsNotTheirIdAreRemovedAtLoad) {
  // A copy made the way Windows names copies, and a record renamed to
  // another id: every later step addresses a record by its id, so a stray
  // would be posted on every pass and never pruned.
  put(nth_id(1), 10);
  const std::string copy_name = "event-" + nth_id(1).to_string() + " - Copy.json";
  dir.write(copy_name, dir.read(name_of(nth_id(1))));
  // The name is well formed and the content is valid; they just disagree, since the record inside
  // has id 1 and the name says id 3.
  dir.write(name_of(nth_id(3)), dir.read(name_of(nth_id(1))));
  EXPECT_THAT(loaded_ids(), ElementsAre(nth_id(1).to_string()));
  // Checks the folder itself: strays must be gone from disk, not merely left out of the result.
  EXPECT_EQ(dir.names(), std::vector<std::string>{name_of(nth_id(1))});
  const auto lines = diag.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("outbox stray record removed: ")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(copy_name)));

  // The count prune deletes what it counts: two strays of an old record do
  // not stand in for real deletions.
  test::TempDir small_dir;
  // The limits are, in order, age in milliseconds (604'800'000 is seven days), record count and
  // total bytes. A count of 2 makes the prune below act on three records.
  Outbox small(real_files(), small_dir.path(), "event-", OutboxLimits{604'800'000, 2, 5'242'880}, diag.sink());
  for (std::uint32_t i = 1; i <= 3; ++i)
    small_dir.write(name_of(nth_id(i)), outbox_record_json({test_event(nth_id(i)), i, 0, i, Retention::normal}));
  small_dir.write("event-z1.json", small_dir.read(name_of(nth_id(1))));
  small_dir.write("event-z2.json", small_dir.read(name_of(nth_id(1))));
  // Five files hold three real records, created at 1, 2 and 3. Both strays go, and the limit of
  // two then costs the record created at 1. With the clock at 10, age plays no part.
  ASSERT_TRUE(prune_outbox(small, 10));
  EXPECT_EQ(small_dir.names(), (std::vector<std::string>{name_of(nth_id(2)), name_of(nth_id(3))}));
}

TEST_F(OutboxTest, OversizedAndSpecialRecordFilesAreDamaged) {
  // The fourth limit caps a single record file, here at 8192 bytes. Record 1 has a pad of that
  // size alone, so the rest of its text puts it over the cap however long the event is.
  Outbox bounded(real_files(), dir.path(), "event-", OutboxLimits{604'800'000, 200, 5'242'880, 8192}, diag.sink());
  put(nth_id(1), 10, Retention::normal, std::string(8192, 'p'));  // over the limit
  put(nth_id(2), 11, Retention::normal, std::string(1000, 'p'));  // within it
  // A pipe under a record name must not hang the load (opening it blocks
  // until a writer comes).
  const auto fifo = dir / "event-fifo.json";
  // No writer ever opens this pipe, so a load that opened it for a blocking read would stall the
  // whole run.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "event-folder.json");
  auto records = load_outbox_records(bounded);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().event.client_event_id, nth_id(2));
  EXPECT_FALSE(dir.exists(name_of(nth_id(1))));
  EXPECT_FALSE(dir.exists("event-fifo.json"));
  EXPECT_TRUE(dir.exists("event-folder.json"));  // a folder is never deleted as a file
  // Guards the default cap, which the outbox above replaces with its own: lowering it below 65536
  // bytes fails here.
  EXPECT_GE(OutboxLimits{}.max_record_file_bytes, 64u * 1024u);
}

TEST_F(OutboxTest, AgeLimitIsInclusiveAndClockBackCountsAsZero) {
  // Exactly seven days old is still kept; the next record is one millisecond older and goes.
  put(nth_id(1), kNow - 604'800'000);
  put(nth_id(2), kNow - 604'800'001);
  // Subtracting this creation time from the clock in unsigned arithmetic would wrap to an enormous
  // age and delete a fresh record. Counting the age as zero keeps it.
  put(nth_id(3), kNow + 999'999'999);  // created "later": the clock went back
  auto report = prune_outbox(outbox, kNow);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->deleted_for_age, 1u);
  EXPECT_TRUE(dir.exists(name_of(nth_id(1))));
  EXPECT_FALSE(dir.exists(name_of(nth_id(2))));
  EXPECT_TRUE(dir.exists(name_of(nth_id(3))));
}

TEST_F(OutboxTest, CountLimitDeletesOldestNormalThenOldestCritical) {
  // One more than the default limit of 200, with creation times one millisecond apart so that the
  // oldest is unambiguous. Record 0 is the oldest of the whole set but critical, so age alone
  // would pick the wrong victim.
  for (std::uint32_t i = 0; i < 201; ++i) put(nth_id(i), kNow - 1000 + i, i == 0 ? Retention::critical : Retention::normal);
  ASSERT_TRUE(prune_outbox(outbox, kNow));
  EXPECT_TRUE(dir.exists(name_of(nth_id(0))));   // the oldest, but critical
  EXPECT_FALSE(dir.exists(name_of(nth_id(1))));  // the oldest normal
  EXPECT_EQ(loaded_ids().size(), 200u);

  test::TempDir all_critical;
  Outbox critical(real_files(), all_critical.path(), "event-", OutboxLimits{}, diag.sink());
  for (std::uint32_t i = 0; i < 201; ++i) {
    OutboxRecord r{test_event(nth_id(i)), kNow - 1000 + i, 0, 0, Retention::critical};
    all_critical.write(name_of(nth_id(i)), outbox_record_json(r));
  }
  // Critical records are put last in line, not exempt. With no normal record to give up, the
  // oldest critical one goes.
  ASSERT_TRUE(prune_outbox(critical, kNow));
  EXPECT_FALSE(all_critical.exists(name_of(nth_id(0))));
  EXPECT_TRUE(all_critical.exists(name_of(nth_id(1))));
}

TEST_F(OutboxTest, ByteLimitDeletesInPruneOrderUntilWithinLimit) {
  // Ten records totalling 5242881 bytes: the oldest normal one goes.
  for (std::uint32_t i = 0; i < 10; ++i) {
    const Retention retention = i < 3 ? Retention::critical : Retention::normal;
    const std::uint64_t created = kNow - 100 + i;
    // Size of the record with an empty pad, counting the 9 bytes the pad key adds. Filling up the
    // difference makes each file exactly the wanted size.
    const std::size_t bare =
        outbox_record_json(OutboxRecord{test_event(nth_id(i)), created, 0, created, retention}).size() +
        std::string(R"("pad":"",)").size();
    // Ten times 524288 is 5242880, exactly the limit; the extra byte on the last record puts the
    // folder one byte over.
    const std::size_t size = 524'288 + (i == 9 ? 1 : 0);
    put(nth_id(i), created, retention, std::string(size - bare, 'p'));
  }
  std::uint64_t total = 0;
  for (const auto& name : dir.names()) total += std::filesystem::file_size(dir / name);
  // Confirms the sizes before pruning, so a slip in the set-up is not mistaken for a prune
  // failure.
  ASSERT_EQ(total, 5'242'881u);
  auto report = prune_outbox(outbox, kNow);
  ASSERT_TRUE(report);
  // Removing one file of 524288 bytes leaves 4718593, well under the limit, so pruning must stop
  // there. Records 0 to 2 are older but critical, which makes record 3 the one to go.
  EXPECT_EQ(report->deleted_for_limits, 1u);
  EXPECT_FALSE(dir.exists(name_of(nth_id(3))));
  EXPECT_TRUE(dir.exists(name_of(nth_id(0))));
}

TEST_F(OutboxTest, UnreadableBytesNeverEmptyTheQueue) {
  // A 6 MB file that cannot be read keeps the folder over 5 MiB whatever is
  // deleted; records must not be deleted for it, and new ones stay queued.
  UnreadableFiles files(real_files());
  files.make_unreadable("event-locked.json");
  dir.write("event-locked.json", std::string(6'000'000, 'x'));
  Outbox locked(files, dir.path(), "event-", OutboxLimits{}, diag.sink());
  for (std::uint32_t i = 1; i <= 3; ++i) {
    // Enqueueing also prunes, so each round meets the oversized folder. Stopping early for
    // unreadable bytes is not reported as a prune error.
    auto queued = enqueue_outbox_event(locked, test_event(nth_id(i)), Retention::normal, kNow + i);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(queued->written);
    EXPECT_FALSE(queued->prune_error);
  }
  auto records = load_outbox_records(locked);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 3u);
  EXPECT_TRUE(dir.exists("event-locked.json"));
  // The locked file's 6000000 bytes exceed the limit of 5242880 on their own, so giving up the
  // three records would gain nothing. The report carries a flag for this case.
  auto report = prune_outbox(locked, kNow + 10);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->stopped_for_unreadable_bytes);
  // Reported once per outbox, not on every prune.
  auto lines = diag.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("unreadable files"));

  // The record count limit still applies.
  test::TempDir many;
  Outbox crowded(files, many.path(), "event-", OutboxLimits{604'800'000, 2, 5'242'880}, diag.sink());
  many.write("event-locked.json", std::string(6'000'000, 'x'));
  for (std::uint32_t i = 1; i <= 3; ++i)
    ASSERT_TRUE(enqueue_outbox_event(crowded, test_event(nth_id(i)), Retention::normal, kNow + i));
  // The bytes cannot be brought down here either, yet the third enqueue still drops the oldest
  // record to keep the count at two.
  EXPECT_EQ(load_outbox_records(crowded)->size(), 2u);
  EXPECT_FALSE(many.exists(name_of(nth_id(1))));
}

TEST_F(OutboxTest, SmallUnreadableFileStillLetsTheByteLimitWork) {
  UnreadableFiles files(real_files());
  files.make_unreadable("event-locked.json");
  dir.write("event-locked.json", std::string(100, 'x'));
  // With a total limit of 3000 bytes, the locked file takes 100 and leaves 2900 for records, so
  // here deleting records does bring the folder within the limit.
  Outbox small(files, dir.path(), "event-", OutboxLimits{604'800'000, 200, 3000}, diag.sink());
  for (std::uint32_t i = 1; i <= 4; ++i)
    ASSERT_TRUE(enqueue_outbox_event(small, test_event(nth_id(i)), Retention::normal, kNow + i));
  auto left = load_outbox_records(small);
  ASSERT_TRUE(left);
  // How many records fit depends on the size of the test event, so the checks ask for some deleted
  // and some left, with the newest among those left.
  EXPECT_LT(left->size(), 4u);
  EXPECT_FALSE(left->empty());
  EXPECT_EQ(left->back().event.client_event_id, nth_id(4));
  EXPECT_TRUE(diag.all().empty());
}

TEST_F(OutboxTest, EqualClassAndTimeFollowFileNameOrder) {
  const Uuid b = uuid("bbbbbbbb-0000-4000-8000-000000000000");
  const Uuid a = uuid("aaaaaaaa-0000-4000-8000-000000000000");
  const Uuid c = uuid("cccccccc-0000-4000-8000-000000000000");
  // Written in the order b, c, a, so write order cannot pass for name order. Creation times are
  // equal, and c differs by class alone.
  put(b, 10);
  put(c, 10, Retention::critical);
  put(a, 10);
  EXPECT_THAT(loaded_ids(), ElementsAre(a.to_string(), b.to_string(), c.to_string()));
  auto records = *load_outbox_records(outbox);
  auto delivery = records;
  // A stable sort keeps the load's file name order wherever the comparator sees a tie. Delivery
  // puts critical c first, then a and b; pruning puts c last.
  std::stable_sort(delivery.begin(), delivery.end(), DeliveryOrder{});
  EXPECT_EQ(delivery[0].event.client_event_id, c);
  EXPECT_EQ(delivery[1].event.client_event_id, a);
  auto prune = records;
  std::stable_sort(prune.begin(), prune.end(), PruneOrder{});
  EXPECT_EQ(prune[0].event.client_event_id, a);
  EXPECT_EQ(prune[2].event.client_event_id, c);
}

// Past 16 elements a library sort stops being an insertion sort: 40 tied
// records show whether the load and the prune keep file name order.
TEST_F(OutboxTest, FortyTiedRecordsLoadAndPruneInFileNameOrder) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // 7919 shares no factor with 40, so the forty values are distinct: ids 100, 139, 138 and so on
    // down to 101, far from name order.
    const Uuid id = nth_id((i * 7919u) % 40u + 100u);
    put(id, 10);
    names.push_back(id.to_string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(loaded_ids(), names);
  Outbox capped(real_files(), dir.path(), "event-", OutboxLimits{604'800'000, 25, 5'242'880}, diag.sink());
  ASSERT_TRUE(prune_outbox(capped, 20));
  // A count limit of 25 means 15 deletions. As class and time are the same throughout, the first
  // 15 names must be the ones to go.
  EXPECT_EQ(loaded_ids(), std::vector<std::string>(names.begin() + 15, names.end()));
}

TEST(OutboxOrders, SessionsNewestFirstAndTraceFilesUnreadableFirst) {
  // The order needs just a started_at_ms member, so a small local type will do. The line field
  // remembers the input position and shows whether the two sessions started at 1000 swapped
  // places.
  struct Summary {
    std::uint64_t started_at_ms;
    int line;
  };
  std::vector<Summary> sessions = {{1000, 0}, {2000, 1}, {1000, 2}, {3000, 3}};
  stable_sort_in(sessions, SessionListOrder{});
  std::vector<int> lines;
  for (const auto& s : sessions) lines.push_back(s.line);
  EXPECT_THAT(lines, ElementsAre(3, 1, 0, 2));

  test::TempDir dir;
  dir.write("trace-new.bin.gz", "n");
  dir.write("trace-old.bin.gz", "o");
  // Sets the age relative to the other file, not to the clock. Both files were written moments
  // apart, and a coarse file time could make them equal.
  std::filesystem::last_write_time(dir / "trace-old.bin.gz",
                                   std::filesystem::last_write_time(dir / "trace-new.bin.gz") - std::chrono::hours(1));
  // trace-gone.bin.gz is not created, so its time cannot be read. It must sort ahead of the oldest
  // real file.
  std::vector<std::filesystem::path> paths = {dir / "trace-new.bin.gz", dir / "trace-gone.bin.gz",
                                              dir / "trace-old.bin.gz"};
  sort_trace_files_by_age(real_files(), paths);
  EXPECT_EQ(paths[0].filename(), "trace-gone.bin.gz");
  EXPECT_EQ(paths[1].filename(), "trace-old.bin.gz");
  EXPECT_EQ(paths[2].filename(), "trace-new.bin.gz");
}

}  // namespace
}  // namespace calmhand::desktop
