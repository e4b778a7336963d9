// Feedback delivery passes with a scripted client: outcomes, due times,
// order, the retry schedule, the folder's strays and the pass's failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calmhand/desktop/outbox/backoff.hpp"
#include "calmhand/test/fake_https_client.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "feedback_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A fixed present in Unix milliseconds. Creation and due times are written as offsets from it, so
// the results don't depend on the real clock.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
const std::string kEndpoint = "https://feedback.example/api/feedback";

class FeedbackDeliveryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  DiagLines diag;
  // Passes use this wrapper while the fixture writes its records through real_files(), so injected
  // faults and operation counts concern the pass alone. It comes before the outbox, which is built
  // with it.
  FaultInjectingFiles files{real_files()};
  std::shared_ptr<Outbox> outbox = make_feedback_outbox(files, dir.path(), diag.sink());
  test::FakeHttpsClient http;
  FakeClock clock{kNow};
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

  // Each call builds a fresh job around the same outbox, running flag, client and clock, so state
  // carries over from one pass to the next. The client and clock are plain pointers into the
  // fixture and must outlive the job.
  FeedbackFlushJob job() {
    FeedbackFlushJob j;
    j.outbox = outbox;
    j.endpoint = std::make_shared<const std::string>(kEndpoint);
    j.running = running;
    j.http = &http;
    j.clock = &clock;
    j.diag = diag.sink();
    return j;
  }
  // Writes the record file directly, without going through the outbox. The default due time of 0
  // makes a record due at once.
  void put(const Uuid& id, std::uint64_t created, std::uint32_t attempts = 0, std::uint64_t due = 0,
           Retention retention = Retention::normal) {
    ASSERT_TRUE(write_feedback_record(real_files(), outbox->record_path(id),
                                      {test_report(id), created, attempts, due, retention}));
  }
  // A record that can't be parsed fails the test but yields an empty record, so the remaining
  // checks still run.
  FeedbackOutboxRecord on_disk(const Uuid& id) {
    auto r = parse_feedback_record(dir.read(record_name(id)));
    EXPECT_TRUE(r);
    return r ? *r : FeedbackOutboxRecord{};
  }
  bool queued(const Uuid& id) { return dir.exists(record_name(id)); }
  // Ids in posting order, gathered over all passes since the fixture was built, not just the last
  // one.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> ids;
    for (const auto& call : http.calls()) ids.push_back(feedback_id_of(call.body));
    return ids;
  }
};

TEST_F(FeedbackDeliveryTest, OutcomesDeleteOrReschedule) {
  // The flag says whether the record stays for a retry. Success and most 4xx answers delete it,
  // since sending the same report again would not help; 408, 429, 5xx and redirects keep it.
  const std::pair<int, bool> cases[] = {
      {200, false}, {204, false}, {400, false}, {401, false}, {403, false}, {404, false}, {422, false},
      {408, true},  {429, true},  {500, true},  {503, true},  {302, true},  {308, true},
  };
  for (auto [status, kept] : cases) {
    put(nth_id(7), kNow);
    http.script({HttpResponse{status}});
    flush_feedback_outbox(job());
    EXPECT_EQ(queued(nth_id(7)), kept) << status;
    if (kept) {
      EXPECT_EQ(on_disk(nth_id(7)).attempt_count, 1u) << status;
    }
    // Pending tells whether records remain after the pass, even if none of them is due yet.
    EXPECT_EQ(outbox->pending, kept) << status;
    // The pass clears the running flag when it ends, so it is set again by hand before the next
    // one.
    EXPECT_FALSE(*running);
    *running = true;
    // Clears a kept record before the next status. For a record already deleted this does nothing,
    // as remove() reports a missing file without throwing.
    std::filesystem::remove(dir / record_name(nth_id(7)));
  }
  put(nth_id(7), kNow);
  // A request that gets no answer at all counts as an attempt and is retried, like a 503.
  http.script({fail(Error::other("timed out: no answer"))});
  flush_feedback_outbox(job());
  EXPECT_EQ(on_disk(nth_id(7)).attempt_count, 1u);
  EXPECT_TRUE(diag.all().empty());  // outcomes are never logged

  const auto calls = http.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].url, kEndpoint);
  EXPECT_EQ(calls[0].content_type, "application/json");
  EXPECT_EQ(calls[0].timeout, 15'000ms);
  EXPECT_EQ(calls[0].body, feedback_event_json(test_report(nth_id(7))));
}

TEST_F(FeedbackDeliveryTest, DueTimesOrderAndEmptyPasses) {
  flush_feedback_outbox(job());
  EXPECT_EQ(http.call_count(), 0u);
  EXPECT_FALSE(outbox->pending);

  put(nth_id(1), kNow - 50);                                  // normal, oldest
  put(nth_id(2), kNow - 40, 0, 0, Retention::critical);
  put(nth_id(3), kNow - 30);
  put(nth_id(4), kNow - 45, 0, 0, Retention::critical);
  put(nth_id(5), kNow - 20, 2, kNow);                         // due exactly now
  put(nth_id(6), kNow - 10, 2, kNow + 1);                     // one millisecond early
  flush_feedback_outbox(job());
  // Critical records go first, then normal ones, each group oldest first: 4 (45 ms old) before 2
  // (40 ms), then 1, 3 and 5. Record 5 is due exactly now and is sent; record 6, due a millisecond
  // later, stays and keeps the outbox pending.
  EXPECT_THAT(posted_ids(), ElementsAre(nth_id(4).to_string(), nth_id(2).to_string(), nth_id(1).to_string(),
                                        nth_id(3).to_string(), nth_id(5).to_string()));
  EXPECT_THAT(dir.names(), ElementsAre(record_name(nth_id(6))));
  EXPECT_TRUE(outbox->pending);
}

TEST_F(FeedbackDeliveryTest, RetryScheduleSpreadByTheFeedbackId) {
  const Uuid id = uuid("12340000-0000-4000-8000-000000000000");  // first bytes 0x12 0x34
  // The first two id bytes are read low byte first: 0x3412 is 13330, and 13330 % 2001 is 1324,
  // giving 10324. Divided by 10000, the factor lies between 0.9 and 1.1 and is the same for an id
  // on every retry.
  const std::uint64_t factor = 9000 + (0x3412 % 2001);
  ASSERT_EQ(retry_factor_of(id), factor);
  put(id, kNow - 9, 4, kNow);
  put(nth_id(2), kNow - 8, 5, kNow);
  // The attempt count stops at its maximum. Wrapping to 0 would start the schedule over with its
  // short waits.
  put(nth_id(3), kNow - 7, UINT32_MAX, kNow);
  http.set_fallback(HttpResponse{503});
  flush_feedback_outbox(job());
  EXPECT_EQ(on_disk(id).attempt_count, 5u);
  // The fifth failure waits 12 hours times the factor: 43,200,000 * 10324 / 10000 is 44,599,680
  // ms. From the sixth on the base is 24 hours.
  EXPECT_EQ(on_disk(id).next_attempt_ms, kNow + 43'200'000ULL * factor / 10'000);
  EXPECT_EQ(on_disk(nth_id(2)).attempt_count, 6u);
  EXPECT_EQ(on_disk(nth_id(2)).next_attempt_ms, kNow + 86'400'000ULL * retry_factor(2, 0) / 10'000);
  EXPECT_EQ(on_disk(nth_id(3)).attempt_count, UINT32_MAX);
  // A rewrite changes only the attempt count and due time; creation time and event survive.
  EXPECT_EQ(on_disk(id).created_at_ms, kNow - 9);
  EXPECT_EQ(on_disk(id).event, test_report(id));

  // Moves the clock to the exact due time, which already counts as due.
  clock.set_unix_ms(kNow + 43'200'000ULL * factor / 10'000);
  flush_feedback_outbox(job());
  EXPECT_EQ(on_disk(id).attempt_count, 6u);
  EXPECT_EQ(on_disk(id).next_attempt_ms, clock.unix_ms() + 86'400'000ULL * factor / 10'000);
}

TEST_F(FeedbackDeliveryTest, TheFolderIsCleanedOfWhatCanNeverBeSent) {
  put(nth_id(1), kNow - 5);
  // Unreadable records under the feedback prefix are removed without a log line. The event file
  // and the .txt file don't match the record naming and are left alone.
  dir.write("feedback-broken.json", "{\"event\":");
  dir.write("feedback-.json", "");
  dir.write("event-" + nth_id(9).to_string() + ".json", "{}");
  dir.write("feedback-notes.txt", "keep");
  // A copy as a file manager names it: the same record under another name
  // would be posted on every pass and never removed.
  const std::string copy = "feedback-" + nth_id(1).to_string() + " (1).json";
  dir.write(copy, dir.read(record_name(nth_id(1))));
  // A 503 keeps the real record on disk, so the listing below shows that only its copy was
  // removed.
  http.script({HttpResponse{503}});
  flush_feedback_outbox(job());
  EXPECT_THAT(posted_ids(), ElementsAre(nth_id(1).to_string()));
  EXPECT_THAT(dir.names(), ElementsAre("event-" + nth_id(9).to_string() + ".json", record_name(nth_id(1)),
                                       "feedback-notes.txt"));
  EXPECT_THAT(diag.all(), ElementsAre("outbox stray record removed: " + dir.path().filename().string() + "/" + copy));
  // The next pass finds the record once, under its own name.
  clock.advance_ms(86'400'000);
  flush_feedback_outbox(job());
  EXPECT_THAT(posted_ids(), ElementsAre(nth_id(1).to_string(), nth_id(1).to_string()));
  EXPECT_EQ(diag.all().size(), 1u);
  EXPECT_THAT(dir.names(), ElementsAre("event-" + nth_id(9).to_string() + ".json", "feedback-notes.txt"));
}

TEST_F(FeedbackDeliveryTest, FileFailuresEndThePassWithOneLine) {
  struct Case {
    const char* what;
    FileOp op;
    std::uint64_t nth;
    std::size_t posts;
  };
  // The fault hits the nth operation of its kind within the pass. Records are answered 200, 500,
  // 200 in order, so a failing removal stops after one post and a failing rewrite after two. The
  // list numbers depend on how many listings a pass makes, so adding or dropping one there shifts
  // them.
  const Case cases[] = {
      {"first prune", FileOp::list, 1, 0},
      {"load after the prune", FileOp::list, 4, 0},
      {"removal of a delivered record", FileOp::remove_file, 1, 1},
      {"rewrite of a retried record", FileOp::replace, 1, 2},
      {"final listing", FileOp::list, 8, 3},
  };
  for (const auto& c : cases) {
    // A pass that ended early leaves records behind, so each case starts from an empty folder.
    for (const auto& name : dir.names()) std::filesystem::remove(dir / name);
    put(nth_id(1), kNow - 3);
    put(nth_id(2), kNow - 2);
    put(nth_id(3), kNow - 1);
    http.script({HttpResponse{200}, HttpResponse{500}, HttpResponse{200}});
    files.clear_faults();
    files.reset_counts();
    files.fail_nth(c.op, c.nth, Error::other("locked"));
    diag.lines->clear();
    *running = true;
    outbox->pending = true;
    const auto before = http.call_count();
    flush_feedback_outbox(job());
    EXPECT_THAT(diag.all(), ElementsAre("feedback outbox flush failed: locked")) << c.what;
    EXPECT_EQ(http.call_count() - before, c.posts) << c.what;
    EXPECT_FALSE(*running) << c.what;
    // Pending was set before the pass and must survive the failure, otherwise the records left
    // behind would look finished.
    EXPECT_TRUE(outbox->pending) << c.what;
    http.script({});
  }
}

TEST_F(FeedbackDeliveryTest, AbandonedLockStillDelivers) {
  // A lock marked as poisoned doesn't stop the pass: the record is still delivered and removed,
  // and pending is cleared.
  outbox->lock().mark_poisoned();
  put(nth_id(1), kNow);
  flush_feedback_outbox(job());
  EXPECT_FALSE(queued(nth_id(1)));
  EXPECT_FALSE(outbox->pending);
}

}  // namespace
}  // namespace calmhand::desktop
