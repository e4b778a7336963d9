// Every file operation of a run of submissions and delivery passes is
// failed in turn (one failing call, and a disk that dies after n calls).
// Whatever fails: a report the user was told is sent is on disk, whole and
// under its own name, or the service has answered it; a report the user
// was told failed is neither on disk nor ever posted, so sending it again
// makes no duplicate.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "feedback_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;

// Both tests run a scenario once without faults to count the calls to each file operation, then
// repeat it in a fresh folder for each counted call with that call failing. In the first test,
// run_scenario notes what the user was told, RecordingHttps what the service received, and
// check_reopened compares both with the files left. The fault wrapper is made after the folder is
// prepared, so the preparation is neither counted nor failed. A count fits the repeats only while
// they make the same calls up to the fault, which the fixed ids, times and statuses provide.
constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

// Answers POSTs with scripted statuses and remembers which id got what.
class RecordingHttps final : public HttpsClient {
 public:
  explicit RecordingHttps(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  Result<HttpResponse> post(const std::string&, const std::string&, ByteView body, const HttpHeaders&,
                            std::chrono::milliseconds) override {
    // Statuses go out in order of arrival, not by report, and 200 follows once the script is used
    // up. A fault early in a run can therefore shift a status to another report, which does no
    // harm because the sets are keyed by id.
    const int status = next_ < statuses_.size() ? statuses_[next_++] : 200;
    const auto id = feedback_id_of(to_text(body));
    posted.insert(id);
    // A retry answer leaves the id in posted only, so a report told as sent must then still be on
    // disk. An id put off first and delivered later ends up in both sets.
    if (classify_http_status(status) != UploadOutcome::retry) answered.insert(id);
    return HttpResponse{status};
  }
  Result<HttpResponse> del(const std::string&, const HttpHeaders&, std::chrono::milliseconds) override {
    return HttpResponse{200};
  }
  std::set<std::string> posted;
  std::set<std::string> answered;  // delivered or rejected

 private:
  std::vector<int> statuses_;
  std::size_t next_ = 0;
};

// Holds ids instead of counts, so that each answer can be matched with a file and with the sets in
// RecordingHttps. Each submission puts its id in exactly one of the two.
struct Outcome {
  std::set<std::string> told_sent;
  std::set<std::string> told_failed;
};

Files& unsynced() {
  static UnsyncedFiles files(real_files());
  return files;
}

void prepare_folder(const test::TempDir& dir) {
  // Left from an earlier run: one due, one waiting.
  ASSERT_TRUE(write_feedback_record(unsynced(), dir / record_name(nth_id(101)),
                                    {test_report(nth_id(101)), kStart - 90'000, 1, kStart - 30'000, Retention::normal}));
  // The scenario's clock ends at kStart + 121'000, well before this record's kStart + 600'000, so
  // neither pass finds it due and it has to survive next to the reports that come and go.
  ASSERT_TRUE(write_feedback_record(unsynced(), dir / record_name(nth_id(102)),
                                    {test_report(nth_id(102), "worse"), kStart - 80'000, 2, kStart + 600'000,
                                     Retention::critical}));
}

// Runs six submissions and two passes in a fixed order on the calling thread. The last submission
// follows the second pass, so its report is one that no pass has handled.
Outcome run_scenario(Files& files, RecordingHttps& http, const std::filesystem::path& dir) {
  Outcome outcome;
  DiagLines diag;
  auto outbox = std::make_shared<Outbox>(files, dir, "feedback-", OutboxLimits{},
                                         diag.sink());
  FakeClock clock(kStart);
  std::uint32_t next = 0;
  auto submit = [&](const char* effect, bool froze) {
    // No start_delivery is set, so a submission only queues its report. Delivery happens in the
    // explicit pass() calls, which keeps the sequence of file calls repeatable.
    FeedbackSubmitContext c;
    c.queue = outbox;
    c.endpoint = std::make_shared<const std::string>("https://f.example/api/feedback");
    c.flush_running = std::make_shared<std::atomic<bool>>(false);
    c.current_session_id = kThisRun;
    c.crashed_session_id = kCrashedRun;
    c.clock = &clock;
    // The number advances even when a submission fails, so ids stay tied to positions: the third
    // submission is nth_id(3) in each run.
    const Uuid id = nth_id(++next);
    c.new_id = [id] { return id; };
    c.diag = diag.sink();
    FeedbackPayload p = valid_form();
    p.cursor_effect = effect;
    p.froze_or_crashed = froze;
    p.attach_diagnostics = true;
    (submit_feedback(p, c) ? outcome.told_sent : outcome.told_failed).insert(id.to_string());
  };
  auto pass = [&] {
    FeedbackFlushJob job;
    job.outbox = outbox;
    job.endpoint = std::make_shared<const std::string>("https://f.example/api/feedback");
    // A pass starts with its running flag already claimed, as the starter in the network suite
    // does with compare_exchange_strong.
    job.running = std::make_shared<std::atomic<bool>>(true);
    job.http = &http;
    job.clock = &clock;
    job.diag = diag.sink();
    flush_feedback_outbox(job);
  };
  submit("better", false);
  submit("worse", false);
  pass();
  clock.advance_ms(1'000);
  submit("no_change", true);
  submit("better", false);
  submit("no_change", false);
  // Together with the 1'000 ms above, this puts the second pass 121'000 ms after the first, which
  // gives a report put off by the first time to come due.
  clock.advance_ms(120'000);
  pass();
  submit("worse", true);
  return outcome;
}

// Looks at the folder as a restart on a working disk would, through real_files() and not the
// failing wrapper. A failed ASSERT leaves only this function, so the caller goes on to its next
// fault point.
void check_reopened(const std::filesystem::path& dir, const Outcome& outcome, const RecordingHttps& http,
                    const std::string& label) {
  // A failed write may leave a temporary file behind. It has to go before the listing, or the loop
  // below would take it for a half-written record.
  ASSERT_TRUE(sweep_stale_temp_files(real_files(), dir)) << label;
  auto entries = real_files().list(dir);
  ASSERT_TRUE(entries) << label;
  std::set<std::string> on_disk;
  for (const auto& entry : *entries) {
    auto bytes = real_files().read(entry.path);
    ASSERT_TRUE(bytes) << label;
    auto record = parse_feedback_record(to_text(*bytes));
    ASSERT_TRUE(record) << label << ": half-written " << entry.name;
    EXPECT_EQ(entry.name, record_name(record->event.client_feedback_id)) << label;
    on_disk.insert(record->event.client_feedback_id.to_string());
  }
  for (const auto& id : outcome.told_sent) {
    EXPECT_TRUE(on_disk.count(id) || http.answered.count(id)) << label << ": lost " << id;
  }
  for (const auto& id : outcome.told_failed) {
    EXPECT_FALSE(on_disk.count(id)) << label << ": failed report left queued " << id;
    EXPECT_FALSE(http.posted.count(id)) << label << ": failed report posted " << id;
  }
}

// In a clean run the first pass has three reports due (101, 1 and 2), and the second has 3, 4 and
// 5 plus what was put off, so the seven entries spread several kinds of answer over both passes.
const std::vector<int> kStatuses = {200, 503, 400, 200, 503, 500, 200};

TEST(FeedbackFaultInjection, EveryFailingCallKeepsTheAnswerTrue) {
  std::array<std::uint64_t, static_cast<std::size_t>(FileOp::count_)> calls{};
  std::uint64_t total_calls = 0;
  {
    test::TempDir dir;
    prepare_folder(dir);
    FaultInjectingFiles files(unsynced());
    RecordingHttps http(kStatuses);
    auto outcome = run_scenario(files, http, dir.path());
    // All six submissions must succeed here, or the counts taken below would describe a scenario
    // that fails by itself.
    EXPECT_EQ(outcome.told_sent.size(), 6u);
    check_reopened(dir.path(), outcome, http, "clean");
    for (std::size_t op = 0; op < calls.size(); ++op) calls[op] = files.calls(static_cast<FileOp>(op));
    total_calls = files.total_calls();
  }

  std::size_t points = 0;
  std::size_t refusals = 0;
  for (std::size_t op = 0; op < calls.size(); ++op) {
    // Calls are numbered from 1: an operation called three times in the clean run gives three
    // runs, and one that was not called gives none.
    for (std::uint64_t n = 1; n <= calls[op]; ++n) {
      for (const auto& error : {Error::storage_full("injected: disk full")}) {
        test::TempDir dir;
        prepare_folder(dir);
        FaultInjectingFiles files(unsynced());
        files.fail_nth(static_cast<FileOp>(op), n, error);
        RecordingHttps http(kStatuses);
        auto outcome = run_scenario(files, http, dir.path());
        refusals += outcome.told_failed.size();
        check_reopened(dir.path(), outcome, http,
                       std::string(to_string(static_cast<FileOp>(op))) + " #" + std::to_string(n) + " " + error.text());
        ++points;
      }
    }
  }
  // Here n is the number of calls that still work. With 0 the very first call fails, and with
  // total_calls - 1 only the last call of the clean run is lost.
  for (std::uint64_t n = 0; n < total_calls; ++n) {
    test::TempDir dir;
    prepare_folder(dir);
    FaultInjectingFiles files(unsynced());
    files.fail_after(n, Error::other("injected: device gone"));
    RecordingHttps http(kStatuses);
    auto outcome = run_scenario(files, http, dir.path());
    check_reopened(dir.path(), outcome, http, "dies after " + std::to_string(n));
  }
  // Guards against an empty success: the sweep must have covered many calls, and at least one
  // fault must have reached the user as a refusal.
  EXPECT_GT(points, 100u);
  EXPECT_GT(refusals, 0u);
  std::printf("feedback fault injection: %zu single-call points, %llu calls per clean run, %zu refusals\n", points,
              static_cast<unsigned long long>(total_calls), refusals);
}

TEST(FeedbackFaultInjection, AFullQueueMakingRoomKeepsTheAnswerTrue) {
  // Three critical reports fill a queue of three: a critical submission
  // makes room by pruning the oldest, so the check that the new record
  // survived runs after a prune that deleted something.
  const OutboxLimits three{604'800'000, 3, 5'242'880};
  auto prepare = [](const test::TempDir& dir) {
    for (std::uint32_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(write_feedback_record(unsynced(), dir / record_name(nth_id(200 + i)),
                                        {test_report(nth_id(200 + i), "worse"), kStart - 10 + i, 0, kStart,
                                         Retention::critical}));
    }
  };
  // Queues one critical report and runs no pass, so nothing is ever posted and the new file alone
  // shows whether the answer was true.
  auto submit = [&](Files& files, const std::filesystem::path& dir) {
    auto outbox = std::make_shared<Outbox>(files, dir, "feedback-", three, DiagSink{});
    FakeClock clock(kStart);
    FeedbackSubmitContext c;
    c.queue = outbox;
    c.current_session_id = kThisRun;
    c.clock = &clock;
    c.new_id = [] { return nth_id(1); };
    c.diag = [](std::string_view) {};
    FeedbackPayload p = valid_form();
    p.cursor_effect = "worse";
    return submit_feedback(p, c);
  };
  std::array<std::uint64_t, static_cast<std::size_t>(FileOp::count_)> calls{};
  {
    test::TempDir dir;
    prepare(dir);
    FaultInjectingFiles files(unsynced());
    ASSERT_TRUE(submit(files, dir.path()));
    ASSERT_TRUE(dir.exists(record_name(nth_id(1))));
    // Proves that the clean run did prune a record, without which the counted calls would miss the
    // deletion this test is about.
    ASSERT_FALSE(dir.exists(record_name(nth_id(201))));
    for (std::size_t op = 0; op < calls.size(); ++op) calls[op] = files.calls(static_cast<FileOp>(op));
  }
  for (std::size_t op = 0; op < calls.size(); ++op) {
    for (std::uint64_t n = 1; n <= calls[op]; ++n) {
      test::TempDir dir;
      prepare(dir);
      FaultInjectingFiles files(unsynced());
      files.fail_nth(static_cast<FileOp>(op), n, Error::other("injected"));
      const bool told_sent = submit(files, dir.path()).has_value();
      // The equality covers both directions: an accepted report must have its file, and a refused
      // one must have left none.
      EXPECT_EQ(dir.exists(record_name(nth_id(1))), told_sent) << to_string(static_cast<FileOp>(op)) << " #" << n;
    }
  }
}

}  // namespace
}  // namespace calmhand::desktop
